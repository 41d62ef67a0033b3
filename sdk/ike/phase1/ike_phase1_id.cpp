// ID payloads (RFC 2407 4.6.2) and the authentication payload of phase 1.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/cert/ike_cert.h"
#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/exchange/ike_cookie.h"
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

// Exclusive bound on the length of an identity taken from a certificate: 10239 bytes is accepted,
// 10240 is not.
constexpr size_t kIdWorkBuf = 10240;

// The types send_ID will put on the wire. The switch in recv_ID accepts the same five, so a type
// added here also needs a case there, a rule in identity_expected and a name in id_type_name.
bool id_type_sendable(uint8_t t) {
    return t == IKE_ID_IPV4_ADDR || t == IKE_ID_FQDN || t == IKE_ID_USER_FQDN ||
           t == IKE_ID_DER_ASN1_DN || t == IKE_ID_KEY_ID;
}

// Text for log lines only. It returns string literals, so callers never free the result, and an
// unlisted type gives "?" rather than null.
const char *id_type_name(uint8_t t) {
    switch (t) {
        case IKE_ID_IPV4_ADDR:
            return "IPV4_ADDR";
        case IKE_ID_FQDN:
            return "FQDN";
        case IKE_ID_USER_FQDN:
            return "USER_FQDN";
        case IKE_ID_DER_ASN1_DN:
            return "DER_ASN1_DN";
        case IKE_ID_KEY_ID:
            return "KEY_ID";
        default:
            return "?";
    }
}

// The identity of the local certificate: of the configured type, else its
// distinguished name.
int cert_identity(uint64_t configured, uint8_t &type, uint8_t *&data) {
    // Each attempt's bytes are held here until they are handed out.
    const uint64_t tries[] = {configured, IKE_ID_DER_ASN1_DN};
    // The configured type goes first and the distinguished name is the fallback. With FQDN
    // configured and no such name in the certificate, the second pass returns the DN and sets type
    // to IKE_ID_DER_ASN1_DN, so callers must use the returned type and not the configured one.
    for (uint64_t id_type : tries) {
        uint8_t *raw = nullptr;
        int n = x509_cert_file_get_id(IKE_LOCAL_CERT_FILE, static_cast<int>(id_type), &raw);
        // Takes over raw at once, so a result refused by the length test below is freed at the end
        // of this pass.
        ipsc::CPtr<uint8_t> got(raw);
        if (n > 0 && static_cast<size_t>(n) < kIdWorkBuf) {
            type = static_cast<uint8_t>(id_type);
            // Ownership passes to the caller, which must free the bytes; send_ID does so through
            // data_owner.
            data = got.release();
            return n;
        }
    }
    // Null on failure lets send_ID hand data to its owner before it looks at the return value.
    data = nullptr;
    return -1;
}

// The peer's identity must be the one configured for it: its address for
// IPV4_ADDR, the configured remote name (when one is set) for the name
// types. A distinguished name is held against the certificate that
// carries the signature, so it needs RSA signatures.
bool identity_expected(const exchange *ex, uint8_t type, const uint8_t *data, size_t len) {
    auto *ie = static_cast<const IPSEC_EXCH_S *>(ex->data);
    const IKE_AUTH_S *auth = method_of(ie);
    switch (type) {
        case IKE_ID_IPV4_ADDR:
            // The length is tested before the compare, so memcmp reads four bytes only when four
            // are there.
            return len == 4 && std::memcmp(data, g_dst.sin_addr, 4) == 0;
        case IKE_ID_DER_ASN1_DN:
            return auth != nullptr && auth->type == IKE_AUTH_RSA_SIG;
        default: {
            // strnlen bounds the read when the configured name fills its array without a
            // terminator. Lengths must match exactly: for a configured "gw", want is 2, so "gw1"
            // (3 bytes) is refused even though it begins with the same letters.
            size_t want = strnlen(ex->peer->acRemoteName, sizeof(ex->peer->acRemoteName));
            return want == 0 ||
                   (want == len && std::memcmp(ex->peer->acRemoteName, data, len) == 0);
        }
    }
}

}  // namespace

