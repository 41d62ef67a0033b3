// SOCKS5 proxy client (RFC 1928) with user name and password authentication
// (RFC 1929), IPv4 only: CONNECT for stream sockets, UDP ASSOCIATE for
// datagram sockets.
//
// Functions return 0 for success and 1 for failure unless stated otherwise.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/gateway/proxy/proxy_constants.h"

// Steps of one negotiation.
enum Socks5Step : uint16_t {
    SOCKS5_STEP_HELLO = 0,    // waiting for the method reply
    SOCKS5_STEP_AUTH = 1,     // waiting for the authentication reply
    SOCKS5_STEP_CONNECT = 2,  // waiting for the command reply
    SOCKS5_STEP_READY = 3,
    SOCKS5_STEP_START = 0xFFFF,  // nothing sent yet
};

enum Socks5Mode : uint32_t {
    SOCKS5_MODE_UDP = 0,  // UDP ASSOCIATE
    SOCKS5_MODE_TCP = 1,  // CONNECT
};

// One negotiation, zeroed by its creator.
struct Socks5Negotiation {
    uint32_t uiTargetAddr;  // network byte order
    uint16_t usTargetPort;  // host byte order
    uint16_t usLocalPort;   // host byte order, UDP mode
    uint16_t usAddrType;    // SOCKS5_ATYP_IPV4
    uint16_t usStep;        // Socks5Step
    uint32_t uiMode;        // Socks5Mode
};

// Entry points of the dispatcher and the connection layer.
uint32_t NETC_Socks5_TCPConnectProxy(NetcSocket *sock);
uint32_t NETC_Socks5_UDPConnectProxy(NetcSocket *sock);
// count + 10 as sent, or -1.
int32_t NETC_Socks5_UDPSend(NetcSocket *sock, const void *data, uint32_t count);
// Payload length of the next datagram from the relay (cut to `size`), or -1.
int32_t NETC_Socks5_UDPRecv(NetcSocket *sock, void *buffer, uint32_t size);
// Closes the descriptor and the control descriptor: the result of the last
// close (0 when none), 1 for a missing socket.
uint32_t NETC_Socks5_Close(NetcSocket *sock);

// Steps of a negotiation.
uint32_t NETC_Socks5_Init(Socks5Negotiation *st, const NetcSocket *sock);
uint32_t NETC_Socks5_ConnectProxy(Socks5Negotiation *st, NetcSocket *sock);
uint32_t NETC_Socks5_ProcessInput(Socks5Negotiation *st, NetcSocket *sock);
uint32_t NETC_Socks5_Connect(NetcSocket *sock);
uint32_t NETC_Socks5_SendHello(Socks5Negotiation *st, NetcSocket *sock);
uint32_t NETC_Socks5_ProcessHello(Socks5Negotiation *st, NetcSocket *sock, const uint8_t *data,
                                  uint32_t length);
uint32_t NETC_Socks5_SendAuth(Socks5Negotiation *st, NetcSocket *sock);
uint32_t NETC_Socks5_ProcessAuth(Socks5Negotiation *st, NetcSocket *sock, const uint8_t *data,
                                 uint32_t length);
uint32_t NETC_Socks5_SendConnect(Socks5Negotiation *st, NetcSocket *sock);
uint32_t NETC_Socks5_ProcessConnect(Socks5Negotiation *st, NetcSocket *sock, const uint8_t *data,
                                    uint32_t length);
// `length` once all is sent, or -1.
int32_t NETC_Socks5_TCPSend(NetcSocket *sock, const void *data, uint32_t length);
// One receive within the receive time limit: bytes (> 0), 0 when the limit
// passed, -1 on failure or when the proxy closed.
int32_t NETC_Socks5_TCPRecv(NetcSocket *sock, void *buffer, uint32_t size);
// Writes the 10-byte UDP request header for the socket's gateway into `out`.
void NETC_Socks5_FillSendPacketHead(const NetcSocket *sock, uint8_t *out);
// 1 when both name the same IPv4 address and port, else 0.
uint32_t NETC_Socks5_Compare_Socket(const struct sockaddr_in *a, const struct sockaddr_in *b);
