/*
 * Keeps the security associations of both phases in a hash table keyed by cookies and message id,
 * and manages their lifetime, protocol records and crypto maps. An exchange gets its SA from
 * sa_create, sa_isakmp_upgrade re-files it under the responder cookie, and sa_add_transform
 * records the chosen proposals. Soft expiry can start a renegotiation while the SA lives on;
 * deletion runs from sa_delete through sa_free and sa_free_aux to sa_release, where the last
 * reference frees the record and what it owns. The table is plain global state, and apart from
 * soft_expire_retry the functions here enter no protected section themselves, so their callers
 * must already be serialised.
 */
#include "sdk/ike/exchange/ike_sa.h"

#include <cstring>
#include <new>
#include <strings.h>

#include "platform/bytes/secret_wipe.h"
#include "platform/compat/vos_kzq.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_owner.h"

namespace ike {

// Called by sa_delete for a ready SA when a notification is wanted, and its result becomes
// sa_delete's result. While it is null, SAs are deleted without one.
int (*sa_delete_notify_hook)(sa *s) = nullptr;

namespace {

// Masking replaces a modulo, which reaches every bucket only if SA_BUCKETS is a power of two.
constexpr uint32_t SA_BUCKET_MASK = SA_BUCKETS - 1;
// Heads of doubly linked chains, newest SA first. sa_enter and sa_unlink change the links and
// g_sa_count together.
sa *g_sa_buckets[SA_BUCKETS];
uint32_t g_sa_count = 0;

// XOR of the 16-bit little-endian words of the cookies and, when given, of
// the message id.
uint32_t sa_bucket(const uint8_t *cookies, const uint8_t *msgid) {
    // A zero message id leaves the XOR unchanged, so an SA filed with id 00 00 00 00 lands in the
    // bucket that a lookup with a null id searches. As an example, cookie bytes 34 12 followed by
    // fourteen zeros give 0x1234 before masking.
    uint16_t h = 0;
    for (int i = 0; i < 16; i += 2) {
        h ^= static_cast<uint16_t>(cookies[i] | (cookies[i + 1] << 8));
    }
    if (msgid != nullptr) {
        for (int i = 0; i < 4; i += 2) {
            h ^= static_cast<uint16_t>(msgid[i] | (msgid[i + 1] << 8));
        }
    }
    return h & SA_BUCKET_MASK;
}

// Does nothing for an SA that is not filed, so teardown paths may call it repeatedly. It drops no
// reference; sa_free_aux does that separately.
void sa_unlink(sa *s) {
    if (!s->in_table) {
        return;
    }
    if (s->link_prev != nullptr) {
        s->link_prev->link_next = s->link_next;
    } else {
        // The stored bucket is used instead of a fresh hash, so unlinking works even if the
        // cookies have changed since the SA was filed.
        g_sa_buckets[s->bucket] = s->link_next;
    }
    if (s->link_next != nullptr) {
        s->link_next->link_prev = s->link_prev;
    }
    s->link_prev = s->link_next = nullptr;
    s->in_table = false;
    g_sa_count--;
}

// Frees the message kept from setup and drops one reference on its exchange. The slot is cleared
// first, so a nested call finds nothing left to free, and the exchange pointer is saved because
// the message is gone by the time it is needed.
void release_kept(sa *s) {
    message *m = s->last_sent_in_setup;
    if (m == nullptr) {
        return;
    }
    s->last_sent_in_setup = nullptr;
    exchange *ex = m->exchange;
    m->exchange = nullptr;
    message_free(m);
    exchange_release(ex);
}

// There is a single peer, held in g_dst. The length must match exactly before the bytes are
// compared, so a shorter address is not read past its end.
bool same_peer(const void *addr, size_t len) {
    return addr != nullptr && len == sizeof(g_dst) && std::memcmp(addr, &g_dst, len) == 0;
}

// The one-second retry of a soft expiry: it holds a reference on its SA
// until it has run, so a deleted SA is never touched, and it enters the
// engine's section like every other entry.
void soft_expire_retry(void *arg) {
    auto *s = static_cast<sa *>(arg);
    uint32_t level = 0;
    (void)VOS_SplImp(&level);
    if (s->in_table) {
        sa_soft_expire(s);
    }
    // Comes last because it may free the SA. If sa_soft_expire armed another retry, that one holds
    // a reference of its own.
    sa_release(s);
    (void)VOS_SplX(level);
}

}  // namespace

// Drops the chain heads without freeing what they point to, so it belongs before the first
// sa_enter; sa_tab_free is the call that frees entries.
void sa_init() {
    for (sa *&b : g_sa_buckets) {
        b = nullptr;
    }
    g_sa_count = 0;
}

uint32_t sa_count() {
    return g_sa_count;
}

// Files the SA at the head of its chain. It neither looks for a duplicate nor takes a reference:
// the one counted in sa_create stands for the table. The SA must be unlinked on entry, since its
// links are overwritten.
int sa_enter(sa *s) {
    if (s == nullptr) {
        log_invalid_parameter("Enter sa", __LINE__);
        return -1;
    }
    // Checked before anything is changed, so a refused SA keeps its old fields and stays out of
    // the table.
    if (g_sa_count >= SA_MAX_ENTERED) {
        DDM_LOG(kIke, kError, "[%lu][Enter sa failed][reason:too many sa to maintain]");
        return -1;
    }
    uint32_t b = sa_bucket(s->cookies, s->message_id);
    s->bucket = b;
    s->link_prev = nullptr;
    s->link_next = g_sa_buckets[b];
    if (g_sa_buckets[b] != nullptr) {
        g_sa_buckets[b]->link_prev = s;
    }
    g_sa_buckets[b] = s;
    s->in_table = true;
    g_sa_count++;
    return 0;
}

namespace {

// A protocol record not yet on its SA's list: its DOI data goes with it.
struct UnbuiltProto {
    // free_proto_data is not called here: proto_init has not run yet, and the data is at most
    // zeroed memory.
    void operator()(proto *p) const {
        if (p->data != nullptr) {
            (void)VOS_Free(p->data);
        }
        delete p;
    }
};

// An SA record not yet counted: its DOI data goes with it.
struct UnbuiltSa {
    void operator()(sa *s) const {
        if (s->data != nullptr) {
            (void)VOS_Free(s->data);
        }
        delete s;
    }
};

// An SA counted but not yet in the table: dropping its reference ends it.
struct ReleaseSa {
    void operator()(sa *s) const { sa_release(s); }
};

// An SA counted and in the table, not yet its exchange's: sa_free ends it.
struct FreeSa {
    void operator()(sa *s) const { sa_free(s); }
};

}  // namespace

// Builds an SA from the exchange's phase, cookies, message id and DOI, files it and adds it to the
// exchange's list. Ownership passes through three guards, each matching how far construction has
// come, so every early return undoes exactly the steps already done. On success the reference
// count is 1, held for the table.
int sa_create(exchange *ex) {
    std::unique_ptr<sa, UnbuiltSa> owned(new (std::nothrow) sa{});
    sa *s = owned.get();
    if (s == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Create sa failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    if (ex == nullptr || ex->doi == nullptr) {
        log_invalid_parameter("Create sa", __LINE__);
        return -1;
    }
    s->phase = ex->phase;
    std::memcpy(s->cookies, ex->cookies, sizeof(s->cookies));
    std::memcpy(s->message_id, ex->message_id, sizeof(s->message_id));
    s->doi = ex->doi;
    if (s->doi->sa_size != 0) {
        s->data = VOS_Malloc(IKE_MEM_MID, s->doi->sa_size);
        if (s->data == nullptr) {
            DDM_LOG(kIke, kError, "[%lu][Create sa failed][reason:malloc failed][line:%d]",
                    __LINE__);
            return -1;
        }
        std::memset(s->data, 0, s->doi->sa_size);
    }
    // Counted from here: sa_release and sa_free end it.
    (void)owned.release();
    sa_reference(s);
    std::unique_ptr<sa, ReleaseSa> counted(s);
    // If this fails, the guard drops the count from 1 to 0 and the record is freed; there is no
    // table entry to undo.
    if (sa_enter(s) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Create sa failed][reason:add sa %x to IKE sa database error]",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(s)));
        return -1;
    }
    // Set only once the SA is filed, so that sa_free_aux releases the table's reference exactly
    // once.
    s->table_ref = true;
    std::unique_ptr<sa, FreeSa> filed(counted.release());
    try {
        // push_back may throw. The SA is then filed but has no owner yet, so sa_free unlinks and
        // releases it without touching the exchange's list.
        ex->sa_list.push_back(s);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    (void)filed.release();  // the exchange's from here
    // The back pointer lets sa_free_aux take the SA off this list, so the exchange is not left
    // with a dangling entry.
    s->owner = ex;
    DDM_LOG(kIke, kDebug, "[%lu][Create sa][sa phase %d added to exchange]",
            static_cast<int>(s->phase));
    return 0;
}

// Re-files the exchange's first SA after the responder cookie has arrived. The cookie is part of
// the hash, so the SA has to leave its old chain and enter the one for the full 16 bytes. The
// length check guarantees a whole header to read from.
int sa_isakmp_upgrade(message *msg) {
    if (msg == nullptr || msg->exchange == nullptr || msg->exchange->sa_list.empty() ||
        msg->parts.empty() || msg->parts[0].len < ISAKMP_HDR_SZ) {
        log_invalid_parameter("Upgrade isakmp sa", __LINE__);
        return -1;
    }
    sa *s = msg->exchange->sa_list.front();
    // Unlinking also lowers the count, so a table that was exactly full still has room for the
    // same SA to come back.
    sa_unlink(s);
    field_get_raw(&isakmp_hdr_fld[HDR_RCOOKIE], msg->parts[0].buf, s->cookies + 8);
    int rc = sa_enter(s);
    msg->isakmp_sa = s;
    return rc;
}

// Finds the SA with these 16 cookie bytes and this message id; a null id means four zero bytes.
// The result carries no reference, so a caller that keeps it must take one.
sa *sa_lookup(const uint8_t *cookies, const uint8_t *message_id) {
    if (cookies == nullptr) {
        log_invalid_parameter("Lookup sa", __LINE__);
        return nullptr;
    }
    static const uint8_t zero[4] = {};
    const uint8_t *want = message_id != nullptr ? message_id : zero;
    for (sa *s = g_sa_buckets[sa_bucket(cookies, message_id)]; s != nullptr; s = s->link_next) {
        if (std::memcmp(s->cookies, cookies, 16) == 0 && std::memcmp(s->message_id, want, 4) == 0) {
            return s;
        }
    }
    return nullptr;
}

sa *sa_lookup_by_header(const uint8_t *hdr, int phase2) {
    if (hdr == nullptr) {
        log_invalid_parameter("Lookup sa by header", __LINE__);
        return nullptr;
    }
    // The header starts with the two 8-byte cookies, and the message id follows at offset 20,
    // after four single-byte fields. For phase 1 the id is left out, which matches SAs filed with
    // a zero id.
    return sa_lookup(hdr, phase2 != 0 ? hdr + 20 : nullptr);
}

// Walks the buckets in order and returns the first SA for which check is nonzero. The check must
// not free or unlink the SA it is given, because the walk reads that SA's link afterwards.
sa *sa_find(sa_check_fn check, void *arg) {
    if (check == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Find sa failed][reason:invalid check]");
        return nullptr;
    }
    for (sa *b : g_sa_buckets) {
        for (sa *s = b; s != nullptr; s = s->link_next) {
            if (check(s, arg) != 0) {
                return s;
            }
        }
    }
    return nullptr;
}

sa *sa_lookup_from_icookie(const uint8_t *icookie) {
    if (icookie == nullptr) {
        log_invalid_parameter("Lookup sa from icookie", __LINE__);
        return nullptr;
    }
    // A full scan is needed: the bucket depends on all 16 cookie bytes and only the first 8 are
    // known here. The const_cast merely fits the void pointer; the check only reads.
    return sa_find(
        [](sa *s, void *a) {
            return static_cast<int>(s->phase == 1 && std::memcmp(s->cookies, a, 8) == 0);
        },
        const_cast<uint8_t *>(icookie));
}

namespace {

// A replaced SA stays in the table until its delayed expiry, so being ready is not enough to be
// picked for new work.
bool usable(const sa *s) {
    return (s->flags & SA_FLAG_READY) != 0 && (s->flags & SA_FLAG_REPLACED) == 0;
}

}  // namespace

sa *sa_lookup_isakmp_sa() {
    return sa_find([](sa *s, void *) { return static_cast<int>(s->phase == 1 && usable(s)); },
                   nullptr);
}

sa *sa_lookup_ipsec_sa() {
    return sa_find(
        [](sa *s, void *) {
            return static_cast<int>((s->phase == 2 || s->phase == 15) && usable(s));
        },
        nullptr);
}

// Unlike the two lookups above, this does not ask for the ready flag, so an SA still being
// negotiated also matches. Names compare without regard to case: "Office" finds "office".
sa *sa_lookup_by_name(const char *name, int phase) {
    if (name == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Lookup by name failed][reason:invalid name]");
        return nullptr;
    }
    struct key {
        const char *name;
        int phase;
    } k{name, phase};
    return sa_find(
        [](sa *s, void *a) {
            auto *want = static_cast<key *>(a);
            return static_cast<int>(s->name != nullptr && s->phase == want->phase &&
                                    (s->flags & SA_FLAG_REPLACED) == 0 &&
                                    strcasecmp(s->name, want->name) == 0);
        },
        &k);
}

