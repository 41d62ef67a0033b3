// Phase-1 authentication methods (RFC 2409 5): SKEYID per method, the own
// HASH_I/HASH_R, the HASH payload of pre-shared keys and the CERT and SIG
// payloads of RSA signatures.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/bytes/byte_io.h"
#include "platform/bytes/secret_wipe.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/cert/ike_cert.h"
#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/phase1/ike_phase1.h"
#include "sdk/ike/phase1/ike_phase1_internal.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_owner.h"

namespace ike {

using namespace phase1;

namespace {

const IKE_AUTH_S kAuthTable[] = {
    {IKE_AUTH_PRE_SHARED, pre_shared_gen_skeyid, pre_shared_decode_hash, pre_shared_encode_hash},
    {IKE_AUTH_DSS, sig_gen_skeyid, pre_shared_decode_hash, pre_shared_encode_hash},
    {IKE_AUTH_RSA_SIG, sig_gen_skeyid, rsa_sig_decode_hash, rsa_sig_encode_hash},
    {IKE_AUTH_RSA_ENC, pke_gen_skeyid, pre_shared_decode_hash, pre_shared_encode_hash},
    {IKE_AUTH_RSA_ENC_REV, pke_gen_skeyid, pre_shared_decode_hash, pre_shared_encode_hash},
};

// An RSA signature made by the certificate folder's key: up to 8192 bits.
constexpr size_t kSigMax = 1024;

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};

uint8_t *prf_key_out(const IPSEC_EXCH_S *ie, const uint8_t *key, size_t key_len,
                     const span_in *parts, size_t count, size_t *len) {
    const size_t size = ie->hash_xf->hashsize;
    ipsc::VosSecret out(alloc_bytes(size), size);
    if (out.get() == nullptr ||
        prf_over(ie, key, key_len, parts, count, static_cast<uint8_t *>(out.get())) != 0) {
        return nullptr;
    }
    *len = size;
    return static_cast<uint8_t *>(out.release());
}

payload *first_payload(message *msg, uint8_t type) {
    return msg->payloads[type].empty() ? nullptr : &msg->payloads[type].front();
}

uint32_t payload_len(const payload &p) {
    return field_get_num(&isakmp_gen_fld[GEN_LENGTH], p.p);
}

}  // namespace

const IKE_AUTH_S *ike_auth_get(uint16_t method) {
    for (const IKE_AUTH_S &a : kAuthTable) {
        if (a.type == method) {
            return &a;
        }
    }
    return nullptr;
}

const char *get_pre_shared_key(exchange *ex, size_t *len) {
    if (ex == nullptr || ex->peer == nullptr || len == nullptr) {
        return nullptr;
    }
    *len = strnlen(ex->peer->acPreSharedSecret, sizeof(ex->peer->acPreSharedSecret));
    return ex->peer->acPreSharedSecret;
}

