#include "sdk/ike/fuzz/info/ike_info_entry.h"

#include <cstring>
#include <new>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/info/ike_info.h"
#include "sdk/ike/info/ike_modecfg.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ike/transport/ike_transport.h"

namespace ike {
namespace info_world {

namespace {

constexpr uint32_t kEspMsgId = 0x00e5e5e5;

bool g_record = false;
std::vector<Bytes> *g_sent = nullptr;
std::vector<uint64_t> *g_sent_flags = nullptr;
sa *g_isakmp = nullptr;
sa *g_esp = nullptr;

uint32_t SendSink(IPSC_SendMsg *m, void *) {
    if (g_record && g_sent != nullptr && m->pData != nullptr) {
        try {
            g_sent->emplace_back(m->pData, m->pData + m->ulLen);
            g_sent_flags->push_back(m->ulFlag);
        } catch (const std::bad_alloc &) {
        }
    }
    (void)VOS_Free(m->pData);
    m->pData = nullptr;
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

uint8_t *spi_copy(uint32_t spi) {
    auto *p = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, 4));
    if (p != nullptr) {
        encode_32(p, spi);
    }
    return p;
}

// An SA of the phase, filed under the world's cookies and message id.
sa *make_sa(int phase, uint8_t type, uint32_t msgid) {
    exchange *ex = exchange_create(phase, 1, 1, type);
    if (ex == nullptr) {
        return nullptr;
    }
    std::memcpy(ex->cookies, kICookie, 8);
    std::memcpy(ex->cookies + 8, kRCookie, 8);
    encode_32(ex->message_id, msgid);
    exchange_enter(ex);
    sa *s = nullptr;
    if (sa_create(ex) == 0) {
        s = ex->sa_list.front();
        s->flags |= SA_FLAG_READY;
    }
    exchange_free(ex);
    return s;
}

void add_esp_proto(sa *s) {
    auto *p = new (std::nothrow) proto{};
    if (p == nullptr) {
        return;
    }
    p->owner = s;
    p->proto = IPSEC_PROTO_IPSEC_ESP;
    p->id = 12;  // AES-CBC
    p->spi_sz[0] = p->spi_sz[1] = 4;
    p->spi[0] = spi_copy(kPeerSpi);
    p->spi[1] = spi_copy(kOurSpi);
    p->data = VOS_Malloc(IKE_MEM_MID, s->doi->proto_size);
    if (p->data != nullptr) {
        std::memset(p->data, 0, s->doi->proto_size);
    }
    s->proto_head = s->proto_tail = p;
}

// The first HASH payload's offset when it holds a whole hash, else 0; end
// receives where the payload chain ends.
size_t first_hash(const Bytes &msg, size_t *end) {
    if (msg.size() < ISAKMP_HDR_SZ) {
        return 0;
    }
    size_t at = ISAKMP_HDR_SZ;
    size_t hash_at = 0;
    uint8_t type = msg[16];
    while (type != ISAKMP_PAYLOAD_NONE) {
        if (msg.size() - at < ISAKMP_GEN_SZ) {
            return 0;
        }
        size_t len = decode_16(&msg[at + 2]);
        if (len < ISAKMP_GEN_SZ || len > msg.size() - at) {
            return 0;
        }
        if (type == ISAKMP_PAYLOAD_HASH && hash_at == 0 && len >= ISAKMP_GEN_SZ + HashSize()) {
            hash_at = at;
        }
        type = msg[at];
        at += len;
    }
    *end = at;
    return hash_at;
}

void prf_into(const uint8_t *a, size_t alen, const uint8_t *b, size_t blen, uint8_t *out) {
    prf *p = prf_alloc(PRF_HMAC, HASH_SHA1, kSkeyidA, sizeof(kSkeyidA));
    if (p == nullptr) {
        return;
    }
    uint8_t digest[HASH_MAX];
    p->Init(p->prfctx);
    p->Update(p->prfctx, a, static_cast<uint32_t>(alen));
    p->Update(p->prfctx, b, static_cast<uint32_t>(blen));
    p->Final(digest, p->prfctx);
    prf_free(p);
    std::memcpy(out, digest, HashSize());
}

}  // namespace

uint8_t HashSize() {
    return 20;
}

void Start(bool record_sends) {
    g_record = record_sends;
    if (g_sent == nullptr) {
        g_sent = new std::vector<Bytes>();
        g_sent_flags = new std::vector<uint64_t>();
    }
    g_sent->clear();
    g_sent_flags->clear();
    g_dst = ike_sockaddr_in{16, 2, {0x01, 0xf4}, {198, 18, 0, 1}, {}};
    g_src = ike_sockaddr_in{16, 2, {0x05, 0xf4}, {198, 18, 0, 2}, {}};
    timer_init();
    exchange_init();
    sa_init();
    doi_init();
    (void)ipsec_doi_init();
    isakmp_doi_init();
    cookie_init();
    ike_transport_init();
    info_init();
    modecfg_init();
    exchange_establish_init();
    g_IKEOuterFunc.pfSendPacket = SendSink;

    g_isakmp = make_sa(1, 2, 0);
    if (g_isakmp != nullptr) {
        auto *isa = static_cast<IPSEC_SA_S *>(g_isakmp->data);
        isa->hash = HASH_SHA1;
        isa->prf_type = PRF_HMAC;
        isa->skeyid_len = sizeof(kSkeyidA);
        isa->skeyid_a = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, sizeof(kSkeyidA)));
        if (isa->skeyid_a != nullptr) {
            std::memcpy(isa->skeyid_a, kSkeyidA, sizeof(kSkeyidA));
        }
        cryptoerr err = EOKAY;
        g_isakmp->ks = crypto_init(crypto_get(IKE_CIPHER_AES_CBC), kAesKey, sizeof(kAesKey), &err);
        if (g_isakmp->ks != nullptr) {
            (void)crypto_init_iv(g_isakmp->ks, kIv, sizeof(kIv));
        }
        g_isakmp->name = string_dup("198.18.0.1");
    }
    g_esp = make_sa(2, 32, kEspMsgId);
    if (g_esp != nullptr) {
        g_esp->isakmp_sa = g_isakmp;
        add_esp_proto(g_esp);
    }
    // The transaction exchange, its request sent, waiting for the answer.
    exchange *tx = exchange_create(15, 1, 1, 6);
    if (tx != nullptr) {
        std::memcpy(tx->cookies, kICookie, 8);
        std::memcpy(tx->cookies + 8, kRCookie, 8);
        encode_32(tx->message_id, kTransactionMsgId);
        tx->step = 1;
        tx->exch_pc = exchange_script(tx);
        while (tx->exch_pc != nullptr && *tx->exch_pc != EXCHANGE_SCRIPT_SWITCH) {
            tx->exch_pc++;
        }
        if (tx->exch_pc != nullptr) {
            tx->exch_pc++;
        }
        exchange_enter(tx);
    }
}

