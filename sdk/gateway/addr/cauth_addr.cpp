// Gateway address parsing for the authentication module, the first connect and
// the tunnel: host, port and sub path of a configured address, and the address
// to connect to.
#include "sdk/gateway/addr/cauth_addr.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sdk/core/log/ddm_log.h"
#include "platform/safec/safec.h"
#include "platform/compat/vos_sock.h"

namespace {

constexpr const char *kPortDelimiter = ":";
constexpr char kSubPathMark = '/';
constexpr char kPortMark = ':';
constexpr uint32_t kIPv4DotCount = 3;
constexpr size_t kIPv4Length = 4;
// Room for "255.255.255.255" and its terminator.
constexpr size_t kDottedSize = 16;
// What a failed resolution echoes back: the copy is bounded by 255 bytes, so
// 254 characters and the terminator.
constexpr size_t kEchoMaxChars = CAUTH_ADDR_TEXT_SIZE - 2;

std::atomic<cauth_resolve_fn> g_cauth_resolver{nullptr};

bool is_forbidden(unsigned char c) {
    return c <= 0x20 || c == 0x7F;
}

// The host and port tokens of a text, split in a private copy.
struct SplitText {
    char work[CAUTH_ADDR_TEXT_SIZE] = {};
    char *host = nullptr;
    char *port = nullptr;
};

// False when the text does not fit the work buffer or has no port part.
bool split_text(const char *text, SplitText &out) {
    if (VOS_strcpy_s(out.work, sizeof out.work, text) != 0) {
        return false;
    }
    char *context = nullptr;
    out.host = VOS_strtok_s(out.work, kPortDelimiter, &context);
    if (out.host == nullptr) {
        return false;
    }
    out.port = VOS_strtok_s(nullptr, kPortDelimiter, &context);
    return out.port != nullptr;
}

void echo_text(const char *text, char *out) {
    (void)VOS_strncpy_s(out, CAUTH_ADDR_TEXT_SIZE - 1, text, kEchoMaxChars);
}

// Every IPv4 address of a look-up, in the resolver's order (network byte
// order, each once); false when it gave none.
bool resolve_ipv4(const char *host, CauthAddrList &list) {
    list.uiCount = 0;
    cauth_resolve_fn resolver = g_cauth_resolver.load(std::memory_order_acquire);
    const struct hostent *entry =
        resolver != nullptr ? resolver(host, nullptr) : VOS_Gethostbyname(host, nullptr);
    // Only IPv4 entries are meaningful to the gateway protocol; anything else
    // counts as a failed look-up rather than being read as four bytes.
    if (entry == nullptr || entry->h_addrtype != AF_INET ||
        entry->h_length != static_cast<int>(kIPv4Length) || entry->h_addr_list == nullptr) {
        return false;
    }
    for (char *const *p = entry->h_addr_list; *p != nullptr && list.uiCount < CAUTH_ADDR_LIST_MAX;
         ++p) {
        uint32_t raw = 0;
        std::memcpy(&raw, *p, kIPv4Length);
        const uint32_t *begin = list.auiAddr;
        const uint32_t *end = begin + list.uiCount;
        if (std::find(begin, end, raw) == end) {
            list.auiAddr[list.uiCount++] = raw;
        }
    }
    return list.uiCount != 0;
}

// Host order of an address of a list, on any host.
uint32_t host_order(uint32_t raw) {
    return std::endian::native == std::endian::little ? cauth_parse_url_helper(raw) : raw;
}

// CAUTH_ParseUrl, with every address of the host in `list`.
uint32_t parse_url(const char *text, char *out, CauthAddrList &list) {
    list.uiCount = 0;
    if (CAUTH_CheckGatewayText(text) != 0) {
        // Echoing the text would carry its control characters on.
        out[0] = '\0';
        (void)DDM_LOG(kCauth, kError,
                      "[%lu][get ip and port fail][reason:get ip and port fail url %s]", out);
        return 1;
    }
    char host[CAUTH_ADDR_TEXT_SIZE] = {};
    char port[CAUTH_ADDR_TEXT_SIZE] = {};
    if (CAUTH_GetIPInfoAndPort(text, host, port) != 0) {
        echo_text(text, out);
        (void)DDM_LOG(kCauth, kError,
                      "[%lu][get ip and port fail][reason:get ip and port fail url %s]", out);
        return 1;
    }
    if (!resolve_ipv4(host, list)) {
        echo_text(text, out);
        (void)DDM_LOG(kCauth, kError, "[%lu][parse url fail][reason:get host dns addr fail url %s]",
                      out);
        return 1;
    }
    char dotted[kDottedSize] = {};
    (void)VOS_IpAddrToStr(host_order(list.auiAddr[0]), dotted);
    (void)DDM_LOG(kCauth, kInfo, "[%lu][parse url][parse gateway url addr %s]", dotted);
    for (uint32_t i = 1; i < list.uiCount; ++i) {
        char other[kDottedSize] = {};
        (void)VOS_IpAddrToStr(host_order(list.auiAddr[i]), other);
        (void)DDM_LOG(kCauth, kInfo, "[%lu][parse url][gateway url addr %u of %u is %s]", i + 1,
                      list.uiCount, other);
    }
    if (VOS_sprintf_s(out, CAUTH_ADDR_TEXT_SIZE, "%s:%s", dotted, port) < 0) {
        // A port part long enough to overflow the output is no port: report
        // the failure instead of an empty address.
        echo_text(text, out);
        list.uiCount = 0;
        return 1;
    }
    return 0;
}

int32_t port_number(const char *text) {
    // atol-like (leading digits, "443/x" gives 443) but without the undefined
    // result of an out-of-range value.
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

uint32_t CAUTH_CheckGatewayText(const char *text) {
    if (text == nullptr) {
        return 1;
    }
    for (const char *p = text; *p != '\0'; ++p) {
        if (is_forbidden(static_cast<unsigned char>(*p))) {
            return 1;
        }
    }
    return 0;
}

uint32_t CAUTH_GetIPInfoAndPort(const char *text, char *host, char *port) {
    if (text == nullptr || host == nullptr || port == nullptr) {
        return 1;
    }
    SplitText parts;
    if (CAUTH_CheckGatewayText(text) != 0 || !split_text(text, parts)) {
        return 1;
    }
    // Both tokens come from a 256-byte buffer, so they fit the outputs.
    (void)VOS_strcpy_s(host, CAUTH_ADDR_TEXT_SIZE, parts.host);
    (void)VOS_strcpy_s(port, CAUTH_ADDR_TEXT_SIZE, parts.port);
    (void)DDM_LOG(kCauth, kInfo,
                  "[%lu][cauth][get the gateway ip is %s and port is %s from domain name]", host,
                  port);
    return 0;
}

uint32_t CAUTH_CheckIPStrPointNum(const char *text) {
    if (text == nullptr) {
        return 1;
    }
    uint32_t dots = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '.') {
            ++dots;
        }
    }
    return dots == kIPv4DotCount ? 0 : 1;
}

