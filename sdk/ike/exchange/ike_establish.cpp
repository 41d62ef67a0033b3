/*
 * Starts IKE exchanges as initiator and strings them together: phase 1, then a transaction
 * exchange unless mode configuration is disabled, then quick mode. Each step is started with a
 * finalizer that receives the chain record and starts the next step or ends the chain with the
 * caller's callback. Names tie the steps together: phase 1 runs under the gateway part, the later
 * ones under the full name. The same code restarts exchanges whose ISAKMP SA was deleted and lets
 * one failure per connection attempt through to the error log; exchange_establish_init must arm
 * both.
 */
#include "sdk/ike/exchange/ike_establish.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/crypto/ike_random.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/message/ike_constants.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

// While this is nonzero, exchange_report_failure only writes a log line, unless a lost SA is being
// replaced.
uint32_t g_bConnStatus = 0;
// Nonzero sends the chain from phase 1 straight to quick mode, without the transaction exchange.
uint32_t g_uiDISEnableModeCfg = 0;
uint32_t g_uiSALifetimeSeconds = 0;
// Set to 1 once a transaction exchange has succeeded and quick mode is about to start;
// exchange_establish_init clears it.
uint32_t g_bISTransaction = 0;
uint32_t g_bIsPhase1Renegotiating = 0;
uint32_t g_bIsPhase2Renegotiating = 0;
int32_t g_iPh1RenegoNum = 0;
int32_t g_iPh2RenegoNum = 0;
kzqs_timer_id ulPhase1RenegotiateID = 0;

namespace {

constexpr uint8_t EXCH_INFO = 5;
constexpr uint8_t EXCH_TRANSACTION = 6;
constexpr uint8_t EXCH_HEARTBEAT = 251;
constexpr uint8_t EXCH_AGGRESSIVE = 4;
constexpr uint8_t EXCH_QUICK_MODE = 32;

// True from exchange_establish_init to exchange_establish_quiesce; it gates failure reports and
// also the restart of exchanges after an SA deletion.
bool g_report_armed = false;
// Set by the first failure reported, so that later failures of the same attempt are only logged.
bool g_reported = false;
// Lets a failure be reported although g_bConnStatus says the connection is up.
bool g_lost_sa = false;

// One chain of exchanges under a connection name: the caller's finalizer
// runs once, when quick mode ends or the chain breaks before it.
struct chain {
    char *name;
    finalize_cb cb;
    void *arg;
};

// The owner of an exchange not yet handed to a run.
struct ExchangeFreeDeleter {
    void operator()(exchange *ex) const { exchange_free(ex); }
};
using ExchangePtr = std::unique_ptr<exchange, ExchangeFreeDeleter>;

struct MapReleaseDeleter {
    void operator()(IKE_MAP_S *map) const { map_release(map); }
};
using MapPtr = std::unique_ptr<IKE_MAP_S, MapReleaseDeleter>;

// Copies the name, as the chain outlives the call that started it. Null means that nothing was
// kept and cb has not been called.
chain *chain_new(const char *name, finalize_cb cb, void *arg) {
    std::unique_ptr<chain> c(new (std::nothrow) chain{string_dup(name), cb, arg});
    if (c != nullptr && c->name == nullptr) {
        return nullptr;
    }
    return c.release();
}

// Runs the callback and frees the record, so c must not be used afterwards. Each path through the
// finalizers either hands the chain to the next exchange or ends it here, never both.
void chain_end(chain *c, int fail) {
    if (c->cb != nullptr) {
        c->cb(c->arg, fail);
    }
    string_free(c->name);
    delete c;
}

// The last link: success and failure both end the chain, and fail reaches the caller's callback
// unchanged.
void quick_mode_done(void *arg, int fail) {
    if (fail != 0) {
        exchange_report_failure(IKE_ERR_QUICK_MODE, "ike quick mode negotiate failed");
    }
    chain_end(static_cast<chain *>(arg), fail);
}

// Type 0 leaves the choice to establish_later, which looks up QUICK_MODE. From here on the chain
// belongs to the new exchange's finalizer.
void start_quick_mode(sa *isakmp, chain *c, IKE_MAP_S *map) {
    exchange_establish_p2(isakmp, 0, c->name, map, nullptr, quick_mode_done, c);
}

// The ISAKMP SA the chain's next exchange runs under, found through the
// gateway part of the chain's name; a missing one is a failure of the chain.
sa *chain_isakmp_sa(const chain *c, const char *no_peer, const char *no_sa) {
    char *peer = GetISAKMPPeerName(c->name);
    if (peer == nullptr) {
        exchange_report_failure(IKE_ERR_ESTABLISH, no_peer);
        return nullptr;
    }
    sa *isakmp = sa_lookup_by_name(peer, 1);
    string_free(peer);
    if (isakmp == nullptr) {
        exchange_report_failure(IKE_ERR_ESTABLISH, no_sa);
    }
    return isakmp;
}

// Sends the first message of a filled exchange under the exchange lock.
// The exchange passes to this call: without a first message it ends here.
void exchange_gen_msg(exchange *ex, sa *isakmp, info_request *info) {
    ExchangePtr owned(ex);
    message *msg = message_alloc(nullptr, ISAKMP_HDR_SZ);
    if (msg == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Generate exchange message failed][reason:malloc failed][line:%d]", __LINE__);
        return;
    }
    msg->isakmp_sa = isakmp;
    msg->info = info;
    // The exchange is let go only once a message exists to carry it; on the return above, owned
    // still frees it.
    msg->exchange = owned.release();
    // The mutex is recursive, so a thread that already holds it can start another exchange through
    // here.
    std::lock_guard<std::recursive_mutex> lock(exchange_lock());
    exchange_run(msg);
}