sa *sa_isakmp_lookup_by_peer(const void *addr, size_t len) {
    if (addr == nullptr) {
        log_invalid_parameter("Isakmp lookup by peer", __LINE__);
        return nullptr;
    }
    if (!same_peer(addr, len)) {
        return nullptr;
    }
    // With one peer, a matching address is all the selection needed; the first usable phase-1 SA
    // is returned without checking an address on the SA itself.
    return sa_lookup_isakmp_sa();
}

// Deletes every ready SA of either phase except keep, replaced ones included; SAs still in
// negotiation are spared. A null keep spares no ready SA.
void sa_lookup_by_peer_deletesa(const void *addr, size_t len, sa *keep) {
    if (addr == nullptr) {
        log_invalid_parameter("Lookup delete sa by peer", __LINE__);
        return;
    }
    if (!same_peer(addr, len)) {
        return;
    }
    // The search restarts after each deletion because the victim's links are no longer valid. It
    // ends because sa_delete takes the victim out of the table even when other references keep the
    // record alive.
    for (;;) {
        sa *victim = sa_find(
            [](sa *s, void *k) {
                return static_cast<int>(s != k && (s->flags & SA_FLAG_READY) != 0);
            },
            keep);
        if (victim == nullptr) {
            return;
        }
        DDM_LOG(kIke, kDebug,
                "[%lu][lookup delete sa by peer][INITIAL-CONTACT made us delete SA %p]",
                static_cast<void *>(victim));
        (void)sa_delete(victim, 0);
    }
}

