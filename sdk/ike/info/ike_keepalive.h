// The periodic duties that keep the path to the gateway alive, all on the
// IKE's one-second event list: the heartbeat (a HEARTBEAT_MODE exchange on
// every ready ISAKMP SA once per period, and the teardown of every ISAKMP
// SA from which no valid heartbeat arrived between two checks), and the NAT
// keepalive to UDP 4500 every 20 seconds while an IPsec SA uses UDP
// encapsulation (RFC 3948 section 4).
//
// Each event re-arms itself from its own handler, so at most one of each
// is pending; a period of 0 stops its event after the current run. The
// events go with the whole event list at teardown.
#pragma once

#include <cstdint>

namespace ike {

// Heartbeat period in seconds (0: none sent), the timeout check's period
// (0: no check), the NAT keepalive's period (20 at start, 0 once it could
// not be armed again).
extern uint64_t ike_keepalive_interval;
extern uint64_t ike_keepalive_timeout;
extern uint64_t ike_nat_keepalive_interval;

inline constexpr uint64_t IKE_NAT_KEEPALIVE_SECONDS = 20;

inline constexpr const char *TIMER_KEEPALIVE_NOTIFY = "keepalive_notify_event";
inline constexpr const char *TIMER_KEEPALIVE_TIMEOUT = "keepalive_timeout_event";
inline constexpr const char *TIMER_NAT_KEEPALIVE = "ike_nat_keep_alive";

// Start-up: store the period and, when not 0, arm its event.
void ike_heartbeat_handler(uint64_t interval);
// Start-up: as above, then one timeout check.
void ike_keepalive_timeout_handler(uint64_t timeout);
// Start-up: arms the NAT keepalive with a fresh 20-second period.
void ike_nat_keepalive_init();

// The event handlers (their argument is unused).
void ike_heartbeat_notify(void *arg);
void ike_heartbeat_timeout(void *arg);
void ike_nat_keepalive_expire(void *arg);

// A heartbeat exchange on every ISAKMP SA that is ready and not replaced.
void sa_heartbeat_establish();
// Over every ready ISAKMP SA: one still awaiting a heartbeat of the peer is
// deleted with its IPsec SAs, without DELETE messages; the others now
// await one.
void sa_heartbeat_timeout();

}  // namespace ike
