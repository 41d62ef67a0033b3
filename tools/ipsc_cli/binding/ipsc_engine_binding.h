// The engine's wiring of the L2TP/IPsec path for programs that start the
// engine with the controller loaded: the gateway connection objects for the
// controller's sockets, the host network layer (the "ipsec_vnic" filter, the
// virtual interface, the routing table) for the controller and the event
// loop, and the controller's entries in the SDK core's registries.
#pragma once

#include <cstdint>

// Installs everything; call once before the environment starts.
void ipsc_binding_install();

// The local address towards peer (network order) as the sockets ask for it:
// the route layer's answer, except that its "interfaces cannot be read"
// result (1) is a failure, never the address 0.0.0.1. 0 for none.
uint64_t ipsc_binding_local_ip(uint64_t peer);