// Builds the ID payload, hands it to the message and keeps a copy of its body on the exchange. The
// identity comes from the certificate with RSA signatures, from our own address in main mode or
// when IPV4_ADDR is configured, and from the local name otherwise. It has to run before recv_ID on
// the initiator, because it also settles which type the peer may answer with.
int send_ID(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    if (ex == nullptr || ex->name == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send id failed][reason:no peer address]");
        return -1;
    }
    IPSEC_EXCH_S *ie = doi_data(msg);
    if (ex->peer == nullptr || ie == nullptr) {
        log_invalid_parameter("Send id", __LINE__);
        return -1;
    }
    IKE_PEER_S *peer = ex->peer;
    log_debug("[%lu][Send id][name %s, type %d, ID %s]", 0UL, ex->name,
              static_cast<int>(peer->ulIdType), peer->acRemoteName);
    uint8_t type = 0;
    uint8_t *data = nullptr;
    // What cert_identity hands out comes from malloc; it goes with this step.
    ipsc::CPtr<uint8_t> data_owner;
    size_t len = 0;
    const IKE_AUTH_S *auth = method_of(ie);
    if (auth != nullptr && auth->type == IKE_AUTH_RSA_SIG) {
        int n = cert_identity(peer->ulIdType, type, data);
        // Taken over before the error test, so each return below frees the certificate's bytes. On
        // failure data is null and there is nothing to free.
        data_owner.reset(data);
        if (n < 0) {
            DDM_LOG(kIke, kError, "[%lu][Send id failed][reason:could not found cert %d %d %x]",
                    static_cast<int>(peer->ulIdType), n, 0);
            return -1;
        }
        len = static_cast<size_t>(n);
    } else if (peer->ulExchangeType == EXCH_ID_PROT || peer->ulIdType == IKE_ID_IPV4_ADDR) {
        // Only type and length are set here. data stays null, which is how the choice of src below
        // knows to read g_src and not bytes from a certificate.
        type = IKE_ID_IPV4_ADDR;
        len = 4;
    } else {
        type = static_cast<uint8_t>(peer->ulIdType);
        // The name may fill the whole array without a terminator, hence the bounded length. An
        // empty name gives len 0 and a payload that holds only the headers.
        len = strnlen(peer->acLocalName, sizeof(peer->acLocalName));
    }
    if (!id_type_sendable(type)) {
        DDM_LOG(kIke, kError, "[%lu][Send id failed][reason:type %u is invalid]",
                static_cast<unsigned>(type));
        return -1;
    }
    // Generic header, then the four-byte ID header, then the data. An IPv4 identity gives 4 + 4 +
    // 4 = 12 bytes, of which the last 8 are kept for the hash.
    uint32_t size = static_cast<uint32_t>(len + ISAKMP_GEN_SZ + IKE_ID_BODY_HDR);
    // Both buffers are obtained before the payload is added, so nothing can fail for lack of
    // memory once the message owns buf.
    ipsc::VosPtr<uint8_t> buf_owner(message_buffer_alloc(size));
    // Our identity as sent, kept for the hash; wiped with the exchange.
    ipsc::VosSecret own_owner(alloc_bytes(size - ISAKMP_GEN_SZ), size - ISAKMP_GEN_SZ);
    uint8_t *buf = buf_owner.get();
    auto *own = static_cast<uint8_t *>(own_owner.get());
    if (buf == nullptr || own == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send id failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    uint8_t *body = buf + ISAKMP_GEN_SZ;
    body[0] = type;  // protocol and port stay 0 (RFC 2407 4.6.2)
    // An address found in the certificate also has type IPV4_ADDR but comes with data set, so it
    // is sent as found and not replaced by g_src.
    const uint8_t *src =
        type == IKE_ID_IPV4_ADDR && data == nullptr
            ? g_src.sin_addr
            : (data != nullptr ? data : reinterpret_cast<uint8_t *>(peer->acLocalName));
    if (len != 0) {
        std::memcpy(body + IKE_ID_BODY_HDR, src, len);
    }
    // Safe to free only after the memcpy, since src may point into these bytes.
    data_owner.reset();
    log_debug("[%lu][Send id][type %d, length %d]", 0UL, static_cast<int>(type),
              static_cast<int>(size));
    if (message_add_payload(msg, ISAKMP_PAYLOAD_ID, buf, size, true) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Send id failed][reason:add payload error]");
        return -1;
    }
    (void)buf_owner.release();  // the message's payload now
    (void)own_owner.release();
    // body lies in the buffer the message now owns and is still readable. The copy leaves out the
    // generic header, because the phase 1 hash covers the ID body alone.
    std::memcpy(own, body, size - ISAKMP_GEN_SZ);
    // Our own identity goes into the slot of our role, the peer's into the other one (see
    // recv_ID). Both names are references, so the assignments below change the exchange itself.
    uint8_t *&slot = ex->initiator ? ex->id_i : ex->id_r;
    size_t &slot_len = ex->initiator ? ex->id_i_len : ex->id_r_len;
    // The old copy must go before slot and slot_len are overwritten, as both are needed to free
    // it.
    ipsc::free_secret(slot, slot_len);
    slot = own;
    slot_len = size - ISAKMP_GEN_SZ;
    // The peer is held to the type we sent.
    peer->ulIdType = type;
    return 0;
}

