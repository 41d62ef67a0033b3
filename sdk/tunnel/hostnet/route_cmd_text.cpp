// Command lines of the route tool for one route entry. The host network
// layer logs every route change with the command line it stands for, so the
// texts are kept exactly as that tool takes them.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "sdk/tunnel/hostnet/route_table.h"

namespace {

// Offsets in a link-level address record (struct sockaddr_dl).
constexpr size_t kDlNameLen = 5;
constexpr size_t kDlData = 8;
constexpr size_t kEtherLen = 6;

struct Dotted {
    char text[INET_ADDRSTRLEN];
};

Dotted dotted(uint64_t field) {
    Dotted d{};
    const uint32_t a = ROUTE_Addr(field);
    (void)inet_ntop(AF_INET, &a, d.text, sizeof d.text);
    return d;
}

bool has_link_gateway(const ROUTE_ENTRY_S &e) {
    return e.aucLinkGw[0] != 0;
}

// Which "otherwise" row the caller's command uses.
enum class NoGateway { Interface, InterfaceIfNamed };

// The gateway part; false when a link-level address lies past the record.
bool gateway_part(const ROUTE_ENTRY_S &e, NoGateway otherwise, char *out, size_t size) {
    const bool ifscope = (e.ulFlags & ROUTE_RTF_IFSCOPE) != 0;
    const char *ifname = e.szIfName;
    if (ROUTE_Addr(e.ulGateway) == ROUTE_LOOPBACK_GW) {
        std::snprintf(out, size, "%s", dotted(ROUTE_LOOPBACK_GW).text);
    } else if (e.ulGateway != 0 && ifname[0] != '\0' && ifscope) {
        std::snprintf(out, size, "%s -ifscope %s", dotted(e.ulGateway).text, ifname);
    } else if (e.ulGateway != 0) {
        std::snprintf(out, size, "%s", dotted(e.ulGateway).text);
    } else if (has_link_gateway(e)) {
        const size_t at = kDlData + e.aucLinkGw[kDlNameLen];
        if (at + kEtherLen > ROUTE_LINKGW_SIZE) {
            return false;
        }
        const uint8_t *m = e.aucLinkGw + at;
        std::snprintf(out, size, "-link %02X:%02X:%02X:%02X:%02X:%02X%s%s", m[0], m[1], m[2], m[3],
                      m[4], m[5], ifscope ? " -ifscope " : "", ifscope ? ifname : "");
    } else if (otherwise == NoGateway::Interface || ifname[0] != '\0') {
        std::snprintf(out, size, "-interface %s", ifname);
    } else {
        out[0] = '\0';
    }
    return true;
}

}  // namespace

uint32_t ROUTE_Format_Cmd(RouteCmdKind kind, const ROUTE_ENTRY_S *entry, char *buf, size_t size) {
    if (entry == nullptr || buf == nullptr || size < ROUTE_CMD_SIZE) {
        return 1;
    }
    const ROUTE_ENTRY_S &e = *entry;
    const bool del = kind == RouteCmdKind::Delete || kind == RouteCmdKind::DeleteDefault;
    const bool dflt = kind == RouteCmdKind::AddDefault || kind == RouteCmdKind::DeleteDefault;
    const char *verb = del ? "delete" : "add";
    // Room for the longest part any record makes; a part past the
    // 64 bytes the tool's command takes is refused, not cut.
    char gw[2 * ROUTE_GWPART_SIZE];
    const NoGateway otherwise =
        kind == RouteCmdKind::Delete ? NoGateway::InterfaceIfNamed : NoGateway::Interface;
    if (!gateway_part(e, otherwise, gw, sizeof gw) || strnlen(gw, sizeof gw) >= ROUTE_GWPART_SIZE) {
        return 1;
    }
    const bool loopback = ROUTE_Addr(e.ulGateway) == ROUTE_LOOPBACK_GW;
    const bool host = (e.ulFlags & ROUTE_RTF_HOST) != 0;
    const Dotted dest_text = dotted(e.ulDest);
    const char *dest = dflt ? "0.0.0.0" : dest_text.text;
    const Dotted mask_text = dotted(dflt ? 0 : e.ulMask);
    const char *mask = dflt ? "0.0.0.0" : (host ? "" : mask_text.text);
    int n;
    if (!dflt && host) {
        n = std::snprintf(buf, size, "route %s -host %s %s", verb, dest, gw);
    } else if (loopback) {
        n = std::snprintf(buf, size, "route %s -net %s %s ", verb, dest, gw);
    } else {
        n = std::snprintf(buf, size, "route %s -net %s %s -netmask %s", verb, dest, gw, mask);
    }
    if (n < 0 || static_cast<size_t>(n) >= size) {
        return 1;
    }
    // The default-route forms always ask for cloning; a general add does
    // unless the route stays on the host; a general delete only repeats it
    // for a route that clones.
    bool cloning;
    if (dflt) {
        cloning = true;
    } else if (del) {
        cloning = (e.ulFlags & ROUTE_RTF_CLONING) != 0 && !loopback;
    } else {
        cloning = !loopback;
    }
    if (cloning) {
        std::snprintf(buf + n, size - static_cast<size_t>(n), " -cloning");
    }
    return 0;
}
