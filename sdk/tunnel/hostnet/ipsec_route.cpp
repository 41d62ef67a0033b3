#include "sdk/tunnel/hostnet/ipsec_route.h"

#include <cstring>

#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/hostnet/hostnet_names.h"
#include "sdk/tunnel/hostnet/route_host.h"
#include "sdk/tunnel/hostnet/route_table.h"

namespace {

const uint32_t kAllOnes = 0xFFFFFFFFu;

bool same_name(const char *a, const char *b) {
    return std::strncmp(a, b, ROUTE_IFNAME_SIZE) == 0;
}

// The same host route written two ways: one mask 0, the other all ones.
bool host_route_twice(uint64_t mask_a, uint64_t mask_b) {
    const uint32_t a = ROUTE_Addr(mask_a);
    const uint32_t b = ROUTE_Addr(mask_b);
    return (a == 0 && b == kAllOnes) || (a == kAllOnes && b == 0);
}

void leave_it() {
    DDM_LOG(kRoute, kDebug, "[%lu][ipsec route][W or ifscope flag,no need to delete]");
}

void delete_overlap(const ROUTE_ENTRY_S &r) {
    if (ROUTE_Del_Route_Append(&r) != 0) {
        DDM_LOG(kRoute, kError, "[%lu][ipsec route failed][reason:del route append to %08x failed]",
                ROUTE_Addr(r.ulDest));
    }
}

}  // namespace

uint32_t ROUTE_Ensure_NetRoute_IpSec(uint64_t dest, uint64_t mask, uint64_t gateway,
                                     const char *ifname) {
    if (ifname == nullptr) {
        return 1;
    }
    if (ROUTE_Addr(dest) == 0) {
        DDM_LOG(kRoute, kWarn, "[%lu][ipsec route][dst address is 0]");
        return 1;
    }
    if (!HOSTNET_Name_Check(DDM_MOD_ROUTE, "ipsec route interface", ifname)) {
        return 1;
    }
    const ROUTE_ENTRY_S wanted = ROUTE_Make(dest, mask, gateway, 0, ifname);
    ROUTE_ENTRY_S *table = nullptr;
    if (ROUTE_Get_CurRoute(&table) != 0) {
        DDM_LOG(kRoute, kError, "[%lu][ipsec route failed][reason:Get Route table failed]");
        return 1;
    }
    bool exists = false;
    for (const ROUTE_ENTRY_S *r = table; r != nullptr; r = r->pstNext) {
        const bool same_if = same_name(r->szIfName, ifname);
        if (ROUTE_Equal(r->ulDest, dest) == 1 && same_if && host_route_twice(r->ulMask, mask)) {
            continue;
        }
        const bool cloned = (r->ulFlags & ROUTE_RTF_WASCLONED) != 0;
        const int32_t c = ROUTE_Test_NetCollision(r->ulDest, r->ulMask, dest, mask);
        if (c == 4) {
            if (cloned || same_if) {
                leave_it();
            } else {
                delete_overlap(*r);
            }
        } else if (c == 5) {
            if (ROUTE_Equal(r->ulGateway, gateway) == 1 && same_if) {
                exists = true;
            } else if (cloned || (r->ulFlags & ROUTE_RTF_IFSCOPE) != 0 || same_if) {
                leave_it();
            } else {
                delete_overlap(*r);
            }
        }
    }
    ROUTE_Free_Route(table);
    return exists ? 0 : ROUTE_Add_Route_Append(&wanted);
}

uint32_t ROUTE_Modify_NetRoute_IPsec(ROUTE_NET_LIST_S *nets, uint64_t gateway,
                                     ROUTE_IF_INFO_S *local) {
    if (local == nullptr || !ROUTE_NetList_Usable(nets)) {
        return 1;
    }
    uint32_t result = 0;
    for (uint64_t i = 0; i < nets->ulNum; ++i) {
        if (ROUTE_Ensure_NetRoute_IpSec(nets->pstNets[i].ulAddr, nets->pstNets[i].ulMask, gateway,
                                        local->szName) != 0) {
            result = 1;
        }
    }
    return result;
}

