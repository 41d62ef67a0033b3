// Route models: once the virtual interface has its address, a model
// rearranges the host's routes so that the right traffic enters the tunnel
// while the tunnel's own packets still reach the VPN gateway outside it.
// Model 1 (manual) routes only the pushed nets through the virtual
// interface, model 2 (split) also moves competing routes and the default
// route, model 3 (full) moves every route. Each keeps an exit route to the
// gateway through the physical network. Every add and delete is recorded by
// the route table, so ROUTE_Restore_RouteTable undoes the whole model.
//
// Results are 0 for success and 1 for failure. A model goes on after a
// failed step, as far as the step allows, and reports 1 at the end when a
// route it meant to create or move could not be.
#pragma once

#include <cstdint>

#include "sdk/tunnel/hostnet/route_entry.h"

// One pushed net; the mask is 255.255.255.255 for a single host.
struct ROUTE_NET_S {
    uint64_t ulAddr;
    uint64_t ulMask;
};

// The pushed nets: ulNum nets in an array of ulSlots.
struct ROUTE_NET_LIST_S {
    ROUTE_NET_S *pstNets;
    uint64_t ulSlots;
    uint64_t ulNum;
};

// An interface as the models see it.
struct ROUTE_IF_INFO_S {
    uint64_t ulAddr;
    uint64_t ulMask;
    char szName[ROUTE_IFNAME_SIZE];
};

// The way to a target: the local interface that leads to it and the route
// the host uses for it (with its destination set to the target). That
// route's destination on its interface is the model's exit route.
struct ROUTE_MOD_INPUT_S {
    uint64_t ulTarget;
    ROUTE_IF_INFO_S stLocal;
    ROUTE_ENTRY_S stBest;
};

inline constexpr uint32_t ROUTE_MODEL_MANUAL = 1;
inline constexpr uint32_t ROUTE_MODEL_SPLIT = 2;
inline constexpr uint32_t ROUTE_MODEL_FULL = 3;

struct ROUTE_MODEL_S {
    uint32_t ulModel;
    uint64_t ulGateway;  // the VPN gateway, kept reachable outside the tunnel
    uint64_t ulPeer;     // the exit destination of the IPsec set-up
    ROUTE_NET_LIST_S *pstNetList;
    ROUTE_IF_INFO_S *pstIfInfo;  // the virtual interface
};

extern ROUTE_MODEL_S g_stRouteModel;
// The host's default route before the first replacement; its destination is
// 255.255.255.255 while nothing is remembered.
extern ROUTE_ENTRY_S g_stDefaultRoute;
inline constexpr uint64_t ROUTE_NOTHING_REMEMBERED = 0xFFFFFFFFu;
// The model of the last ROUTE_Set_Entry.
extern ROUTE_MODEL_S *g_pstRouteModelForMonitor;

// Undoes the previous run, forgets the remembered default route, remembers
// the model and runs it; the model's result. 1 for NULL.
uint32_t ROUTE_Set_Entry(ROUTE_MODEL_S *model);
// Runs the model its number names; the model's result; 1 for NULL or an
// unknown number.
uint32_t ROUTE_Set_Route_Model(ROUTE_MODEL_S *model);

uint32_t ROUTE_Add_Route_Mannual(uint64_t gateway, ROUTE_IF_INFO_S *local, ROUTE_NET_LIST_S *nets);
uint32_t ROUTE_Add_Route_Split(uint64_t gateway, ROUTE_IF_INFO_S *local, ROUTE_NET_LIST_S *nets);
uint32_t ROUTE_Add_Route_Full(uint64_t gateway, ROUTE_IF_INFO_S *local);
// Routes each pushed net, unmasked, through the virtual address and screens
// the routes that compete with it; 1 when the table cannot be read or a net
// could not be routed.
uint32_t ROUTE_Add_DNSServer(uint64_t gateway, ROUTE_IF_INFO_S *local, ROUTE_NET_LIST_S *nets);

// Fills the way to the target; 1 for NULL or when the host has no route to
// the target (the target is then cleared).
uint32_t ROUTE_Get_Mod_Input(uint64_t target, ROUTE_MOD_INPUT_S *input);
// The route the host would use for the target: the longest matching prefix
// of the main table, the lowest metric among equals. 0 with it in *best;
// 1 for NULL, an unreadable table or no matching route.
uint32_t ROUTE_Get_BestRoute(uint64_t target, ROUTE_ENTRY_S *best);
// Address, mask and name of the interface's first IPv4 address; 1 when it
// has none or the interface list cannot be read.
uint32_t ROUTE_Get_IfAddrs_By_Name(const char *name, ROUTE_IF_INFO_S *info);
// The classful mask for a local mask: first octet set 255.255.255.0, else
// second 255.255.0.0, else third 255.0.0.0, else 0.
uint64_t ROUTE_Get_RightMask(uint64_t mask);
// Adds the exit route(s) for the way to the target.
uint32_t ROUTE_ProcExitRoute(ROUTE_MOD_INPUT_S *input);
// Adds the exit route unless the table has it.
uint32_t ROUTE_Ensure_ExitRoute(ROUTE_MOD_INPUT_S *input);
// Replaces the old route by the new one (an interface-scoped old route stays).
uint32_t ROUTE_Screen_Route(const ROUTE_ENTRY_S *old_route, const ROUTE_ENTRY_S *new_route);
// Replaces the default route by one through the virtual address.
uint32_t ROUTE_Screen_DefaultRoute(ROUTE_IF_INFO_S *local);
// Deletes a virtual-interface route that is not one of the pushed nets.
uint32_t ROUTE_Del_Unsafe_InNetRoute(const ROUTE_ENTRY_S *route, const ROUTE_NET_LIST_S *nets);

// A route built by a model: only these fields set.
ROUTE_ENTRY_S ROUTE_Make(uint64_t dest, uint64_t mask, uint64_t gateway, uint32_t flags,
                         const char *ifname);
// A network-order address from its four octets.
uint32_t ROUTE_Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
// true when the list's count is usable (no more nets than slots, an array
// when there are nets); logs the refusal.
bool ROUTE_NetList_Usable(const ROUTE_NET_LIST_S *nets);
