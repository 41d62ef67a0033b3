/*
 * Parses the gateway's network-configuration reply and turns the result into the settings for the
 * virtual interface. CNEM_ParseVip lets CNEM_ProcNewNetCfgInfo fill a zeroed local record and
 * copies it out only on success. CNEM_BuildNemInfo then joins such a record with the gateway
 * address and masks the routes. The parser only moves forward through the reply, so the order of
 * its reads is the wire layout. CNEM_GatewayHostAddr also serves the UDP detect probe.
 */
#include "sdk/tunnel/codec/cnem_netcfg.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/core/log/ddm_log.h"

namespace {

// A virtual address of 0 or all ones cannot be put on an interface.
bool vip_usable(uint32_t vip) {
    return vip != 0 && vip != 0xFFFFFFFFu;
}

// Fills the targets from consecutive words, so the order of the pointers in a call must match the
// wire. Words read before a failure stay written; the parser's record is dropped in that case.
bool read_words(pelk::ByteReader &r, std::initializer_list<uint32_t *> words) {
    for (uint32_t *w : words) {
        if (!r.read_u32be(*w)) {
            return false;
        }
    }
    return true;
}

// A reply shorter than its layout. Words past the end are never taken as 0:
// a zero route row would become a default route through the tunnel.
uint32_t short_reply(size_t got, size_t need) {
    DDM_LOG(kCnem, kWarn, "[%lu][Cnem parse vip info from gateway failed][Unknow Len]");
    DDM_LOG(kCnem, kWarn,
            "[%lu][Cnem parse vip info from gateway failed][reason:reply length %zu < %zu]", got,
            need);
    return 1;
}

// Reads the fixed part, checks it, then reads the rows the count names.
uint32_t CNEM_ProcNewNetCfgInfo(std::span<const uint8_t> reply, CnemNetCfg &cfg) {
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem parse new netcfginfo][Enter]");
    pelk::ByteReader r(reply);
    uint32_t word0 = 0;
    std::array<uint32_t, CNEM_DNS_MAX> dns{};
    // Six words end at offset 24, the skip of 8 + 128 leads to 160, three DNS words to 172, the
    // skip of 12 to 184, and the route count ends at 188.
    bool ok = read_words(r, {&word0, &cfg.ulMask, &cfg.ulDhcpFlag, &cfg.ulDhcpXid, &cfg.ulRelayIP,
                             &cfg.ulRouteType}) &&
              r.skip(CNEM_NETCFG_UNUSED1_SIZE + CNEM_NETCFG_TEXT_SIZE) &&
              read_words(r, {&dns[0], &dns[1], &dns[2]}) && r.skip(CNEM_NETCFG_UNUSED2_SIZE) &&
              r.read_u32be(cfg.ulRouteNum);
    if (!ok) {
        return short_reply(reply.size(), CNEM_NETCFG_ROUTES_OFFSET);
    }
    // Word 0 has two meanings, so it waits in a local until the flag in word 2 is known. With DHCP
    // there is no virtual address to check yet.
    if (CNEM_DHCP_IsEnable(cfg)) {
        cfg.ulDhcpServerIP = word0;
    } else {
        cfg.ulVirtualIP = word0;
        if (!vip_usable(word0)) {
            DDM_LOG(kCnem, kError,
                    "[%lu][Cnem parse vip info from gateway failed][reason:vip is invalid or "
                    "0]");
            return 1;
        }
    }
    // This has to come before the rows are read: it keeps the index inside astRouteRows and the
    // byte count at or below 64 * 12 = 768.
    if (cfg.ulRouteNum > CNEM_ROUTE_MAX) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem parse new netcfginfo failed][reason:route num larger than max]");
        return 1;
    }
    // The count holds for every route type: a reply cut inside its rows is
    // broken whether or not the rows are kept.
    pelk::ByteReader rows;
    // A count of 3 needs 36 bytes of rows, so the reply must hold at least 188 + 36 = 224 bytes.
    if (!r.read_sub(cfg.ulRouteNum * CNEM_ROUTE_ROW_SIZE, rows)) {
        return short_reply(reply.size(),
                           CNEM_NETCFG_ROUTES_OFFSET + cfg.ulRouteNum * CNEM_ROUTE_ROW_SIZE);
    }
    if (cfg.ulRouteType == CNEM_ROUTE_TYPE_LIST) {
        for (uint32_t i = 0; i < cfg.ulRouteNum; ++i) {
            CnemRouteRow &row = cfg.astRouteRows[i];
            if (!read_words(rows, {&row.ulDestIP, &row.ulMask, &row.ulReserved})) {
                return 1;
            }
        }
        cfg.ulRouteRowNum = cfg.ulRouteNum;
    }
    // Zero words are squeezed out: servers A, 0, B become slots 0 and 1 with ulDNSNum 2.
    for (uint32_t server : dns) {
        if (server != 0) {
            cfg.aulDNSServerIP[cfg.ulDNSNum++] = server;
        }
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem parse new netcfginfo][DNS Server IP Nums is %d]",
            static_cast<int>(cfg.ulDNSNum));
    return 0;
}

}  // namespace