int ike_auth_hash(exchange *ex, uint8_t *out) {
    auto *ie = ex != nullptr ? static_cast<IPSEC_EXCH_S *>(ex->data) : nullptr;
    if (ie == nullptr || ie->hash_xf == nullptr || out == nullptr || ie->skeyid == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Auth hash failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    const uint8_t *ck = ex->cookies;
    // HASH_I = prf(SKEYID, g^xi | g^xr | CKY-I | CKY-R | SAi_b | IDii_b),
    // HASH_R with the roles swapped (RFC 2409 5).
    bool ini = ex->initiator != 0;
    span_in parts[] = {{ini ? ie->g_xi : ie->g_xr, ie->g_x_len},
                       {ini ? ie->g_xr : ie->g_xi, ie->g_x_len},
                       {ini ? ck : ck + 8, 8},
                       {ini ? ck + 8 : ck, 8},
                       {ie->sa_i_b, ie->sa_i_b_len},
                       {ini ? ex->id_i : ex->id_r, ini ? ex->id_i_len : ex->id_r_len}};
    log_debug("[%lu][Auth hash][type %d, id %d, length %d]", 0UL,
              static_cast<int>(ie->hash_xf->type), ini ? 1 : 0, static_cast<int>(ie->skeyid_len));
    if (prf_over(ie, ie->skeyid, ie->skeyid_len, parts, 6, out) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Auth hash failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    return 0;
}

uint8_t *pre_shared_gen_skeyid(exchange *ex, size_t *len) {
    auto *ie = ex != nullptr ? static_cast<IPSEC_EXCH_S *>(ex->data) : nullptr;
    if (ie == nullptr || ie->hash_xf == nullptr || len == nullptr) {
        log_invalid_parameter("Generate skeyid", __LINE__);
        return nullptr;
    }
    size_t text_len = 0;
    const char *text = get_pre_shared_key(ex, &text_len);
    if (text == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Generate skeyid failed][reason:no key found for peer %s]",
                ex->name != nullptr ? ex->name : "");
        return nullptr;
    }
    std::string key(text, text_len);
    size_t key_len = key.size();
    ipsc::VosSecret raw(nullptr, 0);
    if (key.size() >= 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X')) {
        key_len = (key.size() - 1) / 2;
        raw.reset(alloc_bytes(key_len), key_len);
        if (raw.get() == nullptr) {
            DDM_LOG(kIke, kError, "[%lu][Generate skeyid failed][reason:malloc failed][line:%d]",
                    __LINE__);
            pelk::wipe_secret(key.data(), key.size());
            return nullptr;
        }
        if (hex2raw(key.c_str() + 2, static_cast<uint8_t *>(raw.get()), key_len) != 0) {
            pelk::wipe_secret(key.data(), key.size());
            log_error(IKE_ERR_ESTABLISH, "pre-shared gen: invalid hex key");
            return nullptr;
        }
    }
    span_in parts[] = {{ex->nonce_i, ex->nonce_i_len}, {ex->nonce_r, ex->nonce_r_len}};
    const auto *k = raw.get() != nullptr ? static_cast<const uint8_t *>(raw.get())
                                         : reinterpret_cast<const uint8_t *>(key.data());
    uint8_t *skeyid = prf_key_out(ie, k, key_len, parts, 2, len);
    pelk::wipe_secret(key.data(), key.size());
    if (skeyid == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Generate skeyid failed][reason:malloc failed][line:%d]",
                __LINE__);
    }
    return skeyid;
}

uint8_t *sig_gen_skeyid(exchange *ex, size_t *len) {
    auto *ie = ex != nullptr ? static_cast<IPSEC_EXCH_S *>(ex->data) : nullptr;
    if (ie == nullptr || ie->hash_xf == nullptr || ie->g_xy == nullptr || len == nullptr) {
        log_invalid_parameter("Signature generate skeyid", __LINE__);
        return nullptr;
    }
    size_t key_len = ex->nonce_i_len + ex->nonce_r_len;
    uint8_t *key = alloc_bytes(key_len);
    if (key == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Signature generate skeyid failed][reason:malloc failed][line:%d]", __LINE__);
        return nullptr;
    }
    if (ex->nonce_i_len != 0) {
        std::memcpy(key, ex->nonce_i, ex->nonce_i_len);
    }
    if (ex->nonce_r_len != 0) {
        std::memcpy(key + ex->nonce_i_len, ex->nonce_r, ex->nonce_r_len);
    }
    span_in parts[] = {{ie->g_xy, ie->g_x_len}};
    uint8_t *skeyid = prf_key_out(ie, key, key_len, parts, 1, len);
    ipsc::free_secret(key, key_len);
    return skeyid;
}

