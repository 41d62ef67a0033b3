#include "sdk/ike/info/ike_keepalive.h"

#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/info/ike_info.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

uint64_t ike_keepalive_interval = 0;
uint64_t ike_keepalive_timeout = 0;
uint64_t ike_nat_keepalive_interval = IKE_NAT_KEEPALIVE_SECONDS;

namespace {

// Arms name at now + period seconds (the clock is 31 bits: a longer period
// waits as long as the clock can count).
bool arm(const char *name, event_cb cb, uint64_t period) {
    ke_timeval when{};
    (void)ke_gettimeofday(&when);
    uint64_t room = std::numeric_limits<uint32_t>::max() - when.tv_sec;
    when.tv_sec += static_cast<uint32_t>(period < room ? period : room);
    return timer_add_event(name, cb, nullptr, &when) != nullptr;
}

struct sa_set {
    std::vector<sa *> list;
    uint64_t phase;
    bool need_replaced_out;
};

// Collects the ready SAs of one phase in bucket order, each with a
// reference so that the caller may delete any of them on the way.
std::vector<sa *> ready_sas(int phase, bool skip_replaced) {
    sa_set set{{}, static_cast<uint64_t>(phase), skip_replaced};
    try {
        set.list.reserve(SA_MAX_ENTERED);
    } catch (const std::bad_alloc &) {
        return {};
    }
    (void)sa_find(
        [](sa *s, void *arg) {
            auto *st = static_cast<sa_set *>(arg);
            bool ok = s->phase == st->phase && (s->flags & SA_FLAG_READY) != 0 &&
                      !(st->need_replaced_out && (s->flags & SA_FLAG_REPLACED) != 0);
            if (ok && st->list.size() < st->list.capacity()) {
                st->list.push_back(s);
            }
            return 0;
        },
        &set);
    for (sa *s : set.list) {
        sa_reference(s);
    }
    return std::move(set.list);
}

void release_all(std::vector<sa *> &list) {
    for (sa *s : list) {
        sa_release(s);
    }
    list.clear();
}

}  // namespace

void sa_heartbeat_establish() {
    std::vector<sa *> list = ready_sas(1, true);
    for (sa *s : list) {
        if (s->in_table) {
            exchange_establish_p2(s, EXCH_HEARTBEAT, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    }
    release_all(list);
}

void sa_heartbeat_timeout() {
    std::vector<sa *> list = ready_sas(1, false);
    for (sa *isakmp : list) {
        if (!isakmp->in_table || (isakmp->flags & SA_FLAG_READY) == 0) {
            continue;
        }
        if ((isakmp->flags & SA_FLAG_HB_AWAIT) == 0) {
            isakmp->flags |= SA_FLAG_HB_AWAIT;
            continue;
        }
        // The peer stayed silent for a whole period: its SAs go, and no
        // DELETE is sent to a peer that does not answer.
        for (uint32_t n = 0; n <= SA_MAX_ENTERED; n++) {
            sa *child = sa_find(
                [](sa *s, void *arg) {
                    return static_cast<int>(s->phase == 2 && (s->flags & SA_FLAG_READY) != 0 &&
                                            s->isakmp_sa == arg);
                },
                isakmp);
            if (child == nullptr) {
                break;
            }
            (void)sa_delete(child, 0);
        }
        (void)sa_delete(isakmp, 0);
        DDM_LOG(kIke, kError, "[%lu][Heartbeat timeout failed][reason:ike keepalive timeout]");
    }
    release_all(list);
}

void ike_heartbeat_handler(uint64_t interval) {
    ike_keepalive_interval = interval;
    if (interval != 0 && !arm(TIMER_KEEPALIVE_NOTIFY, ike_heartbeat_notify, interval)) {
        ike_keepalive_interval = 0;
        DDM_LOG(kIke, kError,
                "[%lu][Heartbeat handler failed][reason:create keepalive event failed]");
    }
}

void ike_heartbeat_notify(void *) {
    if (ike_keepalive_interval != 0 &&
        !arm(TIMER_KEEPALIVE_NOTIFY, ike_heartbeat_notify, ike_keepalive_interval)) {
        ike_keepalive_interval = 0;
        DDM_LOG(kIke, kError,
                "[%lu][Heartbeat event failed][reason:create keepalive event failed]");
    }
    sa_heartbeat_establish();
}

void ike_keepalive_timeout_handler(uint64_t timeout) {
    ike_keepalive_timeout = timeout;
    if (timeout != 0) {
        if (!arm(TIMER_KEEPALIVE_TIMEOUT, ike_heartbeat_timeout, timeout)) {
            ike_keepalive_timeout = 0;
            DDM_LOG(kIke, kError,
                    "[%lu][Keepalive timeout handler failed][reason:create keepalive timeout "
                    "event failed]");
        }
        sa_heartbeat_timeout();
    }
}

void ike_heartbeat_timeout(void *) {
    if (ike_keepalive_timeout != 0 &&
        !arm(TIMER_KEEPALIVE_TIMEOUT, ike_heartbeat_timeout, ike_keepalive_timeout)) {
        ike_keepalive_timeout = 0;
        DDM_LOG(kIke, kError,
                "[%lu][Heartbeat timeout failed][reason:create keepalive timeout event failed]");
    }
    sa_heartbeat_timeout();
}

void ike_nat_keepalive_init() {
    // A new connection starts with the full period, whatever became of the
    // last one's.
    ike_nat_keepalive_interval = IKE_NAT_KEEPALIVE_SECONDS;
    if (!arm(TIMER_NAT_KEEPALIVE, ike_nat_keepalive_expire, ike_nat_keepalive_interval)) {
        ike_nat_keepalive_interval = 0;
    }
}

void ike_nat_keepalive_expire(void *) {
    std::vector<sa *> list = ready_sas(2, false);
    for (sa *s : list) {
        // Behind a NAT (bit 0) and UDP-encapsulated: the mapping needs traffic.
        if ((s->nat_t_flags & 1) != 0 && s->nat_t != 0) {
            (void)message_send_nat_keepalive();
        }
    }
    release_all(list);
    if (ike_nat_keepalive_interval != 0 &&
        !arm(TIMER_NAT_KEEPALIVE, ike_nat_keepalive_expire, ike_nat_keepalive_interval)) {
        ike_nat_keepalive_interval = 0;
    }
}

}  // namespace ike
