#include "sdk/ike/tests/phase1/ike_phase1_kit.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "platform/bytes/secret_wipe.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/module/ike_module.h"
#include "sdk/ike/phase1/ike_phase1.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

namespace ike_test {

using namespace ike;

std::vector<int> g_notifies;
std::vector<std::pair<uint64_t, std::string>> g_errors;

namespace {

void OnNotification(const message *, uint16_t notify, const drop_proto *) {
    g_notifies.push_back(notify);
}

uint32_t OnError(uint64_t code, const char *text) {
    g_errors.emplace_back(code, text);
    return 0;
}

}  // namespace

void StartEngine() {
    pelk::ipsc::StartMemoryForTest();
    (void)group_init();
    g_notifies.clear();
    g_errors.clear();
    vid_init();
    timer_init();
    exchange_init();
    sa_init();
    doi_init();
    (void)ipsec_doi_init();
    ike_phase1_init();
    exchange_establish_init();
    ike_transport_init();
    message_notification_hook = OnNotification;
    g_IKEOuterFunc.pfNotify = OnError;
    g_dst = ike_sockaddr_in{16, 2, {0, 0}, {198, 18, 0, 1}, {}};
    g_src = ike_sockaddr_in{16, 2, {0, 0}, {198, 18, 0, 2}, {}};
    ike_policy_S = IKE_POLICY_S{1, 9, 2, 1, 2, 86400};
    ike_peer_S = IKE_PEER_S{};
    std::strcpy(ike_peer_S.acPreSharedSecret, "phase1-test-secret");
    ike_peer_S.ulExchangeType = 2;
    ike_peer_S.ulIdType = 1;
    ike_peer_S.ulNatTraversal = 1;
}

void StopEngine() {
    exchange_establish_quiesce();
    exchange_tab_free();
    sa_tab_free();
    timer_events_free();
    message_notification_hook = nullptr;
    g_IKEOuterFunc = IKE_OUTER_FUNC_S{};
    ike_phase1_key_hook = nullptr;
    pelk::wipe_secret(&ike_peer_S, sizeof(ike_peer_S));
}

exchange *NewExchange(uint8_t type) {
    exchange *ex = exchange_create(1, 1, 1, type);
    if (ex == nullptr) {
        return nullptr;
    }
    ex->name = string_dup("198.18.0.1");
    ex->peer = &ike_peer_S;
    for (int i = 0; i < 16; i++) {
        ex->cookies[i] = static_cast<uint8_t>(0xa0 + i);
    }
    exchange_enter(ex);
    if (sa_create(ex) != 0) {
        return nullptr;
    }
    return ex;
}

message *Received(exchange *ex, const std::vector<Pl> &payloads) {
    Bytes d(ISAKMP_HDR_SZ, 0);
    std::memcpy(d.data(), ex->cookies, 16);
    d[16] = payloads.empty() ? 0 : payloads[0].type;
    d[17] = ISAKMP_VERSION;
    d[18] = ex->type;
    for (size_t i = 0; i < payloads.size(); i++) {
        size_t len = payloads[i].body.size() + ISAKMP_GEN_SZ;
        d.push_back(i + 1 < payloads.size() ? payloads[i + 1].type : 0);
        d.push_back(0);
        d.push_back(static_cast<uint8_t>(len >> 8));
        d.push_back(static_cast<uint8_t>(len));
        d.insert(d.end(), payloads[i].body.begin(), payloads[i].body.end());
    }
    encode_32(d.data() + 24, static_cast<uint32_t>(d.size()));
    message *m = message_alloc(d.data(), static_cast<uint32_t>(d.size()));
    if (m == nullptr) {
        return nullptr;
    }
    m->exchange = ex;
    m->isakmp_sa = ex->sa_list.empty() ? nullptr : ex->sa_list.front();
    if (message_parse_payloads(m) != 0) {
        message_free(m);
        return nullptr;
    }
    return m;
}

message *Outgoing(exchange *ex) {
    message *m = message_alloc(nullptr, ISAKMP_HDR_SZ);
    m->exchange = ex;
    m->isakmp_sa = ex->sa_list.empty() ? nullptr : ex->sa_list.front();
    (void)message_setup_header(m, ex->type, 0, ex->message_id);
    return m;
}

Bytes Hmac(const char *md, const Bytes &key, const Bytes &data) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_get_digestbyname(md), key.data(), static_cast<int>(key.size()), data.data(),
         data.size(), out, &n);
    return Bytes(out, out + n);
}

Bytes Digest(const char *md, const Bytes &data) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_get_digestbyname(md), nullptr);
    return Bytes(out, out + n);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes Raw(const uint8_t *p, size_t n) {
    return p != nullptr ? Bytes(p, p + n) : Bytes{};
}

Bytes Attrs(uint16_t enc, uint16_t key_bits, uint16_t hash, uint16_t auth, uint16_t group,
            uint32_t life) {
    auto basic = [](Bytes &b, uint16_t type, uint16_t v) {
        b.insert(b.end(), {static_cast<uint8_t>(0x80 | type >> 8), static_cast<uint8_t>(type),
                           static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    };
    Bytes b;
    basic(b, 1, enc);
    if (key_bits != 0) {
        basic(b, 14, key_bits);
    }
    basic(b, 2, hash);
    basic(b, 3, auth);
    basic(b, 4, group);
    basic(b, 11, 1);
    b.insert(b.end(), {0x00, 0x0c, 0x00, 0x04, static_cast<uint8_t>(life >> 24),
                       static_cast<uint8_t>(life >> 16), static_cast<uint8_t>(life >> 8),
                       static_cast<uint8_t>(life)});
    return b;
}

Bytes SaBody(const std::vector<Bytes> &transforms) {
    Bytes xfs;
    for (size_t i = 0; i < transforms.size(); i++) {
        size_t len = 8 + transforms[i].size();
        xfs.insert(xfs.end(), {static_cast<uint8_t>(i + 1 < transforms.size() ? 3 : 0), 0,
                               static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                               static_cast<uint8_t>(i), 1, 0, 0});
        xfs.insert(xfs.end(), transforms[i].begin(), transforms[i].end());
    }
    size_t plen = 8 + xfs.size();
    Bytes b = {0, 0, 0, 1, 0, 0, 0, 1};
    b.insert(b.end(), {0, 0, static_cast<uint8_t>(plen >> 8), static_cast<uint8_t>(plen), 1, 1, 0,
                       static_cast<uint8_t>(transforms.size())});
    b.insert(b.end(), xfs.begin(), xfs.end());
    return b;
}

}  // namespace ike_test
