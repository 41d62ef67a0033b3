#include "sdk/ike/info/ike_info.h"

#include <cstring>
#include <span>

#include "platform/bytes/secret_wipe.h"
#include "platform/bytes/byte_io.h"
#include "platform/compat/vos_kzq.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_constants.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_owner.h"

namespace ike {

void (*info_delete_pause_hook)(uint32_t ms) = nullptr;

namespace {

constexpr uint8_t ISAKMP_PROTO_ISAKMP = 1;
constexpr uint32_t INFO_PAYLOAD_HEAD = 12;  // generic header, DOI, PROTO, SPI_SZ, type/count
constexpr uint32_t SEQNO_PAYLOAD_LEN = 8;
constexpr uint32_t HEARTBEAT_NOTIFY_LEN = 16;
// Pauses of the stop-time deletion: after every this many deletions.
constexpr uint32_t DELETE_ALL_IPSEC_BURST = 5;
constexpr uint32_t DELETE_ALL_ISAKMP_BURST = 30;
// Pause between the DELETEs of the IPsec SAs and that of the ISAKMP SA. A
// peer that hands each received message to a worker thread of its own can
// otherwise take the ISAKMP SA's DELETE first and then drop the others,
// their ISAKMP SA gone, with the IPsec SAs never named as deleted.
constexpr uint32_t DELETE_ALL_PASS_GAP_MS = 20;

void pause_ms(uint32_t ms) {
    if (info_delete_pause_hook != nullptr) {
        info_delete_pause_hook(ms);
    } else {
        (void)VOS_T_Delay(ms);
    }
}

const constant_map *const kNotifyMaps[] = {isakmp_notify_cst, ipsec_notify_cst, nullptr};

IPSEC_SA_S *auth_of(const sa *s) {
    return s != nullptr ? static_cast<IPSEC_SA_S *>(s->data) : nullptr;
}

bool ready(const sa *s) {
    return s != nullptr && (s->flags & SA_FLAG_READY) != 0;
}

uint8_t doi_id_of(const sa *s) {
    return s != nullptr && s->doi != nullptr ? s->doi->id : 0;
}

// Byte-wise comparison whose time does not depend on where the first
// difference lies.
bool same_bytes(const uint8_t *a, const uint8_t *b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; i++) {
        diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// The length its generic header gives a received payload (the parser has
// checked it against the message).
uint32_t payload_len(const payload &p) {
    return field_get_num(&isakmp_gen_fld[GEN_LENGTH], p.p);
}

// The received message's bytes: part 0 holds the datagram, cut by the
// pipeline to its header length.
std::span<const uint8_t> received_bytes(const message *msg) {
    if (msg->parts.empty() || msg->parts[0].len < ISAKMP_HDR_SZ) {
        return {};
    }
    uint32_t len = field_get_num(&isakmp_hdr_fld[HDR_LENGTH], msg->parts[0].buf);
    if (len > msg->parts[0].len) {
        len = msg->parts[0].len;
    }
    return {msg->parts[0].buf, len};
}

// Where a payload lies inside the received message, or false when it does
// not lie there whole.
bool payload_span(const message *msg, const payload &p, size_t *offset, size_t *len) {
    std::span<const uint8_t> all = received_bytes(msg);
    if (all.empty() || p.p < all.data() || p.p >= all.data() + all.size()) {
        return false;
    }
    *offset = static_cast<size_t>(p.p - all.data());
    if (all.size() - *offset < ISAKMP_GEN_SZ) {
        return false;
    }
    *len = payload_len(p);
    return *len >= ISAKMP_GEN_SZ && *len <= all.size() - *offset;
}

// The informational message's HASH(1) (RFC 2409 section 5.7):
// prf(SKEYID_a, M-ID | everything behind the HASH payload). 0 when it
// matches; otherwise the failure is logged.
int verify_info_hash(message *msg, const payload &hp, size_t *auth_start) {
    sa *isakmp = msg->isakmp_sa;
    IPSEC_SA_S *isa = auth_of(isakmp);
    if (isa == nullptr || isa->skeyid_a == nullptr || msg->exchange == nullptr) {
        DDM_LOG(kIke, kWarn, "[%lu][Receive info message][invalid parameter][line:%d]", __LINE__);
        return -1;
    }
    hash *h = hash_get(isa->hash);
    if (h == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Receive info message failed][reason:hash get failed][line:%d]",
                __LINE__);
        return -1;
    }
    std::span<const uint8_t> all = received_bytes(msg);
    size_t at = 0;
    size_t hlen = 0;
    if (!payload_span(msg, hp, &at, &hlen) || hlen < ISAKMP_GEN_SZ + h->hashsize) {
        DDM_LOG(kIke, kError, "[%lu][Receive info message failed][reason:invalid len][line:%d]",
                __LINE__);
        return -1;
    }
    size_t start = at + hlen;
    size_t auth_len = all.size() - start;
    if (auth_len > INFO_AUTH_PART_MAX) {
        DDM_LOG(kIke, kError, "[%lu][Receive info message failed][reason:invalid len][line:%d]",
                __LINE__);
        return -1;
    }
    prf *p =
        prf_alloc(isa->prf_type, isa->hash, isa->skeyid_a, static_cast<uint32_t>(isa->skeyid_len));
    if (p == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Receive info message failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    uint8_t out[HASH_MAX];
    p->Init(p->prfctx);
    p->Update(p->prfctx, msg->exchange->message_id, 4);
    p->Update(p->prfctx, all.data() + start, static_cast<uint32_t>(auth_len));
    p->Final(out, p->prfctx);
    prf_free(p);
    bool match = same_bytes(out, hp.p + ISAKMP_GEN_SZ, h->hashsize);
    pelk::wipe_secret(out, sizeof(out));
    if (!match) {
        DDM_LOG(kIke, kError, "[%lu][Receive info message failed][reason:wrong hash]");
        return -1;
    }
    *auth_start = start;
    return 0;
}

// Deletes what an authenticated DELETE payload names: ISAKMP SAs by their
// cookies, IPsec SAs by the peer's address, SPI and protocol.
int apply_delete(message *msg, const payload &dp, size_t auth_start) {
    size_t at = 0;
    size_t len = 0;
    if (!payload_span(msg, dp, &at, &len) || at < auth_start) {
        // A DELETE outside the part the HASH covers is not the peer's word.
        DDM_LOG(kIke, kError, "[%lu][Receive info message failed][reason:invalid len][line:%d]",
                __LINE__);
        return -1;
    }
    pelk::ByteReader r(dp.p, len);
    uint32_t doi_id = 0;
    uint8_t proto_id = 0;
    uint8_t spi_sz = 0;
    uint16_t nspis = 0;
    if (!r.skip(ISAKMP_GEN_SZ) || !r.read_u32be(doi_id) || !r.read_u8(proto_id) ||
        !r.read_u8(spi_sz) || !r.read_u16be(nspis)) {
        DDM_LOG(kIke, kError, "[%lu][Receive info message failed][reason:invalid len][line:%d]",
                __LINE__);
        return -1;
    }
    // An ISAKMP SA is named by its 16 cookie bytes (RFC 2408 3.15), an
    // IPsec SA by at least its 4-byte SPI.
    bool isakmp_proto = proto_id == ISAKMP_PROTO_ISAKMP;
    if ((isakmp_proto && spi_sz != ISAKMP_HDR_COOKIES_LEN) || (!isakmp_proto && spi_sz < 4) ||
        static_cast<size_t>(nspis) * spi_sz > r.remaining()) {
        DDM_LOG(kIke, kError, "[%lu][Receive info message failed][reason:invalid len][line:%d]",
                __LINE__);
        return -1;
    }
    for (uint16_t i = 0; i < nspis; i++) {
        std::span<const uint8_t> spi;
        if (!r.read_span(spi_sz, spi)) {
            return -1;  // cannot happen: the count was checked above
        }
        sa *victim = nullptr;
        if (isakmp_proto) {
            victim = sa_lookup(spi.data(), nullptr);
        } else {
            uint32_t word = 0;
            std::memcpy(&word, spi.data(), 4);
            victim = ipsec_sa_lookup(&g_dst, word, proto_id);
        }
        if (victim == nullptr || !ready(victim)) {
            continue;
        }
        DDM_LOG(kIke, kInfo, "[%lu][Receive info message][peer deletes %s SA]",
                constant_name(isakmp_proto_cst, proto_id));
        if (victim == msg->isakmp_sa) {
            msg->isakmp_sa = nullptr;  // the rest of this run must not reach it
        }
        if (victim->phase != 1) {
            (void)sa_delete(victim, 0);
            continue;
        }
        // Nothing under a deleted ISAKMP SA can finish any more: the peer
        // drops what it sends under it. Its negotiations end with it, and
        // those the connection needs start over on a new ISAKMP SA rather
        // than have the next negotiation of the same name wait behind them
        // until they die.
        uint8_t cookies[ISAKMP_HDR_COOKIES_LEN];
        std::memcpy(cookies, victim->cookies, sizeof(cookies));
        (void)sa_delete(victim, 0);
        exchange_establish_isakmp_sa_deleted(cookies, msg->exchange);
    }
    return 0;
}

// RFC 2408 3.14.1: notify types 1 to 16383 are errors, the rest status.
constexpr uint16_t NOTIFY_ERROR_LAST = 16383;
constexpr uint8_t OFFERED_SPI_LEN = 4;

struct offered_spi {
    const uint8_t *cookies;
    uint8_t proto_id;
    uint8_t spi[OFFERED_SPI_LEN];
    bool any;        // the SPI is 0: the refusal names none of ours
    bool any_proto;  // no SPI at all: every protocol we offered one for
};

// A phase-2 SA still in negotiation under the ISAKMP SA of the cookies,
// with a protocol that offered this SPI as ours (any SPI for a refusal
// that names none).
int offered_with_spi(sa *s, void *arg) {
    const auto *o = static_cast<const offered_spi *>(arg);
    if (s->phase != 2 || ready(s) || s->owner == nullptr ||
        std::memcmp(s->cookies, o->cookies, ISAKMP_HDR_COOKIES_LEN) != 0) {
        return 0;
    }
    for (const proto *p = s->proto_head; p != nullptr; p = p->link_next) {
        if ((o->any_proto || p->proto == o->proto_id) && p->spi[1] != nullptr &&
            p->spi_sz[1] >= OFFERED_SPI_LEN &&
            (o->any || std::memcmp(p->spi[1], o->spi, OFFERED_SPI_LEN) == 0)) {
            return 1;
        }
    }
    return 0;
}

// Ends every quick mode still running under the ISAKMP SA that `o` names.
void end_refused(offered_spi o, uint16_t type) {
    // Every quick mode the refusal names; one at most in practice.
    for (sa *s = sa_find(offered_with_spi, &o); s != nullptr; s = sa_find(offered_with_spi, &o)) {
        DDM_LOG(kIke, kError, "[%lu][Receive info message][peer refused quick mode: %s]",
                constant_name_maps(kNotifyMaps, type));
        exchange_free_with_sas(s->owner);
    }
}

// An authenticated error notification about an IPsec protocol that names
// the SPI we offered in a quick mode still running, or SPI 0, is the
// peer's refusal of that quick mode: a responder that accepts no proposal
// or no identity answers this way, not with the exchange's next message,
// and before it chose a proposal it knows none of our SPIs (it sends 0).
// An authenticated PAYLOAD_MALFORMED without any SPI is how a responder
// answers a quick mode message it could not read at all (an SPI size it
// does not take): it names no SA, but under this ISAKMP SA only our quick
// modes are waiting for an answer, so it ends them too. The exchange ends
// now instead of at its death event, so that its failure is known, and
// reported, at once.
void apply_refusal(message *msg, const payload &np, size_t auth_start) {
    size_t at = 0;
    size_t len = 0;
    if (msg->isakmp_sa == nullptr || !payload_span(msg, np, &at, &len) || at < auth_start) {
        return;
    }
    pelk::ByteReader r(np.p, len);
    uint32_t doi_id = 0;
    uint8_t proto_id = 0;
    uint8_t spi_sz = 0;
    uint16_t type = 0;
    if (!r.skip(ISAKMP_GEN_SZ) || !r.read_u32be(doi_id) || !r.read_u8(proto_id) ||
        !r.read_u8(spi_sz) || !r.read_u16be(type) || type == 0 || type > NOTIFY_ERROR_LAST) {
        return;
    }
    offered_spi o{msg->isakmp_sa->cookies, proto_id, {}, false, false};
    if (spi_sz == 0 && type == ISAKMP_NOTIFY_PAYLOAD_MALFORMED) {
        o.any = true;
        o.any_proto = true;
        end_refused(o, type);
        return;
    }
    std::span<const uint8_t> spi;
    if (spi_sz < OFFERED_SPI_LEN || !r.read_span(spi_sz, spi) || proto_id == ISAKMP_PROTO_ISAKMP) {
        return;
    }
    std::memcpy(o.spi, spi.data(), OFFERED_SPI_LEN);
    static const uint8_t kNoSpi[OFFERED_SPI_LEN] = {};
    o.any = std::memcmp(o.spi, kNoSpi, OFFERED_SPI_LEN) == 0;
    end_refused(o, type);
}

// A refusal of the reception pipeline: a NOTIFY to the peer, except about
// a received informational or heartbeat message, which is never answered
// (two ends refusing each other's notifications would never stop).
notification_fn g_refusal_observer = nullptr;

void notify_refusal(const message *msg, uint16_t notify, const drop_proto *proto) {
    if (g_refusal_observer != nullptr) {
        g_refusal_observer(msg, notify, proto);
    }
    if (msg != nullptr && !msg->parts.empty() && msg->parts[0].len >= ISAKMP_HDR_SZ) {
        uint32_t type = field_get_num(&isakmp_hdr_fld[HDR_EXCH_TYPE], msg->parts[0].buf);
        if (type == EXCH_INFO || type == EXCH_HEARTBEAT) {
            DDM_LOG(kIke, kDebug, "[%lu][Send notification][none about an informational message]");
            return;
        }
    }
    auto *m = const_cast<message *>(msg);
    sa *isakmp = m != nullptr ? m->isakmp_sa : nullptr;
    if (proto != nullptr) {
        message_send_notification_spi(m, isakmp, notify, proto->proto, proto->spi, proto->spi_len);
    } else {
        message_send_notification_spi(m, isakmp, notify, ISAKMP_PROTO_ISAKMP, nullptr, 0);
    }
}

int send_delete_hook(sa *s) {
    return message_send_delete(s);
}

// Writes the head shared by NOTIFY and DELETE payloads.
void put_info_head(uint8_t *buf, uint32_t size, uint32_t doi_id, uint8_t proto_id, uint8_t spi_sz,
                   uint16_t type_or_nspis) {
    std::memset(buf, 0, size);
    encode_32(buf + 4, doi_id);
    buf[8] = proto_id;
    buf[9] = spi_sz;
    encode_16(buf + 10, type_or_nspis);
}

}  // namespace

void message_send_notification_spi(message *msg, sa *isakmp, uint16_t notify, uint8_t proto_id,
                                   const uint8_t *spi, uint8_t spi_sz) {
    info_request req{'N', doi_id_of(isakmp), proto_id, spi != nullptr ? spi_sz : uint8_t{0}, notify,
                     spi};
    DDM_LOG(kIke, kInfo, "[%lu][Send notification][type %s]",
            constant_name_maps(kNotifyMaps, notify));
    if (ready(isakmp)) {
        exchange_establish_p2(isakmp, EXCH_INFO, nullptr, nullptr, &req, nullptr, nullptr);
        return;
    }
    if (msg != nullptr) {
        uint32_t doi_id =
            msg->exchange != nullptr && msg->exchange->doi != nullptr ? msg->exchange->doi->id : 0;
        exchange_establish_p1(EXCH_INFO, doi_id, nullptr, nullptr, &req, nullptr, nullptr);
        return;
    }
    DDM_LOG(kIke, kError, "[%lu][Send notification failed][reason:invalid message info]");
}

void message_send_notification(message *msg, sa *isakmp, uint16_t notify, proto *p, int spi_index) {
    if (p == nullptr) {
        message_send_notification_spi(msg, isakmp, notify, ISAKMP_PROTO_ISAKMP, nullptr, 0);
        return;
    }
    int idx = spi_index != 0 ? 1 : 0;
    sa *owner = p->owner;
    // A protocol belongs to an IPsec SA; its notification travels under
    // that SA's ISAKMP SA, which holds the keys.
    sa *under = owner != nullptr && owner->phase != 1 && owner->isakmp_sa != nullptr
                    ? owner->isakmp_sa
                    : owner;
    auto spi_sz = static_cast<uint16_t>(p->spi[idx] != nullptr ? p->spi_sz[idx] : 0);
    info_request req{'N', doi_id_of(owner), p->proto, spi_sz, notify, p->spi[idx]};
    if (ready(under)) {
        exchange_establish_p2(under, EXCH_INFO, nullptr, nullptr, &req, nullptr, nullptr);
        return;
    }
    if (msg != nullptr) {
        uint32_t doi_id =
            msg->exchange != nullptr && msg->exchange->doi != nullptr ? msg->exchange->doi->id : 0;
        exchange_establish_p1(EXCH_INFO, doi_id, nullptr, nullptr, &req, nullptr, nullptr);
        return;
    }
    DDM_LOG(kIke, kError, "[%lu][Send notification failed][reason:invalid message info]");
}

int message_send_delete(sa *s) {
    sa *isakmp = sa_isakmp_lookup_by_peer(&g_dst, sizeof(g_dst));
    if (isakmp == nullptr || s == nullptr || s->doi == nullptr) {
        DDM_LOG(kIke, kWarn, "[%lu][Send delete message][invalid parameter]");
        return -1;
    }
    info_request req{'D', s->doi->id, 0, 0, 1, nullptr};
    if (s->phase == 1) {
        // An ISAKMP SA is named by its cookie pair.
        auto *copy = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, ISAKMP_HDR_COOKIES_LEN));
        if (copy == nullptr) {
            DDM_LOG(kIke, kError,
                    "[%lu][Send delete message failed][reason:malloc failed][line:%d]", __LINE__);
            return -1;
        }
        std::memcpy(copy, s->cookies, ISAKMP_HDR_COOKIES_LEN);
        req.proto = ISAKMP_PROTO_ISAKMP;
        req.spi_sz = ISAKMP_HDR_COOKIES_LEN;
        req.spi = copy;
        exchange_establish_p2(isakmp, EXCH_INFO, nullptr, nullptr, &req, nullptr, nullptr);
        (void)VOS_Free(copy);
        return 0;
    }
    for (proto *p = s->proto_head; p != nullptr; p = p->link_next) {
        if (p->spi[1] == nullptr || p->spi_sz[1] == 0) {
            continue;
        }
        auto *copy = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, p->spi_sz[1]));
        if (copy == nullptr) {
            DDM_LOG(kIke, kError,
                    "[%lu][Send delete message failed][reason:malloc failed][line:%d]", __LINE__);
            return -1;
        }
        std::memcpy(copy, p->spi[1], p->spi_sz[1]);
        req.proto = p->proto;
        req.spi_sz = p->spi_sz[1];
        req.spi = copy;
        exchange_establish_p2(isakmp, EXCH_INFO, nullptr, nullptr, &req, nullptr, nullptr);
        (void)VOS_Free(copy);
    }
    return 0;
}

