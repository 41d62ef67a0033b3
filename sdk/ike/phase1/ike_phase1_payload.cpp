// The phase-1 payload handlers: NAT-T vendor IDs and NAT-D (RFC 3947), KE
// and NONCE, the key derivation of RFC 2409 5 and appendix B, ID payloads
// and the authentication payload.
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "platform/bytes/byte_io.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/cert/ike_cert.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/phase1/ike_phase1.h"
#include "sdk/ike/phase1/ike_phase1_internal.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_owner.h"

namespace ike {

// Optional observer of the key derivation. When set, it is called once per run after the cipher
// has been keyed, even if the keying failed. Its pointers lead into the exchange's own buffers and
// into a temporary key buffer that is released right after the call, so an observer that needs the
// values later must copy them.
void (*ike_phase1_key_hook)(const exchange *ex, const ike_phase1_keys *keys) = nullptr;

using namespace phase1;

namespace {

// These values are what ike_cmp_VID returns and nat_t_version stores; 0 there means that no NAT-T
// vendor ID was recognised.
constexpr uint8_t NAT_T_RFC = 3;
constexpr uint8_t NAT_T_DRAFT2 = 2;
constexpr uint8_t NAT_T_DRAFT0 = 1;
// Only the first VIDs of a reply are compared (RFC 3947 peers send a few).
constexpr int kVidCompareMax = 6;
// The NAT-T vendor IDs (RFC 3947, draft-ietf-ipsec-nat-t-ike-02 and -00),
// the same bytes the module's start-up writes into VID_NAT_TRAVERSAL0/2/1.
constexpr size_t kVidLen = 16;
// send_VID spells the same bytes out as text for its debug lines, so a change to a table needs one
// there too.
constexpr uint8_t kVidRfc[kVidLen] = {0x4a, 0x13, 0x1c, 0x81, 0x07, 0x03, 0x58, 0x45,
                                      0x5c, 0x57, 0x28, 0xf2, 0x0e, 0x95, 0x45, 0x2f};
constexpr uint8_t kVidDraft2[kVidLen] = {0x90, 0xcb, 0x80, 0x91, 0x3e, 0xbb, 0x69, 0x6e,
                                         0x08, 0x63, 0x81, 0xb5, 0xec, 0x42, 0x7b, 0x1f};
constexpr uint8_t kVidDraft0[kVidLen] = {0x44, 0x85, 0x15, 0x2d, 0x18, 0xb6, 0xbb, 0xcd,
                                         0x0b, 0xe8, 0xa8, 0x46, 0x95, 0x79, 0xdd, 0xcc};
// Longest VID that is hex-dumped whole in a debug line.
constexpr uint32_t kVidDumpMax = 78;

// The endpoints the NAT-D hashes are computed over, network order.
struct nat_d_ends {
    uint8_t local_addr[4];
    uint8_t peer_addr[4];
    // The ports are plain numbers, unlike the addresses: ike_nat_d_hash itself writes them high
    // byte first.
    uint16_t local_port;
    uint16_t peer_port;
};
// ike_nat_d_hash reads the ends from here and not from its arguments. send_NAT_D and recv_NAT_D
// each refill all four fields before their first hash; a direct caller gets the ends of the last
// of those calls.
nat_d_ends g_ends{};

// The initiator takes part in NAT-T as soon as the peer's configuration allows it, since it has to
// offer its vendor IDs before it has seen any. A responder waits until recv_VID has stored a
// version, that is, until the peer has offered NAT-T first.
bool nat_t_on(const exchange *ex) {
    if (ex->peer == nullptr || ex->peer->ulNatTraversal == 0) {
        return false;
    }
    return ex->initiator != 0 || ex->nat_t_version != 0;
}

bool addr_known(const ike_sockaddr_in &a) {
    return a.sin_addr[0] != 0 || a.sin_addr[1] != 0 || a.sin_addr[2] != 0 || a.sin_addr[3] != 0;
}

// The length field counts the generic header as well, so a payload without data has the length
// ISAKMP_GEN_SZ.
uint32_t payload_len(const payload &p) {
    return field_get_num(&isakmp_gen_fld[GEN_LENGTH], p.p);
}

// The payload's data after its generic header, bounded by its length.
pelk::ByteReader payload_body(const payload &p) {
    // The result of the skip is ignored, so callers first check that the length covers the header:
    // recv_VID asks for ISAKMP_GEN_SZ bytes and recv_NAT_D for one more.
    pelk::ByteReader r(p.p, payload_len(p));
    (void)r.skip(ISAKMP_GEN_SZ);
    return r;
}

int add_vid(message *msg, const uint8_t *vid, const char *text) {
    exchange *ex = msg->exchange;
    // The buffer belongs to buf_owner until message_add_payload has succeeded, so each early
    // return frees it. After that the release keeps it from being freed a second time.
    ipsc::VosPtr<uint8_t> buf_owner(message_buffer_alloc(ISAKMP_GEN_SZ + kVidLen));
    uint8_t *buf = buf_owner.get();
    if (buf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send vid failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    std::memcpy(buf + ISAKMP_GEN_SZ, vid, kVidLen);
    if (message_add_payload(msg, ISAKMP_PAYLOAD_VENDOR, buf, ISAKMP_GEN_SZ + kVidLen, true) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Send vid failed][reason:add payload error]");
        return -1;
    }
    (void)buf_owner.release();  // the message's payload now
    log_debug("[%lu][Send vid][%s]", static_cast<unsigned long>(ex->initiator), text);
    return 0;
}

}  // namespace

int send_VID(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    if (ex == nullptr) {
        log_invalid_parameter("Send vid", __LINE__);
        return -1;
    }
    if (ex->name == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send vid failed][reason:no peer address]");
        return -1;
    }
    if (ex->peer == nullptr) {
        log_invalid_parameter("Send vid", __LINE__);
        return -1;
    }
    // NAT-T being off is no error: the message goes out without these vendor IDs.
    if (!nat_t_on(ex)) {
        return 0;
    }
    // The chain stops at the first failure and returns -1; IDs added before it stay in the
    // message.
    if (add_vid(msg, kVidRfc, "4a131c81 07035845 5c5728f2 0e95452f (NAT Traversal RFC)") != 0 ||
        add_vid(msg, kVidDraft2, "90cb8091 3ebb696e 086381b5 ec427b1f (NAT Traversal v2)") != 0 ||
        add_vid(msg, kVidDraft0, "4485152d 18b6bbcd 0be8a846 9579ddcc (NAT Traversal v1)") != 0) {
        return -1;
    }
    return 0;
}

