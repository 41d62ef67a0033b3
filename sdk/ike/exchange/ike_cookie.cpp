/*
 * Hashes both socket addresses with per-role material and copies the front of the SHA-1 digest out
 * as the cookie. The responder's local secret is shared state: a mutex covers it, and a timer
 * event that schedules its own successor replaces it. cookie_init must run before a responder
 * cookie is needed, since it draws the first secret and starts that cycle.
 */
#include "sdk/ike/exchange/ike_cookie.h"

#include <cstring>
#include <mutex>

#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/crypto/ike_random.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

ike_sockaddr_in g_dst{};
ike_sockaddr_in g_src{};

namespace {

std::mutex g_cookie_lock;
uint8_t g_secret[COOKIE_SECRET_SIZE];

// The record's own length byte, never beyond the record.
uint32_t addr_len(const ike_sockaddr_in &a) {
    // A length byte of 16 hashes the whole record, 200 is cut to 16, and 0 adds nothing to the
    // hash.
    return a.sin_len < sizeof(a) ? a.sin_len : static_cast<uint32_t>(sizeof(a));
}

void reset_event_cb(void *arg) {
    (void)cookie_reset_event(arg);
}

}  // namespace

void cookie_gen(const exchange *ex, uint8_t *buf, size_t len) {
    if (ex == nullptr || buf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Generate cookie failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    hash *h = hash_get(HASH_SHA1);
    if (h == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Generate cookie failed][reason:get hash failed][line:%d]",
                __LINE__);
        return;
    }
    uint8_t fresh[COOKIE_SECRET_SIZE];
    if (ex->initiator) {
        getrandom(fresh, sizeof(fresh));
    }
    std::lock_guard<std::mutex> lock(g_cookie_lock);
    h->Init(h->ctx);
    h->Update(h->ctx, reinterpret_cast<const uint8_t *>(&g_dst), addr_len(g_dst));
    h->Update(h->ctx, reinterpret_cast<const uint8_t *>(&g_src), addr_len(g_src));
    if (ex->initiator) {
        h->Update(h->ctx, fresh, sizeof(fresh));
    } else {
        // With no fresh bytes here, the same initiator cookie and addresses give the same result
        // until the secret changes.
        h->Update(h->ctx, ex->cookies, 8);
        h->Update(h->ctx, g_secret, sizeof(g_secret));
    }
    h->Final(h->digest, h->ctx);
    // For len 8 the first 8 of the 20 digest bytes are copied; for len 32 only 20 are, and the
    // rest of buf stays as it was.
    size_t n = len < h->hashsize ? len : h->hashsize;
    std::memcpy(buf, h->digest, n);
    std::memset(fresh, 0, sizeof(fresh));
}

void cookie_secret_reset() {
    uint8_t fresh[COOKIE_SECRET_SIZE];
    getrandom(fresh, sizeof(fresh));
    std::lock_guard<std::mutex> lock(g_cookie_lock);
    std::memcpy(g_secret, fresh, sizeof(g_secret));
    std::memset(fresh, 0, sizeof(fresh));
}

event *cookie_reset_event(void *arg) {
    cookie_secret_reset();
    ke_timeval when{};
    (void)ke_gettimeofday(&when);
    when.tv_sec += COOKIE_RESET_SECONDS;
    return timer_add_event("cookie_reset_event", reset_event_cb, arg, &when);
}

void cookie_init() {
    (void)cookie_reset_event(nullptr);
}

}  // namespace ike
