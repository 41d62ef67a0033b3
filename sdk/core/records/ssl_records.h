// Request records that the packet-tunnel extension fills and hands to the
// engine's adapter entries. They are plain fixed-layout C records: the
// extension zeroes each in full, writes its fields and passes it by address;
// the adapter copies what it needs before the entry returns. Integers are
// uint32 in host byte order unless a field says otherwise. A text field of N
// bytes holds at most N - 1 bytes of UTF-8 and a terminating zero.
//
// The layouts are shared by the adapter, the gateway preference module and the
// extension; this header is their one definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

// Gateway sites one first connect may probe.
inline constexpr uint32_t FIRSTCONN_SITE_MAX = 16;

inline constexpr size_t SSL_SITE_ADDRESS_SIZE = 128;
inline constexpr size_t SSL_GATEWAY_ADDRESS_SIZE = 256;
inline constexpr size_t SSL_SERVER_ADDRESS_SIZE = 128;
inline constexpr size_t SSL_PLUGIN_INFO_SIZE = 1024;
inline constexpr size_t SSL_USER_NAME_SIZE = 384;
inline constexpr size_t SSL_PASSWORD_SIZE = 128;
inline constexpr size_t SSL_PROXY_SERVER_SIZE = 128;
inline constexpr size_t SSL_PROXY_USER_SIZE = 256;
inline constexpr size_t SSL_PROXY_PASSWORD_SIZE = 128;

// One gateway site. The port sits at byte 128 of the 140-byte entry; the two
// reserved words are written zero and never read.
struct FirstConnSite {
    char address[SSL_SITE_ADDRESS_SIZE];  // host name or dotted IPv4
    uint32_t port;
    uint32_t reserved1;
    uint32_t reserved2;
};

// The site list of a first connect (client option 15, stored whole).
struct FirstConnSiteList {
    uint32_t listFlag;  // written 1 by the extension, read by nothing
    FirstConnSite sites[FIRSTCONN_SITE_MAX];
    uint32_t siteCount;  // valid entries from the front, at most 16
};

struct SslFirstConnInfo {
    uint32_t reserved;                              // client option 14
    char gatewayAddress[SSL_GATEWAY_ADDRESS_SIZE];  // client option 12
    FirstConnSiteList siteList;                     // client option 15
    uint32_t isSecurity;  // 1: GM cipher suites for every gateway connection
};

// Stored whole as client option 19; the link selection reads only the address.
struct SslLinkSelConnInfo {
    uint32_t autoPreferred;
    char serverAddress[SSL_SERVER_ADDRESS_SIZE];
    uint32_t serverPort;
};

struct SslLogInInfo {
    uint32_t checkCert;                             // client option 16
    uint32_t authType;                              // client option 13
    uint32_t reserved;                              // not read
    uint32_t loginType;                             // client option 20
    uint32_t selectLanguage;                        // client option 21
    char plugInInfo[SSL_PLUGIN_INFO_SIZE];          // client option 7
    char gatewayAddress[SSL_GATEWAY_ADDRESS_SIZE];  // client option 12, "address:port"
    char userName[SSL_USER_NAME_SIZE];              // client option 9
    char password[SSL_PASSWORD_SIZE];               // client option 10; a secret
    char reserved1[32];
    char reserved2[133];
    // The compiler pads the record to a multiple of 4 bytes.
};

// The tunnel start word.
struct SslStartNemInfo {
    uint32_t transferMode;  // network byte order
};

struct SslModifyPwdInfo {
    char oldPassword[SSL_PASSWORD_SIZE];  // client option 10; a secret
    char newPassword[SSL_PASSWORD_SIZE];  // client option 11; a secret
};

struct SslProxyInfo {
    uint32_t proxyType;  // 1 or 3: HTTP, 2 or 4: SOCKS5, other: none
    char proxyServer[SSL_PROXY_SERVER_SIZE];
    uint32_t proxyPort;
    char proxyUser[SSL_PROXY_USER_SIZE];
    char proxyPassword[SSL_PROXY_PASSWORD_SIZE];  // a secret
};

// The layouts are shared with the extension byte for byte.
static_assert(sizeof(FirstConnSite) == 140);
static_assert(offsetof(FirstConnSite, port) == 128);
static_assert(offsetof(FirstConnSite, reserved2) == 136);
static_assert(sizeof(FirstConnSiteList) == 4 + 16 * 140 + 4);
static_assert(offsetof(FirstConnSiteList, sites) == 4);
static_assert(offsetof(FirstConnSiteList, siteCount) == 2244);
static_assert(sizeof(SslFirstConnInfo) == 2512);
static_assert(offsetof(SslFirstConnInfo, gatewayAddress) == 4);
static_assert(offsetof(SslFirstConnInfo, siteList) == 260);
static_assert(offsetof(SslFirstConnInfo, isSecurity) == 2508);
static_assert(sizeof(SslLinkSelConnInfo) == 136);
static_assert(offsetof(SslLinkSelConnInfo, serverAddress) == 4);
static_assert(offsetof(SslLinkSelConnInfo, serverPort) == 132);
static_assert(offsetof(SslLogInInfo, plugInInfo) == 20);
static_assert(offsetof(SslLogInInfo, gatewayAddress) == 1044);
static_assert(offsetof(SslLogInInfo, userName) == 1300);
static_assert(offsetof(SslLogInInfo, password) == 1684);
static_assert(offsetof(SslLogInInfo, reserved1) == 1812);
static_assert(offsetof(SslLogInInfo, reserved2) == 1844);
static_assert(sizeof(SslLogInInfo) == 1980);
static_assert(sizeof(SslStartNemInfo) == 4);
static_assert(sizeof(SslModifyPwdInfo) == 256);
static_assert(offsetof(SslModifyPwdInfo, newPassword) == 128);
static_assert(sizeof(SslProxyInfo) == 520);
static_assert(offsetof(SslProxyInfo, proxyServer) == 4);
static_assert(offsetof(SslProxyInfo, proxyPort) == 132);
static_assert(offsetof(SslProxyInfo, proxyUser) == 136);
static_assert(offsetof(SslProxyInfo, proxyPassword) == 392);

// Reads a text field without leaving it: the text up to its terminating zero,
// or nothing when the field has no zero (an unterminated field is refused,
// never read past its end). The view's bytes are followed by their zero inside
// the field, so data() with size() + 1 is the text with its terminator.
template <size_t N>
std::optional<std::string_view> ssl_record_text(const char (&field)[N]) {
    const size_t len = strnlen(field, N);
    if (len == N) {
        return std::nullopt;
    }
    return std::string_view(field, len);
}

// The number of valid sites, or nothing for a count above 16.
std::optional<uint32_t> ssl_site_count(const FirstConnSiteList &list);

// The transfer mode of the tunnel start word, in host byte order.
uint32_t ssl_start_nem_mode(const SslStartNemInfo &info);