uint32_t CNEM_ParseVip(std::span<const uint8_t> reply, CnemNetCfg &out) {
    CnemNetCfg cfg{};
    if (CNEM_ProcNewNetCfgInfo(reply, cfg) != 0) {
        return 1;
    }
    out = cfg;
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem parse vip info from gateway ok]");
    return 0;
}

bool CNEM_DHCP_IsEnable(const CnemNetCfg &cfg) {
    return cfg.ulDhcpFlag != CNEM_DHCP_FLAG_STATIC;
}

uint32_t CNEM_GatewayHostAddr(std::string_view gateway_text, uint32_t &addr) {
    std::string_view host = gateway_text.substr(0, gateway_text.find(':'));
    char text[INET_ADDRSTRLEN] = {};
    // inet_pton needs a terminated string. Refusing a host as long as the buffer leaves at least
    // one zero byte after the copy.
    if (host.empty() || host.size() >= sizeof text) {
        return 1;
    }
    std::memcpy(text, host.data(), host.size());
    in_addr parsed{};
    // Zero is the same in either byte order, so it can be tested before ntohl.
    if (inet_pton(AF_INET, text, &parsed) != 1 || parsed.s_addr == 0) {
        return 1;
    }
    addr = ntohl(parsed.s_addr);
    return 0;
}

uint32_t CNEM_BuildNemInfo(const CnemNetCfg &cfg, std::string_view gateway_text,
                           std::vector<CnemRoute> &routes, cnemInfo &info) {
    cnemInfo built{};
    built.ulVirtualIP = cfg.ulVirtualIP;
    built.ulMask = cfg.ulMask;
    // The DNS and row counts are capped again here because they index fixed arrays and `cfg` comes
    // from the caller.
    built.ulDNSNum = cfg.ulDNSNum > CNEM_DNS_MAX ? CNEM_DNS_MAX : cfg.ulDNSNum;
    for (uint32_t i = 0; i < built.ulDNSNum; ++i) {
        built.aulDNSServerIP[i] = cfg.aulDNSServerIP[i];
        DDM_LOG(kCnem, kInfo, "[%lu][Cnem vnic set][cnemInfo.aulDNSServerIP[%d]=%d]",
                static_cast<int>(i), static_cast<int>(built.aulDNSServerIP[i]));
    }
    const uint32_t kept =
        cfg.ulRouteType == CNEM_ROUTE_TYPE_LIST
            ? (cfg.ulRouteRowNum > CNEM_ROUTE_MAX ? CNEM_ROUTE_MAX : cfg.ulRouteRowNum)
            : 0;
    if (cfg.ulRouteType == CNEM_ROUTE_TYPE_LIST && kept == 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem vnic set failed][reason:routeTbl failed RouteTblNum : %d "
                "RouteType : %d]",
                static_cast<int>(kept), static_cast<int>(cfg.ulRouteType));
        return 1;
    }
    uint32_t gateway = 0;
    if (CNEM_GatewayHostAddr(gateway_text, gateway) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem vnic set failed][reason:inet addr failed]");
        return 1;
    }
    std::vector<CnemRoute> rows;
    rows.reserve(kept);
    for (uint32_t i = 0; i < kept; ++i) {
        const CnemRouteRow &row = cfg.astRouteRows[i];
        rows.push_back({uint64_t{row.ulDestIP & row.ulMask}, uint64_t{row.ulMask}});
    }
    built.ulGatewayIP = gateway;
    built.ulRouteNum = kept;
    built.ulRouteMode = cfg.ulRouteType;
    // The move comes first so that pstRoute points into the vector the caller holds. Growing or
    // reassigning `routes` later would leave that pointer dangling.
    routes = std::move(rows);
    built.pstRoute = routes.empty() ? nullptr : routes.data();
    info = built;
    return 0;
}