// Only a body of exactly 16 bytes can match, so a known ID with extra bytes behind it yields 0.
// The three tables differ from each other, so the order of the comparisons does not affect the
// result.
int ike_cmp_VID(const uint8_t *data, size_t len) {
    if (data == nullptr || len != kVidLen) {
        return 0;
    }
    if (std::memcmp(data, kVidRfc, kVidLen) == 0) {
        return NAT_T_RFC;
    }
    if (std::memcmp(data, kVidDraft0, kVidLen) == 0) {
        return NAT_T_DRAFT0;
    }
    if (std::memcmp(data, kVidDraft2, kVidLen) == 0) {
        return NAT_T_DRAFT2;
    }
    return 0;
}

// Scans the vendor IDs in order of arrival and stops at the first NAT-T one, so the peer's order
// decides the version, not the highest number. With the RFC ID ahead of the draft-02 ID the result
// is 3 and the second is not looked at. If IDs were compared and none matched, nat_t_version ends
// as 0, and nat_t_on then keeps a responder out of NAT-T.
int recv_VID(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    if (ex == nullptr || ex->name == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Receive vid failed][reason:no peer address]");
        return -1;
    }
    if (ex->peer == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Receive vid failed][reason:invalid ike peer]");
        return -1;
    }
    if (ex->peer->ulNatTraversal == 0) {
        return 0;
    }
    int counter = 0;
    for (payload &p : msg->payloads[ISAKMP_PAYLOAD_VENDOR]) {
        uint32_t len = payload_len(p);
        // A length below the generic header's own size leaves no valid body to read, so the whole
        // message is refused.
        if (len < ISAKMP_GEN_SZ) {
            return -1;
        }
        // The length limits only the dump: a long VID is no reason to fail
        // phase 1, whatever the log level.
        char header[32];
        // The text takes 19 characters before the number and 2 after it; with a ten-digit counter
        // that is 31 and the terminator, which just fills the 32 bytes.
        std::snprintf(header, sizeof(header), "Receive vid vendor[%d] ", counter);
        log_debug_buf(header, p.p, len < kVidDumpMax ? len : kVidDumpMax);
        pelk::ByteReader r = payload_body(p);
        if (r.remaining() == kVidLen && counter <= kVidCompareMax) {
            int version = ike_cmp_VID(r.cursor(), r.remaining());
            ex->nat_t_version = static_cast<uint32_t>(version);
            // The mark goes on each ID that was compared, recognised or not.
            p.flags |= PL_MARK;
            if (version != 0) {
                return 0;
            }
        }
        // IDs of other lengths count too, so the limit applies to the position in the message and
        // not to the number of comparisons.
        counter++;
    }
    return 0;
}