void sa_reference(sa *s) {
    if (s != nullptr) {
        s->refcnt++;
    }
}

// Drops one reference and frees the record when none remain. The caller must not touch the SA
// afterwards unless it holds another reference.
void sa_release(sa *s) {
    if (s == nullptr) {
        log_invalid_parameter("Release sa", __LINE__);
        return;
    }
    if (--s->refcnt != 0) {
        DDM_LOG(kIke, kDebug, "[%lu][Release sa][invalid sa]");
        return;
    }
    // proto_free unlinks the head each time, which ends the loop. It runs first because it still
    // needs the SA's DOI and list fields.
    while (s->proto_head != nullptr) {
        proto_free(s->proto_head);
    }
    if (s->data != nullptr) {
        // The DOI's hook runs before the memory is cleared, since it needs the pointers stored in
        // there to release what they refer to.
        if (s->doi != nullptr && s->doi->free_sa_data != nullptr) {
            s->doi->free_sa_data(s->data);
        }
        std::memset(s->data, 0, s->doi != nullptr ? s->doi->sa_size : 0);
        (void)VOS_Free(s->data);
    }
    string_free(s->name);
    crypto_free_keystate(s->ks);
    map_release(s->map);
    ipsc::free_secret(s->natd, s->natd_len);
    delete s;
}