// Common path of phases 2 and 15, which both run under an existing ISAKMP SA. Until
// exchange_generate is called, each failure calls cb with 1 so that a waiting chain can end; from
// that call on the callback is stored in the exchange and must not be called here as well.
void establish_later(int phase, sa *isakmp, uint8_t type, const char *name, IKE_MAP_S *map,
                     info_request *info, finalize_cb cb, void *arg) {
    if (name != nullptr) {
        exchange *same = exchange_lookup_by_name(name, phase);
        if (same != nullptr) {
            DDM_LOG(kIke, kError,
                    phase == 2
                        ? "[%lu][Establish exchange phase2 failed][reason:peer(%s) already exist]"
                        : "[%lu][Establish exchange phase15 failed][reason:peer(%s) already exist]",
                    name);
            // A second request for the same name and phase starts nothing: its callback is added
            // to the running exchange.
            exchange_add_finalization(same, cb, arg);
            return;
        }
    }
    uint32_t doi_id = 1;
    // Only phase 2 may leave the type open; phase 15 callers have to name theirs.
    if (phase == 2 && type == 0) {
        type = static_cast<uint8_t>(constant_value(ike_exch_cst, "QUICK_MODE"));
        if (type == 0) {
            exchange_report_failure(IKE_ERR_ESTABLISH,
                                    "exchange establish phase2 unknown exchange type(QUICK_MODE)");
            if (cb != nullptr) {
                cb(arg, 1);
            }
            return;
        }
    }
    exchange *ex = exchange_create(phase, 1, doi_id, type);
    if (ex == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Generate exchange message failed][reason:exchange create error]");
        if (cb != nullptr) {
            cb(arg, 1);
        }
        return;
    }
    // On failure exchange_generate has already freed ex, so it must not be touched after this
    // test.
    if (exchange_generate(ex, isakmp, name, map, cb, arg) != 0) {
        return;
    }
    exchange_gen_msg(ex, isakmp, info);
}

// The configured exchange type picks code and text; whatever is not aggressive mode counts as main
// mode.
void report_phase1_failure() {
    exchange_report_failure(
        ike_peer_S.ulExchangeType == EXCH_AGGRESSIVE ? IKE_ERR_AGGRESSIVE : IKE_ERR_MAIN_MODE,
        ike_peer_S.ulExchangeType == EXCH_AGGRESSIVE ? "ike aggressive mode negotiate failed"
                                                     : "ike main mode negotiate failed");
}

// A transaction exchange whose ISAKMP SA the peer deleted, waiting for the
// phase 1 that gives it a new one.
struct resumed {
    char *name;
    finalize_cb cb;
    void *arg;
};

void resumed_free(resumed *r) {
    string_free(r->name);
    delete r;
}

