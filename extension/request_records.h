// The request records the provider fills from its profile for the engine's
// entries. Each builder zeroes the whole record, so that bytes it does not
// write (the rest of a text field, reserved fields, padding) are zero; a text
// field of N bytes takes at most N - 1 bytes of its value and always ends in
// a zero byte.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "ios_layer/foundation/value.h"
#include "sdk/core/records/ssl_records.h"

namespace pelk::ext {

// Profile keys the provider reads and adds.
inline constexpr std::string_view kServerAddressKey = "serverAddress";
inline constexpr std::string_view kServerPortKey = "serverPort";
inline constexpr std::string_view kIsSecurityKey = "isSecurity";
inline constexpr std::string_view kUserNameKey = "userName";
inline constexpr std::string_view kPassWordKey = "passWord";
inline constexpr std::string_view kTransferModeKey = "transferMode";
inline constexpr std::string_view kConnectionNameKey = "connectionName";
inline constexpr std::string_view kAutoReconnectKey = "autoReconnect";
inline constexpr std::string_view kAutoPreferredKey = "autoPreferred";
inline constexpr std::string_view kLinkSelServerAddressKey = "linkSelServerAddress";
inline constexpr std::string_view kLinkSelServerPortKey = "linkSelServerPort";

// A profile value as text: a string as it is, a number in decimal; empty for
// an absent key or any other kind.
std::string ProfileText(const ios::Dictionary &profile, std::string_view key);
// A profile value as an integer, read like the platform's intValue (leading
// digits, 0 when there are none).
uint32_t ProfileInt(const ios::Dictionary &profile, std::string_view key);

// Copies at most N - 1 bytes of value into field and zero-fills the rest.
template <size_t N>
void CopyRecordText(char (&field)[N], std::string_view value) {
    const size_t n = value.size() < N - 1 ? value.size() : N - 1;
    std::memcpy(field, value.data(), n);
    std::memset(field + n, 0, N - n);
}

// The profile's server as the one site of the first connect.
SslFirstConnInfo BuildFirstConnInfo(const ios::Dictionary &profile);
SslLinkSelConnInfo BuildLinkSelConnInfo(const ios::Dictionary &profile);
// "address:port" of the gateway chosen by link selection when both are
// present and not empty, else of the profile's server.
std::string LoginGatewayAddress(const ios::Dictionary &profile);
SslLogInInfo BuildLogInInfo(std::string_view gateway, std::string_view user,
                            std::string_view password);
// The transfer mode in network byte order.
SslStartNemInfo BuildStartNemInfo(const ios::Dictionary &profile);

}  // namespace pelk::ext
