// The VPN framework's shared vocabulary: connection status, the framework's
// error domains and codes, the reasons a tunnel is stopped, and the status
// notification. The numbers are those the app and the extension log and
// compare, so they keep their platform values.
#pragma once

#include <string>
#include <string_view>

#include "ios_layer/foundation/notification_center.h"

namespace pelk::ios {

enum class NEVPNStatus : int {
    kInvalid = 0,
    kDisconnected = 1,
    kConnecting = 2,
    kConnected = 3,
    kReasserting = 4,
    kDisconnecting = 5,
};

// "disconnected", "connecting", ... for log lines.
const char *status_name(NEVPNStatus status);
// The status of a number received from the service; kInvalid for any other.
NEVPNStatus status_from_number(long long number);

inline constexpr std::string_view NEVPNErrorDomain = "NEVPNErrorDomain";

// The description of an error whose request never reached the VPN service
// (none runs, its socket cannot be opened, or another user serves it), at the
// beginning of the text, whatever the error's code. Only for people and log
// lines: whether the service was reached is the error's own flag.
inline constexpr std::string_view kServiceUnreachableDescription =
    "the VPN service cannot be reached";
// The description of an error whose request the VPN service refused to this
// user: its socket cannot be reached by this user, or the service closed
// the connection before answering (it serves another user).
inline constexpr std::string_view kServiceRefusedDescription = "the VPN service refuses this user";

enum class NEVPNError : int {
    kConfigurationInvalid = 1,
    kConfigurationDisabled = 2,
    kConnectionFailed = 3,
    kConfigurationStale = 4,
    kConfigurationReadWriteFailed = 5,
    kConfigurationUnknown = 6,
};

// Errors of the extension's own requests (its tunnel network settings).
inline constexpr std::string_view NETunnelProviderErrorDomain = "NETunnelProviderErrorDomain";

enum class NETunnelProviderError : int {
    kNetworkSettingsInvalid = 1,
    kNetworkSettingsCanceled = 2,
    kNetworkSettingsFailed = 3,
};

// Why a tunnel ended that nobody asked to stop: a connection's last
// disconnect error.
inline constexpr std::string_view NEVPNConnectionErrorDomain = "NEVPNConnectionErrorDomain";

enum class NEVPNConnectionError : int {
    // The extension ended while its tunnel ran.
    kPluginFailed = 12,
};

// Refusals of the VPN service that the platform has no code for: services
// of different users may run side by side on one machine here, where the
// platform has one VPN service.
inline constexpr std::string_view kVpnServiceErrorDomain = "PelkVPNServiceErrorDomain";

enum class VpnServiceError : int {
    // Another service's tunnel holds the machine's routes and resolver.
    kHostNetworkInUse = 1,
};

// Why the service asks the extension to stop.
enum class NEProviderStopReason : int {
    kNone = 0,
    kUserInitiated = 1,
    kProviderFailed = 2,
    kConfigurationDisabled = 9,
    kConfigurationRemoved = 10,
    kSuperseded = 11,
};

// An error as the framework reports it: domain, code and a readable text.
struct NEError {
    std::string domain;
    int code = 0;
    std::string localized_description;
    // The request never reached the VPN service. Set only by the app's
    // library where it finds no service to talk to; never read from a
    // service's answer, whatever its text says.
    bool unreachable = false;
    // ... because the service refuses this user (unreachable is set too).
    // Set only by the app's library, like unreachable.
    bool refused = false;
    // ... because this user may not enter the folder on the way to the
    // service's socket (unreachable is set, refused is not: whether a
    // service runs there cannot be told): the folder and its owner's name
    // (or "uid N"). Set only by the app's library, like unreachable.
    std::string forbidden_folder{};
    std::string forbidden_folder_owner{};

    static NEError vpn(NEVPNError code, std::string description);
    // An error of a request that never reached the service: its description
    // is kServiceUnreachableDescription, followed by ": " and why when why is
    // not empty.
    static NEError service_unreachable_error(NEVPNError code, std::string_view why = {});
    // An error of a request the service refused to this user: unreachable
    // as above, its description kServiceRefusedDescription, ": " and why.
    static NEError service_refused_error(NEVPNError code, std::string_view why);
    // An error of a request that could not reach the service's socket
    // because this user may not enter folder, which belongs to owner:
    // unreachable as above.
    static NEError folder_forbidden_error(NEVPNError code, std::string folder, std::string owner,
                                          std::string_view why);
    static NEError tunnel(NETunnelProviderError code, std::string description);
    static NEError connection(NEVPNConnectionError code, std::string description);
    static NEError service(VpnServiceError code, std::string description);

    bool is(std::string_view d, int c) const { return domain == d && code == c; }
    bool is(NEVPNError c) const { return is(NEVPNErrorDomain, static_cast<int>(c)); }
    // The request never reached the VPN service (the description may go on
    // to say why).
    bool service_unreachable() const { return unreachable; }
    // The service runs but refuses this user: what to do is not to start
    // it, but to use the user it serves or start one for this user.
    bool service_refused() const { return refused; }
    // The service's socket lies behind a folder this user may not enter.
    bool folder_forbidden() const { return !forbidden_folder.empty(); }
    bool is(NETunnelProviderError c) const {
        return is(NETunnelProviderErrorDomain, static_cast<int>(c));
    }
    bool is(NEVPNConnectionError c) const {
        return is(NEVPNConnectionErrorDomain, static_cast<int>(c));
    }
    bool is(VpnServiceError c) const { return is(kVpnServiceErrorDomain, static_cast<int>(c)); }
    friend bool operator==(const NEError &, const NEError &) = default;
};

// "<domain> <code>: <text>" for log lines and test failures.
std::string describe(const NEError &error);

// Posted on the default notification centre each time the status of a
// configuration's connection changes. The platform passes the connection as
// the notification's object; here the user info names it:
//   kNEVPNConnectionIdentifierKey  the configuration's identifier (string)
//   kNEVPNStatusKey                the new status (number)
// NETunnelProviderSession::is_sender_of() and status_of_notification() read them.
inline constexpr std::string_view NEVPNStatusDidChangeNotification =
    "NEVPNStatusDidChangeNotification";
inline constexpr std::string_view kNEVPNConnectionIdentifierKey = "configurationIdentifier";
inline constexpr std::string_view kNEVPNStatusKey = "status";

// The status a status notification carries (kInvalid when it carries none).
NEVPNStatus status_of_notification(const Notification &notification);

}  // namespace pelk::ios
