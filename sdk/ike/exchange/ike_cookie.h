// ISAKMP cookies (RFC 2408 section 2.5.3): a SHA-1 hash over the two ends'
// addresses and, as initiator, fresh random bytes; as responder, the
// initiator cookie and a local secret renewed every 360 seconds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

struct exchange;
struct event;

// An IPv4 socket address as the IKE stores it: its first byte holds its
// length, the address and port are in network order.
struct ike_sockaddr_in {
    uint8_t sin_len;
    uint8_t sin_family;
    uint8_t sin_port[2];
    uint8_t sin_addr[4];
    uint8_t sin_zero[8];
};

// The gateway's and the local IKE socket addresses.
extern ike_sockaddr_in g_dst;
extern ike_sockaddr_in g_src;

inline constexpr uint32_t COOKIE_SECRET_SIZE = 16;
inline constexpr uint32_t COOKIE_RESET_SECONDS = 360;

void cookie_gen(const exchange *ex, uint8_t *buf, size_t len);
void cookie_secret_reset();
event *cookie_reset_event(void *arg);
void cookie_init();

}  // namespace ike
