/*
 * Answers two questions from the kernel's own data: does a default route exist, and does a route
 * lead to one IPv4 address. For the first, the text of each table under /proc is read whole, cut
 * into lines and fields, and each line is put to a test for its address family; the first match
 * ends the scan. The second never looks at those tables: it connects a UDP socket and sorts the
 * error into yes, no or unknown. The parsing works on views into the caller's text, so that text
 * must outlive the scan.
 */
#include "sdk/gateway/netc/netc_route_facts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/compat/vos_sock.h"

namespace {

constexpr uint32_t kRtfUp = 0x0001;
constexpr uint32_t kRtfReject = 0x0200;
// Fields of a /proc/net/route line: Iface, Destination, Gateway, Flags, ...,
// Mask at 7.
constexpr size_t kIpv4Destination = 1;
constexpr size_t kIpv4Flags = 3;
constexpr size_t kIpv4Mask = 7;
constexpr size_t kIpv4AddressDigits = 8;
// Fields of a /proc/net/ipv6_route line.
constexpr size_t kIpv6Destination = 0;
constexpr size_t kIpv6PrefixLength = 1;
constexpr size_t kIpv6Flags = 8;
constexpr size_t kIpv6Device = 9;
constexpr size_t kIpv6AddressDigits = 32;
// On a client both tables are a few kilobytes; a bigger one (a router's
// full table) is read up to here, and a default route past that is not
// seen.
constexpr std::streamsize kTableLimit = 1 << 20;

// Runs of blanks count as one separator, so padded columns keep their index and no field is ever
// empty. The views point into `line`.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// A whole field of hexadecimal digits that fits 32 bits.
bool hex_value(std::string_view text, uint32_t &out) {
    if (text.empty() || text.size() > 8) {
        return false;
    }
    // Requiring `end` to reach the last character refuses text such as "00x3", of which from_chars
    // would accept the leading zeros.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

bool all_zero_digits(std::string_view text, size_t digits) {
    return text.size() == digits && text.find_first_not_of('0') == std::string_view::npos;
}

bool usable(uint32_t flags) {
    return (flags & kRtfUp) != 0 && (flags & kRtfReject) == 0;
}

template <typename LineTest>
bool any_line(std::string_view table, LineTest test) {
    while (!table.empty()) {
        const size_t end = table.find('\n');
        // Without a newline `end` is npos and substr takes the rest, so an unterminated last line
        // is still tested.
        const std::string_view line = table.substr(0, end);
        if (test(fields_of(line))) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        table.remove_prefix(end + 1);
    }
    return false;
}

std::string read_table(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    // Files under /proc report no useful size, so the buffer starts at the limit and is cut to
    // what arrived. A short read sets the stream's fail bit, but gcount still holds the right
    // count.
    std::string text(static_cast<size_t>(kTableLimit), '\0');
    in.read(text.data(), kTableLimit);
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

}  // namespace

bool netc_ipv4_table_has_default(std::string_view table) {
    return any_line(table, [](const std::vector<std::string_view> &f) {
        uint32_t flags = 0;
        // The size test comes first because it guards every index after it. For "eth0 00000000
        // 0101A8C0 0003 0 0 100 00000000", fields 1 and 7 are zero and flags 3 has the up bit
        // without the reject bit, so the line matches.
        return f.size() > kIpv4Mask && f[0] != "lo" &&
               all_zero_digits(f[kIpv4Destination], kIpv4AddressDigits) &&
               all_zero_digits(f[kIpv4Mask], kIpv4AddressDigits) &&
               hex_value(f[kIpv4Flags], flags) && usable(flags);
    });
}

bool netc_ipv6_table_has_default(std::string_view table) {
    return any_line(table, [](const std::vector<std::string_view> &f) {
        uint32_t length = 1;
        uint32_t flags = 0;
        return f.size() > kIpv6Device && f[kIpv6Device] != "lo" &&
               all_zero_digits(f[kIpv6Destination], kIpv6AddressDigits) &&
               hex_value(f[kIpv6PrefixLength], length) && length == 0 &&
               hex_value(f[kIpv6Flags], flags) && usable(flags);
    });
}

NetcDefaultRoutes NETC_DefaultRoutes() {
    NetcDefaultRoutes routes;
    routes.ipv4 = netc_ipv4_table_has_default(read_table("/proc/net/route"));
    routes.ipv6 = netc_ipv6_table_has_default(read_table("/proc/net/ipv6_route"));
    return routes;
}

std::optional<bool> NETC_HasRouteTo(uint32_t address, uint16_t port) {
    const int32_t fd = VOS_Socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        return std::nullopt;
    }
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = address;
    const bool routed =
        VOS_Connect(fd, reinterpret_cast<const struct sockaddr *>(&sin), sizeof(sin)) == 0;
    // The error is fetched before the close, which could overwrite it.
    const int32_t err = VOS_GetSocketError();
    (void)VOS_CloseSocket(fd);
    if (routed) {
        return true;
    }
    // Anything but the look-up's own refusals (memory, say) tells nothing.
    switch (err) {
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EACCES:
        case EINVAL:
            return false;
        default:
            return std::nullopt;
    }
}
