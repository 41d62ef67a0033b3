// What the route models and the IPsec set-up share: the way to a
// target, the exit route, and the screening of one route or of the default
// route.
#include <arpa/inet.h>

#include <bit>
#include <cstring>

#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/hostnet/hostnet_names.h"
#include "sdk/tunnel/hostnet/route_host.h"
#include "sdk/tunnel/hostnet/route_model.h"
#include "sdk/tunnel/hostnet/route_table.h"

ROUTE_MODEL_S g_stRouteModel = {};
// Starts with a destination no default route can have. A zeroed record would have destination 0,
// which is the default route's own, and ROUTE_Screen_DefaultRoute would take it for a remembered
// route and never store the real one.
ROUTE_ENTRY_S g_stDefaultRoute = [] {
    ROUTE_ENTRY_S e = {};
    e.ulDest = ROUTE_NOTHING_REMEMBERED;
    return e;
}();
// Null until a model has been set, so ROUTE_Screen_DefaultRoute tests the pointer before it reads
// the model number.
ROUTE_MODEL_S *g_pstRouteModelForMonitor = nullptr;

namespace {

constexpr uint64_t kAllOnes = 0xFFFFFFFFu;

bool cloned(const ROUTE_ENTRY_S &r) {
    return (r.ulFlags & ROUTE_RTF_WASCLONED) != 0;
}

// The bound keeps the comparison inside both buffers even when a name fills its buffer without a
// terminator.
bool same_name(const char *a, const char *b) {
    return std::strncmp(a, b, ROUTE_IFNAME_SIZE) == 0;
}

// Prefix length of a table route for the longest-prefix match: the default
// route is /0; a host route, or any other route without a mask, is /32.
int match_len(const ROUTE_ENTRY_S &r) {
    // The host flag has to be tested because host routes may carry mask 0 as well. Without it a
    // host route with destination 0 would count as /0 and match every target.
    if ((r.ulFlags & ROUTE_RTF_HOST) == 0 && r.ulDest == 0 && r.ulMask == 0) {
        return 0;
    }
    if (r.ulMask == 0) {
        return 32;
    }
    return std::popcount(ROUTE_Addr(r.ulMask));
}

bool matches(const ROUTE_ENTRY_S &r, uint32_t target) {
    const int len = match_len(r);
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /24 the
    // shift gives 0xFFFFFF00, and htonl puts it in network order like the addresses it is applied
    // to.
    const uint32_t m = len == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - len));
    return (target & m) == (ROUTE_Addr(r.ulDest) & m);
}

}  // namespace

// Copying the octets in memory order gives network order on any host, with no swap. On a
// little-endian host 255, 255, 255, 0 therefore reads as the number 0x00FFFFFF.
uint32_t ROUTE_Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v = 0;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

// Starts from a zeroed record, so metrics, link-level gateway and host data stay 0. The name is
// cut to ROUTE_IFNAME_SIZE - 1 bytes, which leaves the last byte as its terminator.
ROUTE_ENTRY_S ROUTE_Make(uint64_t dest, uint64_t mask, uint64_t gateway, uint32_t flags,
                         const char *ifname) {
    ROUTE_ENTRY_S e = {};
    e.ulDest = ROUTE_Addr(dest);
    e.ulMask = ROUTE_Addr(mask);
    e.ulGateway = ROUTE_Addr(gateway);
    e.ulFlags = flags;
    if (ifname != nullptr) {
        std::memcpy(e.szIfName, ifname, strnlen(ifname, ROUTE_IFNAME_SIZE - 1));
    }
    return e;
}

bool ROUTE_NetList_Usable(const ROUTE_NET_LIST_S *nets) {
    if (nets == nullptr) {
        return false;
    }
    // An empty list with a null array passes: loops over it simply run zero times. A null list is
    // refused above without a log line.
    if (nets->ulNum > nets->ulSlots || (nets->ulNum != 0 && nets->pstNets == nullptr)) {
        DDM_LOG(kRoute, kError, "[%lu][route model refused][reason:%lu nets in %lu slots]",
                static_cast<unsigned long>(nets->ulNum), static_cast<unsigned long>(nets->ulSlots));
        return false;
    }
    return true;
}