uint32_t CAUTH_CheckVALID_IPAddress(const char *text, uint32_t *flag) {
    if (text == nullptr || text[0] == '\0' || flag == nullptr) {
        return 1;
    }
    char host[CAUTH_ADDR_TEXT_SIZE] = {};
    char port[CAUTH_ADDR_TEXT_SIZE] = {};
    if (CAUTH_GetIPInfoAndPort(text, host, port) != 0) {
        return 1;
    }
    uint32_t address = 0;
    if (CAUTH_CheckIPStrPointNum(host) != 0 || VOS_StrToIpAddr(host, &address) != 0) {
        *flag = 1;
        return 1;
    }
    (void)DDM_LOG(kCauth, kInfo, "[%lu][Addr info][ip address is valid]");
    return 0;
}

uint32_t CAUTH_CheckIsPublicVT(const char *text) {
    if (text == nullptr) {
        return 1;
    }
    return std::strchr(text, kSubPathMark) != nullptr ? 0 : 1;
}

uint32_t CAUTH_GetSubDoMainFormPublicVT(const char *text, char *sub) {
    if (sub == nullptr || CAUTH_CheckIsPublicVT(text) != 0 || CAUTH_CheckGatewayText(text) != 0) {
        return 1;
    }
    const char *slash = std::strchr(text, kSubPathMark);
    const char *colon = std::strchr(text, kPortMark);
    if (colon == nullptr || colon < slash) {
        return 0;
    }
    size_t length = static_cast<size_t>(colon - slash);
    if (length > CAUTH_ADDR_TEXT_SIZE - 1) {
        length = CAUTH_ADDR_TEXT_SIZE - 1;
    }
    (void)VOS_memcpy_s(sub, CAUTH_ADDR_TEXT_SIZE, slash, length);
    sub[length] = '\0';
    return 0;
}