uint8_t *pke_gen_skeyid(exchange *ex, size_t *len) {
    auto *ie = ex != nullptr ? static_cast<IPSEC_EXCH_S *>(ex->data) : nullptr;
    if (ie == nullptr || ie->hash_xf == nullptr || len == nullptr) {
        log_invalid_parameter("Encrypt generate skeyid", __LINE__);
        return nullptr;
    }
    hash *h = ie->hash_xf;
    uint8_t key[HASH_MAX];
    h->Init(h->ctx);
    h->Update(h->ctx, ex->nonce_i, static_cast<uint32_t>(ex->nonce_i_len));
    h->Update(h->ctx, ex->nonce_r, static_cast<uint32_t>(ex->nonce_r_len));
    h->Final(key, h->ctx);
    span_in parts[] = {{ex->cookies, ISAKMP_HDR_COOKIES_LEN}};
    uint8_t *skeyid = prf_key_out(ie, key, h->hashsize, parts, 1, len);
    pelk::wipe_secret(key, sizeof(key));
    return skeyid;
}

int pre_shared_decode_hash(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    IPSEC_EXCH_S *ie = doi_data(msg);
    payload *p = msg != nullptr ? first_payload(msg, ISAKMP_PAYLOAD_HASH) : nullptr;
    if (ie == nullptr || ie->hash_xf == nullptr || p == nullptr) {
        log_invalid_parameter("Decode hash", __LINE__);
        return -1;
    }
    uint32_t hs = ie->hash_xf->hashsize;
    pelk::ByteReader r(p->p, payload_len(*p));
    std::span<const uint8_t> data;
    if (!r.skip(ISAKMP_GEN_SZ) || r.remaining() != hs || !r.read_span(hs, data)) {
        DDM_LOG(kIke, kError,
                "[%lu][Decode hash failed][reason:invalid parameter][line:%d] "
                "(%u bytes, hash %u)",
                __LINE__, payload_len(*p), hs);
        return -1;
    }
    uint8_t *&slot = ex->initiator ? ie->hash_r : ie->hash_i;
    ipsc::free_secret(slot, hs);
    slot = alloc_bytes(hs);
    if (slot == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Decode hash failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    std::memcpy(slot, data.data(), hs);
    log_debug("decode hash HASH_%c", ex->initiator ? 'R' : 'I');
    p->flags |= PL_MARK;
    return 0;
}

int pre_shared_encode_hash(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    IPSEC_EXCH_S *ie = doi_data(msg);
    if (ie == nullptr || ie->hash_xf == nullptr) {
        log_invalid_parameter("Encode hash", __LINE__);
        return -1;
    }
    uint32_t hs = ie->hash_xf->hashsize;
    ipsc::VosPtr<uint8_t> buf(message_buffer_alloc(hs + ISAKMP_GEN_SZ));
    if (buf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Encode hash failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    if (ike_auth_hash(ex, buf.get() + ISAKMP_GEN_SZ) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Encode hash failed][reason:auth hash error]");
        return -1;
    }
    log_debug("encode hash HASH_%c", ex->initiator ? 'I' : 'R');
    if (message_add_payload(msg, ISAKMP_PAYLOAD_HASH, buf.get(), hs + ISAKMP_GEN_SZ, true) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Encode hash failed][reason:add payload error]");
        return -1;
    }
    (void)buf.release();  // the message's payload now
    return 0;
}

