#include "sdk/ike/fuzz/phase1/ike_phase1_entry.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/cert/ike_cert.h"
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
#include "sdk/ike/module/ike_module.h"
#include "sdk/ike/phase1/ike_phase1.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ike/transport/ike_transport.h"

namespace ike {

namespace {

using Bytes = std::vector<uint8_t>;

void start_once() {
    static bool started = [] {
        (void)group_init();
        vid_init();
        timer_init();
        exchange_init();
        sa_init();
        doi_init();
        (void)ipsec_doi_init();
        ike_phase1_init();
        ike_transport_init();
        g_dst = ike_sockaddr_in{16, 2, {0, 0}, {198, 18, 0, 1}, {}};
        g_src = ike_sockaddr_in{16, 2, {0, 0}, {198, 18, 0, 2}, {}};
        ike_policy_S = IKE_POLICY_S{1, 9, 2, 1, 2, 86400};
        ike_peer_S = IKE_PEER_S{};
        std::strcpy(ike_peer_S.acPreSharedSecret, "fuzz");
        ike_peer_S.ulExchangeType = 2;
        ike_peer_S.ulIdType = 1;
        ike_peer_S.ulNatTraversal = 1;
        return true;
    }();
    (void)started;
}

uint8_t *filled(size_t n, uint8_t v) {
    auto *p = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, n));
    std::memset(p, v, n);
    return p;
}

// An initiator exchange as it stands before the reply: proposal offered,
// keys present, our ID sent.
exchange *ready_exchange(uint8_t auth) {
    exchange *ex = exchange_create(1, 1, 1, 2);
    if (ex == nullptr) {
        return nullptr;
    }
    ex->name = string_dup("198.18.0.1");
    ex->peer = &ike_peer_S;
    if (sa_create(ex) != 0) {
        exchange_free(ex);
        return nullptr;
    }
    message *m = message_alloc(nullptr, ISAKMP_HDR_SZ);
    m->exchange = ex;
    (void)message_setup_header(m, 2, 0, ex->message_id);
    (void)initiator_send_SA(m);
    message_free(m);
    auto *ie = static_cast<IPSEC_EXCH_S *>(ex->data);
    ie->hash_xf = hash_get(HASH_SHA1);
    ie->auth = ike_auth_get(auth);
    ie->g_x_len = 128;
    ie->g_xi = filled(128, 2);
    ie->g_xr = filled(128, 3);
    ie->skeyid_len = 20;
    ie->skeyid = filled(20, 4);
    ex->id_i = filled(8, 0);
    ex->id_i_len = 8;
    ex->id_i[0] = 1;
    return ex;
}

void run_readers(const uint8_t *data, size_t size, uint8_t auth, uint64_t mode, uint64_t id_type) {
    ike_peer_S.ulExchangeType = mode;
    ike_peer_S.ulIdType = id_type;
    exchange *ex = ready_exchange(auth);
    if (ex == nullptr) {
        return;
    }
    message *msg = message_alloc(data, static_cast<uint32_t>(size));
    if (msg != nullptr) {
        msg->exchange = ex;
        msg->isakmp_sa = ex->sa_list.front();
        if (message_parse_payloads(msg) == 0) {
            if (!msg->payloads[ISAKMP_PAYLOAD_SA].empty()) {
                (void)initiator_recv_SA(msg);
                auto *ie = static_cast<IPSEC_EXCH_S *>(ex->data);
                ie->hash_xf = hash_get(HASH_SHA1);  // whatever the reply chose
                ie->auth = ike_auth_get(auth);
            }
            (void)recv_VID(msg);
            (void)recv_NAT_D(msg);
            (void)exchange_save_certreq(msg);
            (void)exchange_save_nonce(msg);
            if (recv_ID(msg) != 0 && !msg->payloads[ISAKMP_PAYLOAD_ID].empty() &&
                ex->id_r == nullptr) {
                // Let the authentication readers run on a refused ID too.
                ex->id_r = filled(8, 0);
                ex->id_r_len = 8;
            }
            (void)recv_AUTH(msg);
        }
        message_free(msg);
    }
    exchange_free_with_sas(ex);
}

}  // namespace

int ike_phase1_entry(const uint8_t *data, size_t size) {
    start_once();
    if (data == nullptr || size == 0 || size > 0xffff) {
        return 0;
    }
    message *probe = message_alloc(data, static_cast<uint32_t>(size));
    int rc = probe != nullptr ? message_parse_payloads(probe) : 0;
    if (probe != nullptr) {
        message_free(probe);
    }
    run_readers(data, size, 1, 2, 1);
    run_readers(data, size, 1, 4, 2);
    run_readers(data, size, 3, 2, 9);
    void *cert = x509_cert_get(data, static_cast<uint32_t>(size));
    if (cert != nullptr) {
        int n = 0;
        uint8_t **ids = nullptr;
        uint32_t *lens = nullptr;
        if (x509_cert_get_subjects(cert, &n, &ids, &lens) != 0) {
            cert_free_subjects(n, ids, lens);
        }
        EVP_PKEY *key = nullptr;
        if (x509_cert_get_key(cert, &key) != 0) {
            EVP_PKEY_free(key);
        }
        (void)x509_cert_validate(cert);
        x509_cert_free(cert);
    }
    (void)x509_certreq_validate(data, static_cast<uint32_t>(size));
    return rc;
}

