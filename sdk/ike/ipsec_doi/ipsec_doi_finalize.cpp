// What the IPsec DOI does when an exchange ends: phase 1 hands its keys to
// the ISAKMP SA and arms the lifetime events; quick mode installs its SAs in
// the data plane in a fixed order. Also the key state of a message and the
// payloads no step took.
#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_attribute.h"
#include "sdk/ike/message/ike_constants.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

namespace {

constexpr uint8_t EXCH_ID_PROT = 2;
constexpr uint8_t EXCH_AGGRESSIVE = 4;
constexpr uint8_t EXCH_TRANSACTION = 6;
constexpr uint8_t EXCH_QUICK_MODE = 32;
constexpr uint16_t IPSEC_NOTIFY_RESPONDER_LIFETIME = 24576;
constexpr uint16_t IPSEC_NOTIFY_INITIAL_CONTACT = 24578;
constexpr uint32_t NOTIFY_HDR_SZ = 12;  // generic header, DOI, protocol, SPI size, type

void finalize_phase1_keys(exchange *ex, sa *isakmp) {
    auto *ie = static_cast<IPSEC_EXCH_S *>(ex->data);
    auto *isa = static_cast<IPSEC_SA_S *>(isakmp->data);
    if (ie == nullptr || isa == nullptr) {
        log_invalid_parameter("Finalize exchange", __LINE__);
        return;
    }
    // A second phase 1 under the same SA replaces the keys; the old ones
    // are wiped first.
    if (isa->skeyid_d != nullptr) {
        std::memset(isa->skeyid_d, 0, isa->skeyid_len);
        (void)VOS_Free(isa->skeyid_d);
    }
    if (isa->skeyid_a != nullptr) {
        std::memset(isa->skeyid_a, 0, isa->skeyid_len);
        (void)VOS_Free(isa->skeyid_a);
    }
    isa->hash = ie->hash_xf != nullptr ? ie->hash_xf->type : 0;
    isa->prf_type = ie->prf_type;
    isa->skeyid_len = ie->skeyid_len;
    isa->skeyid_d = ie->skeyid_d;
    isa->skeyid_a = ie->skeyid_a;
    ie->skeyid_d = nullptr;
    ie->skeyid_a = nullptr;
}

void arm_lifetime(sa *isakmp) {
    if (isakmp->seconds == 0) {
        return;
    }
    ke_timeval now{};
    (void)ke_gettimeofday(&now);
    ke_timeval soft{static_cast<uint32_t>(now.tv_sec + isakmp->seconds * 9 / 10), 0};
    ke_timeval hard{static_cast<uint32_t>(now.tv_sec + isakmp->seconds), 0};
    if (isakmp->soft_death != nullptr) {
        timer_remove_event(isakmp->soft_death);
    }
    isakmp->soft_death = timer_add_event("sa_soft_expire", sa_soft_expire, isakmp, &soft);
    if (isakmp->soft_death == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Finalize exchange failed][reason:soft death timer add event error]");
        (void)sa_delete(isakmp, 1);
        return;
    }
    if (isakmp->death != nullptr) {
        timer_remove_event(isakmp->death);
    }
    isakmp->death = timer_add_event("sa_hard_expire", sa_hard_expire, isakmp, &hard);
    if (isakmp->death == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Finalize exchange failed][reason:death timer add event error]");
        (void)sa_delete(isakmp, 1);
    }
}

void finalize_phase1(exchange *ex) {
    sa *isakmp = ex->sa_list.empty() ? nullptr : ex->sa_list.front();
    if (isakmp != nullptr) {
        if (ex->type == EXCH_ID_PROT || ex->type == EXCH_AGGRESSIVE) {
            finalize_phase1_keys(ex, isakmp);
        }
        arm_lifetime(isakmp);
    }
    if (g_bIsPhase1Renegotiating == 1) {
        g_iPh1RenegoNum++;
        if (g_stIpsecDoiHooks.complete != nullptr) {
            g_stIpsecDoiHooks.complete(IPSEC_PHASE1_RENEGOTIATED);
        }
        DDM_LOG(kIpsec, kInfo, "[%lu][IKE Phase1 renegotiate][finished]");
    } else {
        DDM_LOG(kIpsec, kInfo, "[%lu][IKE Phase1 negotiate][finished]");
    }
    g_bIsPhase1Renegotiating = 0;
}

// Per SA, per protocol: add outgoing, group outgoing with the previous
// protocol, add incoming, group incoming; then fill the active pair with
// the first protocol incoming and the last outgoing.
bool install_sa(exchange *ex, sa *s) {
    IPSEC_DOI_HOOKS_S &h = g_stIpsecDoiHooks;
    proto *prev = nullptr;
    for (proto *p = s->proto_head; p != nullptr; p = p->link_next) {
        if (g_uiSALifetimeSeconds != 0 && g_uiSALifetimeSeconds < s->seconds) {
            s->seconds = g_uiSALifetimeSeconds;
        }
        for (int incoming = 0; incoming < 2; incoming++) {
            if (h.set_spi == nullptr || h.set_spi(s, p, incoming) != 0) {
                return false;
            }
            if (prev != nullptr &&
                (h.group_spis == nullptr || h.group_spis(s, prev, p, incoming) != 0)) {
                return false;
            }
        }
        prev = p;
    }
    if (s->proto_head != nullptr && h.cryptomap_fill != nullptr) {
        (void)h.cryptomap_fill(ex->map, s, s->proto_head, 1);
        (void)h.cryptomap_fill(ex->map, s, s->proto_tail, 0);
    }
    if (ex->map != nullptr) {
        map_release(s->map);
        s->map = map_dup(ex->map);
    }
    return true;
}