// Starts the transaction exchange again under isakmp with the finalizers
// it had, as if it had been started there in the first place.
void resume_under(sa *isakmp, const char *name, IKE_MAP_S *map, finalize_cb cb, void *arg) {
    DDM_LOG(kIke, kInfo, "[%lu][Establish exchange][phase 15 exchange %s starts over]", name);
    exchange_establish_p15(isakmp, EXCH_TRANSACTION, name, map, nullptr, cb, arg);
}

// The finalizer of the phase 1 a resumed exchange waits for; the phase-1
// exchange carries the policy, as in the chain's own phase 1.
void resume_after_phase1(void *arg, int fail) {
    auto *r = static_cast<resumed *>(arg);
    sa *isakmp = nullptr;
    exchange *p1 = nullptr;
    if (fail == 0) {
        // The finished phase 1 must still be in the exchange table when this runs, because the
        // resumed record holds no policy of its own and takes the map from there.
        char *peer = GetISAKMPPeerName(r->name);
        isakmp = peer != nullptr ? sa_lookup_by_name(peer, 1) : nullptr;
        p1 = peer != nullptr ? exchange_lookup_by_name(peer, 1) : nullptr;
        string_free(peer);
    } else {
        report_phase1_failure();
    }
    if (isakmp == nullptr || p1 == nullptr) {
        if (r->cb != nullptr) {
            r->cb(r->arg, 1);
        }
        resumed_free(r);
        return;
    }
    // The record is freed only after the restart, which reads r->name; the new exchange makes its
    // own copies of name and map.
    resume_under(isakmp, r->name, p1->map, r->cb, r->arg);
    resumed_free(r);
}

// Carries a named quick mode or transaction exchange over to the gateway's
// next ISAKMP SA: at once under one that exists, else after a phase 1,
// which a phase 1 already running towards the gateway serves as well. A
// quick mode goes the way of any new one (phase 1, the transaction
// exchange when mode configuration is on, quick mode); a transaction
// exchange is started again itself, its finalizer carrying the chain on.
void resume(int phase, const char *name, IKE_MAP_S *map, finalize_cb cb, void *arg) {
    if (phase == 2) {
        DDM_LOG(kIke, kInfo, "[%lu][Establish exchange][phase 2 exchange %s starts over]", name);
        exchange_establish(2, name, map, cb, arg);
        return;
    }
    const StringPtr peer(GetISAKMPPeerName(name));
    sa *isakmp = peer != nullptr ? sa_lookup_by_name(peer.get(), 1) : nullptr;
    if (isakmp != nullptr) {
        resume_under(isakmp, name, map, cb, arg);
        return;
    }
    // A name without a usable gateway part leaves r null as well, so both cases end in the error
    // branch below, which tells cb of the failure.
    auto *r = peer != nullptr ? new (std::nothrow) resumed{string_dup(name), cb, arg} : nullptr;
    if (r == nullptr || r->name == nullptr) {
        log_invalid_parameter("Establish exchange", __LINE__);
        if (r != nullptr) {
            resumed_free(r);
        }
        if (cb != nullptr) {
            cb(arg, 1);
        }
        return;
    }
    DDM_LOG(kIke, kInfo, "[%lu][Establish exchange][phase 15 exchange %s waits for phase 1]", name);
    // The resumed record now belongs to the phase 1 finalizer, which frees it on success and on
    // failure.
    exchange_establish_p1(0, 0, peer.get(), map, nullptr, resume_after_phase1, r);
}

}  // namespace