uint32_t ROUTE_Get_BestRoute(uint64_t target, ROUTE_ENTRY_S *best) {
    if (best == nullptr) {
        return 1;
    }
    ROUTE_ENTRY_S *table = nullptr;
    if (ROUTE_Get_CurRoute(&table) != 0) {
        return 1;
    }
    const ROUTE_ENTRY_S *found = nullptr;
    for (const ROUTE_ENTRY_S *r = table; r != nullptr; r = r->pstNext) {
        if (!matches(*r, ROUTE_Addr(target))) {
            continue;
        }
        // Both comparisons are strict, so of two routes equal in prefix and metric the one earlier
        // in the table stays.
        if (found == nullptr || match_len(*r) > match_len(*found) ||
            (match_len(*r) == match_len(*found) &&
             r->stHost.ulPriority < found->stHost.ulPriority)) {
            found = r;
        }
    }
    if (found == nullptr) {
        DDM_LOG(kRoute, kError, "[%lu][Get BestRoute failed][reason:no route to %08x]",
                ROUTE_Addr(target));
        ROUTE_Free_Route(table);
        return 1;
    }
    *best = *found;
    // The copy must not keep the link: it points into the list that the next line frees.
    best->pstNext = nullptr;
    ROUTE_Free_Route(table);
    return 0;
}

uint32_t ROUTE_Get_IfAddrs_By_Name(const char *name, ROUTE_IF_INFO_S *info) {
    if (name == nullptr || info == nullptr || name[0] == '\0') {
        return 1;
    }
    // The lookup writes to locals first, so a failed one leaves the caller's record as it was.
    uint32_t address = 0;
    uint32_t mask = 0;
    if (pelk::hostnet::route_host().interface_ipv4(name, address, mask) !=
        pelk::hostnet::IfLookup::Found) {
        return 1;
    }
    info->ulAddr = address;
    info->ulMask = mask;
    // ROUTE_Get_Mod_Input passes the record's own szName as the name. Clearing the field first
    // would then wipe the name before it is copied.
    if (info->szName != name) {
        std::memset(info->szName, 0, sizeof info->szName);
        std::memcpy(info->szName, name, strnlen(name, ROUTE_IFNAME_SIZE - 1));
    }
    return 0;
}

uint64_t ROUTE_Get_RightMask(uint64_t mask) {
    uint8_t o[4];
    const uint32_t m = ROUTE_Addr(mask);
    std::memcpy(o, &m, sizeof o);
    if (o[0] != 0) {
        return ROUTE_Ipv4(255, 255, 255, 0);
    }
    if (o[1] != 0) {
        return ROUTE_Ipv4(255, 255, 0, 0);
    }
    if (o[2] != 0) {
        return ROUTE_Ipv4(255, 0, 0, 0);
    }
    return 0;
}

// Looks up the best route, then the address of the interface that route uses, and finally turns
// the route into a description of the exit. Gateway, flags and interface name come from the table;
// destination and mask are rewritten.
uint32_t ROUTE_Get_Mod_Input(uint64_t target, ROUTE_MOD_INPUT_S *input) {
    if (input == nullptr) {
        return 1;
    }
    *input = {};
    input->ulTarget = ROUTE_Addr(target);
    if (ROUTE_Get_BestRoute(target, &input->stBest) != 0) {
        input->ulTarget = 0;
        return 1;
    }
    ROUTE_ENTRY_S &b = input->stBest;
    // Logged before the rewrite below, so the line shows the route as the table has it.
    DDM_LOG(kRoute, kInfo, "[%lu][bestroute is  dst %08X mask %08X gw%08X %8s]",
            ROUTE_Addr(b.ulDest), ROUTE_Addr(b.ulMask), ROUTE_Addr(b.ulGateway), b.szIfName);
    std::memcpy(input->stLocal.szName, b.szIfName, sizeof input->stLocal.szName);
    input->stLocal.szName[ROUTE_IFNAME_SIZE - 1] = '\0';
    (void)ROUTE_Get_IfAddrs_By_Name(input->stLocal.szName, &input->stLocal);
    // From here stBest is no longer a table route. ROUTE_Ensure_ExitRoute looks for this
    // destination, and ROUTE_ProcExitRoute uses the mask to decide whether the gateway shares the
    // target's net. When the interface lookup above failed, the local mask is still 0 and so is
    // this one.
    b.ulDest = ROUTE_Addr(target);
    b.ulMask = ROUTE_Get_RightMask(input->stLocal.ulMask);
    return 0;
}