// Parses the peer's ID payload, stores its body for the hash and then checks it in three stages: a
// known type that suits the exchange mode, the type recorded on the peer, and the value itself.
// recv_AUTH reads the stored body, so this must run first.
int recv_ID(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    if (ex == nullptr || msg->payloads[ISAKMP_PAYLOAD_ID].empty()) {
        DDM_LOG(kIke, kError, "[%lu][Receive id failed][reason:invalid payload]");
        return -1;
    }
    payload &p = msg->payloads[ISAKMP_PAYLOAD_ID].front();
    // The reader is limited to the length in the payload's own generic header, so the reads below
    // cannot run into the next payload.
    pelk::ByteReader r(p.p, field_get_num(&isakmp_gen_fld[GEN_LENGTH], p.p));
    pelk::ByteReader body;
    uint8_t type = 0;
    if (!r.skip(ISAKMP_GEN_SZ) || !r.read_sub(r.remaining(), body) || body.remaining() < 1) {
        DDM_LOG(kIke, kError, "[%lu][Receive id failed][reason:invalid length]");
        return -1;
    }
    // Saved before the type is read, because the hash needs the whole body and the checks need
    // only the data. For an IPv4 identity in a 12-byte payload, body_len is 8 and data_len is 4.
    const uint8_t *body_p = body.cursor();
    size_t body_len = body.remaining();
    // Requires the full four-byte ID header, at least one byte of data and fewer than
    // IKE_REMOTE_ID_MAX bytes of it.
    if (!body.read_u8(type) || !body.skip(IKE_ID_BODY_HDR - 1) || body.empty() ||
        body.remaining() >= IKE_REMOTE_ID_MAX) {
        DDM_LOG(kIke, kError, "[%lu][Receive id failed][reason:invalid remoteID length]");
        return -1;
    }
    const uint8_t *data = body.cursor();
    size_t data_len = body.remaining();
    uint8_t *copy = alloc_bytes(body_len);
    if (copy == nullptr) {
        return -1;
    }
    std::memcpy(copy, body_p, body_len);
    // The mirror of send_ID: as initiator the peer is the responder, so its identity goes into
    // id_r. It is stored before the checks below, so a filled slot does not mean an accepted
    // identity; only a return of 0 does.
    uint8_t *&slot = ex->initiator ? ex->id_r : ex->id_i;
    size_t &slot_len = ex->initiator ? ex->id_r_len : ex->id_i_len;
    ipsc::free_secret(slot, slot_len);
    slot = copy;
    slot_len = body_len;
    if (ex->peer == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Receive id failed][reason:exhange ike peer si null]");
        return -1;
    }
    switch (type) {
        case IKE_ID_IPV4_ADDR:
        case IKE_ID_DER_ASN1_DN:
            break;
        case IKE_ID_FQDN:
        case IKE_ID_USER_FQDN:
        case IKE_ID_KEY_ID:
            // Name and key identities are accepted only when the peer is configured for aggressive
            // mode.
            if (ex->peer->ulExchangeType != EXCH_AGGRESSIVE) {
                DDM_LOG(kIke, kError,
                        "[%lu][Receive id failed][reason:expected aggressive mode exchange type]");
                drop_message(msg, ISAKMP_NOTIFY_INVALID_ID_INFORMATION);
                return -1;
            }
            break;
        default:
            DDM_LOG(kIke, kError, "[%lu][Receive id failed][reason:unknown idType]");
            drop_message(msg, ISAKMP_NOTIFY_INVALID_ID_INFORMATION);
            return -1;
    }
    // send_ID may have rewritten ulIdType. If it fell back from FQDN to the certificate's DN, the
    // peer must answer with a DN too.
    if (ex->peer->ulIdType != type) {
        DDM_LOG(kIke, kError, "[%lu][Receive id failed][reason:invalid ike peer, type %d %d %d]",
                static_cast<int>(ex->peer->ulIdType), static_cast<int>(type), 0);
        drop_message(msg, ISAKMP_NOTIFY_INVALID_ID_INFORMATION);
        return -1;
    }
    if (!identity_expected(ex, type, data, data_len)) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive id failed][reason:%s identity is not the configured one]",
                id_type_name(type));
        drop_message(msg, ISAKMP_NOTIFY_INVALID_ID_INFORMATION);
        return -1;
    }
    // Set only once all checks have passed, so a refused ID payload stays unmarked.
    p.flags |= PL_MARK;
    char header[32];
    std::snprintf(header, sizeof(header), "recv ID: %s", id_type_name(type));
    log_debug_buf(header, data, data_len);
    return 0;
}