int rsa_sig_encode_hash(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    IPSEC_EXCH_S *ie = doi_data(msg);
    if (ie == nullptr || ie->hash_xf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Signature encode failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    const uint8_t *own_id = ex->initiator ? ex->id_i : ex->id_r;
    size_t own_len = ex->initiator ? ex->id_i_len : ex->id_r_len;
    const cert_handler *h = cert_get(ISAKMP_CERTENC_X509_SIG);
    if (h == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Signature encode hash failed][reason:get cert error]");
        return -1;
    }
    uint8_t *der_out = nullptr;
    uint32_t der_len = 0;
    const int obtained =
        h->cert_obtain(own_id, static_cast<uint32_t>(own_len), nullptr, &der_out, &der_len);
    ipsc::CPtr<uint8_t> der(der_out);
    if (obtained == 0 || der_len > 0xffff - ISAKMP_GEN_SZ - 1) {
        DDM_LOG(kIke, kError, "[%lu][Signature encode hash failed][reason:no certificate to send]");
        return -1;
    }
    uint32_t cert_size = ISAKMP_GEN_SZ + 1 + der_len;
    ipsc::VosPtr<uint8_t> cert(message_buffer_alloc(cert_size));
    if (cert == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Signature encode hash failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    cert.get()[ISAKMP_GEN_SZ] = ISAKMP_CERTENC_X509_SIG;
    std::memcpy(cert.get() + ISAKMP_GEN_SZ + 1, der.get(), der_len);
    der.reset();
    if (message_add_payload(msg, ISAKMP_PAYLOAD_CERT, cert.get(), cert_size, true) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Signature encode hash failed][reason:add payload error]");
        return -1;
    }
    (void)cert.release();  // the message's payload now
    uint8_t digest[HASH_MAX];
    if (ike_auth_hash(ex, digest) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Signature encode hash failed][reason:auth hash error]");
        return -1;
    }
    log_debug("signature encode hash HASH_%c", ex->initiator ? 'I' : 'R');
    uint8_t sig[kSigMax];
    uint32_t sig_len = sizeof(sig);
    int rc = SignHashByUsbkey(digest, ie->hash_xf->hashsize, sig, &sig_len);
    pelk::wipe_secret(digest, sizeof(digest));
    if (rc != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Signature encode hash failed][reason:invalid parameter][line:%d]", __LINE__);
        return -1;
    }
    ipsc::VosPtr<uint8_t> sp(message_buffer_alloc(ISAKMP_GEN_SZ + sig_len));
    if (sp == nullptr) {
        return -1;
    }
    std::memcpy(sp.get() + ISAKMP_GEN_SZ, sig, sig_len);
    if (message_add_payload(msg, ISAKMP_PAYLOAD_SIG, sp.get(), ISAKMP_GEN_SZ + sig_len, true) !=
        0) {
        return -1;
    }
    (void)sp.release();  // the message's payload now
    return 0;
}

namespace {

// A distinguished name matches in its canonical form: a peer may encode
// the same name with other string types than its certificate does.
bool dn_matches(X509 *cert, const uint8_t *id, size_t id_len) {
    const unsigned char *p = id + IKE_ID_BODY_HDR;
    long len = static_cast<long>(id_len - IKE_ID_BODY_HDR);
    X509_NAME *name = d2i_X509_NAME(nullptr, &p, len);
    bool match = name != nullptr && p == id + id_len &&
                 X509_NAME_cmp(name, X509_get_subject_name(cert)) == 0;
    X509_NAME_free(name);
    ERR_clear_error();
    return match;
}

bool subject_matches(X509 *cert, const uint8_t *id, size_t id_len) {
    if (id[0] == IKE_ID_DER_ASN1_DN) {
        return dn_matches(cert, id, id_len);
    }
    int n = 0;
    uint8_t **ids = nullptr;
    uint32_t *lens = nullptr;
    if (x509_cert_get_subjects(cert, &n, &ids, &lens) == 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Signature decode hash failed][reason:can not get subject from cert]");
        return false;
    }
    bool match = false;
    for (int i = 0; i < n && !match; i++) {
        match = lens[i] == id_len && ids[i][0] == id[0] &&
                std::memcmp(ids[i] + IKE_ID_BODY_HDR, id + IKE_ID_BODY_HDR,
                            id_len - IKE_ID_BODY_HDR) == 0;
    }
    cert_free_subjects(n, ids, lens);
    return match;
}

