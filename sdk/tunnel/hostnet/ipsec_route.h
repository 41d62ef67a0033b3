// Routes of the L2TP/IPsec path: the virtual network and every pushed net
// through the virtual interface (clearing overlapping routes), optionally
// the default route, and the exit route to the peer. All changes are
// recorded by the route table and undone by ROUTE_Restore_RouteTable.
// Results are 0 for success and 1 for failure; log module 15.
#pragma once

#include <cstdint>

#include "sdk/tunnel/hostnet/route_model.h"

// The full set-up; keep_default non-zero leaves the default route alone.
// Every step runs; 1 for NULL or when any route could not be made.
uint32_t ROUTE_Set_IPsec_Route(ROUTE_MODEL_S *model, uint32_t keep_default);
// Makes sure the net is routed through the gateway on the interface.
uint32_t ROUTE_Ensure_NetRoute_IpSec(uint64_t dest, uint64_t mask, uint64_t gateway,
                                     const char *ifname);
// ROUTE_Ensure_NetRoute_IpSec for each net; 1 for NULL or a net that failed.
uint32_t ROUTE_Modify_NetRoute_IPsec(ROUTE_NET_LIST_S *nets, uint64_t gateway,
                                     ROUTE_IF_INFO_S *local);
// Replaces the default route by one through the gateway on the interface.
uint32_t ROUTE_Modify_DefaultRoute_IPsec(ROUTE_IF_INFO_S *local, uint64_t gateway);
// The local IPv4 address of the interface that routes to the peer; 0 when
// none is found; 1 when the interface list cannot be read.
uint64_t ROUTE_GetLocalIP(uint64_t peer);
