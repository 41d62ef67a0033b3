// Parsers of an HTTP proxy's reply and the builders of the CONNECT request.
#include <cstdio>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/proxy/proxy_http.h"
#include "sdk/gateway/proxy/proxy_text.h"

namespace {

// The position in the string is the 6-bit value: 0 gives 'A', 62 gives '+' and 63 gives '/'.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A text that travels inside the request line must not be able to end it.
bool is_request_safe(const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        // Covers space, tab, carriage return and line feed in one comparison. The unsigned cast
        // keeps bytes from 0x80 up from turning negative and being refused with them.
        if (c <= ' ' || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// Applies one "Proxy-Authenticate:" value: the first challenge that names a
// method is the one kept; every header still records the methods it names.
void take_challenge(std::string_view value, NetcHttpProxyReply *reply) {
    // The test is on the method bits, so a value naming no known method is kept only until the
    // next header: "Digest ..." followed by "Basic ..." leaves the Basic text. Longer values are
    // cut to 1023 characters plus terminator.
    if (reply->uiMethods == 0) {
        size_t n = value.size() < NETC_HTTP_CHALLENGE_SIZE - 1 ? value.size()
                                                               : NETC_HTTP_CHALLENGE_SIZE - 1;
        // An empty value has no data pointer at all: nothing to copy.
        if (n != 0) {
            std::memcpy(reply->szChallenge, value.data(), n);
        }
        reply->szChallenge[n] = '\0';
    }
    // The method is recognised by the beginning of the value, and other schemes set no bit. Bits
    // are added, so separate Basic and NTLM headers both end up recorded.
    if (proxy_text::starts_with_nocase(value, "Basic")) {
        reply->uiMethods |= NETC_HTTP_AUTH_BASIC;
    } else if (proxy_text::starts_with_nocase(value, "NTLM")) {
        reply->uiMethods |= NETC_HTTP_AUTH_NTLM;
    }
}

}  // namespace

int32_t NETC_HTTP_BasicCode(char *out, uint32_t out_size, const void *data, uint32_t length) {
    if (out == nullptr || data == nullptr) {
        return -1;
    }
    // Rounds up to whole groups: 5 bytes give 7 / 3 = 2 groups, or 8 characters, and need 9 bytes
    // of room. The 64-bit sum keeps a length near the 32-bit limit from wrapping to a small
    // number.
    uint64_t needed = (static_cast<uint64_t>(length) + 2) / 3 * 4;
    if (needed + 1 > out_size) {
        return -1;
    }
    const auto *in = static_cast<const uint8_t *>(data);
    uint32_t o = 0;
    uint32_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Joins three bytes into 24 bits and reads them back as four 6-bit indexes: "Man" becomes
        // 19, 22, 5, 46 and thus "TWFu".
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[o++] = kBase64Alphabet[(v >> 18) & 0x3F];
        out[o++] = kBase64Alphabet[(v >> 12) & 0x3F];
        out[o++] = kBase64Alphabet[(v >> 6) & 0x3F];
        out[o++] = kBase64Alphabet[v & 0x3F];
    }
    uint32_t rest = length - i;
    if (rest > 0) {
        // One or two bytes remain. The missing ones count as zero bits, and '=' stands for
        // characters with no input behind them: "M" gives "TQ==" and "Ma" gives "TWE=".
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2) {
            v |= uint32_t{in[i + 1]} << 8;
        }
        out[o++] = kBase64Alphabet[(v >> 18) & 0x3F];
        out[o++] = kBase64Alphabet[(v >> 12) & 0x3F];
        out[o++] = rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    return static_cast<int32_t>(o);
}

uint32_t NETC_HTTP_GenRequestPacket(char *buffer, uint32_t size, const char *host, uint32_t port,
                                    const char *credentials) {
    if (buffer == nullptr || host == nullptr || size == 0) {
        return 1;
    }
    // The empty host is also what connect_host leaves when it cannot write an address. Credentials
    // are checked as well, since a line break in them would start a header of its own.
    if (host[0] == '\0' || !is_request_safe(host) ||
        (credentials != nullptr && !is_request_safe(credentials))) {
        return 1;
    }
    int n = 0;
    if (credentials == nullptr || credentials[0] == '\0') {
        n = std::snprintf(buffer, size,
                          "CONNECT %s:%u HTTP/1.1\r\n"
                          "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\r\n"
                          "Host: %s:%u\r\n"
                          "Proxy-Connection: Keep-Alive\r\n"
                          "Pragma: no-cache\r\n"
                          "Content-Length: 0\r\n\r\n",
                          host, port, host, port);
    } else {
        n = std::snprintf(buffer, size,
                          "CONNECT %s:%u HTTP/1.1\r\n"
                          "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\r\n"
                          "Proxy-Connection: Keep-Alive\r\n"
                          "Content-Length: 0\r\n"
                          "Host: %s:%u\r\n"
                          "Pragma: no-cache\r\n"
                          "Proxy-Authorization: Basic %s\r\n\r\n",
                          host, port, host, port, credentials);
    }
    // snprintf returns the length it needed, so a value equal to size already means the last
    // character was lost. The buffer is emptied to keep a cut request from being sent.
    if (n < 0 || static_cast<uint32_t>(n) >= size) {
        buffer[0] = '\0';
        return 1;
    }
    // Logs the host only, because the request text may carry credentials.
    DDM_LOG(kProxy, kInfo, "[%lu][http request %s]", host);
    return 0;
}

const char *NETC_HTTP_Find_CRLF(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    const char *cr = std::strchr(text, '\r');
    // A carriage return wins even when a line feed comes earlier: for "a\nb\r" the result points
    // at index 3.
    return cr != nullptr ? cr : std::strchr(text, '\n');
}

uint32_t NETC_HTTP_Parse_StartLine(const char *text, uint32_t length, NetcHttpProxyReply *reply) {
    if (text == nullptr || reply == nullptr) {
        return 1;
    }
    const std::string_view all = proxy_text::view(text, length);
    size_t slash = all.find('/');
    if (slash == std::string_view::npos) {
        return 1;
    }
    // Clearing all four bytes and filling at most three keeps the version terminated. Three
    // characters are taken whatever they are: "HTTP/1.1 200" gives "1.1", but "HTTP/2 200" gives
    // "2 2".
    std::memset(reply->szVersion, 0, sizeof(reply->szVersion));
    pelk::ByteReader version(reinterpret_cast<const uint8_t *>(all.data()) + slash + 1,
                             all.size() - slash - 1);
    for (size_t i = 0; i + 1 < sizeof(reply->szVersion); ++i) {
        uint8_t c = 0;
        if (!version.read_u8(c)) {
            break;
        }
        reply->szVersion[i] = static_cast<char>(c);
    }

    size_t space = all.find(' ');
    // The version has already been stored by now, so a failure from here on still leaves it in the
    // reply.
    if (space == std::string_view::npos) {
        return 1;
    }
    pelk::ByteReader r(reinterpret_cast<const uint8_t *>(all.data()) + space, all.size() - space);
    std::string_view token = proxy_text::status_token(r);
    // A missing line break is only logged; the status is still used.
    if (!proxy_text::ends_at_line_break(r)) {
        DDM_LOG(kProxy, kDebug, "[%lu][Http proxy find CRLF][no CRLF found]");
    }
    if (token.size() > NETC_HTTP_STATUS_MAX_DIGITS) {
        reply->uiStatus = 0;
        DDM_LOG(kProxy, kDebug, "[%lu][Http proxy get status code][status code illage].");
        return 1;
    }
    uint32_t status = 0;
    for (char c : token) {
        // Conversion stops at the first non-digit, so "20x" gives 20 and an empty token gives 0.
        // Neither is an error here; callers compare the number with the codes they know.
        if (c < '0' || c > '9') {
            break;
        }
        status = status * 10 + static_cast<uint32_t>(c - '0');
    }
    reply->uiStatus = status;
    return 0;
}

uint32_t NETC_HTTP_Parse_Header(const char *text, uint32_t length, NetcHttpProxyReply *reply) {
    if (text == nullptr || reply == nullptr) {
        return 1;
    }
    // Only the method bits are reset. The challenge and the closing flag keep their old values
    // unless a header sets them, so the reply should be zeroed before the first parse, as
    // NETC_HTTP_Get_ProxyAuthMethod does.
    reply->uiMethods = 0;
    const std::string_view all = proxy_text::view(text, length);
    pelk::ByteReader r(reinterpret_cast<const uint8_t *>(all.data()), all.size());
    std::string_view line;
    // The walk starts at the status line, which matches neither header name and is passed over.
    while (proxy_text::next_line(r, line)) {
        std::string_view value;
        if (proxy_text::header_value(line, "Proxy-Authenticate:", value)) {
            take_challenge(value, reply);
        } else if (proxy_text::header_value(line, "Proxy-Connection:", value)) {
            if (proxy_text::starts_with_nocase(value, "close")) {
                // Set but never cleared here, so a later "Keep-Alive" line does not undo an
                // earlier "close".
                reply->uiClosing = 1;
            }
        }
    }
    return 0;
}