// Ends every exchange that exchange_lookup_under finds for these cookies and starts the eligible
// ones again. For a named quick mode while reports are armed, the name, map and callback are taken
// out, the old exchange is freed, and resume begins a new one with the same callback. The other
// exchanges are simply freed.
void exchange_establish_isakmp_sa_deleted(const uint8_t *cookies, const exchange *current) {
    if (cookies == nullptr) {
        log_invalid_parameter("Establish exchange", __LINE__);
        return;
    }
    uint8_t gone[ISAKMP_HDR_COOKIES_LEN];
    // The loop frees records that cookies may point into, so it compares against a copy.
    std::memcpy(gone, cookies, sizeof(gone));
    // Each pass ends the exchange it found; what starts over runs under
    // other cookies, so the walk ends.
    for (exchange *ex = exchange_lookup_under(gone, current); ex != nullptr;
         ex = exchange_lookup_under(gone, current)) {
        DDM_LOG(kIke, kInfo,
                "[%lu][Establish exchange][ISAKMP SA deleted: phase %d exchange %p ends]",
                static_cast<int>(ex->phase), static_cast<void *>(ex));
        // Only a named quick mode or transaction exchange can be started
        // again, and nothing starts while the connection is torn down.
        bool again = ex->name != nullptr && g_report_armed &&
                     ((ex->phase == 2 && ex->type == EXCH_QUICK_MODE) ||
                      (ex->phase == 15 && ex->type == EXCH_TRANSACTION));
        if (!again) {
            exchange_free_with_sas(ex);  // its finalizers learn of the failure
            continue;
        }
        const int phase = ex->phase;
        // Name, map and finalizer leave the exchange before it is freed; otherwise the free would
        // release them or run the callback, although the chain is to go on. The two owners keep
        // name and map alive until resume has returned.
        const StringPtr name(ex->name);
        const MapPtr map(ex->map);
        finalize_cb cb = ex->finalize;
        void *arg = ex->finalize_arg;
        ex->name = nullptr;
        ex->map = nullptr;
        ex->finalize = nullptr;
        ex->finalize_arg = nullptr;
        // The old exchange goes first, so the restart cannot take it for a running one and merely
        // attach its callback to it.
        exchange_free_with_sas(ex);
        resume(phase, name.get(), map.get(), cb, arg);
    }
}

// Sends code and text to log_error at most once per exchange_establish_init; otherwise the text is
// just logged. With g_bConnStatus at 1, a failure is reported only while g_lost_sa is set: a
// failed extra exchange on a working connection stays a log line, but a failed replacement of a
// lost SA does not.
void exchange_report_failure(uint64_t code, const char *text) {
    if (!g_report_armed || g_reported || (g_bConnStatus != 0 && !g_lost_sa)) {
        DDM_LOG(kIke, kError, "[%lu][Establish exchange failed][reason:%s]", text);
        return;
    }
    g_reported = true;
    log_error(code, text);
}

// Uses up the single report without sending one, so that a later failure of the same attempt is
// only logged.
void exchange_note_failure_reported() {
    g_reported = true;
}

void exchange_lost_sa_begin() {
    g_lost_sa = true;
}

void exchange_lost_sa_end(int fail) {
    if (fail != 0) {
        // Set again because the report is otherwise dropped while g_bConnStatus is nonzero; the
        // flag is cleared below in either case.
        g_lost_sa = true;
        exchange_report_failure(IKE_ERR_QUICK_MODE, "ike quick mode negotiate failed");
    }
    g_lost_sa = false;
}

bool exchange_lost_sa_pending() {
    return g_lost_sa;
}

// Has to run at the start of a connection attempt: without it a failure reported in the previous
// attempt would silence this one's.
void exchange_establish_init() {
    g_report_armed = true;
    g_reported = false;
    g_lost_sa = false;
    g_bISTransaction = 0;
    g_bIsPhase1Renegotiating = 0;
    g_bIsPhase2Renegotiating = 0;
}

// After this, failures are only logged and exchanges whose ISAKMP SA is deleted are ended without
// a restart.
void exchange_establish_quiesce() {
    g_report_armed = false;
}

bool exchange_reports_armed() {
    return g_report_armed;
}

char *exchange_build_name(uint32_t addr, const char *text, uint64_t number) {
    if (text == nullptr) {
        log_invalid_parameter("Build exchange name", __LINE__);
        return nullptr;
    }
    uint8_t a[4];
    std::memcpy(a, &addr, 4);  // network order: the bytes read a.b.c.d
    char buf[IKE_PEER_NAME_MAX + 1];
    int n = std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u,%s-%llu", a[0], a[1], a[2], a[3], text,
                          static_cast<unsigned long long>(number));
    // snprintf returns the length it needed, so a value at or above the buffer size means the name
    // was cut. It is refused, because two long names could become equal once shortened.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) {
        log_invalid_parameter("Build exchange name", __LINE__);
        return nullptr;
    }
    return string_dup(buf);
}

