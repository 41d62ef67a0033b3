#include "sdk/ike/fuzz/quick/ike_quick_entry.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/quick/ike_pfkey.h"
#include "sdk/ike/quick/ike_quick_mode.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/ipsc_random.h"

namespace ike_quick_kit {

using namespace ike;

DataPlane g_plane;
std::vector<int> g_drops;
std::vector<Bytes> g_sent;
std::vector<message *> g_pending;
std::vector<std::pair<uint64_t, std::string>> g_errors;

namespace {

int g_adds = 0;

uint32_t FakePfk(void *m) {
    auto *req = static_cast<IKE_PFKEY_MSG_S *>(m);
    g_plane.requests.push_back(*req);
    uint8_t type = req->ucMsgType;
    switch (type) {
        case IPSEC_PFKEY_CRYPTOMAP:
            if (!g_plane.policy.empty()) {
                auto *p = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, g_plane.policy.size()));
                std::memcpy(p, g_plane.policy.data(), g_plane.policy.size());
                req->pstPolicy = reinterpret_cast<IPSEC_PFKEY_POLICY_S *>(p);
            }
            return g_plane.answer[type];
        case IPSEC_PFKEY_RANDOM:
            if (g_plane.use_random_seam) {
                (void)IPSC_RandBytes(req->pucRandBuf, static_cast<uint32_t>(req->ulRandCount));
            } else {
                for (uint64_t i = 0; i < req->ulRandCount; i++) {
                    req->pucRandBuf[i] = static_cast<uint8_t>(g_plane.random_counter++ * 37 + 11);
                }
            }
            return 0;
        case IPSEC_PFKEY_ADD:
            if (g_adds++ == g_plane.fail_add_at) {
                return 1;
            }
            return g_plane.answer[type];
        default:
            return type < 7 ? g_plane.answer[type] : 1;
    }
}

Bytes Flatten(const message *msg) {
    Bytes out;
    for (const part &p : msg->parts) {
        out.insert(out.end(), p.buf, p.buf + p.len);
    }
    return out;
}

// As the transport: a message before the last one stays the exchange's
// pending copy; the last one waits for its after-send hooks.
void Capture(message *msg) {
    g_sent.push_back(Flatten(msg));
    if ((msg->flags & MSG_LAST) != 0) {
        g_pending.push_back(msg);
        return;
    }
    exchange *ex = msg->exchange;
    if (ex->last_sent != nullptr && ex->last_sent != msg) {
        message_free(ex->last_sent);
    }
    ex->last_sent = msg;
}

void Drop(const message *, int notify) {
    g_drops.push_back(notify);
}

uint32_t Notify(uint64_t code, const char *text) {
    g_errors.emplace_back(code, text);
    return 0;
}

void put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes &b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

Bytes Payload(const Bytes &body) {
    Bytes p{0, 0};
    put16(p, static_cast<uint16_t>(body.size() + 4));
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

Bytes IdBody(uint32_t addr_host, uint16_t port_net) {
    Bytes b{IPSEC_ID_IPV4_ADDR, 17};
    b.push_back(static_cast<uint8_t>(port_net));
    b.push_back(static_cast<uint8_t>(port_net >> 8));
    put32(b, addr_host);
    return b;
}

}  // namespace

std::vector<IKE_PFKEY_MSG_S> DataPlane::Of(uint8_t type) const {
    std::vector<IKE_PFKEY_MSG_S> out;
    for (const IKE_PFKEY_MSG_S &r : requests) {
        if (r.ucMsgType == type) {
            out.push_back(r);
        }
    }
    return out;
}

Bytes PolicyReply(const std::vector<Proposal> &props) {
    Bytes out;
    for (const Proposal &p : props) {
        IPSEC_PFKEY_POLICY_HEAD_S head{};
        head.ucProposal = p.number;
        head.usProtocol = p.protocol;
        head.usTransforms = static_cast<uint16_t>(p.xforms.size());
        const auto *hb = reinterpret_cast<const uint8_t *>(&head);
        out.insert(out.end(), hb, hb + sizeof(head));
        for (const Xform &x : p.xforms) {
            IPSEC_PFKEY_POLICY_XFORM_S xf{};
            xf.ulTransformId = x.id;
            xf.ucAuth = x.auth;
            xf.usFlags = x.flags;
            xf.ulHardSeconds = x.hard_seconds;
            xf.ulHardKBytes = x.hard_kbytes;
            xf.ulKeyBits = x.key_bits;
            const auto *xb = reinterpret_cast<const uint8_t *>(&xf);
            out.insert(out.end(), xb, xb + sizeof(xf));
        }
    }
    if (out.size() >= sizeof(IPSEC_PFKEY_POLICY_HEAD_S)) {
        auto total = static_cast<uint16_t>(out.size() / 8);
        std::memcpy(out.data(), &total, sizeof(total));
    }
    return out;
}

