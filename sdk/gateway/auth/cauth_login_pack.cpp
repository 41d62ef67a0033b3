#include <openssl/crypto.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/bytes/secret_wipe.h"
#include "platform/compat/vos_sock.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/addr/cauth_addr.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/gateway/netc/netc_socket.h"

namespace {

constexpr const char *kGetPath = "/netextension/netextensionlogin.html?SelectLanguage=0&";
constexpr const char *kPostPath = "/login.html HTTP/1.1\r\n";
constexpr size_t kOsLineSize = 256;
constexpr size_t kOsTypeSize = 64;
// The MAC address text of the gateway's address; nothing on this platform.
constexpr size_t kMacSize = 15;
constexpr size_t kBodySize = 1025;

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

uint32_t percent_encode(const char *text, char *out, size_t out_size) {
    if (text == nullptr || out == nullptr) {
        return 1;
    }
    size_t len = strnlen(text, CAUTH_ENCODE_INPUT_MAX);
    if (len >= CAUTH_ENCODE_INPUT_MAX) {
        return 1;
    }
    size_t need = 1;
    for (size_t i = 0; i < len; ++i) {
        need += unreserved(static_cast<unsigned char>(text[i])) ? 1 : 3;
    }
    if (need > out_size) {
        return 1;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (unreserved(c)) {
            out[o++] = static_cast<char>(c);
        } else {
            out[o++] = '%';
            out[o++] = kHex[c >> 4];
            out[o++] = kHex[c & 0x0F];
        }
    }
    out[o] = '\0';
    return 0;
}

// The MAC address text of the interface that holds `address` (network
// order), sent in every login request. On this platform the operation is
// empty: nothing is written and the text stays as cleared.
uint32_t NIC_Get_MacAddress(uint32_t /*address*/, char * /*mac*/) {
    return 0;
}

// The MAC address piece, taken for the proxy's address when the client goes
// through a proxy (the proxy host is resolved here, so that a name nobody
// knows fails the login before anything is sent), else for the gateway's.
bool mac_piece(const CAuthCtx *ctx, char *mac) {
    if (ctx->stProxy.usType != 0) {
        uint64_t proxy = 0;
        if (NETC_GetIpAddressByName(ctx->stProxy.szHost, &proxy) != 0) {
            DDM_LOG(kCauth, kError,
                    "[%lu][Auth request failed][reasion:Get proxy Ip Address By Name error]");
            return false;
        }
        const uint32_t address = htonl(static_cast<uint32_t>(proxy));
        if (NIC_Get_MacAddress(address, mac) != 0) {
            DDM_LOG(kCauth, kError, "[%lu][Auth request failed][ProxyIP : %d]",
                    static_cast<int>(address));
            return false;
        }
        return true;
    }
    char host[CAUTH_GATEWAY_SIZE] = {};
    const size_t host_len = std::strcspn(ctx->szGateway, ":");
    std::memcpy(host, ctx->szGateway, std::min(host_len, sizeof(host) - 1));
    const uint32_t address = VOS_inet_addr(host);
    if (NIC_Get_MacAddress(address, mac) != 0) {
        DDM_LOG(kCauth, kError, "[%lu][Auth request failed][GatewayIp : %d]",
                static_cast<int>(address));
        return false;
    }
    return true;
}

// Pieces every login request shares, checked before anything is formatted:
// the texts from the gateway address must not be able to bend the request.
bool shared_pieces(CAuthCtx *ctx, char *os_line, char *mac) {
    if (CAUTH_CheckGatewayText(ctx->szGateway) != 0 ||
        (ctx->szHostName[0] != '\0' && CAUTH_CheckGatewayText(ctx->szHostName) != 0) ||
        (ctx->szSubPath[0] != '\0' && CAUTH_CheckGatewayText(ctx->szSubPath) != 0)) {
        DDM_LOG(kCauth, kError, "[%lu][Auth request failed][reason:gateway text]");
        return false;
    }
    // The host part (before the first ":") names the interface whose MAC
    // address would be sent; without it there is no gateway to log in to.
    const char *colon = std::strchr(ctx->szGateway, ':');
    if (colon == ctx->szGateway || ctx->szGateway[0] == '\0') {
        DDM_LOG(kCauth, kError, "[%lu][Auth request failed][reason:gateway text]");
        return false;
    }
    char os_type[kOsTypeSize] = {};
    if (VOS_Get_OSType(os_type, sizeof(os_type) - 1) != 0) {
        return false;
    }
    std::snprintf(os_line, kOsLineSize, "OS=%s\r\n", os_type);
    std::memset(mac, 0, kMacSize);
    return mac_piece(ctx, mac);
}

bool fits(int n, size_t room) {
    return n >= 0 && static_cast<size_t>(n) < room;
}

// The request cannot hold the encoded credentials (each byte outside the
// unreserved set takes three): a long name in a script of several bytes a
// character fills it long before the name field does.
uint32_t too_long(const char *what) {
    DDM_LOG(kCauth, kError, "[%lu][Auth request failed][reason:%s too long for the request]", what);
    return CAUTH_PACK_TOO_LONG;
}

}  // namespace