// Returns a new string with the part before the first comma, or the whole name when there is none;
// the caller frees it. Null comes back for a null name and for a part longer than
// IKE_PEER_NAME_MAX.
char *GetISAKMPPeerName(const char *name) {
    if (name == nullptr) {
        log_invalid_parameter("Get ISAKMP peer name", __LINE__);
        return nullptr;
    }
    // Reading one character past the limit is enough to tell a name that is too long: without a
    // comma, part becomes IKE_PEER_NAME_MAX + 1 and is refused below.
    size_t len = strnlen(name, IKE_PEER_NAME_MAX + 1);
    const char *comma = static_cast<const char *>(std::memchr(name, ',', len));
    size_t part = comma != nullptr ? static_cast<size_t>(comma - name) : len;
    if (part > IKE_PEER_NAME_MAX) {
        log_invalid_parameter("Get ISAKMP peer name", __LINE__);
        return nullptr;
    }
    char buf[IKE_PEER_NAME_MAX + 1];
    std::memcpy(buf, name, part);
    buf[part] = '\0';
    return string_dup(buf);
}

// Entry point for a connection or a renewal. Phase 1 runs alone under the given name. Phases 2 and
// 15 reuse the gateway's ISAKMP SA if there is one; otherwise a chain is set up that begins with
// phase 1.
void exchange_establish(int phase, const char *name, IKE_MAP_S *map, finalize_cb cb, void *arg) {
    if (phase == 1) {
        exchange_establish_p1(0, 0, name, map, nullptr, cb, arg);
        return;
    }
    if (phase != 2 && phase != 15) {
        exchange_report_failure(IKE_ERR_ESTABLISH, "peer does not have a correct phase");
        return;
    }
    const StringPtr peer_owner(GetISAKMPPeerName(name));
    char *peer = peer_owner.get();
    if (peer == nullptr) {
        log_invalid_parameter("Establish exchange", __LINE__);
        return;
    }
    sa *isakmp = sa_lookup_by_name(peer, 1);
    if (isakmp != nullptr) {
        // With an SA in place a phase 2 request needs no chain: quick mode starts directly,
        // without a transaction exchange, and cb is its finalizer. A phase 15 request gets a
        // chain, because quick mode has to follow it.
        if (phase == 2) {
            exchange_establish_p2(isakmp, 0, name, map, nullptr, cb, arg);
        } else {
            chain *c = chain_new(name, cb, arg);
            if (c == nullptr) {
                log_invalid_parameter("Establish exchange", __LINE__);
            } else {
                exchange_establish_p15(isakmp, EXCH_TRANSACTION, name, map, nullptr,
                                       Exchange_Establish_Transaction, c);
            }
        }
        return;
    }
    // Phase 1 first; its finalizer carries the caller's on along the chain.
    chain *c = chain_new(name, cb, arg);
    if (c == nullptr) {
        log_invalid_parameter("Establish exchange", __LINE__);
        return;
    }
    // Phase 1 runs under the gateway name while the chain keeps the full name for the later steps.
    // Type 0 takes the exchange type from the configuration.
    exchange_establish_p1(0, 0, peer, map, nullptr, exchange_establish_finalize, c);
}

// Finalizer of the chain's phase 1. It needs both the new ISAKMP SA and the phase 1 exchange
// itself, still in the table, whose map is passed to the next step.
void exchange_establish_finalize(void *arg, int fail) {
    auto *c = static_cast<chain *>(arg);
    if (fail != 0) {
        report_phase1_failure();
        chain_end(c, 1);
        return;
    }
    sa *isakmp = chain_isakmp_sa(c, "no ISAKMP-peer given", "did not find peer ISAKMP SA");
    char *peer = GetISAKMPPeerName(c->name);
    exchange *p1 = peer != nullptr ? exchange_lookup_by_name(peer, 1) : nullptr;
    string_free(peer);
    if (isakmp == nullptr || p1 == nullptr) {
        // A missing SA was already reported by chain_isakmp_sa, so only the missing exchange is
        // reported here.
        if (isakmp != nullptr) {
            exchange_report_failure(IKE_ERR_ESTABLISH, "lookup by name failed");
        }
        chain_end(c, 1);
        return;
    }
    if (g_uiDISEnableModeCfg != 0) {
        DDM_LOG(kIke, kInfo, "[%lu][IKE Phase2 negotiate][start]");
        start_quick_mode(isakmp, c, p1->map);
        return;
    }
    DDM_LOG(kIke, kInfo, "[%lu][Mode config negotiate][start]");
    exchange_establish_p15(isakmp, EXCH_TRANSACTION, c->name, p1->map, nullptr,
                           Exchange_Establish_Transaction, c);
}