// Adds the Diffie-Hellman public value, then a nonce of nonce_sz bytes and, for RSA signatures, a
// certificate request. A failure returns at once and leaves what was already added in the message.
int send_KE_NONCE(message *msg, size_t nonce_sz) {
    IPSEC_EXCH_S *ie = doi_data(msg);
    const IKE_AUTH_S *auth = method_of(ie);
    if (auth == nullptr) {
        log_invalid_parameter("Generate key nonce", __LINE__);
        return -1;
    }
    if (ipsec_gen_g_x(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Generate key nonce failed][reason:generate gx error]");
        return -1;
    }
    if (exchange_gen_nonce(msg, nonce_sz) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Generate key nonce failed][reason:generate nonce error]");
        return -1;
    }
    // Only RSA signatures need the peer's certificate; for other methods the payloads are complete
    // here.
    if (auth->type != IKE_AUTH_RSA_SIG) {
        return 0;
    }
    if (cert_usbkey_load() != 0) {
        DDM_LOG(kIke, kError, "[%lu][Generate key nonce failed][reason:load cert usbkey error]");
        return -1;
    }
    if (exchange_add_certreq(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Generate key nonce failed][reason:add request cert error]");
        return -1;
    }
    return 0;
}

// Stores the peer's public value and nonce, from which post_exchange_KE_NONCE later derives the
// keys, so it has to succeed before that runs. Unlike the sending side, it looks for certificate
// requests whatever the authentication method is.
int recv_KE_NONCE(message *msg) {
    if (ipsec_save_g_x(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Save key nonce failed][reason:save gx error]");
        return -1;
    }
    if (exchange_save_nonce(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Save key nonce failed][reason:save nonce error]");
        return -1;
    }
    if (exchange_save_certreq(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Save key nonce failed][reason:save request cert error]");
        return -1;
    }
    return 0;
}