int sa_delete(sa *s, int notify) {
    if (s == nullptr) {
        log_invalid_parameter("Delete sa", __LINE__);
        return -1;
    }
    int rc = 0;
    // The hook runs before sa_free, while the SA is still intact. A failed notification does not
    // stop the deletion; its code is only passed back.
    if (notify != 0 && (s->flags & SA_FLAG_READY) != 0 && sa_delete_notify_hook != nullptr) {
        rc = sa_delete_notify_hook(s);
    }
    sa_free(s);
    return rc;
}

// Cancels both timers before the teardown, because their events carry the SA as argument and would
// otherwise fire on a freed record. The expiry handlers clear their own slot first, so the firing
// event is not removed a second time here.
void sa_free(sa *s) {
    if (s == nullptr) {
        log_invalid_parameter("Free sa", __LINE__);
        return;
    }
    if (s->death != nullptr) {
        timer_remove_event(s->death);
        s->death = nullptr;
    }
    if (s->soft_death != nullptr) {
        timer_remove_event(s->soft_death);
        s->soft_death = nullptr;
    }
    sa_free_aux(s);
}

// Cuts the SA's ties to its kept message, its exchange and the table, then drops the table's
// reference. It leaves the timers alone, which is why sa_free handles them first.
void sa_free_aux(sa *s) {
    if (s == nullptr) {
        log_invalid_parameter("Free sa aux", __LINE__);
        return;
    }
    release_kept(s);
    if (s->owner != nullptr) {
        s->owner->sa_list.remove(s);
        s->owner = nullptr;
    }
    sa_unlink(s);
    // Once only: an SA whose re-filing failed is out of the table but
    // still holds the table's reference.
    if (s->table_ref) {
        s->table_ref = false;
        sa_release(s);
    }
}

