#include "sdk/ike/tests/transport/ike_transport_kit.h"

#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/timer/ike_timer.h"

namespace ike_test {

using namespace ike;

Seen g_seen;

namespace {

void put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

Bytes generic(uint8_t next, const Bytes &body) {
    Bytes b{next, 0};
    put16(b, static_cast<uint16_t>(body.size() + 4));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

int Step(message *msg) {
    exchange *ex = msg->exchange;
    bool sending = (ex->step & 1) != ex->initiator;
    if (sending) {
        uint8_t *b = message_buffer_alloc(8);
        (void)message_add_payload(msg,
                                  ex->type == 2 && ex->step < 2 ? ISAKMP_PAYLOAD_SA
                                  : ex->type == 6               ? ISAKMP_PAYLOAD_HASH
                                                                : ISAKMP_PAYLOAD_KEY_EXCH,
                                  b, 8, true);
        if (ex->type == 2 && ex->step >= 2) {
            b = message_buffer_alloc(8);
            (void)message_add_payload(msg, ISAKMP_PAYLOAD_NONCE, b, 8, true);
        }
        if (ex->type == 6) {
            b = message_buffer_alloc(8);
            (void)message_add_payload(msg, ISAKMP_PAYLOAD_ATTRIBUTE, b, 8, true);
        }
        return 0;
    }
    g_seen.recv_steps.push_back(ex->step);
    if (g_seen.step_fail != 0) {
        return -1;
    }
    for (auto &list : msg->payloads) {
        for (payload &p : list) {
            p.flags |= PL_MARK;
        }
    }
    return 0;
}

int Situation(const uint8_t *, size_t *sz, size_t len) {
    if (len < 4) {
        return -1;
    }
    *sz = 4;
    return 0;
}
int Proto(uint8_t proto) {
    return proto == 3 ? 0 : -1;
}
int TransformId(uint8_t, uint8_t id) {
    return id == 1 || id == 12 ? 0 : -1;
}
int Notification(uint16_t type) {
    g_seen.doi_notify_asked.push_back(type);
    return 0;
}
int ValidateExchange(uint8_t type) {
    return type == 32 ? 0 : -1;
}
const int16_t *Script(uint8_t type) {
    return type == 32 ? script_quick_mode : nullptr;
}
keystate *GetKeystate(message *msg) {
    (void)msg;
    return TestKeystate();
}

doi g_doi = [] {
    doi d{};
    d.id = 1;
    d.exchange_script = Script;
    d.get_keystate = GetKeystate;
    d.validate_exchange = ValidateExchange;
    d.validate_notification = Notification;
    d.validate_proto = Proto;
    d.validate_situation = Situation;
    d.validate_transform_id = TransformId;
    d.initiator = Step;
    d.responder = Step;
    return d;
}();

uint32_t Send(IPSC_SendMsg *m, void *) {
    g_seen.sent.emplace_back(m->pData, m->pData + m->ulLen);
    g_seen.sent_flags.push_back(m->ulFlag);
    ke_timeval now{};
    (void)ke_gettimeofday(&now);
    g_seen.sent_at.push_back(now.tv_sec);
    (void)VOS_Free(m->pData);
    return 0;
}

void Notified(const message *, uint16_t notify, const drop_proto *proto) {
    g_seen.notifications.push_back(notify);
    g_seen.notify_spis.push_back(proto != nullptr && proto->spi != nullptr
                                     ? Bytes(proto->spi, proto->spi + proto->spi_len)
                                     : Bytes{});
}

void GiveUp(void *, const char *, void *) {
    g_seen.giveups++;
}

}  // namespace

Bytes Datagram::Build() const {
    Bytes b(ISAKMP_HDR_SZ, 0);
    std::memcpy(b.data(), kICookie, 8);
    if (rcookie_zero == 0) {
        std::memcpy(b.data() + 8, kRCookie, 8);
    }
    b.resize(16);
    b.push_back(payloads.empty() ? 0 : payloads[0].type);
    b.push_back(version);
    b.push_back(exch_type);
    b.push_back(flags);
    for (int i = 3; i >= 0; i--) {
        b.push_back(static_cast<uint8_t>(msgid >> (8 * i)));
    }
    b.insert(b.end(), 4, 0);
    for (size_t i = 0; i < payloads.size(); i++) {
        uint8_t next = i + 1 < payloads.size() ? payloads[i + 1].type : 0;
        Bytes g = generic(next, payloads[i].body);
        b.insert(b.end(), g.begin(), g.end());
    }
    uint32_t len = static_cast<uint32_t>(b.size());
    for (int i = 0; i < 4; i++) {
        b[24 + i] = static_cast<uint8_t>(len >> (8 * (3 - i)));
    }
    return b;
}

Bytes SaBody(std::initializer_list<Bytes> proposals) {
    Bytes b{0, 0, 0, 1, 0, 0, 0, 1};  // DOI 1, situation IDENTITY_ONLY
    for (const Bytes &p : proposals) {
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

Bytes Proposal(uint8_t no, uint8_t next, std::initializer_list<Bytes> transforms) {
    Bytes body{no, 3, 0, static_cast<uint8_t>(transforms.size())};
    for (const Bytes &t : transforms) {
        body.insert(body.end(), t.begin(), t.end());
    }
    return generic(next, body);
}

Bytes Transform(uint8_t no, uint8_t next) {
    // One basic attribute: encapsulation mode 1 (RFC 2407 4.5).
    return generic(next, Bytes{no, 12, 0, 0, 0x80, 4, 0, 1});
}

Bytes NotifyBody(uint16_t type, uint8_t spi_sz) {
    Bytes b{0, 0, 0, 1, 1, spi_sz};
    put16(b, type);
    b.insert(b.end(), spi_sz, 0x5a);
    return b;
}

void StartEngine() {
    g_seen = Seen{};
    timer_init();
    exchange_init();
    sa_init();
    doi_init();
    doi_register(&g_doi);
    isakmp_doi_init();
    cookie_init();
    ike_transport_init();
    g_IKEOuterFunc.pfSendPacket = Send;
    message_notification_hook = Notified;
    transaction_giveup_hook = GiveUp;
    g_dst = ike_sockaddr_in{16, 2, {0, 0}, {198, 18, 0, 1}, {}};
    g_src = ike_sockaddr_in{16, 2, {0, 0}, {198, 18, 0, 2}, {}};
}

void StopEngine() {
    exchange_tab_free();
    sa_tab_free();
    timer_events_free();
    g_IKEOuterFunc = IKE_OUTER_FUNC_S{};
    message_notification_hook = nullptr;
    transaction_giveup_hook = nullptr;
}

exchange *Phase1(uint8_t type, uint8_t step, sa **sa_out) {
    exchange *ex = exchange_create(1, 1, 1, type);
    std::memcpy(ex->cookies, kICookie, 8);
    std::memcpy(ex->cookies + 8, kRCookie, 8);
    exchange_enter(ex);
    (void)sa_create(ex);
    sa *s = ex->sa_list.front();
    s->flags |= SA_FLAG_READY;
    for (uint8_t i = 0; i < step; i++) {
        ex->step++;
        while (*ex->exch_pc != EXCHANGE_SCRIPT_SWITCH && *ex->exch_pc != EXCHANGE_SCRIPT_END) {
            ex->exch_pc++;
        }
        if (*ex->exch_pc == EXCHANGE_SCRIPT_SWITCH) {
            ex->exch_pc++;
        }
    }
    if (sa_out != nullptr) {
        *sa_out = s;
    }
    return ex;
}

keystate *TestKeystate() {
    cryptoerr err = EOKAY;
    keystate *ks = crypto_init(crypto_get(IKE_CIPHER_3DES_CBC), kKey, sizeof(kKey), &err);
    if (ks != nullptr) {
        (void)crypto_init_iv(ks, kIv, sizeof(kIv));
    }
    return ks;
}

int Handle(const Bytes &dgram) {
    message *msg = message_alloc(dgram.data(), static_cast<uint32_t>(dgram.size()));
    return message_handle(msg);
}

}  // namespace ike_test
