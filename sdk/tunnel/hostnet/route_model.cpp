// The three route models and their entry.
#include "sdk/tunnel/hostnet/route_model.h"

#include <cstring>

#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/hostnet/hostnet_names.h"
#include "sdk/tunnel/hostnet/route_table.h"

namespace {

const uint32_t kBroadcast = 0xFFFFFFFFu;
// Together these two are the group range with prefix 4, first octets 224 to 239. The walks below
// compare a destination with the base address alone, so a route to a single group is not caught by
// that test.
const uint32_t kMulticast = ROUTE_Ipv4(224, 0, 0, 0);
const uint32_t kMulticastMask = ROUTE_Ipv4(240, 0, 0, 0);

// Tells a route the kernel derived from another one. The walks do not accept such a route as a
// standing exit route.
bool cloned(const ROUTE_ENTRY_S &r) {
    return (r.ulFlags & ROUTE_RTF_WASCLONED) != 0;
}

// The comparison is bounded by the size of the name field, so a name that fills it without a
// terminator is not read past its end.
bool same_name(const char *a, const char *b) {
    return std::strncmp(a, b, ROUTE_IFNAME_SIZE) == 0;
}

bool is_loopback_gw(const ROUTE_ENTRY_S &r) {
    return ROUTE_Addr(r.ulGateway) == ROUTE_LOOPBACK_GW;
}

// The virtual interface the models need: a record with a valid name.
bool local_usable(const ROUTE_IF_INFO_S *local) {
    return local != nullptr &&
           HOSTNET_Name_Check(DDM_MOD_ROUTE, "route model interface", local->szName);
}

// The way to the VPN gateway has a gateway of its own off its network: the
// exit route then needs a second route, to that gateway.
bool exit_via_far_gateway(const ROUTE_ENTRY_S &b) {
    const uint32_t mask = ROUTE_Addr(b.ulMask);
    return b.ulGateway != 0 && (ROUTE_Addr(b.ulDest) & mask) != (ROUTE_Addr(b.ulGateway) & mask);
}

// Destination and interface decide; mask and gateway are not compared, so a route that differs in
// those alone still counts as the exit route.
bool is_exit_route(const ROUTE_ENTRY_S &r, const ROUTE_ENTRY_S &exit) {
    return ROUTE_Equal(r.ulDest, exit.ulDest) == 1 && same_name(r.szIfName, exit.szIfName);
}

// The virtual interface's own subnet route: the kernel makes it when the
// interface gets its address and mask, as a point-to-point interface has
// its own route to the virtual address. It is neither unsafe nor the
// client's to delete.
bool own_subnet(const ROUTE_ENTRY_S &r, const ROUTE_IF_INFO_S &local) {
    const uint32_t mask = ROUTE_Addr(local.ulMask);
    return mask != 0 && ROUTE_Addr(r.ulMask) == mask &&
           ROUTE_Addr(r.ulDest) == (ROUTE_Addr(local.ulAddr) & mask);
}

// A host route to the virtual address through the loopback gateway, so that traffic to the
// client's own address stays on the machine. The models log a failure here as a warning and carry
// on, without changing their result.
uint32_t add_loop_route(const ROUTE_IF_INFO_S &local) {
    const ROUTE_ENTRY_S loop = ROUTE_Make(local.ulAddr, 0, ROUTE_LOOPBACK_GW, ROUTE_RTF_HOST, "");
    return ROUTE_Add_Route_Append(&loop);
}

// Step of the manual model and of the net-list routes for one pushed net:
// the table's routes that compete with the net move to the virtual
// interface; routes of the virtual interface that are not pushed nets go.
// false when a route could not be moved.
bool screen_for_net(const ROUTE_ENTRY_S *table, const ROUTE_NET_S &net,
                    const ROUTE_IF_INFO_S &local, const ROUTE_NET_LIST_S &nets, const char *tag,
                    const ROUTE_ENTRY_S *exit, bool &exit_exists) {
    bool ok = true;
    for (const ROUTE_ENTRY_S *r = table; r != nullptr; r = r->pstNext) {
        // Tested before the skips below, so that the exit route is noticed even if it is then
        // passed over. The flag is only ever set here, so it adds up over the calls for several
        // nets. The DNS caller passes no exit route.
        if (exit != nullptr && is_exit_route(*r, *exit) && !cloned(*r)) {
            exit_exists = true;
        }
        const uint32_t dest = ROUTE_Addr(r->ulDest);
        // Loopback, broadcast, group and default routes are left where they are. The default route
        // would otherwise have to be weighed against each net; this step does not touch it.
        if (is_loopback_gw(*r) || dest == kBroadcast || dest == kMulticast || dest == 0 ||
            ROUTE_BroadCast_Judge(r->ulDest) == 0) {
            continue;
        }
        if (same_name(r->szIfName, local.szName)) {
            // The interface's routes to its own address and subnet stay; others are checked
            // against the whole list, since a route foreign to this net may belong to another. A
            // failure is logged but does not change the result.
            if (dest != ROUTE_Addr(local.ulAddr) && !own_subnet(*r, local) &&
                ROUTE_Del_Unsafe_InNetRoute(r, &nets) != 0) {
                DDM_LOG(kRoute, kWarn, "[%lu][%s][Del Unsafe InNet Route failed]", tag);
            }
            continue;
        }
        const int32_t c = ROUTE_Test_NetCollision(r->ulDest, r->ulMask, net.ulAddr, net.ulMask);
        // Results -1 and 3 are the ones treated as no competition, here and in split_passes();
        // with any other result the route is moved.
        if (c == -1 || c == 3) {
            continue;
        }
        // Destination, mask and flags stay as they were; just the way out changes, with the
        // virtual address as gateway.
        const ROUTE_ENTRY_S moved =
            ROUTE_Make(r->ulDest, r->ulMask, local.ulAddr, r->ulFlags, local.szName);
        if (ROUTE_Screen_Route(r, &moved) != 0) {
            DDM_LOG(kRoute, kWarn, "[%lu][%s][Screen Route failed]", tag);
            // The walk continues after a failure, so the remaining competing routes are still
            // moved and the caller gets false at the end.
            ok = false;
        }
    }
    return ok;
}

bool add_net_route(const ROUTE_NET_S &net, bool masked, const ROUTE_IF_INFO_S &local) {
    const uint64_t dest = masked ? (ROUTE_Addr(net.ulAddr) & ROUTE_Addr(net.ulMask)) : net.ulAddr;
    const ROUTE_ENTRY_S route =
        ROUTE_Make(dest, net.ulMask, local.ulAddr, ROUTE_RTF_CLONING, local.szName);
    if (ROUTE_Add_Route_Append(&route) == 0) {
        return true;
    }
    DDM_LOG(kRoute, kWarn, "[%lu][Add route mannual][add route %08X %08X %s failed]",
            ROUTE_Addr(route.ulDest), ROUTE_Addr(route.ulMask), local.szName);
    return false;
}

// Tests of the split model's walk; true when the route stays where it is.
bool split_passes(const ROUTE_ENTRY_S &r, uint64_t gateway, const ROUTE_IF_INFO_S &local) {
    const uint32_t dest = ROUTE_Addr(r.ulDest);
    if (is_loopback_gw(r)) {
        return true;
    }
    if (dest == kBroadcast) {
        DDM_LOG(kRoute, kDebug, "[%lu][Add route split][route is %08x ,so pass]", dest);
        return true;
    }
    // A route whose gateway is the virtual address already leads into the tunnel.
    if (ROUTE_Equal(r.ulGateway, local.ulAddr) == 1) {
        return true;
    }
    // The route to the VPN gateway must stay on the physical interface; moved, it would send the
    // tunnel's own packets into the tunnel.
    if (ROUTE_Equal(r.ulDest, gateway) == 1) {
        DDM_LOG(kRoute, kDebug, "[%lu][Add route split][route is to virtual gateway %08x ,so pass]",
                dest);
        return true;
    }
    if (ROUTE_BroadCast_Judge(r.ulDest) == 0) {
        DDM_LOG(kRoute, kDebug, "[%lu][Add route split][%08x is broadcast route ,so pass]", dest);
        return true;
    }
    if (same_name(r.szIfName, local.szName)) {
        return true;
    }
    // The test is against the virtual interface's own subnet, not the pushed nets. Routes of other
    // interfaces that do not meet that subnet are left alone, which is what separates this model
    // from the full one.
    const int32_t c = ROUTE_Test_NetCollision(r.ulDest, r.ulMask, local.ulAddr, local.ulMask);
    if (c == -1 || c == 3) {
        DDM_LOG(kRoute, kDebug,
                "[%lu][Add route split][%08x %08x to no %08x %08x collision ,so pass]", dest,
                ROUTE_Addr(r.ulMask), ROUTE_Addr(local.ulAddr), ROUTE_Addr(local.ulMask));
        return true;
    }
    return false;
}

// Tests of the full model's walk; true when the route stays where it is.
// A cloned route is deleted on the spot (not recorded: the kernel clones it
// again when it needs it). `multicast` remembers the group route.
bool full_passes(const ROUTE_ENTRY_S &r, uint64_t gateway, const ROUTE_IF_INFO_S &local,
                 const ROUTE_ENTRY_S &exit, const ROUTE_ENTRY_S *&multicast) {
    const uint32_t dest = ROUTE_Addr(r.ulDest);
    // The default route is dealt with by ROUTE_Screen_DefaultRoute() before the walk, so it is not
    // moved a second time here.
    if (dest == 0) {
        return true;
    }
    // This test and the next come before the cloned test on purpose: a cloned route that carries
    // the traffic to the VPN gateway must not be deleted while the tunnel depends on it.
    if (is_exit_route(r, exit)) {
        if (cloned(r)) {
            DDM_LOG(kRoute, kDebug, "[%lu][Add route full][exit Route table exists W flag]");
        } else {
            DDM_LOG(kRoute, kInfo, "[%lu][Add route full][exit Route table exists]");
        }
        return true;
    }
    // When the exit route runs through a gateway off its own network, the route to that gateway is
    // part of the same path and has to stay too.
    if (exit_via_far_gateway(exit) && ROUTE_Equal(r.ulDest, exit.ulGateway) == 1) {
        if (cloned(r)) {
            DDM_LOG(kRoute, kDebug, "[%lu][Add route full][route to gateway of exit route W flag]");
        } else {
            DDM_LOG(kRoute, kInfo, "[%lu][Add route full][route to gateway of exit route]");
        }
        return true;
    }
    if (cloned(r)) {
        (void)ROUTE_Del_Route(&r);
        DDM_LOG(kRoute, kDebug, "[%lu][Add route full][W FLAG delete direct ,no need to restore]");
        return true;
    }
    if (same_name(r.szIfName, local.szName) || is_loopback_gw(r)) {
        return true;
    }
    if (dest == kBroadcast) {
        DDM_LOG(kRoute, kDebug, "[%lu][Add route full][route is %08x ,so pass]", dest);
        return true;
    }
    if (dest == kMulticast) {
        // Points into the caller's table, so it is valid until that table is freed. If several
        // routes match, the last one is kept.
        multicast = &r;
        DDM_LOG(kRoute, kDebug, "[%lu][Add route full][group Route table exists]");
        return true;
    }
    if (ROUTE_Equal(r.ulGateway, local.ulAddr) == 1) {
        DDM_LOG(kRoute, kDebug, "[%lu][Add route full][des addr equal gateway]");
        return true;
    }
    if (ROUTE_Equal(r.ulDest, gateway) == 1) {
        DDM_LOG(kRoute, kDebug, "[%lu][Add route full][route is to virtual gateway %08x ,so pass]",
                dest);
        return true;
    }
    // A route whose gateway is its own destination describes a directly reached neighbour and is
    // left in place.
    if (ROUTE_Equal(r.ulDest, r.ulGateway) == 1) {
        DDM_LOG(kRoute, kDebug, "[%lu][Add route full][des == gateway, so pass]");
        return true;
    }
    if (ROUTE_BroadCast_Judge(r.ulDest) == 0) {
        DDM_LOG(kRoute, kDebug, "[%lu][Add route full][%08x is broadcast route ,so pass]", dest);
        return true;
    }
    return false;
}

}  // namespace

