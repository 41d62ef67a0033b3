// The proxy step of a gateway connection: picks the HTTP CONNECT or SOCKS5
// client by the proxy type and starts TLS over the opened path.
#pragma once

#include <cstdint>

#include "sdk/gateway/netc/netc_socket.h"

// 0 when the proxy step and, where due, the TLS session succeeded; 1
// otherwise, with the record's error code set.
uint32_t NETC_ConnectToProxy(NetcSocket *sock);

// Hands the proxy clients to the connection layer (NETC_Set_ProxyOps).
void NETC_Proxy_Register();