void StartEngine() {
    g_plane = DataPlane{};
    g_plane.policy = PolicyReply({Proposal{}});
    g_adds = 0;
    g_drops.clear();
    g_sent.clear();
    g_pending.clear();
    g_errors.clear();
    timer_init();
    exchange_init();
    sa_init();
    doi_init();
    (void)ipsec_doi_init();
    ike_quick_init();
    exchange_establish_init();
    exchange_send_hook = Capture;
    exchange_drop_hook = Drop;
    g_IKEOuterFunc = IKE_OUTER_FUNC_S{};
    g_IKEOuterFunc.pfProcessPFK = FakePfk;
    g_IKEOuterFunc.pfNotify = Notify;
    g_dst = ike_sockaddr_in{16, 2, {0x01, 0xf4}, {198, 18, 0, 1}, {}};
    g_src = ike_sockaddr_in{16, 2, {0x01, 0xf4}, {198, 18, 0, 2}, {}};
    ike_peer_S = IKE_PEER_S{};
    ike_peer_S.ulPeerAddr = 0x010012c6;  // 198.18.0.1, network order
    ike_peer_S.ulLocalAddr = 0x020012c6;
    ike_peer_S.ulServerAddr = 0x010012c6;
    ike_peer_S.ulExchangeType = 2;
    g_bConnStatus = 0;
    g_uiPfkeySpiSize = PFKEY_SPI_SIZE_DEFAULT;
}

void StopEngine() {
    for (message *m : g_pending) {
        message_free(m);
    }
    g_pending.clear();
    exchange_establish_quiesce();
    ike_pfkey_destroy();
    exchange_tab_free();
    sa_tab_free();
    timer_events_free();
    exchange_send_hook = nullptr;
    exchange_drop_hook = nullptr;
    g_IKEOuterFunc = IKE_OUTER_FUNC_S{};
    g_stIpsecDoiHooks = IPSEC_DOI_HOOKS_S{};
    ike_quick_mode_initiator = ipsec_step_table{};
    g_bConnStatus = 0;
    g_bIsPhase1Renegotiating = 0;
    g_bIsPhase2Renegotiating = 0;
    g_uiPfkeySpiSize = PFKEY_SPI_SIZE_DEFAULT;
}

sa *ReadyIsakmpSa(const Bytes &skeyid_d, const Bytes &skeyid_a, uint32_t nat_t_flags,
                  uint64_t nat_t_version) {
    exchange *p1 = exchange_create(1, 1, IPSEC_DOI_ID, 2);
    if (p1 == nullptr) {
        return nullptr;
    }
    for (uint8_t i = 0; i < 16; i++) {
        p1->cookies[i] = static_cast<uint8_t>(i + 1);
    }
    exchange_enter(p1);
    if (sa_create(p1) != 0) {
        exchange_free(p1);
        return nullptr;
    }
    sa *s = p1->sa_list.front();
    exchange_free(p1);  // the SA stays filed
    s->name = string_dup(kPeerName);
    s->flags |= SA_FLAG_READY | SA_FLAG_STAYALIVE;
    s->nat_t_flags = nat_t_flags;
    s->nat_t = nat_t_version;
    s->peer = &ike_peer_S;
    auto *isa = static_cast<IPSEC_SA_S *>(s->data);
    isa->hash = HASH_SHA1;
    isa->prf_type = PRF_HMAC;
    isa->skeyid_len = skeyid_d.size();
    isa->skeyid_d = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, skeyid_d.size()));
    isa->skeyid_a = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, skeyid_a.size()));
    std::memcpy(isa->skeyid_d, skeyid_d.data(), skeyid_d.size());
    std::memcpy(isa->skeyid_a, skeyid_a.data(), skeyid_a.size());
    return s;
}

exchange *StartQuickMode() {
    if (pf_key_v2_acquire() != 0) {
        return nullptr;
    }
    return exchange_lookup_by_name(kPolicyName, 2);
}

Bytes OfferedTransform(const exchange *ex) {
    const auto *ie = static_cast<const IPSEC_EXCH_S *>(ex->data);
    if (ie == nullptr || ie->sa_i_b == nullptr || ie->sa_i_b_len < 16) {
        return {};
    }
    const uint8_t *prop = ie->sa_i_b + 8;
    size_t at = 8 + 8 + prop[6];
    if (at + 8 > ie->sa_i_b_len) {
        return {};
    }
    size_t len = decode_16(ie->sa_i_b + at + 2);
    if (at + len > ie->sa_i_b_len) {
        return {};
    }
    Bytes xf(ie->sa_i_b + at, ie->sa_i_b + at + len);
    xf[0] = 0;
    return xf;
}