// Manual model: pushed nets go to the virtual interface, the default route stays. Returns 0 on
// success and 1 on failure. Arguments are checked and the way to the gateway is looked up before
// the first change, so those early failures leave the routes untouched.
uint32_t ROUTE_Add_Route_Mannual(uint64_t gateway, ROUTE_IF_INFO_S *local, ROUTE_NET_LIST_S *nets) {
    if (!local_usable(local) || !ROUTE_NetList_Usable(nets)) {
        return 1;
    }
    ROUTE_MOD_INPUT_S input;
    if (ROUTE_Get_Mod_Input(gateway, &input) != 0) {
        DDM_LOG(kRoute, kError,
                "[%lu][Add route mannual failed][reason:get mannual mod input information "
                "failed]");
        return 1;
    }
    if (add_loop_route(*local) != 0) {
        DDM_LOG(kRoute, kWarn, "[%lu][Add route mannual][add loop route fail]");
    } else {
        DDM_LOG(kRoute, kInfo, "[%lu][Add route mannual][add loop route succeed]");
    }
    ROUTE_ENTRY_S *table = nullptr;
    // This snapshot already holds the loop route but none of the net routes added below. It is not
    // refreshed in the loop, so each net is compared with the same table.
    if (ROUTE_Get_CurRoute(&table) != 0) {
        DDM_LOG(kRoute, kError, "[%lu][Add route mannual failed][reason:Get CurRoute failed]");
        return 1;
    }
    bool ok = true;
    bool exit_exists = false;
    for (uint64_t i = 0; i < nets->ulNum; ++i) {
        // The call stands left of `&& ok` so that it runs even after an earlier failure; the other
        // way round, short-circuiting would skip the remaining nets.
        ok = add_net_route(nets->pstNets[i], true, *local) && ok;
        ok = screen_for_net(table, nets->pstNets[i], *local, *nets, "Add route mannual",
                            &input.stBest, exit_exists) &&
             ok;
    }
    // The entries are no longer needed: the walk has left its finding in exit_exists, and the exit
    // route is built from `input`.
    ROUTE_Free_Route(table);
    // Nothing to create when a standing exit route was seen. Should the list hold no nets, the
    // walk does not run, the flag stays false and the exit route is made below.
    if (exit_exists) {
        return ok ? 0 : 1;
    }
    DDM_LOG(kRoute, kDebug, "[%lu][Add route mannual][BEGIN make exit route]");
    if (ROUTE_ProcExitRoute(&input) != 0) {
        DDM_LOG(kRoute, kError, "[%lu][Add route mannual failed][reason:make exit route FAIL]");
        return 1;
    }
    DDM_LOG(kRoute, kDebug, "[%lu][Add route mannual][make exit route]");
    return ok ? 0 : 1;
}