// Writes hash(CKY-I | CKY-R | address | port) of RFC 3947 to out, which must hold hashsize bytes.
// Kind 1 takes the local end, any other value the peer's. Both cookies must already be set, or the
// two sides would hash different input.
int ike_nat_d_hash(exchange *ex, uint8_t *out, int kind) {
    auto *ie = ex != nullptr ? static_cast<IPSEC_EXCH_S *>(ex->data) : nullptr;
    if (ie == nullptr || ie->hash_xf == nullptr || out == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][NAT_D hash failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    hash *h = ie->hash_xf;
    const uint8_t *addr = kind == 1 ? g_ends.local_addr : g_ends.peer_addr;
    uint16_t port = kind == 1 ? g_ends.local_port : g_ends.peer_port;
    // High byte first whatever the host's byte order: 500 becomes 0x01 0xf4 and 4500 becomes 0x11
    // 0x94.
    uint8_t port_be[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    h->Init(h->ctx);
    h->Update(h->ctx, ex->cookies, ISAKMP_HDR_COOKIES_LEN);
    h->Update(h->ctx, addr, 4);
    h->Update(h->ctx, port_be, 2);
    h->Final(out, h->ctx);
    return 0;
}

namespace {

// Relies on send_NAT_D having checked the exchange data and its hash and having filled g_ends.
// Kind 2 is the destination and kind 1 the source, both as the sender sees them.
int add_nat_d(message *msg, int kind, uint8_t type, const char *fail) {
    exchange *ex = msg->exchange;
    auto *ie = static_cast<IPSEC_EXCH_S *>(ex->data);
    uint32_t hs = ie->hash_xf->hashsize;
    ipsc::VosPtr<uint8_t> buf_owner(message_buffer_alloc(hs + ISAKMP_GEN_SZ));
    uint8_t *buf = buf_owner.get();
    if (buf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send nat_d failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    if (ike_nat_d_hash(ex, buf + ISAKMP_GEN_SZ, kind) != 0) {
        log_invalid_parameter("Send nat_d", __LINE__);
        return -1;
    }
    if (message_add_payload(msg, type, buf, hs + ISAKMP_GEN_SZ, true) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Send nat_d failed][reason:%s]", fail);
        return -1;
    }
    (void)buf_owner.release();  // the message's payload now
    log_debug_buf(kind == 2 ? "send Destination NAT_D " : "send Source NAT_D ", buf + ISAKMP_GEN_SZ,
                  hs);
    return 0;
}

}  // namespace

int send_NAT_D(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    if (ex == nullptr || ex->name == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send nat_d failed][reason: no peer address]");
        return -1;
    }
    if (ex->peer == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send nat_d failed][reason:invalid ike peer]");
        return -1;
    }
    if (!nat_t_on(ex)) {
        return 0;
    }
    if (!addr_known(g_src)) {
        DDM_LOG(kIke, kError, "[%lu][Send nat_d failed][reason:invalid source address]");
        return -1;
    }
    if (!addr_known(g_dst)) {
        DDM_LOG(kIke, kError, "[%lu][Send nat_d failed][reason:invalid destination address]");
        return -1;
    }
    auto *ie = static_cast<IPSEC_EXCH_S *>(ex->data);
    if (ie == nullptr || ie->hash_xf == nullptr) {
        log_invalid_parameter("Send nat_d", __LINE__);
        return -1;
    }
    // Both ends are hashed with the IKE port, not the port the datagram
    // leaves from: a peer always sees a difference and moves the exchange
    // to UDP 4500, the only path the data plane carries ESP on.
    uint16_t port = (ex->nat_t_flags & (EXCHANGE_NAT_T_BEHIND_US | EXCHANGE_NAT_T_BEHIND_PEER)) != 0
                        ? IKE_NAT_T_PORT
                        : IKE_PORT;
    std::memcpy(g_ends.local_addr, g_src.sin_addr, 4);
    std::memcpy(g_ends.peer_addr, g_dst.sin_addr, 4);
    g_ends.local_port = g_ends.peer_port = port;
    // Draft peers know NAT-D under another payload number, so the type follows the version that
    // recv_VID stored. Any version but NAT_T_RFC, 0 included, gets the draft number.
    uint8_t type =
        ex->nat_t_version == NAT_T_RFC ? ISAKMP_PAYLOAD_NAT_D : ISAKMP_PAYLOAD_NAT_D_DRAFT;
    // RFC 3947 puts the destination first and the source second, and the receiver tells the two
    // apart by this order alone.
    if (add_nat_d(msg, 2, type, "add payload dst error") != 0 ||
        add_nat_d(msg, 1, type, "add payload src error") != 0) {
        return -1;
    }
    return 0;
}