// Finalizer of the transaction exchange: on success quick mode follows under the same chain name,
// with the map of the transaction exchange. On failure the chain ends with no report from here.
void Exchange_Establish_Transaction(void *arg, int fail) {
    auto *c = static_cast<chain *>(arg);
    if (fail != 0) {
        chain_end(c, 1);
        return;
    }
    sa *isakmp = chain_isakmp_sa(c, "no peer ISAKMP given", "not find peer ISAKMP SA");
    exchange *tx = exchange_lookup_by_name(c->name, 15);
    if (isakmp == nullptr || tx == nullptr) {
        if (isakmp != nullptr) {
            exchange_report_failure(IKE_ERR_ESTABLISH, "lookup by name error");
        }
        chain_end(c, 1);
        return;
    }
    g_bISTransaction = 1;
    DDM_LOG(kIke, kInfo, "[%lu][IKE Phase2 negotiate][begin]");
    start_quick_mode(isakmp, c, tx->map);
}

// Goes on to quick mode without waiting for the transaction exchange to succeed. If that exchange
// carries a chain, the chain is taken over; if not, quick mode starts without a callback, provided
// both SA and name were given.
void exchange_establish_transaction_giveup(void *isakmp_sa, const char *name, void *) {
    auto *isakmp = static_cast<sa *>(isakmp_sa);
    exchange *tx = name != nullptr ? exchange_lookup_by_name(name, 15) : nullptr;
    // finalize_arg may be read as a chain only when the finalizer is the one that is started with
    // a chain.
    if (tx != nullptr && tx->finalize == Exchange_Establish_Transaction) {
        // The chain goes on: quick mode takes it over from the dying exchange.
        auto *c = static_cast<chain *>(tx->finalize_arg);
        // Cleared before the handover: otherwise the end of the old exchange would run its
        // finalizer on a chain that quick mode now owns.
        tx->finalize = nullptr;
        tx->finalize_arg = nullptr;
        if (isakmp == nullptr) {
            isakmp = chain_isakmp_sa(c, "no peer ISAKMP given", "not find peer ISAKMP SA");
            if (isakmp == nullptr) {
                chain_end(c, 1);
                return;
            }
        }
        DDM_LOG(kIke, kInfo, "[%lu][IKE Phase2 negotiate][begin]");
        start_quick_mode(isakmp, c, tx->map);
        return;
    }
    if (isakmp != nullptr && name != nullptr) {
        exchange_establish_p2(isakmp, 0, name, tx != nullptr ? tx->map : nullptr, nullptr, nullptr,
                              nullptr);
    }
}