// Adds the pushed nets and moves competing routes as the manual model does, but makes neither the
// loop route nor an exit route. The split model runs it as its last step and has made both by
// then.
uint32_t ROUTE_Add_DNSServer(uint64_t gateway, ROUTE_IF_INFO_S *local, ROUTE_NET_LIST_S *nets) {
    if (!local_usable(local) || !ROUTE_NetList_Usable(nets)) {
        return 1;
    }
    ROUTE_MOD_INPUT_S input;
    if (ROUTE_Get_Mod_Input(gateway, &input) != 0) {
        DDM_LOG(kRoute, kError,
                "[%lu][Add route dns failed][reason:get mannual mod input information failed]");
        return 1;
    }
    ROUTE_ENTRY_S *table = nullptr;
    if (ROUTE_Get_CurRoute(&table) != 0) {
        DDM_LOG(kRoute, kError, "[%lu][Add route dns failed][reason:Get CurRoute failed]");
        return 1;
    }
    bool ok = true;
    // Fills the parameter of screen_for_net(), which does not write it when the exit route is
    // null.
    bool unused = false;
    for (uint64_t i = 0; i < nets->ulNum; ++i) {
        ok = add_net_route(nets->pstNets[i], false, *local) && ok;
        ok = screen_for_net(table, nets->pstNets[i], *local, *nets, "Add route dns", nullptr,
                            unused) &&
             ok;
    }
    ROUTE_Free_Route(table);
    DDM_LOG(kRoute, kInfo, "[%lu][Add route dns][finish]");
    return ok ? 0 : 1;
}

