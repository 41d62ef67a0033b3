// Gateway address texts and the small functions that take them apart. A
// profile's gateway address is one NUL-terminated text in one of three forms:
//   dotted IPv4 address ":" port
//   host name ":" port
//   host name "/" sub path ":" port   (one virtual gateway behind a public host;
//                                      the sub path prefixes every request path)
// Splitting follows a bounded strtok on ":" over a 256-byte copy of the text:
// leading colons are skipped, the first token is the host part, the second the
// port part, further tokens are ignored; a text of 256 characters or more is
// refused. Every output buffer is CAUTH_ADDR_TEXT_SIZE bytes.
//
// A text that holds a space, DEL or a control character (CR and LF included) is
// refused by every function that hands out a piece of it, so that nothing of it
// can reach the host name, the sub path or the address of a request.
//
// All functions return 0 for success and 1 for failure or a missing argument
// unless stated otherwise; they keep no state and may run on any thread.
#pragma once

#include <netdb.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t CAUTH_ADDR_TEXT_SIZE = 256;

// The IPv4 addresses of a gateway host, in network byte order and in the
// resolver's order (each once), so that a connect whose first address does
// not answer can try the next. A name behind DNS rarely has more than a few;
// further ones are left out.
inline constexpr size_t CAUTH_ADDR_LIST_MAX = 8;
struct CauthAddrList {
    uint32_t uiCount;
    uint32_t auiAddr[CAUTH_ADDR_LIST_MAX];
};

// 0 when the text holds no byte 0x01..0x20 or 0x7F; 1 when it does or is missing.
uint32_t CAUTH_CheckGatewayText(const char *text);

// Copies the host part and the port part of `text`. 1 (outputs untouched) when
// the text is too long, refused, or has no port part.
uint32_t CAUTH_GetIPInfoAndPort(const char *text, char *host, char *port);

// 0 when the text holds exactly three "." characters, else 1.
uint32_t CAUTH_CheckIPStrPointNum(const char *text);

// 0 when the host part is a strict dotted IPv4 address. Sets *flag to 1 only
// when the text has a host and a port part but the host part is no address.
uint32_t CAUTH_CheckVALID_IPAddress(const char *text, uint32_t *flag);

// 0 when the text holds "/" (public virtual gateway form), else 1.
uint32_t CAUTH_CheckIsPublicVT(const char *text);

// Copies the sub path, from the first "/" (included) to the first ":"
// (excluded), into `sub` (cleared by the caller); nothing when no ":" follows
// the "/". 1 when the text is not of the public form or is refused.
uint32_t CAUTH_GetSubDoMainFormPublicVT(const char *text, char *sub);

// Writes the host name without port and sub path (empty for a text without
// port part). 1 with an empty `host` when the text is refused.
uint32_t CAUTH_GetHostNameFromDoMain(const char *text, char *host);

// Resolves the host part of "host:port" and writes "address:port". On failure
// writes the text itself (at most 254 characters) and returns 1; a refused text
// leaves `out` empty instead.
uint32_t CAUTH_ParseUrl(const char *text, char *out);

// Writes the address to connect to: the text unchanged when its host part is
// already an IPv4 address, else the resolved "address:port" (the sub path of
// the public form is not part of it), else what CAUTH_ParseUrl left. 0 whenever
// both arguments are present, except for a refused text (empty `out`, 1).
uint32_t CAUTH_GetPraseDoMain(const char *text, char *out);
// CAUTH_GetPraseDoMain, and every address of the host in `list`: the host
// part itself when it is an IPv4 address, else each address the look-up
// gave (`out` holds the first); none when nothing could be resolved.
uint32_t CAUTH_GetPraseDoMainList(const char *text, char *out, CauthAddrList *list);

// Splits "host:port" into the host part (into `host`, cleared by the caller)
// and the leading decimal digits of the port part (so "443/x" gives 443).
// 1 (port untouched) when the text is too long, refused, or has no port part.
uint32_t JRV_ParseUrl(const char *text, char *host, int32_t *port);

// The value with its four bytes reversed: network to host order on this host.
uint32_t cauth_parse_url_helper(uint32_t value);

// Name look-up used by CAUTH_ParseUrl: VOS_Gethostbyname unless a test has
// installed its own. Null restores VOS_Gethostbyname.
using cauth_resolve_fn = struct hostent *(*)(const char *name, void *unused);
void cauth_set_resolver(cauth_resolve_fn resolver);