void Stop() {
    exchange_establish_quiesce();
    exchange_tab_free();
    sa_tab_free();
    timer_events_free();
    IKE_ModeCfg_FreeRoutes();
    g_IKEOuterFunc.pfSendPacket = nullptr;
    message_notification_hook = nullptr;
    sa_delete_notify_hook = nullptr;
    isakmp_doi_info_sender = nullptr;
    g_stIpsecDoiHooks = IPSEC_DOI_HOOKS_S{};
    ike_transaction_mode_initiator = ipsec_step_table{};
    g_isakmp = nullptr;
    g_esp = nullptr;
    if (g_sent != nullptr) {
        g_sent->clear();
        g_sent_flags->clear();
    }
}

exchange *WaitingQuickMode(uint32_t our_spi) {
    exchange *ex = exchange_create(2, 1, IPSEC_DOI_ID, 32);
    if (ex == nullptr) {
        return nullptr;
    }
    std::memcpy(ex->cookies, kICookie, 8);
    std::memcpy(ex->cookies + 8, kRCookie, 8);
    encode_32(ex->message_id, 0x0e0e0e0e);
    exchange_enter(ex);
    if (sa_create(ex) != 0) {
        exchange_free(ex);
        return nullptr;
    }
    sa *s = ex->sa_list.front();
    auto *p = new (std::nothrow) proto{};
    if (p == nullptr) {
        return ex;
    }
    p->owner = s;
    p->proto = IPSEC_PROTO_IPSEC_ESP;
    p->spi_sz[1] = 4;
    p->spi[1] = spi_copy(our_spi);
    p->data = VOS_Malloc(IKE_MEM_MID, s->doi->proto_size);
    if (p->data != nullptr) {
        std::memset(p->data, 0, s->doi->proto_size);
    }
    s->proto_head = s->proto_tail = p;
    return ex;
}