// Split model: the default route and routes that meet the virtual subnet move to the virtual
// interface, then the exit route is made if missing, and the pushed nets follow through
// ROUTE_Add_DNSServer().
uint32_t ROUTE_Add_Route_Split(uint64_t gateway, ROUTE_IF_INFO_S *local, ROUTE_NET_LIST_S *nets) {
    if (!local_usable(local) || !ROUTE_NetList_Usable(nets)) {
        return 1;
    }
    ROUTE_MOD_INPUT_S input;
    if (ROUTE_Get_Mod_Input(gateway, &input) != 0) {
        return 1;
    }
    bool ok = true;
    DDM_LOG(kRoute, kDebug, "[%lu][Add route split][BEGIN SCREEN default route]");
    // Done before the table is read, so the walk below works on the state after this change. A
    // failure is remembered and the model goes on.
    ok = ROUTE_Screen_DefaultRoute(local) == 0;
    DDM_LOG(kRoute, kInfo, "[%lu][Add route split][GIN SCREEN default route]");
    if (add_loop_route(*local) != 0) {
        DDM_LOG(kRoute, kWarn, "[%lu][Add route split][add local failed !]");
    } else {
        DDM_LOG(kRoute, kInfo, "[%lu][Add route split][add local succeed ]");
    }
    const ROUTE_ENTRY_S vnet = ROUTE_Make(ROUTE_Addr(local->ulAddr) & ROUTE_Addr(local->ulMask),
                                          local->ulMask, local->ulAddr, 0, "");
    if (ROUTE_Add_Route_Append(&vnet) != 0) {
        DDM_LOG(kRoute, kWarn, "[%lu][Add route split][Virtual ip ADD FAILED! Add Route failed]");
        ok = false;
    } else {
        DDM_LOG(kRoute, kInfo, "[%lu][Add route split][add %08x %08x %08x succeed]",
                ROUTE_Addr(vnet.ulDest), ROUTE_Addr(vnet.ulMask), ROUTE_Addr(vnet.ulGateway));
    }
    ROUTE_ENTRY_S *table = nullptr;
    if (ROUTE_Get_CurRoute(&table) != 0) {
        DDM_LOG(kRoute, kError, "[%lu][Add route split failed][reason:Get CurRoute failed]");
        return 1;
    }
    bool exit_exists = false;
    for (const ROUTE_ENTRY_S *r = table; r != nullptr; r = r->pstNext) {
        if (r->ulDest == 0) {
            continue;
        }
        // Checked ahead of split_passes(), which may pass over the exit route without telling
        // which route it was.
        if (is_exit_route(*r, input.stBest) && !cloned(*r)) {
            exit_exists = true;
        }
        if (split_passes(*r, gateway, *local)) {
            continue;
        }
        DDM_LOG(kRoute, kDebug, "[%lu][Add route split][BEGIN SCREEN TO %08x %08x]",
                ROUTE_Addr(r->ulDest), ROUTE_Addr(r->ulMask));
        // Gateway 0 makes this a route through the interface alone, unlike screen_for_net(), which
        // uses the virtual address as gateway.
        const ROUTE_ENTRY_S moved = ROUTE_Make(r->ulDest, r->ulMask, 0, r->ulFlags, local->szName);
        // A failed move ends the model at once, with the moves made so far in place and without
        // the exit and net routes. The full model goes on in the same case.
        if (ROUTE_Screen_Route(r, &moved) != 0) {
            DDM_LOG(kRoute, kError, "[%lu][Add route split failed][reason:Screen Route failed]");
            ROUTE_Free_Route(table);
            return 1;
        }
        DDM_LOG(kRoute, kDebug, "[%lu][Add route split][Screen succeed flags is %08x]", r->ulFlags);
    }
    ROUTE_Free_Route(table);
    if (!exit_exists) {
        DDM_LOG(kRoute, kDebug, "[%lu][Add route split][BEGIN create exit route ]");
        // If the exit route cannot be made, the net routes are still added, but the result is 1
        // whatever they return.
        if (ROUTE_ProcExitRoute(&input) != 0) {
            (void)ROUTE_Add_DNSServer(gateway, local, nets);
            return 1;
        }
        DDM_LOG(kRoute, kInfo, "[%lu][Add route split][**END create exit route ]");
    }
    // Called first and combined afterwards, so the net routes are added even when an earlier step
    // failed.
    ok = ROUTE_Add_DNSServer(gateway, local, nets) == 0 && ok;
    return ok ? 0 : 1;
}