namespace {

// True when the payload carries exactly the hash; other lengths differ.
bool nat_d_equal(const payload &p, const uint8_t *hash, uint32_t hs) {
    pelk::ByteReader r = payload_body(p);
    // The length is compared first, so CRYPTO_memcmp cannot read past a short payload. Its running
    // time does not depend on where the bytes differ.
    return r.remaining() == hs && CRYPTO_memcmp(r.cursor(), hash, hs) == 0;
}

void keep_peer_nat_d(message *msg, const payload &p) {
    sa *isakmp = msg->isakmp_sa;
    if (isakmp == nullptr) {
        return;
    }
    pelk::ByteReader r = payload_body(p);
    // The copy is made before the old value is dropped: when memory is short the SA keeps what it
    // had, and the caller is not told.
    uint8_t *copy = alloc_bytes(r.remaining());
    if (copy == nullptr) {
        return;
    }
    std::memcpy(copy, r.cursor(), r.remaining());
    ipsc::free_secret(isakmp->natd, isakmp->natd_len);
    isakmp->natd = copy;
    isakmp->natd_len = r.remaining();
}

}  // namespace

// The peer's destination is our address, so its first payload is held against the hash of the
// local end, and its second, the peer's source, against the hash of the peer's end. A mismatch
// sets the flag for that side. Further payloads are not compared, and a message without NAT-D
// payloads succeeds with the flags unchanged.
int recv_NAT_D(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    if (ex == nullptr || ex->name == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Receive nat_d failed][reason:no peer address]");
        return -1;
    }
    if (ex->peer == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Receive nat_d failed][reason: invalid ike peer]");
        return -1;
    }
    if (!nat_t_on(ex)) {
        return 0;
    }
    if (!addr_known(g_src)) {
        DDM_LOG(kIke, kError, "[%lu][Receive nat_d failed][reason: invalid source address]");
        return -1;
    }
    if (!addr_known(g_dst)) {
        DDM_LOG(kIke, kError, "[%lu][Receive nat_d failed][reason:invalid destination address]");
        return -1;
    }
    auto *ie = static_cast<IPSEC_EXCH_S *>(ex->data);
    if (ie == nullptr || ie->hash_xf == nullptr) {
        log_invalid_parameter("Receive nat_d", __LINE__);
        return -1;
    }
    std::memcpy(g_ends.local_addr, g_src.sin_addr, 4);
    std::memcpy(g_ends.peer_addr, g_dst.sin_addr, 4);
    g_ends.local_port = g_ends.peer_port = IKE_PORT;
    uint32_t hs = ie->hash_xf->hashsize;
    uint8_t digest[HASH_MAX];
    (void)ike_nat_d_hash(ex, digest, 1);
    auto &list = msg->nat_d_payloads;
    if (list.empty()) {
        return 0;
    }
    auto it = list.begin();
    if (payload_len(*it) < ISAKMP_GEN_SZ + 1) {
        return -1;
    }
    log_debug_buf("computed Source NAT_D ", digest, hs);
    uint32_t flags = 0;
    if (!nat_d_equal(*it, digest, hs)) {
        log_debug("Source NAT_D error");
        flags |= EXCHANGE_NAT_T_BEHIND_US;
    }
    it->flags |= PL_MARK;
    ++it;
    (void)ike_nat_d_hash(ex, digest, 2);
    // A single NAT-D payload is refused, since the source has to follow the destination.
    if (it == list.end()) {
        log_invalid_parameter("Receive nat_d", __LINE__);
        return -1;
    }
    if (payload_len(*it) < ISAKMP_GEN_SZ + 1) {
        return -1;
    }
    log_debug_buf("computed Destination NAT_D", digest, hs);
    if (!nat_d_equal(*it, digest, hs)) {
        flags |= EXCHANGE_NAT_T_BEHIND_PEER;
        keep_peer_nat_d(msg, *it);
    }
    it->flags |= PL_MARK;
    // The flags are merged only here, so a message refused halfway leaves the exchange as it was.
    // The OR keeps what an earlier message found.
    ex->nat_t_flags |= flags;
    return 0;
}