// Creates a phase 1 exchange with its own cookie and sends the first message. With type 0, type
// and peer come from the configuration and the DOI is set to 1; a caller that names a type keeps
// its doi_id, and the exchange gets no peer.
void exchange_establish_p1(uint8_t type, uint32_t doi_id, const char *name, IKE_MAP_S *map,
                           info_request *info, finalize_cb cb, void *arg) {
    if (name != nullptr) {
        exchange *same = exchange_lookup_by_name(name, 1);
        if (same != nullptr) {
            // A second chain towards the same gateway waits for the running
            // phase 1 instead of being dropped.
            DDM_LOG(kIke, kError,
                    "[%lu][Establish exchange phase1 failed][reason:peer(%s) already exist]", name);
            exchange_add_finalization(same, cb, arg);
            return;
        }
    }
    IKE_PEER_S *peer = nullptr;
    if (type == 0) {
        doi_id = 1;
        // A map means a new connection, which uses the global peer configuration; without one the
        // peer is taken from the ISAKMP SA already held under this name.
        if (map != nullptr) {
            peer = &ike_peer_S;
        } else {
            sa *isakmp = sa_lookup_by_name(name, 1);
            if (isakmp == nullptr) {
                exchange_report_failure(IKE_ERR_ESTABLISH,
                                        "exchange establish phase1 no ike sa found for peer");
            } else {
                peer = isakmp->peer;
            }
        }
        if (peer == nullptr) {
            exchange_report_failure(
                IKE_ERR_ESTABLISH,
                "exchange establish phase1 no ike peer configuration found for peer");
            if (cb != nullptr) {
                cb(arg, 1);
            }
            return;
        }
        type = static_cast<uint8_t>(peer->ulExchangeType);
        if (type == 0) {
            exchange_report_failure(IKE_ERR_ESTABLISH,
                                    "exchange establish phase1 unknown exchange type(ID_PROT)");
            if (cb != nullptr) {
                cb(arg, 1);
            }
            return;
        }
    }
    exchange *ex = exchange_create(1, 1, doi_id, type);
    if (ex == nullptr) {
        if (cb != nullptr) {
            cb(arg, 1);
        }
        return;
    }
    // The exchange gets its own copies of name and map, so the caller may free its own as soon as
    // this returns.
    ex->name = name != nullptr ? string_dup(name) : nullptr;
    ex->peer = peer;
    ex->map = map != nullptr ? map_dup(map) : nullptr;
    ex->finalize = cb;
    ex->finalize_arg = arg;
    // Fills the initiator's 8 bytes only, and does so before the exchange is entered, so the table
    // never holds it without its cookie.
    cookie_gen(ex, ex->cookies, 8);
    exchange_enter(ex);
    ExchangePtr ex_owner(ex);
    // Declared after the exchange: on an error the message goes first.
    MessagePtr msg(message_alloc(nullptr, ISAKMP_HDR_SZ));
    if (msg == nullptr) {
        return;
    }
    msg->exchange = ex;
    // An informational exchange negotiates nothing, so it gets no SA and its message has no
    // isakmp_sa.
    if (type != EXCH_INFO) {
        if (sa_create(ex) != 0) {
            return;
        }
        msg->isakmp_sa = ex->sa_list.front();
    }
    msg->info = info;
    std::lock_guard<std::recursive_mutex> lock(exchange_lock());
    // The run takes the message, and the exchange with it.
    (void)ex_owner.release();
    exchange_run(msg.release());
}

void exchange_establish_p2(sa *isakmp, uint8_t type, const char *name, IKE_MAP_S *map,
                           info_request *info, finalize_cb cb, void *arg) {
    establish_later(2, isakmp, type, name, map, info, cb, arg);
}

void exchange_establish_p15(sa *isakmp, uint8_t type, const char *name, IKE_MAP_S *map,
                            info_request *info, finalize_cb cb, void *arg) {
    establish_later(15, isakmp, type, name, map, info, cb, arg);
}

// Fills an exchange that runs under an existing ISAKMP SA and enters it in the table. It returns 0
// with the exchange still the caller's to run, or -1 with the exchange gone.
int exchange_generate(exchange *ex, sa *isakmp, const char *name, IKE_MAP_S *map, finalize_cb cb,
                      void *arg) {
    // The exchange is this function's from the call on: freed here on failure.
    ExchangePtr owned(ex);
    // Stored before anything can fail: establish_later does not call cb itself once this function
    // has been entered.
    ex->finalize = cb;
    ex->finalize_arg = arg;
    if (name != nullptr) {
        ex->name = string_dup(name);
        if (ex->name == nullptr) {
            DDM_LOG(kIke, kError,
                    "[%lu][Generate exchange failed][reason:string duplicate(%s) error]", name);
            return -1;
        }
    }
    if (isakmp == nullptr) {
        log_invalid_parameter("Generate exchange", __LINE__);
        return -1;
    }
    ex->nat_t_flags = static_cast<uint32_t>(isakmp->nat_t_flags);
    ex->map = map != nullptr ? map_dup(map) : nullptr;
    // Both cookies are those of the ISAKMP SA, so exchanges under one SA share them and are told
    // apart by the message id.
    std::memcpy(ex->cookies, isakmp->cookies, sizeof(ex->cookies));
    // A zero message id would make the exchange look like phase 1.
    do {
        getrandom(ex->message_id, sizeof(ex->message_id));
    } while (zero_test(ex->message_id, sizeof(ex->message_id)) != 0);
    ex->flags |= EXCHANGE_FLAG_ENCRYPT;
    exchange_enter(ex);
    // These three types set up no SA of their own; quick mode does and needs one before its first
    // message.
    if (ex->type != EXCH_INFO && ex->type != EXCH_TRANSACTION && ex->type != EXCH_HEARTBEAT) {
        if (sa_create(ex) != 0) {
            return -1;
        }
    }
    // Entered in the table: the caller carries it on.
    (void)owned.release();
    return 0;
}

}  // namespace ike
