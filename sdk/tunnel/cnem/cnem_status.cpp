// The tunnel status: the one place it changes. Every move is checked against
// the table of legal moves below; an illegal one is refused and logged, and
// every change is logged "old -> new" by name.
#include <array>
#include <atomic>
#include <cstdint>

#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/cnem/cnem_module.h"

namespace {

struct StatusName {
    uint32_t status;
    const char *name;
};

constexpr std::array<StatusName, 15> kNames = {{
    {CNEM_SM_PUSHCOND_INIT, "CNEM_SM_PUSHCOND_INIT"},
    {CNEM_SM_SSL_CONN_OK, "CNEM_SM_SSL_CONN_OK"},
    {CNEM_SM_UDPS_CONN_OK, "CNEM_SM_UDPS_CONN_OK"},
    {CNEM_SM_GETVIP_REQ, "CNEM_SM_GETVIP_REQ"},
    {CNEM_SM_GETVIP_OK, "CNEM_SM_GETVIP_OK"},
    {CNEM_SM_IP_UNAVAILABLE, "CNEM_SM_IP_UNAVAILABLE"},
    {CNEM_SM_GETACL_REQ, "CNEM_SM_GETACL_REQ"},
    {CNEM_SM_GETACL_OK, "CNEM_SM_GETACL_OK"},
    {CNEM_SM_GETKEY_REQ, "CNEM_SM_GETKEY_REQ"},
    {CNEM_SM_GETKEY_OK, "CNEM_SM_GETKEY_OK"},
    {CNEM_SM_GETPORT_REQ, "CNEM_SM_GETPORT_REQ"},
    {CNEM_SM_GETPORT_OK, "CNEM_SM_GETPORT_OK"},
    {CNEM_SM_UDP_DETECT_OK, "CNEM_SM_UDP_DETECT_OK"},
    {CNEM_SM_NEM_START_OK, "CNEM_SM_NEM_START_OK"},
    {CNEM_SM_RECONNECT_OK, "CNEM_SM_RECONNECT_OK"},
}};

// The statuses a move may come from: a list, or every status.
struct Move {
    uint32_t to;
    bool from_any;
    std::array<uint32_t, 11> from;
    size_t from_count;
};

// The states in which the keepalive may run: from the first hand-off of the
// settings (145) on, through a reconnect (161, 120), a lease that a refused
// renewal had to bind anew (121 and, in UDP mode, the UDP set-up again), and
// an address the gateway withdrew (122) until its error handling ends the
// tunnel.
constexpr std::array<uint32_t, 11> kKeepaliveStates = {
    CNEM_SM_NEM_START_OK, CNEM_SM_GETVIP_REQ,    CNEM_SM_GETVIP_OK,      CNEM_SM_RECONNECT_OK,
    CNEM_SM_GETKEY_REQ,   CNEM_SM_GETKEY_OK,     CNEM_SM_GETPORT_REQ,    CNEM_SM_GETPORT_OK,
    CNEM_SM_UDPS_CONN_OK, CNEM_SM_UDP_DETECT_OK, CNEM_SM_IP_UNAVAILABLE,
};

constexpr Move any_to(uint32_t to) {
    return Move{to, true, {}, 0};
}

template <typename... S>
constexpr Move to_from(uint32_t to, S... from) {
    return Move{to, false, {static_cast<uint32_t>(from)...}, sizeof...(from)};
}

// For each status, where it may be entered from.
constexpr std::array<Move, 15> kMoves = {{
    // Init starts every tunnel afresh, whatever the last one left.
    any_to(CNEM_SM_PUSHCOND_INIT),
    to_from(CNEM_SM_SSL_CONN_OK, CNEM_SM_PUSHCOND_INIT),
    to_from(CNEM_SM_GETACL_REQ, CNEM_SM_SSL_CONN_OK),
    to_from(CNEM_SM_GETACL_OK, CNEM_SM_GETACL_REQ),
    // The VIP request: after the access-control reply, or after a reconnect.
    to_from(CNEM_SM_GETVIP_REQ, CNEM_SM_GETACL_OK, CNEM_SM_RECONNECT_OK),
    // A static reply to the VIP request (also one in status 161 that no
    // reconnect awaits), or a bound lease; after a refused renewal the new
    // lease binds while the tunnel is up.
    to_from(CNEM_SM_GETVIP_OK, CNEM_SM_GETVIP_REQ, CNEM_SM_RECONNECT_OK, CNEM_SM_NEM_START_OK),
    // The gateway may withdraw the address at any time.
    any_to(CNEM_SM_IP_UNAVAILABLE),
    to_from(CNEM_SM_GETKEY_REQ, CNEM_SM_GETVIP_OK),
    to_from(CNEM_SM_GETKEY_OK, CNEM_SM_GETKEY_REQ),
    to_from(CNEM_SM_GETPORT_REQ, CNEM_SM_GETKEY_OK),
    to_from(CNEM_SM_GETPORT_OK, CNEM_SM_GETPORT_REQ),
    to_from(CNEM_SM_UDPS_CONN_OK, CNEM_SM_GETPORT_OK),
    // The detect reply, or the adaptive fallback to TLS on its time-out.
    to_from(CNEM_SM_UDP_DETECT_OK, CNEM_SM_UDPS_CONN_OK),
    to_from(CNEM_SM_NEM_START_OK, CNEM_SM_GETVIP_OK, CNEM_SM_UDPS_CONN_OK, CNEM_SM_UDP_DETECT_OK),
    // A reconnect, whenever the keepalive runs; and a reconnect's VIP reply
    // that asks for DHCP.
    Move{CNEM_SM_RECONNECT_OK, false, kKeepaliveStates, kKeepaliveStates.size()},
}};

}  // namespace

const char *CNEM_Status_Name(uint32_t status) {
    for (const StatusName &n : kNames) {
        if (n.status == status) {
            return n.name;
        }
    }
    return "unknown";
}

bool CNEM_Status_Legal(uint32_t from, uint32_t to) {
    for (const Move &m : kMoves) {
        if (m.to != to) {
            continue;
        }
        if (m.from_any) {
            return true;
        }
        for (size_t i = 0; i < m.from_count; ++i) {
            if (m.from[i] == from) {
                return true;
            }
        }
        return false;
    }
    return false;
}

bool CNEM_Set_Status(CnemCtx *ctx, uint32_t status) {
    // The event loop and the tunnel task both move the status: the check and
    // the store are one step, so that no move is judged against a status
    // another thread has just replaced.
    std::atomic_ref<uint32_t> field(ctx->ulStatus);
    uint32_t old = field.load();
    do {
        if (!CNEM_Status_Legal(old, status)) {
            DDM_LOG(kCnem, kError, "[%lu][Cnem set status refused][%s -> %s]",
                    CNEM_Status_Name(old), CNEM_Status_Name(status));
            return false;
        }
    } while (!field.compare_exchange_weak(old, status));
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem set status][%s -> %s]", CNEM_Status_Name(old),
            CNEM_Status_Name(status));
    return true;
}

uint32_t CNEM_Get_Status(CnemCtx *ctx) {
    return std::atomic_ref<uint32_t>(ctx->ulStatus).load();
}