// Stores the message as the SA's last one from setup, freeing the one kept before. Passing the
// same message again changes nothing; without that test it would be freed and then stored. No
// exchange reference is taken here, although release_kept later drops one.
void sa_keep_message(sa *s, message *msg) {
    if (s == nullptr || msg == nullptr) {
        return;
    }
    if (s->last_sent_in_setup == msg) {
        return;
    }
    if (s->last_sent_in_setup != nullptr) {
        exchange *old = s->last_sent_in_setup->exchange;
        DDM_LOG(kIke, kDebug,
                "[%lu][Run exchange][exchange:0x%x, reference:%d, message exchange:0x%x]",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(msg->exchange)),
                old != nullptr ? static_cast<int>(old->references) : 0,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(old)));
        release_kept(s);
    }
    msg->flags |= MSG_KEEP;
    s->last_sent_in_setup = msg;
}

// Records a chosen transform and its proposal on the SA. The initiator updates the record of a
// proposal it already offered, while the responder creates a new one. *out is written only on
// success.
int sa_add_transform(sa *s, payload *xf, int initiator, proto **out) {
    if (s == nullptr || xf == nullptr || xf->context == nullptr || s->doi == nullptr ||
        out == nullptr) {
        log_invalid_parameter("Add transform", __LINE__);
        return -1;
    }
    // The context is the proposal payload around the transform, and its number, protocol and SPI
    // are read from there.
    const uint8_t *prop = xf->context->p;
    auto no = static_cast<uint8_t>(field_get_num(&isakmp_prop_fld[0], prop));
    auto pid = static_cast<uint8_t>(field_get_num(&isakmp_prop_fld[1], prop));
    auto spi_sz = static_cast<uint8_t>(field_get_num(&isakmp_prop_fld[2], prop));
    uint32_t prop_len = field_get_num(&isakmp_gen_fld[GEN_LENGTH], prop);
    // The SPI lies inside the proposal payload (checked on receipt; checked
    // again here since this copies it).
    if (prop_len < 8u + spi_sz) {
        log_invalid_parameter("Add transform", __LINE__);
        return -1;
    }
    proto *p = nullptr;
    bool fresh = false;
    // A record made here goes with an error until the SA's list takes it.
    std::unique_ptr<proto, UnbuiltProto> fresh_owner;
    if (initiator != 0) {
        // Number and protocol must both match, since one proposal number may cover several
        // protocols. An answer that matches no offered pair is refused.
        for (proto *q = s->proto_head; q != nullptr; q = q->link_next) {
            if (q->no == no && q->proto == pid) {
                p = q;
                break;
            }
        }
        if (p == nullptr) {
            DDM_LOG(kIke, kError,
                    "[%lu][Add transform failed][reason:no proposal %d proto %d offered]",
                    static_cast<int>(no), static_cast<int>(pid));
            return -1;
        }
    } else {
        fresh_owner.reset(new (std::nothrow) proto{});
        p = fresh_owner.get();
        if (p != nullptr && s->doi->proto_size != 0) {
            p->data = VOS_Malloc(IKE_MEM_MID, s->doi->proto_size);
            if (p->data != nullptr) {
                std::memset(p->data, 0, s->doi->proto_size);
            } else {
                // Only the working pointer is cleared; fresh_owner still holds the record and
                // frees it on return.
                p = nullptr;
            }
        }
        if (p == nullptr) {
            DDM_LOG(kIke, kError, "[%lu][Add transform failed][reason:malloc failed][line:%d]",
                    __LINE__);
            return -1;
        }
        fresh = true;
    }
    // The SPI is copied before the record is touched, so a failed allocation leaves an initiator's
    // existing record as it was. With size 0 the pointer stays null.
    uint8_t *spi = nullptr;
    if (spi_sz != 0) {
        spi = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, spi_sz));
        if (spi == nullptr) {
            DDM_LOG(kIke, kError, "[%lu][Add transform failed][reason:malloc failed][line:%d]",
                    __LINE__);
            return -1;
        }
        std::memcpy(spi, prop + 8, spi_sz);
    }
    p->no = no;
    p->proto = pid;
    // An initiator's record may already hold an SPI in this slot from an earlier call, which would
    // leak if simply overwritten.
    if (p->spi[0] != nullptr) {
        (void)VOS_Free(p->spi[0]);
    }
    p->spi_sz[0] = spi_sz;
    p->spi[0] = spi;
    // The payload is only referred to; proto_free does not free it.
    p->chosen = xf;
    p->id = static_cast<uint8_t>(field_get_num(&isakmp_transform_fld[1], xf->p));
    if (fresh) {
        (void)fresh_owner.release();  // the SA's list owns it from here on
        p->owner = s;
        p->link_prev = s->proto_tail;
        if (s->proto_tail != nullptr) {
            s->proto_tail->link_next = p;
        } else {
            s->proto_head = p;
        }
        s->proto_tail = p;
        // Runs after the owner and links are set, so the DOI can reach the SA through the record.
        if (s->doi->proto_init != nullptr) {
            s->doi->proto_init(p, nullptr);
        }
    }
    DDM_LOG(kIke, kDebug, "[%lu][Add transform][no %d proto %d chosen %p id %d]",
            static_cast<int>(p->no), static_cast<int>(p->proto), static_cast<void *>(xf),
            static_cast<int>(p->id));
    *out = p;
    return 0;
}

