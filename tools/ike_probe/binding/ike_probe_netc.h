// The gateway connection object as the path's socket layer uses it: the
// table of operations over NETC_Socket_*. The engine's wiring registers the
// same table; the probe registers it itself.
#pragma once

// Registers the table with IPSC_COMM_SetNetcOps.
void ike_probe_register_netc();