uint32_t CAUTH_CheckClientUrlEncoding(const char *text, char *out, size_t out_size) {
    return percent_encode(text, out, out_size);
}

uint32_t CAUTH_CheckUrlEncoding(const char *text, char *out, size_t out_size) {
    return percent_encode(text, out, out_size);
}

uint32_t CAUTH_Auth_RequestPack(CAuthCtx *ctx, char *buf, uint32_t *length) {
    if (ctx == nullptr || buf == nullptr || length == nullptr) {
        return 1;
    }
    std::memset(buf, 0, CAUTH_REQUEST_SIZE);
    char os_line[kOsLineSize] = {};
    char mac[kMacSize] = {};
    if (!shared_pieces(ctx, os_line, mac)) {
        return 1;
    }
    CauthSecretText<CAUTH_ENC_USER_SIZE> user;
    CauthSecretText<CAUTH_ENC_PASSWORD_SIZE> password;
    if (CAUTH_CheckClientUrlEncoding(ctx->szUser, user.text, sizeof(user.text)) != 0 ||
        CAUTH_CheckClientUrlEncoding(ctx->szPassword, password.text, sizeof(password.text)) != 0) {
        return too_long("user name or password");
    }
    int head = std::snprintf(buf, CAUTH_REQUEST_SIZE, "GET %s", ctx->szSubPath);
    if (!fits(head, CAUTH_REQUEST_SIZE)) {
        pelk::wipe_secret(buf, CAUTH_REQUEST_SIZE);
        return 1;
    }
    if (ctx->szSubPath[0] != '\0') {
        DDM_LOG(kCauth, kInfo, "[%lu][Auth quest][the public VT SUB name %s]", ctx->szSubPath);
    }
    size_t room = CAUTH_REQUEST_SIZE - static_cast<size_t>(head);
    int tail = std::snprintf(buf + head, room, "%s%s%s&%s%s&%s%s&%s&%s%s%s%s%s%s", kGetPath,
                             "UserName=", user.text, "Password=", password.text, "MacAddress=", mac,
                             CAUTH_FIXED_FIELD, " HTTP/1.1\r\n", CAUTH_BROWSER_HEADERS, os_line,
                             "Host: ", ctx->szHostName, "\r\n\r\n");
    if (!fits(tail, room)) {
        pelk::wipe_secret(buf, CAUTH_REQUEST_SIZE);
        return too_long("request");
    }
    *length = static_cast<uint32_t>(head + tail);
    return 0;
}

uint32_t CAUTH_Auth_PlugInRequestPack(CAuthCtx *ctx, char *buf, uint32_t *length) {
    if (ctx == nullptr || buf == nullptr || length == nullptr) {
        return 1;
    }
    std::memset(buf, 0, CAUTH_REQUEST_SIZE);
    char os_line[kOsLineSize] = {};
    char mac[kMacSize] = {};
    if (!shared_pieces(ctx, os_line, mac)) {
        return 1;
    }
    CauthSecretText<CAUTH_ENC_USER_SIZE> user;
    CauthSecretText<CAUTH_ENC_PASSWORD_SIZE> password;
    CauthSecretText<kBodySize> body;
    if (CAUTH_CheckUrlEncoding(ctx->szUser, user.text, sizeof(user.text)) != 0 ||
        CAUTH_CheckUrlEncoding(ctx->szPassword, password.text, sizeof(password.text)) != 0) {
        return too_long("user name or password");
    }
    int body_len = std::snprintf(body.text, kBodySize - 1,
                                 "UserName=%s&Password=%s&MacAddress=%s&%s&SelectLanguage=%d"
                                 "&VerificationCode=&VerificationCodeId=&aaa=1",
                                 user.text, password.text, mac, CAUTH_FIXED_FIELD,
                                 static_cast<int>(ctx->uiLanguage));
    if (!fits(body_len, kBodySize - 1)) {
        return too_long("form body");
    }
    int head = std::snprintf(buf, CAUTH_REQUEST_SIZE, "POST %s", ctx->szSubPath);
    if (!fits(head, CAUTH_REQUEST_SIZE)) {
        pelk::wipe_secret(buf, CAUTH_REQUEST_SIZE);
        return 1;
    }
    if (ctx->szSubPath[0] != '\0') {
        DDM_LOG(kCauth, kInfo, "[%lu][Auth request][the public VT SUB name is %s]", ctx->szSubPath);
    }
    size_t room = CAUTH_REQUEST_SIZE - static_cast<size_t>(head);
    int tail = std::snprintf(buf + head, room, "%s%s%s%s%s\r\n%s%s%d%s%s", kPostPath,
                             CAUTH_BROWSER_HEADERS, os_line, "Host: ", ctx->szHostName,
                             "Connection: Keep-Alive\r\n", "Content-Length: ", body_len, "\r\n\r\n",
                             body.text);
    if (!fits(tail, room)) {
        pelk::wipe_secret(buf, CAUTH_REQUEST_SIZE);
        return too_long("request");
    }
    *length = static_cast<uint32_t>(head + tail);
    return 0;
}
