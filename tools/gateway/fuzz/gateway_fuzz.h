// Fuzz entries of the test gateway's readers: the HTTP request parser, the
// authentication side behind it, and the binary first-connect and host
// identity requests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk::gw::fuzz {

// The bytes received so far, through parse_http_request and, for a complete
// request, the form, cookie and header readers. 1 when complete.
int http_request(const uint8_t *data, size_t size);

// A complete HTTP request through the authentication side of a gateway with
// fixed accounts, in which alice has just logged in by GET and bob by POST:
// "@SID@" in the input stands for alice's session id, "@FSID@" for bob's.
// 1 when the gateway answered.
int auth_request(const uint8_t *data, size_t size);

// The NEM head, then for a first connect of the right length the payload,
// as the gateway reads them. 1 when the request was accepted.
int first_connect(const uint8_t *data, size_t size);

// The 52 bytes of a host identity packet as the gateway reads them, answered
// by the authentication side. 1 when the packet was accepted.
int host_id(const uint8_t *data, size_t size);

// Sessions the auth_request entry substitutes.
inline constexpr const char *kBinarySessionToken = "@SID@";
inline constexpr const char *kFormSessionToken = "@FSID@";

}  // namespace pelk::gw::fuzz