namespace {

void add(Bytes &d, uint8_t type, const Bytes &body, bool last) {
    (void)type;
    size_t len = body.size() + 4;
    d.push_back(0);  // patched by the next payload
    d.push_back(0);
    d.push_back(static_cast<uint8_t>(len >> 8));
    d.push_back(static_cast<uint8_t>(len));
    d.insert(d.end(), body.begin(), body.end());
    (void)last;
}

Bytes datagram(uint8_t exch, const std::vector<std::pair<uint8_t, Bytes>> &pls) {
    Bytes d(ISAKMP_HDR_SZ, 0);
    for (int i = 0; i < 16; i++) {
        d[i] = static_cast<uint8_t>(0x10 + i);
    }
    d[16] = pls.empty() ? 0 : pls[0].first;
    d[17] = ISAKMP_VERSION;
    d[18] = exch;
    for (size_t i = 0; i < pls.size(); i++) {
        size_t at = d.size();
        add(d, pls[i].first, pls[i].second, i + 1 == pls.size());
        d[at] = i + 1 < pls.size() ? pls[i + 1].first : 0;
    }
    encode_32(d.data() + 24, static_cast<uint32_t>(d.size()));
    return d;
}

Bytes sa_body() {
    Bytes attrs = {0x80, 1, 0, 7, 0x80, 14, 0, 192, 0x80, 2,  0, 2, 0x80, 3, 0,    1,
                   0x80, 4, 0, 2, 0x80, 11, 0, 1,   0,    12, 0, 4, 0,    1, 0x51, 0x80};
    Bytes xf = {0, 0, 0, static_cast<uint8_t>(8 + attrs.size()), 0, 1, 0, 0};
    xf.insert(xf.end(), attrs.begin(), attrs.end());
    Bytes b = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, static_cast<uint8_t>(8 + xf.size()), 1, 1, 0, 1};
    b.insert(b.end(), xf.begin(), xf.end());
    return b;
}

Bytes cert_der() {
    EVP_PKEY *k = EVP_RSA_gen(1024);
    X509 *c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
    X509_gmtime_adj(X509_getm_notBefore(c), 0);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, k);
    X509_NAME *n = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("gw.test"), -1, -1, 0);
    X509_set_issuer_name(c, n);
    X509_sign(c, k, EVP_sha256());
    int len = i2d_X509(c, nullptr);
    Bytes der(static_cast<size_t>(len));
    unsigned char *p = der.data();
    i2d_X509(c, &p);
    X509_free(c);
    EVP_PKEY_free(k);
    return der;
}

}  // namespace

std::vector<std::vector<uint8_t>> ike_phase1_seed_messages() {
    Bytes vid(VID_NAT_TRAVERSAL0, VID_NAT_TRAVERSAL0 + 16);
    Bytes id = {1, 0, 0, 0, 198, 18, 0, 1};
    Bytes fqdn = {2, 0, 0, 0, 'g', 'w'};
    Bytes der = cert_der();
    Bytes cert = {4};
    cert.insert(cert.end(), der.begin(), der.end());
    Bytes dn = {0x30, 0x12, 0x31, 0x10, 0x30, 0x0e, 0x06, 0x03, 0x55, 0x04,
                0x03, 0x0c, 0x07, 'g',  'w',  '.',  't',  'e',  's',  't'};
    Bytes certreq = {4};
    certreq.insert(certreq.end(), dn.begin(), dn.end());
    Bytes dn_id = {9, 0, 0, 0};
    dn_id.insert(dn_id.end(), dn.begin(), dn.end());
    return {
        datagram(2, {{ISAKMP_PAYLOAD_SA, sa_body()}, {ISAKMP_PAYLOAD_VENDOR, vid}}),
        datagram(2, {{ISAKMP_PAYLOAD_KEY_EXCH, Bytes(128, 5)},
                     {ISAKMP_PAYLOAD_NONCE, Bytes(16, 6)},
                     {ISAKMP_PAYLOAD_CERT_REQ, certreq},
                     {ISAKMP_PAYLOAD_NAT_D, Bytes(20, 7)},
                     {ISAKMP_PAYLOAD_NAT_D, Bytes(20, 8)}}),
        datagram(2, {{ISAKMP_PAYLOAD_ID, id}, {ISAKMP_PAYLOAD_HASH, Bytes(20, 9)}}),
        datagram(2, {{ISAKMP_PAYLOAD_ID, dn_id},
                     {ISAKMP_PAYLOAD_CERT, cert},
                     {ISAKMP_PAYLOAD_SIG, Bytes(128, 10)}}),
        datagram(4, {{ISAKMP_PAYLOAD_SA, sa_body()},
                     {ISAKMP_PAYLOAD_KEY_EXCH, Bytes(128, 5)},
                     {ISAKMP_PAYLOAD_NONCE, Bytes(16, 6)},
                     {ISAKMP_PAYLOAD_ID, fqdn},
                     {ISAKMP_PAYLOAD_HASH, Bytes(20, 9)},
                     {ISAKMP_PAYLOAD_NAT_D, Bytes(20, 7)},
                     {ISAKMP_PAYLOAD_NAT_D, Bytes(20, 8)}}),
        der,
    };
}

}  // namespace ike