// Full model: all routes that full_passes() does not hold back move to the virtual interface, and
// the group range follows at the end. It needs no net list. Most failures are remembered in `ok`
// while the work continues, so a result of 1 can still mean many routes were moved.
uint32_t ROUTE_Add_Route_Full(uint64_t gateway, ROUTE_IF_INFO_S *local) {
    if (!local_usable(local)) {
        return 1;
    }
    ROUTE_MOD_INPUT_S input;
    if (ROUTE_Get_Mod_Input(gateway, &input) != 0) {
        return 1;
    }
    // The exit route stands before anything is moved.
    bool ok = ROUTE_Ensure_ExitRoute(&input) == 0;
    DDM_LOG(kRoute, kDebug, "[%lu][Add route full][BEGIN SCREEN default route]");
    // The call comes before `&& ok`, so the default route is moved even if making the exit route
    // failed.
    ok = ROUTE_Screen_DefaultRoute(local) == 0 && ok;
    DDM_LOG(kRoute, kDebug, "[%lu][Add route full][END   SCREEN default route]");
    if (add_loop_route(*local) != 0) {
        DDM_LOG(kRoute, kWarn, "[%lu][Add route full][Add loop Route failed]");
    } else {
        DDM_LOG(kRoute, kInfo, "[%lu][Add route full][Add loop  SUCCEED]");
    }
    ROUTE_ENTRY_S *table = nullptr;
    if (ROUTE_Get_CurRoute(&table) != 0) {
        DDM_LOG(kRoute, kError, "[%lu][Add route full failed][reason:Get Route table failed]");
        return 1;
    }
    // Set by full_passes() during the walk and used after it, so the table must stay allocated
    // until the old group route is deleted.
    const ROUTE_ENTRY_S *multicast = nullptr;
    for (const ROUTE_ENTRY_S *r = table; r != nullptr; r = r->pstNext) {
        if (full_passes(*r, gateway, *local, input.stBest, multicast)) {
            continue;
        }
        DDM_LOG(kRoute, kDebug, "[%lu][Add route full][begin screen route to %08x %08x]",
                ROUTE_Addr(r->ulDest), ROUTE_Addr(r->ulMask));
        const ROUTE_ENTRY_S moved = ROUTE_Make(r->ulDest, r->ulMask, 0, r->ulFlags, local->szName);
        if (ROUTE_Screen_Route(r, &moved) != 0) {
            DDM_LOG(kRoute, kWarn, "[%lu][Add route full][Screen Route failed]");
            ok = false;
        } else {
            DDM_LOG(kRoute, kDebug, "[%lu][Add route full][Screen succeed flags is %08x]",
                    r->ulFlags);
        }
    }
    DDM_LOG(kRoute, kInfo, "[%lu][Add route full][BEGIN SCREEN group route]");
    // The old group route goes before the new one is added, since both have the same destination,
    // and before the table that holds it is freed.
    if (multicast != nullptr) {
        (void)ROUTE_Del_Route_Append(multicast);
    }
    ROUTE_Free_Route(table);
    const ROUTE_ENTRY_S group =
        ROUTE_Make(kMulticast, kMulticastMask, local->ulAddr, ROUTE_RTF_CLONING, "");
    if (ROUTE_Add_Route_Append(&group) != 0) {
        return 1;
    }
    DDM_LOG(kRoute, kInfo, "[%lu][Add route full][END   SCREEN group route]");
    return ok ? 0 : 1;
}