// The first CERT payload whose certificate chains to our CAs and names
// the peer's ID: its public key, or null.
EVP_PKEY *accepted_key(message *msg, const uint8_t *peer_id, size_t peer_id_len) {
    EVP_PKEY *key = nullptr;
    for (payload &p : msg->payloads[ISAKMP_PAYLOAD_CERT]) {
        p.flags |= PL_MARK;
        if (key != nullptr) {
            continue;
        }
        pelk::ByteReader r(p.p, payload_len(p));
        uint8_t enc = 0;
        if (!r.skip(ISAKMP_GEN_SZ) || !r.read_u8(enc) || r.empty()) {
            DDM_LOG(kIke, kError, "[%lu][Signature decode hash failed][reason:the length error]");
            continue;
        }
        const cert_handler *h = cert_get(enc);
        if (h == nullptr) {
            continue;
        }
        auto *cert =
            static_cast<X509 *>(h->cert_get(r.cursor(), static_cast<uint32_t>(r.remaining())));
        if (cert == nullptr) {
            DDM_LOG(kIke, kError,
                    "[%lu][Signature decode hash failed][reason:can not get data from cert]");
            continue;
        }
        if (h->cert_validate(cert) == 0) {
            DDM_LOG(kIke, kError,
                    "[%lu][Signature decode hash failed][reason:received cert can't be validated]");
        } else if (!subject_matches(cert, peer_id, peer_id_len)) {
            DDM_LOG(kIke, kError,
                    "[%lu][Signature decode hash failed][reason:no cert subject match the ID]");
        } else if (h->cert_get_key(cert, &key) == 0) {
            DDM_LOG(kIke, kError,
                    "[%lu][Signature decode hash failed][reason:decoding payload cert failed]");
            key = nullptr;
        }
        h->cert_free(cert);
    }
    return key;
}

}  // namespace

int rsa_sig_decode_hash(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    IPSEC_EXCH_S *ie = doi_data(msg);
    const uint8_t *peer_id = ex != nullptr ? (ex->initiator ? ex->id_r : ex->id_i) : nullptr;
    size_t peer_id_len = ex != nullptr ? (ex->initiator ? ex->id_r_len : ex->id_i_len) : 0;
    if (ie == nullptr || ie->hash_xf == nullptr || peer_id == nullptr ||
        peer_id_len < IKE_ID_BODY_HDR || msg->payloads[ISAKMP_PAYLOAD_CERT].empty()) {
        DDM_LOG(kIke, kError,
                "[%lu][Signature decode hash failed][reason:invalid parameter][line:%d]", __LINE__);
        return -1;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(accepted_key(msg, peer_id, peer_id_len));
    if (key == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Signature decode hash failed][reason:no public key found]");
        return -1;
    }
    payload *sp = first_payload(msg, ISAKMP_PAYLOAD_SIG);
    if (sp == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Signature decode hash failed][reason:missing signature payload]");
        return -1;
    }
    pelk::ByteReader r(sp->p, payload_len(*sp));
    if (!r.skip(ISAKMP_GEN_SZ) || r.empty()) {
        DDM_LOG(kIke, kError, "[%lu][Signature decode hash failed][reason:invalid payload length]");
        return -1;
    }
    if (r.remaining() != static_cast<size_t>(EVP_PKEY_get_size(key.get()))) {
        DDM_LOG(kIke, kError,
                "[%lu][Signature decode hash failed][reason:payload length does not match public "
                "key]");
        return -1;
    }
    uint32_t hs = ie->hash_xf->hashsize;
    uint8_t out[kSigMax];
    size_t out_len = sizeof(out);
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (ctx == nullptr || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), out, &out_len, r.cursor(), r.remaining()) != 1) {
        ERR_clear_error();
        DDM_LOG(kIke, kError, "[%lu][Signature decode hash failed][reason:decrypt RSA error]");
        return -1;
    }
    if (out_len != hs) {
        DDM_LOG(kIke, kError, "[%lu][Signature decode hash failed][reason:hash length not equal]");
        return -1;
    }
    uint8_t *&slot = ex->initiator ? ie->hash_r : ie->hash_i;
    ipsc::free_secret(slot, hs);
    slot = alloc_bytes(hs);
    if (slot == nullptr) {
        return -1;
    }
    std::memcpy(slot, out, hs);
    sp->flags |= PL_MARK;
    return 0;
}

}  // namespace ike