Bytes HmacSha1(const Bytes &key, const Bytes &data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
         &n);
    out.resize(n);
    return out;
}

Bytes BuildReply(const exchange *ex, const Reply &r, const Bytes &skeyid_a) {
    const auto *ie = static_cast<const IPSEC_EXCH_S *>(ex->data);
    std::vector<std::pair<uint8_t, Bytes>> pls;
    // The SA: our first proposal's number and protocol, the peer's SPI, the
    // chosen transform(s).
    uint8_t no = r.proposal_no;
    uint8_t pid = 3;
    if (ie->sa_i_b != nullptr && ie->sa_i_b_len >= 16) {
        if (no == 0xFF) {
            no = ie->sa_i_b[8 + 4];
        }
        pid = ie->sa_i_b[8 + 5];
    }
    Bytes xf = r.transform.empty() ? OfferedTransform(ex) : r.transform;
    Bytes sa_body;
    put32(sa_body, IPSEC_DOI_ID);
    put32(sa_body, IPSEC_SIT_IDENTITY_ONLY);
    Bytes prop{0,
               0,
               0,
               0,
               no,
               pid,
               static_cast<uint8_t>(r.peer_spi.size()),
               static_cast<uint8_t>(r.transforms)};
    prop.insert(prop.end(), r.peer_spi.begin(), r.peer_spi.end());
    for (int t = 0; t < r.transforms; t++) {
        Bytes x = xf;
        if (x.size() >= 4) {
            x[0] = t + 1 < r.transforms ? ISAKMP_PAYLOAD_TRANSFORM : 0;
        }
        prop.insert(prop.end(), x.begin(), x.end());
    }
    size_t prop_len = prop.size();
    prop[2] = static_cast<uint8_t>(prop_len >> 8);
    prop[3] = static_cast<uint8_t>(prop_len);
    sa_body.insert(sa_body.end(), prop.begin(), prop.end());
    for (int i = 0; i < r.sa_payloads; i++) {
        pls.emplace_back(ISAKMP_PAYLOAD_SA, Payload(sa_body));
    }
    pls.emplace_back(ISAKMP_PAYLOAD_NONCE, Payload(r.nonce));
    if (!r.ke.empty()) {
        pls.emplace_back(ISAKMP_PAYLOAD_KEY_EXCH, Payload(r.ke));
    }
    if (r.ids) {
        pls.emplace_back(ISAKMP_PAYLOAD_ID, Payload(IdBody(0xc6120002, g_usLocalPort)));
        pls.emplace_back(ISAKMP_PAYLOAD_ID, Payload(IdBody(0xc6120001, htons(1701))));
    }
    for (const Bytes &oa : r.nat_oa) {
        pls.emplace_back(r.nat_oa_type, Payload(oa));
    }
    Bytes rest;
    for (size_t i = 0; i < pls.size(); i++) {
        Bytes &p = pls[i].second;
        p[0] = i + 1 < pls.size() ? pls[i + 1].first : 0;
        rest.insert(rest.end(), p.begin(), p.end());
    }
    Bytes signed_part(ex->message_id, ex->message_id + 4);
    signed_part.insert(signed_part.end(), ex->nonce_i, ex->nonce_i + ex->nonce_i_len);
    signed_part.insert(signed_part.end(), rest.begin(), rest.end());
    Bytes hash = HmacSha1(skeyid_a, signed_part);
    if (!r.good_hash) {
        hash[3] ^= 0x40;
    }
    Bytes hp{pls.empty() ? uint8_t{0} : pls[0].first, 0};
    put16(hp, static_cast<uint16_t>(hash.size() + 4));
    hp.insert(hp.end(), hash.begin(), hash.end());
    Bytes dg(ex->cookies, ex->cookies + 16);
    dg.insert(dg.end(), {ISAKMP_PAYLOAD_HASH, 0x10, 32, 0});
    dg.insert(dg.end(), ex->message_id, ex->message_id + 4);
    put32(dg, static_cast<uint32_t>(28 + hp.size() + rest.size()));
    dg.insert(dg.end(), hp.begin(), hp.end());
    dg.insert(dg.end(), rest.begin(), rest.end());
    return dg;
}

message *ParseFor(const Bytes &dgram, exchange *ex, sa *isakmp) {
    if (dgram.empty()) {
        return nullptr;
    }
    message *m = message_alloc(dgram.data(), static_cast<uint32_t>(dgram.size()));
    if (m == nullptr) {
        return nullptr;
    }
    if (message_parse_payloads(m) != 0) {
        message_free(m);
        return nullptr;
    }
    m->exchange = ex;
    m->isakmp_sa = isakmp;
    return m;
}

void RunAfterSend(message *msg) {
    g_pending.erase(std::remove(g_pending.begin(), g_pending.end(), msg), g_pending.end());
    (void)message_post_send(msg);
    message_free(msg);
}

}  // namespace ike_quick_kit