uint32_t ROUTE_ProcExitRoute(ROUTE_MOD_INPUT_S *input) {
    if (input == nullptr) {
        return 1;
    }
    const ROUTE_ENTRY_S &b = input->stBest;
    DDM_LOG(kRoute, kDebug, "[%lu][exit route dst][%08x ,gateway %08x, mask is %08x]",
            ROUTE_Addr(b.ulDest), ROUTE_Addr(b.ulGateway), ROUTE_Addr(b.ulMask));
    const uint32_t mask = ROUTE_Addr(b.ulMask);
    if (b.ulGateway != 0 && (ROUTE_Addr(b.ulDest) & mask) != (ROUTE_Addr(b.ulGateway) & mask)) {
        const ROUTE_ENTRY_S to_dest =
            ROUTE_Make(b.ulDest, kAllOnes, b.ulGateway, ROUTE_RTF_CLONING, b.szIfName);
        if (ROUTE_Add_Route_Ex(&to_dest) != 0) {
            DDM_LOG(kRoute, kError,
                    "[%lu][add exit route failed][reason:process exit route failed]");
            return 1;
        }
        DDM_LOG(kRoute, kInfo, "[%lu][add exit route][route to dest]");
        // Makes the gateway itself reachable directly on the physical interface. Mask 0 is
        // accepted here because the host flag exempts the route from the mask check. If this add
        // fails, a route to the target created above stays in the journal for
        // ROUTE_Restore_RouteTable.
        const ROUTE_ENTRY_S to_gateway =
            ROUTE_Make(b.ulGateway, 0, 0, ROUTE_RTF_HOST | ROUTE_RTF_CLONING, b.szIfName);
        if (ROUTE_Add_Route_Ex(&to_gateway) != 0) {
            DDM_LOG(kRoute, kError,
                    "[%lu][add exit route failed][reason:process exit route failed]");
            return 1;
        }
        DDM_LOG(kRoute, kInfo, "[%lu][add exit route][route to gateway]");
        return 0;
    }
    DDM_LOG(kRoute, kInfo, "[%lu][add exit route][to single dest]");
    // No gateway is set: the target is reached directly on the interface.
    const ROUTE_ENTRY_S single =
        ROUTE_Make(b.ulDest, 0, 0, ROUTE_RTF_HOST | ROUTE_RTF_CLONING, b.szIfName);
    return ROUTE_Add_Route_Ex(&single);
}

// Makes one pass over a table snapshot that both looks for the exit route and clears cloned routes
// in its way, then adds the route if the pass did not find it. Deleting during the walk does not
// disturb the list, since it is a copy of the host's table.
uint32_t ROUTE_Ensure_ExitRoute(ROUTE_MOD_INPUT_S *input) {
    if (input == nullptr) {
        return 1;
    }
    DDM_LOG(kRoute, kInfo, "[%lu][Ensure exit route][begin Ensure exit route]");
    ROUTE_ENTRY_S *table = nullptr;
    if (ROUTE_Get_CurRoute(&table) != 0) {
        DDM_LOG(kRoute, kError, "[%lu][Ensure exit route failed][reason:Get Route table failed]");
        return 1;
    }
    const ROUTE_ENTRY_S &b = input->stBest;
    bool exists = false;
    for (const ROUTE_ENTRY_S *r = table; r != nullptr && !exists; r = r->pstNext) {
        // Destination and interface decide; mask and gateway are not compared.
        const bool match =
            ROUTE_Equal(r->ulDest, b.ulDest) == 1 && same_name(r->szIfName, b.szIfName);
        // A cloned route never counts as the exit route, even when it matches, because the kernel
        // made it from another route. Cloned routes that do not match are deleted without a
        // journal entry, so a restore does not bring them back.
        if (cloned(*r)) {
            if (!match) {
                (void)ROUTE_Del_Route(r);
                DDM_LOG(kRoute, kDebug,
                        "[%lu][Ensure exit route][W FLAG delete direct ,no need to restore]");
            }
            continue;
        }
        exists = match;
    }
    ROUTE_Free_Route(table);
    if (exists) {
        DDM_LOG(kRoute, kInfo, "[%lu][Ensure exit route][exit Route table exists]");
        return 0;
    }
    DDM_LOG(kRoute, kInfo, "[%lu][Ensure exit route][begin ADD exit route]");
    if (ROUTE_ProcExitRoute(input) != 0) {
        DDM_LOG(kRoute, kError, "[%lu][Ensure exit route failed][reason:add exit route failed]");
        return 1;
    }
    return 0;
}

// Deletes first and adds second, both through the journal, so a restore takes the new route off
// before it puts the old one back. A failed delete is only logged: the result depends on the add
// alone.
uint32_t ROUTE_Screen_Route(const ROUTE_ENTRY_S *old_route, const ROUTE_ENTRY_S *new_route) {
    if (old_route == nullptr || new_route == nullptr) {
        return 1;
    }
    const uint32_t dest = ROUTE_Addr(old_route->ulDest);
    if ((old_route->ulFlags & ROUTE_RTF_IFSCOPE) != 0) {
        DDM_LOG(kRoute, kDebug,
                "[%lu][del route append to %08x , have ifscope flag ,no need to delete]", dest);
    } else if (ROUTE_Del_Route_Append(old_route) == 0) {
        DDM_LOG(kRoute, kDebug, "[%lu][del route append to %08x succeed]", dest);
    } else {
        DDM_LOG(kRoute, kError,
                "[%lu][Screen route failed][reason:del route append to %08x failed]", dest);
    }
    if (ROUTE_Add_Route_Append(new_route) != 0) {
        DDM_LOG(kRoute, kError,
                "[%lu][Screen route failed][reason:add route append to %08x failed]",
                ROUTE_Addr(new_route->ulDest));
        return 1;
    }
    return 0;
}