int message_send_info(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Send info message][start]");
    if (msg == nullptr || msg->exchange == nullptr || msg->info == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send info message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    const info_request &req = *msg->info;
    doi *d = msg->exchange->doi;
    if (d != nullptr && d->informational_pre_hook != nullptr &&
        d->informational_pre_hook(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Send info message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    bool notify = req.kind == 'N';
    uint32_t spi_bytes =
        notify ? req.spi_sz : static_cast<uint32_t>(req.spi_sz) * req.type_or_nspis;
    uint32_t size = INFO_PAYLOAD_HEAD + spi_bytes;
    // The SPI size travels in one byte and the payload length in two.
    if (req.spi_sz > 0xff || size > 0xffff || (spi_bytes != 0 && req.spi == nullptr)) {
        DDM_LOG(kIke, kError, "[%lu][Send info message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    ipsc::VosPtr<uint8_t> owned(message_buffer_alloc(size));
    uint8_t *buf = owned.get();
    if (buf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send info message failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    put_info_head(buf, size, req.doi, req.proto, static_cast<uint8_t>(req.spi_sz),
                  req.type_or_nspis);
    if (spi_bytes != 0) {
        std::memcpy(buf + INFO_PAYLOAD_HEAD, req.spi, spi_bytes);
    }
    if (message_add_payload(msg, notify ? ISAKMP_PAYLOAD_NOTIFY : ISAKMP_PAYLOAD_DELETE, buf, size,
                            true) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Send info message failed][reason:add payload]");
        return -1;
    }
    (void)owned.release();  // the message's payload now
    if (d != nullptr && d->informational_post_hook != nullptr &&
        d->informational_post_hook(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Send info message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    DDM_LOG(kIke, kInfo, "[%lu][Send info message][end]");
    return 0;
}

int message_recv_info(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Receive info message][start]");
    if (msg == nullptr || (msg->payloads[ISAKMP_PAYLOAD_NOTIFY].empty() &&
                           msg->payloads[ISAKMP_PAYLOAD_DELETE].empty())) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive info message failed][reason:invalid parameter][line:%d]", __LINE__);
        return -1;
    }
    for (payload &n : msg->payloads[ISAKMP_PAYLOAD_NOTIFY]) {
        pelk::ByteReader r(n.p, payload_len(n));
        uint16_t type = 0;
        if (r.skip(10) && r.read_u16be(type)) {
            DDM_LOG(kIke, kInfo, "[%lu][Receive info message][reason:got NOTIFY of type %s]",
                    constant_name_maps(kNotifyMaps, type));
        }
        n.flags |= PL_MARK;
    }
    // A DELETE is acted on only when the message is authenticated.
    if (msg->payloads[ISAKMP_PAYLOAD_HASH].empty()) {
        return 0;
    }
    payload &hp = msg->payloads[ISAKMP_PAYLOAD_HASH].front();
    size_t auth_start = 0;
    if (verify_info_hash(msg, hp, &auth_start) != 0) {
        return -1;
    }
    hp.flags |= PL_MARK;
    for (const payload &n : msg->payloads[ISAKMP_PAYLOAD_NOTIFY]) {
        apply_refusal(msg, n, auth_start);
    }
    if (!msg->payloads[ISAKMP_PAYLOAD_DELETE].empty()) {
        payload &dp = msg->payloads[ISAKMP_PAYLOAD_DELETE].front();
        if (apply_delete(msg, dp, auth_start) != 0) {
            return -1;
        }
        dp.flags |= PL_MARK;
    }
    DDM_LOG(kIke, kInfo, "[%lu][Receive info message][end]");
    return 0;
}

int message_send_keepalive(message *msg) {
    sa *isakmp = msg != nullptr ? msg->isakmp_sa : nullptr;
    IPSEC_SA_S *isa = auth_of(isakmp);
    if (isa == nullptr || msg->exchange == nullptr || msg->parts.empty()) {
        DDM_LOG(kIke, kError,
                "[%lu][Send keepalive message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    DDM_LOG(kIke, kInfo, "[%lu][Send keepalive message][start]");
    hash *h = hash_get(isa->hash);
    if (h == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Send keepalive message failed][reason:hash get failed][line:%d]", __LINE__);
        return -1;
    }
    isakmp->hb_send_count++;
    auto seq = static_cast<uint32_t>(isakmp->hb_send_count);
    msg->exchange->nat_t_flags = static_cast<uint32_t>(isakmp->nat_t_flags);

    ipsc::VosPtr<uint8_t> seqno_owner(message_buffer_alloc(SEQNO_PAYLOAD_LEN));
    uint8_t *seqno = seqno_owner.get();
    if (seqno == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send keepalive message failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    std::memset(seqno, 0, SEQNO_PAYLOAD_LEN);
    encode_32(seqno + ISAKMP_GEN_SZ, seq);
    if (message_add_payload(msg, ISAKMP_PAYLOAD_SEQNO, seqno, SEQNO_PAYLOAD_LEN, true) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Send keepalive message failed][reason:add payload SEQNO error]");
        return -1;
    }
    (void)seqno_owner.release();  // the message's payload now
    if (ipsec_add_hash_payload(msg, h->hashsize) == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Send keepalive message failed][reason:add hash payload error]");
        return -1;
    }
    ipsc::VosPtr<uint8_t> note_owner(message_buffer_alloc(HEARTBEAT_NOTIFY_LEN));
    uint8_t *note = note_owner.get();
    if (note == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send keepalive message failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    put_info_head(note, HEARTBEAT_NOTIFY_LEN, doi_id_of(isakmp), ISAKMP_PROTO_ISAKMP, 0,
                  NOTIFY_STILL_CONNECTED);
    encode_32(note + INFO_PAYLOAD_HEAD, seq);  // the notification data: the same number
    if (message_add_payload(msg, ISAKMP_PAYLOAD_NOTIFY, note, HEARTBEAT_NOTIFY_LEN, true) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Send keepalive message failed][reason:add payload NOTIFY error]");
        return -1;
    }
    (void)note_owner.release();  // the message's payload now
    uint8_t *hdr = msg->parts[0].buf;
    field_set_num(&isakmp_hdr_fld[HDR_FLAGS], hdr,
                  field_get_num(&isakmp_hdr_fld[HDR_FLAGS], hdr) | ISAKMP_FLAGS_ENC);
    if (ipsec_fill_in_heartbeat_hash(msg) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Send keepalive message failed][reason:fill in heartbeat hash error]");
        return -1;
    }
    DDM_LOG(kIke, kInfo, "[%lu][Send keepalive message][end]");
    return 0;
}

int message_recv_keepalive(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Receive keepalive message][start]");
    sa *isakmp = msg != nullptr ? msg->isakmp_sa : nullptr;
    if (isakmp == nullptr || msg->payloads[ISAKMP_PAYLOAD_SEQNO].empty() ||
        msg->payloads[ISAKMP_PAYLOAD_NOTIFY].empty() ||
        msg->payloads[ISAKMP_PAYLOAD_HASH].empty()) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive keepalive message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    payload &sp = msg->payloads[ISAKMP_PAYLOAD_SEQNO].front();
    sp.flags |= PL_MARK;
    msg->payloads[ISAKMP_PAYLOAD_NOTIFY].front().flags |= PL_MARK;
    pelk::ByteReader r(sp.p, payload_len(sp));
    uint32_t seq = 0;
    if (!r.skip(ISAKMP_GEN_SZ) || !r.read_u32be(seq)) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive keepalive message failed][reason:length error][line:%d]", __LINE__);
        return -1;
    }
    // A replay or a number far ahead of the last accepted one is refused.
    uint64_t last = isakmp->hb_peer_seq;
    if (last != 0 && !(last < seq && seq <= last + HEARTBEAT_SEQ_WINDOW)) {
        DDM_LOG(kIke, kError, "[%lu][Receive keepalive message failed][reason:bad seqno]");
        return -1;
    }
    IPSEC_SA_S *isa = auth_of(isakmp);
    hash *h = isa != nullptr ? hash_get(isa->hash) : nullptr;
    if (h == nullptr || isa->skeyid_a == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive keepalive message failed][reason:hash get failed][line:%d]",
                __LINE__);
        return -1;
    }
    payload &hp = msg->payloads[ISAKMP_PAYLOAD_HASH].front();
    size_t at = 0;
    size_t hlen = 0;
    if (!payload_span(msg, hp, &at, &hlen) || hlen < ISAKMP_GEN_SZ + h->hashsize) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive keepalive message failed][reason:length error][line:%d]", __LINE__);
        return -1;
    }
    // The hash covers the whole message with its own bytes zero, as the
    // sender computed it.
    uint8_t saved[HASH_MAX];
    std::memcpy(saved, hp.p + ISAKMP_GEN_SZ, h->hashsize);
    std::memset(hp.p + ISAKMP_GEN_SZ, 0, h->hashsize);
    std::span<const uint8_t> all = received_bytes(msg);
    prf *p =
        prf_alloc(isa->prf_type, isa->hash, isa->skeyid_a, static_cast<uint32_t>(isa->skeyid_len));
    if (p == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive keepalive message failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    uint8_t out[HASH_MAX];
    p->Init(p->prfctx);
    p->Update(p->prfctx, all.data(), static_cast<uint32_t>(all.size()));
    p->Final(out, p->prfctx);
    prf_free(p);
    bool match = same_bytes(out, saved, h->hashsize);
    pelk::wipe_secret(out, sizeof(out));
    if (!match) {
        DDM_LOG(kIke, kError, "[%lu][Receive keepalive message failed][reason:wrong hash]");
        return -1;
    }
    hp.flags |= PL_MARK;
    isakmp->hb_peer_seq = seq;
    isakmp->flags &= ~SA_FLAG_HB_AWAIT;
    DDM_LOG(kIke, kInfo, "[%lu][Receive keepalive message][end]");
    return 0;
}