// Chooses the model by number and passes its result on; an unknown number gives 1 without touching
// a route. It does not undo an earlier model, which is the task of ROUTE_Set_Entry().
uint32_t ROUTE_Set_Route_Model(ROUTE_MODEL_S *model) {
    if (model == nullptr) {
        return 1;
    }
    switch (model->ulModel) {
        case ROUTE_MODEL_MANUAL:
            DDM_LOG(kRoute, kInfo, "[%lu][Set Route Model][manual model]");
            return ROUTE_Add_Route_Mannual(model->ulGateway, model->pstIfInfo, model->pstNetList);
        case ROUTE_MODEL_SPLIT:
            DDM_LOG(kRoute, kInfo, "[%lu][Set Route Model][split model]");
            return ROUTE_Add_Route_Split(model->ulGateway, model->pstIfInfo, model->pstNetList);
        case ROUTE_MODEL_FULL:
            DDM_LOG(kRoute, kInfo, "[%lu][Set Route Model][full model ]");
            return ROUTE_Add_Route_Full(model->ulGateway, model->pstIfInfo);
        default:
            return 1;
    }
}

// Entry for a change of model. The restore comes first, so that the new model starts from the
// host's own routes and not from those the previous model moved. Its result is ignored, and the
// new model is tried in any case.
uint32_t ROUTE_Set_Entry(ROUTE_MODEL_S *model) {
    if (model == nullptr) {
        return 1;
    }
    (void)ROUTE_Restore_RouteTable();
    g_stDefaultRoute = {};
    // Zeroing leaves destination 0, which is a real value, that of the default route, so a
    // separate marker says that nothing is remembered yet.
    g_stDefaultRoute.ulDest = ROUTE_NOTHING_REMEMBERED;
    // The pointer is kept, not a copy, so the caller must keep the model and what it points to
    // alive after this call. It is set before the model runs and stays set if the model fails.
    g_pstRouteModelForMonitor = model;
    return ROUTE_Set_Route_Model(model);
}