sa *IsakmpSa() {
    return g_isakmp;
}

sa *EspSa() {
    return g_esp;
}

const std::vector<Bytes> &Sent() {
    static const std::vector<Bytes> none;
    return g_sent != nullptr ? *g_sent : none;
}

const std::vector<uint64_t> &SentFlags() {
    static const std::vector<uint64_t> none;
    return g_sent_flags != nullptr ? *g_sent_flags : none;
}

Bytes Message(uint8_t exch_type, uint32_t msgid, const std::vector<Payload> &payloads) {
    Bytes m(kICookie, kICookie + 8);
    m.insert(m.end(), kRCookie, kRCookie + 8);
    m.push_back(payloads.empty() ? 0 : payloads.front().type);
    m.push_back(0x10);
    m.push_back(exch_type);
    m.push_back(0);  // flags: in the clear
    put32(m, msgid);
    put32(m, 0);
    for (size_t i = 0; i < payloads.size(); i++) {
        m.push_back(i + 1 < payloads.size() ? payloads[i + 1].type : 0);
        m.push_back(0);
        put16(m, static_cast<uint16_t>(payloads[i].body.size() + ISAKMP_GEN_SZ));
        m.insert(m.end(), payloads[i].body.begin(), payloads[i].body.end());
    }
    encode_32(&m[24], static_cast<uint32_t>(m.size()));
    return m;
}

bool Sign(Bytes &msg) {
    size_t end = 0;
    size_t at = first_hash(msg, &end);
    if (at == 0) {
        return false;
    }
    uint8_t *hash = &msg[at + ISAKMP_GEN_SZ];
    size_t hlen = decode_16(&msg[at + 2]);
    switch (msg[18]) {
        case EXCH_INFO:
            prf_into(&msg[20], 4, msg.data() + at + hlen, end - at - hlen, hash);
            return true;
        case 6: {
            // The ATTRIBUTE payload behind the HASH (the chain was walked
            // whole above, so every length is sound).
            size_t p = at;
            uint8_t type = msg[at];  // the HASH's next payload
            p += decode_16(&msg[at + 2]);
            while (p < end && type != ISAKMP_PAYLOAD_ATTRIBUTE) {
                type = msg[p];
                p += decode_16(&msg[p + 2]);
            }
            if (type != ISAKMP_PAYLOAD_ATTRIBUTE || p >= end) {
                return false;
            }
            prf_into(&msg[20], 4, &msg[p], decode_16(&msg[p + 2]), hash);
            return true;
        }
        case EXCH_HEARTBEAT:
            std::memset(hash, 0, HashSize());
            prf_into(msg.data(), end, nullptr, 0, hash);
            return true;
        default:
            return false;
    }
}

Bytes HashBody() {
    return Bytes(HashSize(), 0);
}

