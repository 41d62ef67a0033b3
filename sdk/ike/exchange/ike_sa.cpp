#include "sdk/ike/exchange/ike_sa.h"

#include <cstring>
#include <new>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ipsec/base/ipsc_log.h"

namespace ike {

namespace {

constexpr uint32_t SA_BUCKETS = 64;
constexpr uint32_t SA_BUCKET_MASK = SA_BUCKETS - 1;
sa *g_sa_buckets[SA_BUCKETS];
uint32_t g_sa_count = 0;

// XOR of the 16-bit little-endian words of the cookies and, when given, of
// the message id.
uint32_t sa_bucket(const uint8_t *cookies, const uint8_t *msgid) {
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

void sa_unlink(sa *s) {
    if (!s->in_table) {
        return;
    }
    if (s->link_prev != nullptr) {
        s->link_prev->link_next = s->link_next;
    } else {
        g_sa_buckets[s->bucket] = s->link_next;
    }
    if (s->link_next != nullptr) {
        s->link_next->link_prev = s->link_prev;
    }
    s->link_prev = s->link_next = nullptr;
    s->in_table = false;
    g_sa_count--;
}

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

}  // namespace

void sa_init() {
    for (sa *&b : g_sa_buckets) {
        b = nullptr;
    }
    g_sa_count = 0;
}

uint32_t sa_count() {
    return g_sa_count;
}

int sa_enter(sa *s) {
    if (s == nullptr) {
        IPSC_LOG(IPSC_LOG_MOD_IKE, 3, "[%lu][Enter sa failed][reason:invalid parameter][line:%d]",
                 __LINE__);
        return -1;
    }
    if (g_sa_count >= SA_MAX_ENTERED) {
        IPSC_LOG(IPSC_LOG_MOD_IKE, 3, "[%lu][Enter sa failed][reason:too many sa to maintain]");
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

int sa_create(exchange *ex) {
    auto *s = new (std::nothrow) sa{};
    if (s == nullptr) {
        IPSC_LOG(IPSC_LOG_MOD_IKE, 3, "[%lu][Create sa failed][reason:malloc failed][line:%d]",
                 __LINE__);
        return -1;
    }
    if (ex == nullptr || ex->doi == nullptr) {
        IPSC_LOG(IPSC_LOG_MOD_IKE, 3, "[%lu][Create sa failed][reason:invalid parameter][line:%d]",
                 __LINE__);
        delete s;
        return -1;
    }
    s->phase = ex->phase;
    std::memcpy(s->cookies, ex->cookies, sizeof(s->cookies));
    std::memcpy(s->message_id, ex->message_id, sizeof(s->message_id));
    s->doi = ex->doi;
    if (s->doi->sa_size != 0) {
        s->data = VOS_Malloc(IKE_MEM_MID, s->doi->sa_size);
        if (s->data == nullptr) {
            IPSC_LOG(IPSC_LOG_MOD_IKE, 3, "[%lu][Create sa failed][reason:malloc failed][line:%d]",
                     __LINE__);
            delete s;
            return -1;
        }
        std::memset(s->data, 0, s->doi->sa_size);
    }
    sa_reference(s);
    if (sa_enter(s) != 0) {
        IPSC_LOG(IPSC_LOG_MOD_IKE, 3,
                 "[%lu][Create sa failed][reason:add sa %x to IKE sa database error]",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(s)));
        sa_release(s);
        return -1;
    }
    try {
        ex->sa_list.push_back(s);
    } catch (const std::bad_alloc &) {
        sa_free(s);
        return -1;
    }
    s->owner = ex;
    IPSC_LOG(IPSC_LOG_MOD_IKE, 0, "[%lu][Create sa][sa phase %d added to exchange]",
             static_cast<int>(s->phase));
    return 0;
}

int sa_isakmp_upgrade(message *msg) {
    if (msg == nullptr || msg->exchange == nullptr || msg->exchange->sa_list.empty() ||
        msg->parts.empty() || msg->parts[0].len < ISAKMP_HDR_SZ) {
        IPSC_LOG(IPSC_LOG_MOD_IKE, 3,
                 "[%lu][Upgrade isakmp sa failed][reason:invalid parameter][line:%d]", __LINE__);
        return -1;
    }
    sa *s = msg->exchange->sa_list.front();
    sa_unlink(s);
    field_get_raw(&isakmp_hdr_fld[HDR_RCOOKIE], msg->parts[0].buf, s->cookies + 8);
    int rc = sa_enter(s);
    msg->isakmp_sa = s;
    return rc;
}

sa *sa_lookup(const uint8_t *cookies, const uint8_t *message_id) {
    if (cookies == nullptr) {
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
        return nullptr;
    }
    return sa_lookup(hdr, phase2 != 0 ? hdr + 20 : nullptr);
}

sa *sa_lookup_from_icookie(const uint8_t *icookie) {
    if (icookie == nullptr) {
        return nullptr;
    }
    for (sa *b : g_sa_buckets) {
        for (sa *s = b; s != nullptr; s = s->link_next) {
            if (s->phase == 1 && std::memcmp(s->cookies, icookie, 8) == 0) {
                return s;
            }
        }
    }
    return nullptr;
}

sa *sa_lookup_isakmp_sa() {
    for (sa *b : g_sa_buckets) {
        for (sa *s = b; s != nullptr; s = s->link_next) {
            if (s->phase == 1 && (s->flags & SA_FLAG_READY) != 0 &&
                (s->flags & SA_FLAG_REPLACED) == 0) {
                return s;
            }
        }
    }
    return nullptr;
}

void sa_reference(sa *s) {
    if (s != nullptr) {
        s->refcnt++;
    }
}

void sa_release(sa *s) {
    if (s == nullptr) {
        return;
    }
    if (--s->refcnt != 0) {
        IPSC_LOG(IPSC_LOG_MOD_IKE, 0, "[%lu][Release sa][invalid sa]");
        return;
    }
    if (s->data != nullptr) {
        if (s->doi != nullptr && s->doi->free_sa_data != nullptr) {
            s->doi->free_sa_data(s->data);
        }
        (void)VOS_Free(s->data);
    }
    string_free(s->name);
    crypto_free_keystate(s->ks);
    delete s;
}

void sa_free(sa *s) {
    if (s == nullptr) {
        return;
    }
    release_kept(s);
    if (s->owner != nullptr) {
        s->owner->sa_list.remove(s);
        s->owner = nullptr;
    }
    sa_unlink(s);
    sa_release(s);
}

void sa_keep_message(sa *s, message *msg) {
    if (s == nullptr || msg == nullptr) {
        return;
    }
    if (s->last_sent_in_setup == msg) {
        return;
    }
    if (s->last_sent_in_setup != nullptr) {
        exchange *old = s->last_sent_in_setup->exchange;
        IPSC_LOG(IPSC_LOG_MOD_IKE, 0,
                 "[%lu][Run exchange][exchange:0x%x, reference:%d, message exchange:0x%x]",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(msg->exchange)),
                 old != nullptr ? static_cast<int>(old->references) : 0,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(old)));
        release_kept(s);
    }
    msg->flags |= MSG_KEEP;
    s->last_sent_in_setup = msg;
}

void sa_tab_free() {
    IPSC_LOG(IPSC_LOG_MOD_IKE, 1, "[%lu][Free sa tab][start]");
    for (sa *&b : g_sa_buckets) {
        while (b != nullptr) {
            sa_free(b);
        }
    }
    IPSC_LOG(IPSC_LOG_MOD_IKE, 1, "[%lu][Free sa tab][success]");
}

void sa_destory() {
    g_sa_count = 0;
}

}  // namespace ike