uint32_t CAUTH_GetHostNameFromDoMain(const char *text, char *host) {
    if (text == nullptr || host == nullptr) {
        return 1;
    }
    if (CAUTH_CheckGatewayText(text) != 0) {
        host[0] = '\0';
        return 1;
    }
    char host_part[CAUTH_ADDR_TEXT_SIZE] = {};
    char port_part[CAUTH_ADDR_TEXT_SIZE] = {};
    (void)CAUTH_GetIPInfoAndPort(text, host_part, port_part);
    if (char *slash = std::strchr(host_part, kSubPathMark); slash != nullptr) {
        *slash = '\0';
    }
    (void)VOS_strncpy_s(host, CAUTH_ADDR_TEXT_SIZE, host_part, CAUTH_ADDR_TEXT_SIZE - 1);
    return 0;
}

uint32_t CAUTH_ParseUrl(const char *text, char *out) {
    if (text == nullptr || out == nullptr) {
        return 1;
    }
    CauthAddrList list{};
    return parse_url(text, out, list);
}

uint32_t CAUTH_GetPraseDoMain(const char *text, char *out) {
    CauthAddrList list{};
    return CAUTH_GetPraseDoMainList(text, out, &list);
}

uint32_t CAUTH_GetPraseDoMainList(const char *text, char *out, CauthAddrList *list) {
    if (text == nullptr || out == nullptr || list == nullptr) {
        return 1;
    }
    list->uiCount = 0;
    if (CAUTH_CheckGatewayText(text) != 0) {
        out[0] = '\0';
        return 1;
    }
    if (CAUTH_CheckIsPublicVT(text) != 0) {
        uint32_t not_ipv4 = 0;
        if (CAUTH_CheckVALID_IPAddress(text, &not_ipv4) == 0) {
            (void)VOS_strcpy_s(out, CAUTH_ADDR_TEXT_SIZE, text);
            char host[CAUTH_ADDR_TEXT_SIZE] = {};
            char port[CAUTH_ADDR_TEXT_SIZE] = {};
            (void)CAUTH_GetIPInfoAndPort(text, host, port);
            list->auiAddr[0] = VOS_inet_addr(host);
            list->uiCount = 1;
        } else {
            (void)parse_url(text, out, *list);
        }
        return 0;
    }
    // Public form: resolve host and port; the sub path only shapes request paths.
    char host[CAUTH_ADDR_TEXT_SIZE] = {};
    char port[CAUTH_ADDR_TEXT_SIZE] = {};
    (void)CAUTH_GetIPInfoAndPort(text, host, port);
    if (char *slash = std::strchr(host, kSubPathMark); slash != nullptr) {
        *slash = '\0';
    }
    // Host without sub path, ":" and port are shorter than the text, which fit.
    (void)VOS_strcat_s(host, sizeof host, ":");
    (void)VOS_strcat_s(host, sizeof host, port);
    (void)parse_url(host, out, *list);
    return 0;
}

uint32_t JRV_ParseUrl(const char *text, char *host, int32_t *port) {
    if (text == nullptr || host == nullptr || port == nullptr) {
        return 1;
    }
    SplitText parts;
    if (CAUTH_CheckGatewayText(text) != 0 || !split_text(text, parts)) {
        return 1;
    }
    (void)VOS_strcpy_s(host, CAUTH_ADDR_TEXT_SIZE, parts.host);
    *port = port_number(parts.port);
    return 0;
}

uint32_t cauth_parse_url_helper(uint32_t value) {
    return ((value & 0x000000FFu) << 24) | ((value & 0x0000FF00u) << 8) |
           ((value & 0x00FF0000u) >> 8) | ((value & 0xFF000000u) >> 24);
}

void cauth_set_resolver(cauth_resolve_fn resolver) {
    g_cauth_resolver.store(resolver, std::memory_order_release);
}