void finalize_phase2(message *msg, exchange *ex) {
    for (sa *s : ex->sa_list) {
        if (s->isakmp_sa == nullptr) {
            s->isakmp_sa = msg->isakmp_sa;
        }
        if (!install_sa(ex, s)) {
            log_error(IKE_ERR_SADB_ADD, "finalize exchange: IKE add sadb failed");
            exchange_note_failure_reported();
            return;
        }
    }
    if (ex->type == EXCH_QUICK_MODE) {
        if (g_bIsPhase2Renegotiating == 1) {
            g_iPh2RenegoNum++;
            DDM_LOG(kIpsec, kInfo, "[%lu][IKE Phase2 renegotiate][finished]");
        } else {
            DDM_LOG(kIpsec, kInfo, "[%lu][IKE Phase2 negotiate][finished]");
        }
        g_bIsPhase2Renegotiating = 0;
    } else {
        DDM_LOG(kIpsec, kInfo, "[%lu][Mode Config negotiate][finished]");
    }
}

}  // namespace

void ipsec_finalize_exchange(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    if (ex == nullptr) {
        log_invalid_parameter("Finalize exchange", __LINE__);
        return;
    }
    if (ex->phase == 1) {
        finalize_phase1(ex);
        return;
    }
    if ((ex->phase == 2 && ex->type == EXCH_QUICK_MODE) ||
        (ex->phase == 15 && ex->type == EXCH_TRANSACTION)) {
        finalize_phase2(msg, ex);
    }
}

keystate *ipsec_get_keystate(message *msg) {
    if (msg == nullptr) {
        log_invalid_parameter("Get keystate", __LINE__);
        return nullptr;
    }
    exchange *ex = msg->exchange;
    if (ex != nullptr && ex->ks != nullptr) {
        keystate *ks = crypto_clone_keystate(ex->ks);
        if (ks == nullptr) {
            DDM_LOG(kIke, kError, "[%lu][Get keystate failed][reason:malloc failed][line:%d]",
                    __LINE__);
        }
        return ks;
    }
    sa *isakmp = msg->isakmp_sa;
    if (isakmp == nullptr || isakmp->ks == nullptr || isakmp->data == nullptr ||
        msg->parts.empty() || msg->parts[0].len < ISAKMP_HDR_SZ) {
        log_invalid_parameter("Get keystate", __LINE__);
        return nullptr;
    }
    hash *h = hash_get(static_cast<IPSEC_SA_S *>(isakmp->data)->hash);
    if (h == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Get keystate failed][reason:hash get failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    keystate *ks = crypto_clone_keystate(isakmp->ks);
    if (ks == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Get keystate failed][reason:malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    // RFC 2409 appendix B: a new message id starts from hash(last phase-1
    // IV | M-ID).
    uint16_t bs = ks->xf->blocksize;
    uint8_t msgid[4];
    field_get_raw(&isakmp_hdr_fld[HDR_MESSAGE_ID], msg->parts[0].buf, msgid);
    h->Init(h->ctx);
    h->Update(h->ctx, isakmp->ks->riv, bs);
    h->Update(h->ctx, msgid, sizeof(msgid));
    h->Final(h->digest, h->ctx);
    (void)crypto_init_iv(ks, h->digest, bs);
    return ks;
}

int ipsec_handle_leftover_payload(message *msg, uint8_t type, payload *p) {
    if (msg == nullptr || p == nullptr) {
        log_invalid_parameter("Over left payload", __LINE__);
        return -1;
    }
    if (type == ISAKMP_PAYLOAD_VENDOR) {
        return 0;
    }
    if (type != ISAKMP_PAYLOAD_NOTIFY) {
        DDM_LOG(kIke, kError,
                "[%lu][Over left payload failed][reason:got unknown NOTIFY of type %d]",
                static_cast<int>(type));
        return -1;
    }
    uint32_t len = field_get_num(&isakmp_gen_fld[GEN_LENGTH], p->p);
    uint32_t spi_sz = field_get_num(&isakmp_notify_fld[2], p->p);
    uint32_t notify = field_get_num(&isakmp_notify_fld[3], p->p);
    exchange *ex = msg->exchange;
    if (notify == IPSEC_NOTIFY_RESPONDER_LIFETIME && ex != nullptr &&
        len >= NOTIFY_HDR_SZ + spi_sz) {
        const uint8_t *spi = p->p + NOTIFY_HDR_SZ;
        for (sa *s : ex->sa_list) {
            for (proto *q = s->proto_head; q != nullptr; q = q->link_next) {
                bool match = spi_sz == 0 ? q == s->proto_head
                                         : q->spi[0] != nullptr && q->spi_sz[0] >= spi_sz &&
                                               std::memcmp(q->spi[0], spi, spi_sz) == 0;
                if (!match) {
                    continue;
                }
                IPSEC_DECODE_ARG_S arg{msg, s, q};
                (void)attribute_map(spi + spi_sz, len - NOTIFY_HDR_SZ - spi_sz,
                                    ipsec_decode_attribute, &arg);
                p->flags |= PL_MARK;
                return 0;
            }
        }
        return -1;
    }
    if (notify == IPSEC_NOTIFY_INITIAL_CONTACT) {
        sa_lookup_by_peer_deletesa(&g_dst, sizeof(g_dst), msg->isakmp_sa);
        p->flags |= PL_MARK;
        return 0;
    }
    DDM_LOG(kIke, kError, "[%lu][Over left payload failed][reason:got NOTIFY of type %s]",
            constant_name(isakmp_notify_cst, notify));
    p->flags |= PL_MARK;
    return -1;
}

}  // namespace ike