int message_send_nat_keepalive() {
    ipsc::VosPtr<uint8_t> owned(static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, NAT_KEEPALIVE_BUF)));
    uint8_t *buf = owned.get();
    if (buf == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Send nat keepalive message failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    // The non-ESP marker, then the keepalive byte (RFC 3948 2.2, 2.3).
    std::memset(buf, 0, NAT_KEEPALIVE_BUF);
    buf[IKE_NAT_T_MARKER_LEN] = 0xff;
    DDM_LOG(kIke, kDebug, "[%lu][Send nat keepalive message][start]");
    IPSC_SendMsg send{buf, NAT_KEEPALIVE_LEN, IKE_NAT_SOCK_FLAG, 0};
    if (g_IKEOuterFunc.pfSendPacket == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send nat keepalive message failed][reason:no send call]");
        return -1;
    }
    // The transport takes the datagram's buffer over.
    (void)owned.release();
    return static_cast<int>(g_IKEOuterFunc.pfSendPacket(&send, nullptr));
}

void info_delete_all_sas() {
    uint32_t deleted = 0;
    // Every deletion unlinks its SA, so each pass ends; the bound only
    // guards against an SA that stays in the table.
    for (uint32_t n = 0; n <= SA_MAX_ENTERED; n++) {
        sa *s = sa_lookup_ipsec_sa();
        if (s == nullptr) {
            break;
        }
        (void)sa_delete(s, 1);
        if (++deleted % DELETE_ALL_IPSEC_BURST == 0) {
            pause_ms(1);
        }
    }
    if (deleted != 0 && sa_lookup_isakmp_sa() != nullptr) {
        pause_ms(DELETE_ALL_PASS_GAP_MS);
    }
    for (uint32_t n = 0; n <= SA_MAX_ENTERED; n++) {
        sa *s = sa_lookup_isakmp_sa();
        if (s == nullptr) {
            break;
        }
        (void)sa_delete(s, 1);
        if (++deleted % DELETE_ALL_ISAKMP_BURST == 0) {
            pause_ms(1);
        }
    }
}

void info_init() {
    if (message_notification_hook != notify_refusal) {
        g_refusal_observer = message_notification_hook;
    }
    message_notification_hook = notify_refusal;
    sa_delete_notify_hook = send_delete_hook;
    isakmp_doi_info_sender = message_send_info;
    g_stIpsecDoiHooks.send_info = message_send_info;
    g_stIpsecDoiHooks.recv_info = message_recv_info;
    g_stIpsecDoiHooks.send_keepalive = message_send_keepalive;
    g_stIpsecDoiHooks.recv_keepalive = message_recv_keepalive;
}

}  // namespace ike