// Frees a protocol record with its SPIs and DOI data, and unlinks it if it has an owner. The owner
// must still be alive, because its DOI hooks and list ends are used.
void proto_free(proto *p) {
    if (p == nullptr) {
        log_invalid_parameter("Free proto", __LINE__);
        return;
    }
    sa *s = p->owner;
    for (int i = 0; i < 2; i++) {
        if (p->spi[i] == nullptr) {
            continue;
        }
        // The DOI is told before the SPI bytes are freed, so its hook can still read them. Slots
        // without an SPI are skipped.
        if (s != nullptr && s->doi != nullptr && s->doi->delete_spi != nullptr) {
            (void)s->doi->delete_spi(s, p, i);
        }
        (void)VOS_Free(p->spi[i]);
        p->spi[i] = nullptr;
    }
    if (s != nullptr) {
        if (p->link_prev != nullptr) {
            p->link_prev->link_next = p->link_next;
        } else {
            s->proto_head = p->link_next;
        }
        if (p->link_next != nullptr) {
            p->link_next->link_prev = p->link_prev;
        } else {
            s->proto_tail = p->link_prev;
        }
    }
    if (p->data != nullptr) {
        if (s != nullptr && s->doi != nullptr && s->doi->free_proto_data != nullptr) {
            s->doi->free_proto_data(p->data);
        }
        (void)VOS_Free(p->data);
    }
    DDM_LOG(kIke, kDebug, "[%lu][Free proto][freeing %p]", static_cast<void *>(p));
    delete p;
}

// The name is not read: each connection gets the flag that lets the expiry handlers start a new
// exchange.
uint64_t sa_get_flags(const char *) {
    return SA_FLAG_STAYALIVE;
}