// Leaves the work to the authentication method on the exchange, whose encode_hash adds what that
// method sends. Call it after send_ID, which stores the identity the hash covers.
int send_AUTH(message *msg) {
    const IKE_AUTH_S *auth = method_of(doi_data(msg));
    if (auth == nullptr || auth->encode_hash == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send auth failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    if (auth->encode_hash(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Send auth failed][reason:encode_hash error]");
        return -1;
    }
    log_debug("[%lu][Send auth][encode hash success]", 0UL);
    return 0;
}

// Lets the method decode the peer's hash, computes the same hash from our own state and compares
// the two. It needs skeyid from the key exchange, the SA body kept by initiator_send_SA and the
// identity stored by recv_ID, so it comes last in its step.
int recv_AUTH(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    IPSEC_EXCH_S *ie = doi_data(msg);
    const IKE_AUTH_S *auth = method_of(ie);
    if (auth == nullptr || auth->decode_hash == nullptr || ie->hash_xf == nullptr ||
        ie->skeyid == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Receive auth failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    if (auth->decode_hash(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Receive auth failed][reason:decode hash error]");
        drop_message(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    bool ini = ex->initiator != 0;
    // Both cookies lie side by side: the initiator's in bytes 0 to 7, the responder's in bytes 8
    // to 15.
    const uint8_t *ck = ex->cookies;
    // What the peer must have hashed: its own g^x, cookie and ID first.
    span_in parts[] = {{ini ? ie->g_xr : ie->g_xi, ie->g_x_len},
                       {ini ? ie->g_xi : ie->g_xr, ie->g_x_len},
                       {ini ? ck + 8 : ck, 8},
                       {ini ? ck : ck + 8, 8},
                       {ie->sa_i_b, ie->sa_i_b_len},
                       {ini ? ex->id_r : ex->id_i, ini ? ex->id_r_len : ex->id_i_len}};
    uint8_t expected[HASH_MAX];
    // The order of the parts is fixed by RFC 2409 and is part of the result. As initiator we check
    // HASH_R: g^xr, g^xi, responder cookie, initiator cookie, SA body, responder ID. The SA body
    // is the initiator's in both directions.
    if (prf_over(ie, ie->skeyid, ie->skeyid_len, parts, 6, expected) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Receive auth failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    const uint8_t *got = ini ? ie->hash_r : ie->hash_i;
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing tells
    // the peer nothing about the expected digest. hashsize is the length of the negotiated hash.
    if (got == nullptr || CRYPTO_memcmp(got, expected, ie->hash_xf->hashsize) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Receive auth failed][reason:digest is different]");
        return -1;
    }
    return 0;
}

}  // namespace ike