uint32_t ROUTE_Screen_DefaultRoute(ROUTE_IF_INFO_S *local) {
    if (local == nullptr) {
        return 1;
    }
    DDM_LOG(kRoute, kInfo, "[%lu][begin screen default route]");
    // Destination 0 with mask 0 is the default route; its gateway is the virtual interface's own
    // address.
    const ROUTE_ENTRY_S wanted = ROUTE_Make(0, 0, local->ulAddr, 0, local->szName);
    ROUTE_ENTRY_S *table = nullptr;
    if (ROUTE_Get_CurRoute(&table) != 0) {
        DDM_LOG(kRoute, kError,
                "[%lu][Screen default route failed][reason:Get Route table failed]");
        return 1;
    }
    const ROUTE_ENTRY_S *found = nullptr;
    // Stops at the first default route in table order; the others are left alone.
    for (const ROUTE_ENTRY_S *r = table; r != nullptr && found == nullptr; r = r->pstNext) {
        if (r->ulDest == 0 && r->ulMask == 0 && (r->ulFlags & ROUTE_RTF_HOST) == 0) {
            found = r;
        }
    }
    if (found != nullptr) {
        // Stored once only. On a later pass the default route found may be the tunnel's own, and
        // storing that would lose the host's.
        if (g_stDefaultRoute.ulDest == ROUTE_NOTHING_REMEMBERED) {
            DDM_LOG(kRoute, kDebug, "[%lu][original  have default Route %08x]",
                    ROUTE_Addr(found->ulGateway));
            // The whole record, so that a restore gives the route back with
            // its metric and protocol.
            g_stDefaultRoute = *found;
            g_stDefaultRoute.pstNext = nullptr;
        }
        const uint32_t dest = ROUTE_Addr(found->ulDest);
        if ((found->ulFlags & ROUTE_RTF_IFSCOPE) != 0) {
            DDM_LOG(kRoute, kError,
                    "[%lu][Screen default route failed][reason:del route append to %08x , "
                    "have ifscope flag ,no need to delete]",
                    dest);
        } else if (ROUTE_Del_Route_Append(found) == 0) {
            DDM_LOG(kRoute, kDebug, "[%lu][del route append to %08x succeed]", dest);
        } else {
            DDM_LOG(kRoute, kError,
                    "[%lu][Screen default route failed][reason:del route append to %08x "
                    "failed]",
                    dest);
        }
    }
    ROUTE_Free_Route(table);
    // The list is already freed, so found may only be tested here, not followed. Destination 0 in
    // the remembered record means that one was really stored.
    if (found == nullptr && g_stDefaultRoute.ulDest == 0 && g_pstRouteModelForMonitor != nullptr &&
        g_pstRouteModelForMonitor->ulModel != ROUTE_MODEL_MANUAL) {
        // The host lost its default route since it was remembered: the
        // restore puts the remembered one back.
        if (ROUTE_Append_DelList(&g_stDefaultRoute) != 0) {
            return 1;
        }
    }
    return ROUTE_Add_Route_Append(&wanted);
}

uint32_t ROUTE_Del_Unsafe_InNetRoute(const ROUTE_ENTRY_S *route, const ROUTE_NET_LIST_S *nets) {
    if (route == nullptr || !ROUTE_NetList_Usable(nets)) {
        return 1;
    }
    DDM_LOG(kRoute, kDebug, "[%lu][InNet Judge][local route is %08X %08X]",
            ROUTE_Addr(route->ulDest), ROUTE_Addr(route->ulMask));
    for (uint64_t i = 0; i < nets->ulNum; ++i) {
        if (ROUTE_Equal(nets->pstNets[i].ulAddr, route->ulDest) == 1 &&
            ROUTE_Equal(nets->pstNets[i].ulMask, route->ulMask) == 1) {
            return 0;
        }
    }
    DDM_LOG(kRoute, kDebug, "[%lu][InNet Judge][need to delete original INET ROUTE]");
    // Not journaled, so ROUTE_Restore_RouteTable will not add the route again.
    if (ROUTE_Del_Route(route) != 0) {
        DDM_LOG(kRoute, kError,
                "[%lu][InNet Judge failed][reason:Del Unsafe InNet Route -> Del Route failed]");
        return 1;
    }
    return 0;
}
