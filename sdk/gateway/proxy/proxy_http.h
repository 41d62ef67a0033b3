// HTTP CONNECT proxy client (RFC 9110 section 9.3.6) with Basic
// authentication (RFC 7617), and the parsers of the proxy's reply.
//
// Functions return 0 for success and 1 for failure unless stated otherwise;
// failures also set the record's state and negative error code.
#pragma once

#include <cstdint>

#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/gateway/proxy/proxy_constants.h"

// What the client keeps of one proxy reply.
struct NetcHttpProxyReply {
    char szVersion[4];   // e.g. "1.1"
    uint32_t uiStatus;   // 0 when the status token is longer than three characters
    uint32_t uiMethods;  // NETC_HTTP_AUTH_*
    char szChallenge[NETC_HTTP_CHALLENGE_SIZE];
    uint32_t uiClosing;  // 1 when "Proxy-Connection: close" was seen
};

// The whole negotiation; leaves the record tunnelled to the gateway.
uint32_t NETC_ConnectHttpProxy(NetcSocket *sock);
// First CONNECT, without credentials; classifies the reply into `reply`.
uint32_t NETC_HTTP_Get_ProxyAuthMethod(NetcSocket *sock, NetcHttpProxyReply *reply);
// CONNECT with Basic credentials on a fresh connection to the proxy.
uint32_t NETC_ConnectHttpProxy_Basic(NetcSocket *sock);

// Writes the CONNECT request for host:port into `buffer` (`size` bytes, the
// terminator included); `credentials` is the Base64 text or null/empty.
// 1 when buffer or host is missing, the host holds characters that would
// change the request (controls, spaces), or the request does not fit.
uint32_t NETC_HTTP_GenRequestPacket(char *buffer, uint32_t size, const char *host, uint32_t port,
                                    const char *credentials);
// Base64 (RFC 4648 section 4, "=" padding) of `length` bytes into `out`,
// terminated: the characters written, or -1 for a missing argument or an
// `out` too small.
int32_t NETC_HTTP_BasicCode(char *out, uint32_t out_size, const void *data, uint32_t length);
// Status line: version and status. 1 when unusable (no "/", no space, a
// status token of four or more characters).
uint32_t NETC_HTTP_Parse_StartLine(const char *text, uint32_t length, NetcHttpProxyReply *reply);
// Header lines: method bits, challenge and closing flag. 1 only for a
// missing argument.
uint32_t NETC_HTTP_Parse_Header(const char *text, uint32_t length, NetcHttpProxyReply *reply);
// The first carriage return, or failing that the first line feed, of a
// terminated text; null when there is neither.
const char *NETC_HTTP_Find_CRLF(const char *text);

// Connects the record's descriptor to the proxy (types 16 and 17 only).
uint32_t NETC_HTTP_Connect(NetcSocket *sock);
uint32_t NETC_HTTP_Connect_Timeout(NetcSocket *sock);
// Sends everything: the last send's count, 0 when the proxy is not HTTP or a
// send wrote nothing, -1 on failure.
int32_t NETC_HTTP_Send(NetcSocket *sock, const void *data, uint32_t length);
// Reads one reply up to the end of its header block (never beyond it, so
// that the tunnel's first bytes stay in the socket), bounded by `size` and
// the receive time limit: the bytes read, 0 when the proxy is not HTTP, -1
// on failure.
int32_t NETC_HTTP_Recv(NetcSocket *sock, char *buffer, uint32_t size);
// Closes the descriptor and sets it to -1; 0.
uint32_t NETC_HTTP_Close(NetcSocket *sock);