Bytes NotifyBody(uint32_t doi, uint8_t proto, uint16_t type, const Bytes &spi, const Bytes &data) {
    Bytes b;
    put32(b, doi);
    b.push_back(proto);
    b.push_back(static_cast<uint8_t>(spi.size()));
    put16(b, type);
    b.insert(b.end(), spi.begin(), spi.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes DeleteBody(uint32_t doi, uint8_t proto, uint8_t spi_sz, uint16_t nspis, const Bytes &spis) {
    Bytes b;
    put32(b, doi);
    b.push_back(proto);
    b.push_back(spi_sz);
    put16(b, nspis);
    b.insert(b.end(), spis.begin(), spis.end());
    return b;
}

Bytes AttributeBody(uint8_t type, uint16_t id, const Bytes &attributes) {
    Bytes b{type, 0};
    put16(b, id);
    b.insert(b.end(), attributes.begin(), attributes.end());
    return b;
}

Bytes SeqnoBody(uint32_t seq) {
    Bytes b;
    put32(b, seq);
    return b;
}

Bytes VarAttribute(uint16_t type, const Bytes &value) {
    Bytes b;
    put16(b, type);
    put16(b, static_cast<uint16_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

Bytes RouteEntries(const std::vector<std::pair<uint32_t, uint32_t>> &entries) {
    Bytes b;
    for (const auto &[addr, mask] : entries) {
        put32(b, addr);
        put32(b, mask);
        b.insert(b.end(), 6, 0);
    }
    return b;
}

std::vector<Seed> SeedMessages() {
    Bytes spi;
    put32(spi, kPeerSpi);
    Bytes cookies(kICookie, kICookie + 8);
    cookies.insert(cookies.end(), kRCookie, kRCookie + 8);
    std::vector<Seed> seeds;
    seeds.push_back({"notify-initial-contact",
                     Message(EXCH_INFO, 0x11111111,
                             {{ISAKMP_PAYLOAD_HASH, HashBody()},
                              {ISAKMP_PAYLOAD_NOTIFY, NotifyBody(1, 1, 24578, cookies, {})}})});
    seeds.push_back(
        {"delete-esp", Message(EXCH_INFO, 0x22222222,
                               {{ISAKMP_PAYLOAD_HASH, HashBody()},
                                {ISAKMP_PAYLOAD_DELETE, DeleteBody(1, 3, 4, 1, spi)}})});
    seeds.push_back(
        {"delete-isakmp", Message(EXCH_INFO, 0x33333333,
                                  {{ISAKMP_PAYLOAD_HASH, HashBody()},
                                   {ISAKMP_PAYLOAD_DELETE, DeleteBody(1, 1, 16, 1, cookies)}})});
    seeds.push_back(
        {"transaction-two-routes",
         Message(
             6, kTransactionMsgId,
             {{ISAKMP_PAYLOAD_HASH, HashBody()},
              {ISAKMP_PAYLOAD_ATTRIBUTE,
               AttributeBody(2, 0x1234,
                             VarAttribute(0x7004, RouteEntries({{0x0a010203, 0xffff0000},
                                                                {0xc0a80101, 0xffffff00}})))}})});
    seeds.push_back({"notify-no-proposal",
                     Message(EXCH_INFO, 0x55555555,
                             {{ISAKMP_PAYLOAD_HASH, HashBody()},
                              {ISAKMP_PAYLOAD_NOTIFY, NotifyBody(1, 3, 14, Bytes(4, 0), {})}})});
    seeds.push_back({"heartbeat", Message(EXCH_HEARTBEAT, 0x44444444,
                                          {{ISAKMP_PAYLOAD_SEQNO, SeqnoBody(1)},
                                           {ISAKMP_PAYLOAD_HASH, HashBody()},
                                           {ISAKMP_PAYLOAD_NOTIFY,
                                            NotifyBody(1, 1, 34793, {}, SeqnoBody(1))}})});
    for (Seed &s : seeds) {
        (void)Sign(s.bytes);
    }
    return seeds;
}

}  // namespace info_world

int ike_info_entry(const uint8_t *data, size_t size) {
    info_world::Start(false);
    (void)info_world::WaitingQuickMode(info_world::kQuickSpi);
    info_world::Bytes msg(data, data + size);
    (void)info_world::Sign(msg);
    int rc = 1;
    if (!msg.empty()) {
        auto *buf = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, msg.size()));
        if (buf != nullptr) {
            std::memcpy(buf, msg.data(), msg.size());
            ike_datagram d{buf, static_cast<uint32_t>(msg.size())};
            rc = ike_handle_messages(&d);
        }
    }
    // The attribute walker on its own, over the raw bytes.
    (void)IKE_ModeCfg_Attribute_Map(data, static_cast<uint32_t>(size));
    info_world::Stop();
    return rc;
}

}  // namespace ike