// Derives the phase-1 keys, the cipher state and the first IV. Each step feeds the next: shared
// secret, SKEYID from the authentication method, SKEYID_d, _a and _e, then the cipher key. Both
// public values must be in the exchange, so this comes after the KE payloads have been sent and
// received. A failure may leave new SKEYIDs behind, but the exchange's key state is replaced only
// at the very end.
int post_exchange_KE_NONCE(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    IPSEC_EXCH_S *ie = doi_data(msg);
    const IKE_AUTH_S *auth = method_of(ie);
    if (ie == nullptr || ie->hash_xf == nullptr || ie->grp == nullptr || auth == nullptr) {
        log_invalid_parameter("Post key nonce", __LINE__);
        return -1;
    }
    // The initiator's peer is the responder, whose value is g_xr, and the other way round. Both
    // values must exist anyway, because the IV covers them both.
    uint8_t *peer_gx = ex->initiator ? ie->g_xr : ie->g_xi;
    if (peer_gx == nullptr || ie->g_xi == nullptr || ie->g_xr == nullptr) {
        log_invalid_parameter("Post key nonce", __LINE__);
        return -1;
    }
    // Drops the secret of an earlier run, so that repeating the derivation does not leak it.
    ipsc::free_secret(ie->g_xy, ie->g_x_len);
    ie->g_xy = alloc_bytes(ie->g_x_len);
    if (ie->g_xy == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Post key nonce failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    if (dh_create_shared(ie->grp, ie->g_xy, ie->g_x_len, peer_gx, ie->g_x_len) != 0) {
        log_invalid_parameter("Post key nonce", __LINE__);
        return -1;
    }
    size_t skeyid_len = 0;
    // Has to follow dh_create_shared: for signatures RFC 2409 computes SKEYID over g^xy. The
    // returned buffer passes to the exchange data below.
    uint8_t *skeyid = auth->gen_skeyid(ex, &skeyid_len);
    if (skeyid == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Post key nonce failed][reason:generate skeyid error]");
        return -1;
    }
    // The old keys are released with their old length, so skeyid_len may change only after all
    // four are gone.
    ipsc::free_secret(ie->skeyid, ie->skeyid_len);
    ipsc::free_secret(ie->skeyid_d, ie->skeyid_len);
    ipsc::free_secret(ie->skeyid_a, ie->skeyid_len);
    ipsc::free_secret(ie->skeyid_e, ie->skeyid_len);
    ie->skeyid = skeyid;
    ie->skeyid_len = skeyid_len;
    ie->skeyid_d = alloc_bytes(skeyid_len);
    ie->skeyid_a = alloc_bytes(skeyid_len);
    ie->skeyid_e = alloc_bytes(skeyid_len);
    if (ie->skeyid_d == nullptr || ie->skeyid_a == nullptr || ie->skeyid_e == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Post key nonce failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    // RFC 2409 5: SKEYID_d, _a and _e, each chained from the one before.
    const uint8_t *ck = ex->cookies;
    const uint8_t zero = 0, one = 1, two = 2;
    span_in d[] = {{ie->g_xy, ie->g_x_len}, {ck, 16}, {&zero, 1}};
    // These spans point to buffers that are still all zero at this moment. The || chain below runs
    // left to right and fills SKEYID_d before SKEYID_a reads it, and SKEYID_a before SKEYID_e
    // does, so the calls cannot be reordered.
    span_in a[] = {{ie->skeyid_d, skeyid_len}, {ie->g_xy, ie->g_x_len}, {ck, 16}, {&one, 1}};
    span_in e[] = {{ie->skeyid_a, skeyid_len}, {ie->g_xy, ie->g_x_len}, {ck, 16}, {&two, 1}};
    if (prf_over(ie, skeyid, skeyid_len, d, 3, ie->skeyid_d) != 0 ||
        prf_over(ie, skeyid, skeyid_len, a, 4, ie->skeyid_a) != 0 ||
        prf_over(ie, skeyid, skeyid_len, e, 4, ie->skeyid_e) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Post key nonce failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    if (ex->crypto == nullptr) {
        log_invalid_parameter("Post key nonce", __LINE__);
        return -1;
    }
    // A key length set on the exchange wins; 0 falls back to the cipher's maximum.
    size_t key_len = ex->key_length != 0 ? ex->key_length : ex->crypto->keymax;
    // RFC 2409 appendix B: a key longer than SKEYID_e is K1 | K2 | ...,
    // K1 = prf(SKEYID_e, 0), Kn+1 = prf(SKEYID_e, Kn).
    size_t room = ((key_len + skeyid_len - 1) / skeyid_len) * skeyid_len;
    // The prf writes whole blocks of skeyid_len, so the room is rounded up to them: a 32-byte key
    // made of 20-byte blocks needs 40 bytes. A 16-byte key would round to 20 and is raised to 40
    // by the two-block minimum.
    if (room < 2 * skeyid_len) {
        room = 2 * skeyid_len;
    }
    ipsc::VosSecret key_owner(alloc_bytes(room), room);
    auto *key = static_cast<uint8_t *>(key_owner.get());
    if (key == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Post key nonce failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    // SKEYID_e is long enough here, so its first key_len bytes are the key and nothing is
    // expanded.
    if (skeyid_len >= key_len) {
        std::memcpy(key, ie->skeyid_e, skeyid_len);
    } else {
        span_in first[] = {{&zero, 1}};
        int rc = prf_over(ie, ie->skeyid_e, skeyid_len, first, 1, key);
        // Each pass runs the prf over the block before the one it writes. With key_len 32 and
        // skeyid_len 20, K1 fills bytes 0 to 19, the pass at 20 fills 20 to 39, and 40 ends the
        // loop; the cipher takes the first 32.
        for (size_t off = skeyid_len; rc == 0 && off < key_len; off += skeyid_len) {
            span_in next[] = {{key + off - skeyid_len, skeyid_len}};
            rc = prf_over(ie, ie->skeyid_e, skeyid_len, next, 1, key + off);
        }
        if (rc != 0) {
            log_invalid_parameter("Post key nonce", __LINE__);
            return -1;
        }
    }
    cryptoerr err = EOKAY;
    keystate *ks = crypto_init(ex->crypto, key, static_cast<uint16_t>(key_len), &err);
    // A weak key is replaced by the next key_len bytes of SKEYID_e, which therefore has to hold
    // two keys: with 8-byte keys and a 20-byte SKEYID_e these are bytes 8 to 15.
    if (ks == nullptr && err == EWEAKKEY && skeyid_len >= 2 * key_len) {
        DDM_LOG(kIke, kError, "[%lu][Post key nonce failed][reason:weak key, trying subseq]");
        ks = crypto_init(ex->crypto, ie->skeyid_e + key_len, static_cast<uint16_t>(key_len), &err);
    }
    if (ike_phase1_key_hook != nullptr) {
        ike_phase1_keys k{skeyid,   ie->skeyid_d, ie->skeyid_a, ie->skeyid_e, skeyid_len,
                          ie->g_xy, ie->g_x_len,  key,          key_len};
        ike_phase1_key_hook(ex, &k);
    }
    key_owner.reset(nullptr, 0);  // the key state holds its own copy
    if (ks == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Post key nonce failed][reason:init crtpto error]");
        return -1;
    }
    // The first IV: hash(g^xi | g^xr), cut to the cipher's block.
    hash *h = ie->hash_xf;
    // The initiator's value is hashed first whichever side runs this, or the two ends would start
    // from different IVs. With a 20-byte hash and an 8-byte block, bytes 0 to 7 are used.
    uint8_t iv[HASH_MAX];
    h->Init(h->ctx);
    h->Update(h->ctx, ie->g_xi, ie->g_x_len);
    h->Update(h->ctx, ie->g_xr, ie->g_x_len);
    h->Final(iv, h->ctx);
    (void)crypto_init_iv(ks, iv, ks->xf->blocksize);
    // The old key state goes only now that the new one is complete, so any failure above leaves
    // the exchange with the one it had.
    if (ex->ks != nullptr) {
        crypto_free_keystate(ex->ks);
    }
    ex->ks = ks;
    return 0;
}

int ike_port_reload(message *msg) {
    if (msg == nullptr || msg->exchange == nullptr) {
        log_invalid_parameter("Reload port", __LINE__);
        return -1;
    }
    return 0;
}

}  // namespace ike