// Marks the SA as fading and, for a stay-alive SA that is not replaced, starts its renegotiation.
// The SA itself stays in the table and usable until the hard expiry or a replacement.
void sa_soft_expire(void *arg) {
    auto *s = static_cast<sa *>(arg);
    if (s == nullptr) {
        log_invalid_parameter("Soft expire", __LINE__);
        return;
    }
    if ((s->flags & SA_FLAG_REPLACED) == 0) {
        s->flags |= SA_FLAG_FADING;
    }
    s->soft_death = nullptr;  // the event list frees the firing record
    if ((s->flags & SA_FLAG_STAYALIVE) == 0 || (s->flags & SA_FLAG_REPLACED) != 0) {
        return;
    }
    // A phase-1 exchange of this name is already running, and a second one would only duplicate
    // it.
    if (exchange_lookup_by_name(s->name, 1) != nullptr) {
        return;
    }
    // Phase 1 waits while phase 2 is renegotiating. The timer's reference is taken before the
    // timer exists and given back if creating it fails; otherwise soft_expire_retry releases it
    // and runs all these checks again.
    if (g_bIsPhase2Renegotiating == 1) {
        sa_reference(s);
        if (IPSC_Timer_Create(SA_SOFT_EXPIRE_RETRY_MS, soft_expire_retry, s, &ulPhase1RenegotiateID,
                              IPSC_TIMER_ONESHOT) != 0) {
            DDM_LOG(kIke, kError, "[%lu][Soft expire failed][reason:create timer error]");
            sa_release(s);
        }
        return;
    }
    if (g_bConnStatus == 0) {
        DDM_LOG(kIke, kError, "[%lu][Soft expire failed][reason:invalid Phase1 renegotiate]");
        return;
    }
    g_bIsPhase1Renegotiating = 1;
    DDM_LOG(kIpsec, kInfo, "[%lu][IKE Phase1 renegotiate][start]");
    exchange_establish(s->phase, s->name, nullptr, nullptr, nullptr);
}

void sa_hard_expire(void *arg) {
    auto *s = static_cast<sa *>(arg);
    if (s == nullptr) {
        log_invalid_parameter("Hard expire", __LINE__);
        return;
    }
    s->death = nullptr;  // the event list frees the firing record
    // A replaced SA, or one whose phase-1 exchange is already under way, skips the renegotiation
    // and is just deleted.
    if ((s->flags & SA_FLAG_STAYALIVE) != 0 && (s->flags & SA_FLAG_REPLACED) == 0 &&
        exchange_lookup_by_name(s->name, 1) == nullptr) {
        if (g_bConnStatus == 0) {
            DDM_LOG(kIke, kError, "[%lu][Soft expire failed][reason:invalid renegotiate]");
            return;
        }
        // Started before the deletion because the phase and name are read from the SA, which
        // sa_delete may free.
        exchange_establish(s->phase, s->name, nullptr, nullptr, nullptr);
    }
    (void)sa_delete(s, 0);
}

// Retires an SA that has a successor. It is no longer picked by the usable lookups but stays filed
// for a short delay, after which sa_hard_expire deletes it without starting a new exchange. Fading
// is cleared because sa_soft_expire sets it only on SAs that are not replaced.
void sa_mark_replaced(sa *s) {
    if (s == nullptr) {
        log_invalid_parameter("Mark replaced", __LINE__);
        return;
    }
    DDM_LOG(kIke, kDebug, "[%lu][Replace sa][SA %p marked as replaced]", static_cast<void *>(s));
    s->flags |= SA_FLAG_REPLACED;
    s->flags &= ~SA_FLAG_FADING;
    if (s->phase == 1) {
        // Moved to now + 10 s; the slot changes only when it moved.
        timer_move_event(s, sa_hard_expire, &s->death);
        return;
    }
    // The old hard-expiry event has to go before the slot is reused, or it would still fire later
    // with no pointer left to cancel it.
    if (s->death != nullptr) {
        timer_remove_event(s->death);
        s->death = nullptr;
    }
    ke_timeval when{};
    (void)ke_gettimeofday(&when);
    when.tv_sec += TIMER_SA_REPLACE_DELAY;
    s->death = timer_add_event("sa_replace_expire_2", sa_hard_expire, s, &when);
}

void sa_tab_free() {
    DDM_LOG(kIke, kInfo, "[%lu][Free sa tab][start]");
    for (sa *&b : g_sa_buckets) {
        // b refers to the bucket slot itself, so unlinking the head moves it on to the next SA. An
        // SA referenced elsewhere leaves the table here but is freed only by its last sa_release.
        while (b != nullptr) {
            sa_free(b);
        }
    }
    DDM_LOG(kIke, kInfo, "[%lu][Free sa tab][success]");
}

// Expects a table already emptied by sa_tab_free: unlinking an SA after this would take the
// unsigned count below zero.
void sa_destory() {
    g_sa_count = 0;
}

// Crypto maps.