namespace ike {

namespace {

const ike_quick_kit::Bytes kSkeyidD(20, 0xd1);
const ike_quick_kit::Bytes kSkeyidA(20, 0xa1);

// The peer's g^xr for the PFS seed: a fixed group-2 value.
ike_quick_kit::Bytes PeerKe() {
    ike_quick_kit::Bytes ke(128, 0);
    ke[127] = 2;
    ke[60] = 0x5a;
    return ke;
}

}  // namespace

int ike_quick_reply_entry(const uint8_t *data, size_t size) {
    using namespace ike_quick_kit;
    static bool groups = [] { return group_init() == 0; }();
    if (!groups || data == nullptr) {
        return -1;
    }
    StartEngine();
    g_plane.use_random_seam = false;
    uint8_t pick = size > 23 ? data[23] : 0;
    Xform x;
    if ((pick & 1) != 0) {
        x.flags = static_cast<uint16_t>(x.flags | 0x40);
    }
    uint32_t nat = 0;
    if ((pick & 2) != 0) {
        x.flags = static_cast<uint16_t>(x.flags & ~0x4);
        nat = EXCHANGE_NAT_T_BEHIND_US;
    }
    Proposal p;
    p.xforms = {x};
    g_plane.policy = PolicyReply({p});
    sa *isakmp = ReadyIsakmpSa(kSkeyidD, kSkeyidA, nat, 3);
    exchange *ex = isakmp != nullptr ? StartQuickMode() : nullptr;
    int rc = -1;
    message *m = ex != nullptr ? ParseFor(Bytes(data, data + size), ex, isakmp) : nullptr;
    if (m != nullptr) {
        // The reply's HASH(2) made good, so that the readers behind it run.
        if (!m->payloads[ISAKMP_PAYLOAD_HASH].empty()) {
            payload &hp = m->payloads[ISAKMP_PAYLOAD_HASH].front();
            uint32_t hlen = field_get_num(&isakmp_gen_fld[GEN_LENGTH], hp.p);
            const uint8_t *end = m->parts[0].buf + m->parts[0].len;
            if (hp.p == m->parts[0].buf + ISAKMP_HDR_SZ && hlen == 24 && hp.p + hlen <= end) {
                Bytes signed_part(ex->message_id, ex->message_id + 4);
                signed_part.insert(signed_part.end(), ex->nonce_i, ex->nonce_i + ex->nonce_i_len);
                const uint8_t *rest = hp.p + hlen;
                signed_part.insert(signed_part.end(), rest, end);
                Bytes h = HmacSha1(kSkeyidA, signed_part);
                std::memcpy(hp.p + ISAKMP_GEN_SZ, h.data(), h.size());
            }
        }
        rc = initiator_recv_HASH_SA_NONCE(m);
        m->exchange = nullptr;
        message_free(m);
    }
    StopEngine();
    return rc;
}

std::vector<quick_seed> ike_quick_seed_messages() {
    using namespace ike_quick_kit;
    std::vector<quick_seed> seeds;
    static bool groups = [] { return group_init() == 0; }();
    if (!groups) {
        return seeds;
    }
    struct Variant {
        const char *name;
        uint8_t pick;
    };
    const Variant variants[] = {{"tunnel-ids", 0}, {"pfs-group2", 1}, {"transport-nat-oa", 2}};
    for (const Variant &v : variants) {
        StartEngine();
        g_plane.use_random_seam = false;
        Xform x;
        if ((v.pick & 1) != 0) {
            x.flags = static_cast<uint16_t>(x.flags | 0x40);
        }
        uint32_t nat = 0;
        if ((v.pick & 2) != 0) {
            x.flags = static_cast<uint16_t>(x.flags & ~0x4);
            nat = EXCHANGE_NAT_T_BEHIND_US;
        }
        Proposal p;
        p.xforms = {x};
        g_plane.policy = PolicyReply({p});
        sa *isakmp = ReadyIsakmpSa(kSkeyidD, kSkeyidA, nat, 3);
        exchange *ex = isakmp != nullptr ? StartQuickMode() : nullptr;
        if (ex != nullptr) {
            Reply r;
            if ((v.pick & 1) != 0) {
                r.ke = PeerKe();
            }
            if ((v.pick & 2) != 0) {
                r.nat_oa = {Bytes{1, 0, 0, 0, 198, 18, 0, 2}, Bytes{1, 0, 0, 0, 198, 18, 0, 1}};
            }
            Bytes dg = BuildReply(ex, r, kSkeyidA);
            dg[23] = static_cast<uint8_t>((dg[23] & ~3) | v.pick);  // the entry's offer
            seeds.push_back(quick_seed{v.name, dg});
        }
        StopEngine();
    }
    return seeds;
}

}  // namespace ike