uint32_t ROUTE_Modify_DefaultRoute_IPsec(ROUTE_IF_INFO_S *local, uint64_t gateway) {
    if (local == nullptr) {
        return 1;
    }
    DDM_LOG(kRoute, kInfo, "[%lu][Modify default route][begin screen default route]");
    const ROUTE_ENTRY_S wanted = ROUTE_Make(0, 0, gateway, 0, local->szName);
    ROUTE_ENTRY_S *table = nullptr;
    if (ROUTE_Get_CurRoute(&table) != 0) {
        DDM_LOG(kRoute, kError,
                "[%lu][Modify default route failed][reason:Get Route table failed]");
        return 1;
    }
    for (const ROUTE_ENTRY_S *r = table; r != nullptr; r = r->pstNext) {
        if (r->ulDest != 0 || r->ulMask != 0 || (r->ulFlags & ROUTE_RTF_HOST) != 0) {
            continue;
        }
        DDM_LOG(kRoute, kInfo, "[%lu][Modify default route][original  have default Route]");
        const uint32_t dest = ROUTE_Addr(r->ulDest);
        if ((r->ulFlags & ROUTE_RTF_IFSCOPE) != 0) {
            DDM_LOG(kRoute, kInfo,
                    "[%lu][Modify default route][del route append to %08x , have ifscope flag "
                    ",no need to delete",
                    dest);
        } else if (ROUTE_Del_Route_Append(r) == 0) {
            DDM_LOG(kRoute, kInfo,
                    "[%lu][Modify default route][reason:del route append to %08x succeed]", dest);
        } else {
            DDM_LOG(kRoute, kError,
                    "[%lu][Modify default route failed][reason:del route append to %08x "
                    "failed]",
                    dest);
        }
        break;
    }
    ROUTE_Free_Route(table);
    DDM_LOG(kRoute, kInfo, "[%lu][Modify default route][begin add default route]");
    return ROUTE_Add_Route_Append(&wanted);
}

uint32_t ROUTE_Set_IPsec_Route(ROUTE_MODEL_S *model, uint32_t keep_default) {
    if (model == nullptr || model->pstIfInfo == nullptr) {
        return 1;
    }
    ROUTE_IF_INFO_S &vif = *model->pstIfInfo;
    bool ok = true;
    const uint32_t vnet = ROUTE_Addr(vif.ulAddr) & ROUTE_Addr(vif.ulMask);
    ok = ROUTE_Ensure_NetRoute_IpSec(vnet, vif.ulMask, 0, vif.szName) == 0;
    ROUTE_MOD_INPUT_S input;
    // Without a way to the peer there is no exit route to keep.
    const bool have_way = ROUTE_Get_Mod_Input(model->ulPeer, &input) == 0;
    if (model->pstNetList != nullptr) {
        ok = ROUTE_Modify_NetRoute_IPsec(model->pstNetList, vif.ulAddr, &vif) == 0 && ok;
    }
    if (keep_default == 0) {
        ok = ROUTE_Modify_DefaultRoute_IPsec(&vif, vif.ulAddr) == 0 && ok;
    }
    const ROUTE_ENTRY_S &b = input.stBest;
    DDM_LOG(kRoute, kInfo, "[%lu][exit route dst][%08x ,gateway %08x, mask is %08x]",
            ROUTE_Addr(b.ulDest), ROUTE_Addr(b.ulGateway), ROUTE_Addr(b.ulMask));
    if (!have_way || ROUTE_Ensure_ExitRoute(&input) != 0) {
        DDM_LOG(kRoute, kError, "[%lu][Add route mannual failed][reason:make exit route FAIL]");
        return 1;
    }
    return ok ? 0 : 1;
}

uint64_t ROUTE_GetLocalIP(uint64_t peer) {
    ROUTE_ENTRY_S best;
    if (ROUTE_Get_BestRoute(peer, &best) != 0) {
        return 0;
    }
    uint32_t address = 0;
    uint32_t mask = 0;
    switch (pelk::hostnet::route_host().interface_ipv4(best.szIfName, address, mask)) {
        case pelk::hostnet::IfLookup::Found:
            return address;
        case pelk::hostnet::IfLookup::Unreadable:
            return 1;
        case pelk::hostnet::IfLookup::None:
            break;
    }
    return 0;
}