void map_init(IKE_MAP_S *map) {
    if (map == nullptr) {
        log_invalid_parameter("Init map", __LINE__);
        return;
    }
    *map = IKE_MAP_S{};
}

// Moves rather than duplicates what the map owns: afterwards src has no name and no proposals, and
// a second call would return a map without them. If the allocation fails, src is unchanged.
IKE_MAP_S *map_dup(IKE_MAP_S *src) {
    if (src == nullptr) {
        log_invalid_parameter("Dup map", __LINE__);
        return nullptr;
    }
    auto *m = new (std::nothrow) IKE_MAP_S{};
    if (m == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Dup map failed][reason:malloc failed][line:%d]", __LINE__);
        return nullptr;
    }
    *m = *src;
    // The proposals and the name move: a policy is offered by one exchange.
    src->prop_head = src->prop_tail = nullptr;
    src->name = nullptr;
    return m;
}

// Copies only the identity types and the two addresses, leaving the name and proposals of dst
// alone, so no ownership is shared.
void map_copy_id(IKE_MAP_S *dst, const IKE_MAP_S *src) {
    if (dst == nullptr || src == nullptr) {
        log_invalid_parameter("Copy map id", __LINE__);
        return;
    }
    dst->ucLocalIdType = src->ucLocalIdType;
    dst->ucRemoteIdType = src->ucRemoteIdType;
    dst->stLocal = src->stLocal;
    dst->stRemote = src->stRemote;
}

// Frees the map with its name, proposals and transforms. Each next pointer is saved before its
// node is deleted. Null is accepted, so sa_release can pass an SA that has no map.
void map_release(IKE_MAP_S *map) {
    if (map == nullptr) {
        return;
    }
    string_free(map->name);
    while (map->prop_head != nullptr) {
        IKE_MAP_PROP_S *p = map->prop_head;
        map->prop_head = p->next;
        while (p->xforms != nullptr) {
            IKE_MAP_XFORM_S *x = p->xforms;
            p->xforms = x->next;
            (void)VOS_Free(x->xform);
            delete x;
        }
        (void)VOS_Free(p->head);
        delete p;
    }
    delete map;
}

// Appends a proposal, so the list keeps the order of the calls. head must provide
// IKE_MAP_PROP_HEAD_LEN readable bytes, which are copied. If either allocation fails, the other is
// freed and the map is unchanged.
IKE_MAP_PROP_S *map_add_proposal(IKE_MAP_S *map, const uint8_t *head) {
    if (map == nullptr || head == nullptr) {
        log_invalid_parameter("Add map proposal", __LINE__);
        return nullptr;
    }
    std::unique_ptr<IKE_MAP_PROP_S> owned(new (std::nothrow) IKE_MAP_PROP_S{});
    ipsc::VosPtr<uint8_t> copy(
        static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, IKE_MAP_PROP_HEAD_LEN)));
    if (owned == nullptr || copy == nullptr) {
        return nullptr;
    }
    std::memcpy(copy.get(), head, IKE_MAP_PROP_HEAD_LEN);
    // The map's list owns the proposal and the proposal its head.
    IKE_MAP_PROP_S *p = owned.release();
    p->head = copy.release();
    p->prev = map->prop_tail;
    if (map->prop_tail != nullptr) {
        map->prop_tail->next = p;
    } else {
        map->prop_head = p;
    }
    map->prop_tail = p;
    return p;
}

// Unlike proposals, transforms go in at the front, so pushing A and then B gives the list B, A. A
// caller that cares about order must push them in reverse.
int map_push_transform(IKE_MAP_PROP_S *prop, const uint8_t *xform) {
    if (prop == nullptr || xform == nullptr) {
        log_invalid_parameter("Push map transform", __LINE__);
        return -1;
    }
    std::unique_ptr<IKE_MAP_XFORM_S> owned(new (std::nothrow) IKE_MAP_XFORM_S{});
    ipsc::VosPtr<uint8_t> copy(static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, IKE_MAP_XFORM_LEN)));
    if (owned == nullptr || copy == nullptr) {
        return -1;
    }
    std::memcpy(copy.get(), xform, IKE_MAP_XFORM_LEN);
    // The proposal's list owns the transform and the transform its bytes.
    IKE_MAP_XFORM_S *x = owned.release();
    x->xform = copy.release();
    x->next = prop->xforms;
    prop->xforms = x;
    return 0;
}

}  // namespace ike
