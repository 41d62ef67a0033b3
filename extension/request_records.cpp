#include "extension/request_records.h"

#include <arpa/inet.h>

#include <cstring>

#include "ios_layer/foundation/string_values.h"

namespace pelk::ext {

// Values of the login record that this client always sends: no certificate
// check, the password login, the login by GET, language 1.
namespace {
constexpr uint32_t kCheckCertOff = 0;
constexpr uint32_t kAuthTypePassword = 0;
constexpr uint32_t kLoginTypeGet = 1;
constexpr uint32_t kSelectLanguage = 1;
constexpr uint32_t kSiteListFlag = 1;
}  // namespace

std::string ProfileText(const ios::Dictionary &profile, std::string_view key) {
    const ios::Value *v = ios::value_for_key(profile, key);
    if (v == nullptr) {
        return {};
    }
    if (const std::string *s = v->as_string()) {
        return *s;
    }
    if (const int64_t *n = v->as_number()) {
        return std::to_string(*n);
    }
    return {};
}

uint32_t ProfileInt(const ios::Dictionary &profile, std::string_view key) {
    return static_cast<uint32_t>(ios::int_value(ProfileText(profile, key)));
}

SslFirstConnInfo BuildFirstConnInfo(const ios::Dictionary &profile) {
    SslFirstConnInfo info;
    std::memset(&info, 0, sizeof info);
    info.siteList.listFlag = kSiteListFlag;
    CopyRecordText(info.siteList.sites[0].address, ProfileText(profile, kServerAddressKey));
    info.siteList.sites[0].port = ProfileInt(profile, kServerPortKey);
    info.siteList.siteCount = 1;
    info.isSecurity = ProfileInt(profile, kIsSecurityKey);
    return info;
}

SslLinkSelConnInfo BuildLinkSelConnInfo(const ios::Dictionary &profile) {
    SslLinkSelConnInfo info;
    std::memset(&info, 0, sizeof info);
    info.autoPreferred = ProfileInt(profile, kAutoPreferredKey);
    CopyRecordText(info.serverAddress, ProfileText(profile, kServerAddressKey));
    info.serverPort = ProfileInt(profile, kServerPortKey);
    return info;
}

std::string LoginGatewayAddress(const ios::Dictionary &profile) {
    const std::string link_address = ProfileText(profile, kLinkSelServerAddressKey);
    const std::string link_port = ProfileText(profile, kLinkSelServerPortKey);
    if (!link_address.empty() && !link_port.empty()) {
        return link_address + ":" + link_port;
    }
    return ProfileText(profile, kServerAddressKey) + ":" + ProfileText(profile, kServerPortKey);
}

SslLogInInfo BuildLogInInfo(std::string_view gateway, std::string_view user,
                            std::string_view password) {
    SslLogInInfo info;
    std::memset(&info, 0, sizeof info);
    info.checkCert = kCheckCertOff;
    info.authType = kAuthTypePassword;
    info.loginType = kLoginTypeGet;
    info.selectLanguage = kSelectLanguage;
    CopyRecordText(info.gatewayAddress, gateway);
    CopyRecordText(info.userName, user);
    CopyRecordText(info.password, password);
    return info;
}

SslStartNemInfo BuildStartNemInfo(const ios::Dictionary &profile) {
    SslStartNemInfo info;
    std::memset(&info, 0, sizeof info);
    info.transferMode = htonl(ProfileInt(profile, kTransferModeKey));
    return info;
}

}  // namespace pelk::ext
