/*
 * Builds the framework's errors and turns statuses into names and back from numbers. Each error
 * factory pairs a code with its domain, and the ones for an unreached service go through vpn() and
 * then set the flags that callers test, since the text is only for people. Numbers from outside
 * become a status only through status_from_number(), which status_of_notification() uses as well.
 */
#include "ios_layer/network_extension/ne_types.h"

namespace pelk::ios {

const char *status_name(NEVPNStatus status) {
    switch (status) {
        case NEVPNStatus::kInvalid:
            return "invalid";
        case NEVPNStatus::kDisconnected:
            return "disconnected";
        case NEVPNStatus::kConnecting:
            return "connecting";
        case NEVPNStatus::kConnected:
            return "connected";
        case NEVPNStatus::kReasserting:
            return "reasserting";
        case NEVPNStatus::kDisconnecting:
            return "disconnecting";
    }
    // Reached only by a value outside the enumerators, such as one cast from a number.
    return "invalid";
}

NEVPNStatus status_from_number(long long number) {
    // Relies on the enumerators running from 0 to 5 without a gap: 5 is kDisconnecting, while 6
    // and -1 give kInvalid. The test is made before the cast, on the full long long, so a large
    // number cannot be cut down to a valid one.
    if (number >= static_cast<int>(NEVPNStatus::kInvalid) &&
        number <= static_cast<int>(NEVPNStatus::kDisconnecting)) {
        return static_cast<NEVPNStatus>(number);
    }
    return NEVPNStatus::kInvalid;
}

NEError NEError::vpn(NEVPNError code, std::string description) {
    return NEError{std::string(NEVPNErrorDomain), static_cast<int>(code), std::move(description)};
}

NEError NEError::service_unreachable_error(NEVPNError code, std::string_view why) {
    std::string description(kServiceUnreachableDescription);
    if (!why.empty()) {
        description.append(": ").append(why);
    }
    NEError error = vpn(code, std::move(description));
    error.unreachable = true;
    return error;
}

NEError NEError::service_refused_error(NEVPNError code, std::string_view why) {
    std::string description(kServiceRefusedDescription);
    if (!why.empty()) {
        description.append(": ").append(why);
    }
    NEError error = vpn(code, std::move(description));
    // Both flags are set, so service_unreachable() holds here too; a caller that tells the two
    // cases apart has to test service_refused() as well.
    error.unreachable = true;
    error.refused = true;
    return error;
}

NEError NEError::folder_forbidden_error(NEVPNError code, std::string folder, std::string owner,
                                        std::string_view why) {
    // Sets unreachable but leaves refused false. folder_forbidden() looks at whether the folder is
    // empty, so the folder passed in must not be.
    NEError error = service_unreachable_error(code, why);
    error.forbidden_folder = std::move(folder);
    error.forbidden_folder_owner = std::move(owner);
    return error;
}

// The domain is part of the meaning: code 1 is kNetworkSettingsInvalid here, but
// kConfigurationInvalid from vpn() and kHostNetworkInUse from service().
NEError NEError::tunnel(NETunnelProviderError code, std::string description) {
    return NEError{std::string(NETunnelProviderErrorDomain), static_cast<int>(code),
                   std::move(description)};
}

NEError NEError::connection(NEVPNConnectionError code, std::string description) {
    return NEError{std::string(NEVPNConnectionErrorDomain), static_cast<int>(code),
                   std::move(description)};
}

NEError NEError::service(VpnServiceError code, std::string description) {
    return NEError{std::string(kVpnServiceErrorDomain), static_cast<int>(code),
                   std::move(description)};
}

std::string describe(const NEError &error) {
    // For example "NEVPNErrorDomain 5: no answer".
    return error.domain + " " + std::to_string(error.code) + ": " + error.localized_description;
}

NEVPNStatus status_of_notification(const Notification &notification) {
    const int64_t *n = number_for_key(notification.user_info, kNEVPNStatusKey);
    // A missing status and a number out of range both end as kInvalid, so the caller cannot tell
    // them from a status of 0.
    return n != nullptr ? status_from_number(*n) : NEVPNStatus::kInvalid;
}

}  // namespace pelk::ios
