// The step tables of main mode (identity protection, six messages) and
// aggressive mode (three), RFC 2409 5, as initiator; the proposal of the
// first message and the check of the peer's choice.
#include <cstring>
#include <new>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/cert/ike_cert.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/message/ike_attribute.h"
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

// Phase-1 attribute classes (RFC 2409 appendix A).
enum : uint16_t {
    // These numbers go on the wire in build_transform and are matched again in collect, so they
    // must keep their standard values.
    ATTR_ENCRYPTION = 1,
    ATTR_HASH = 2,
    ATTR_AUTH_METHOD = 3,
    ATTR_GROUP = 4,
    // Gives the unit of the LIFE_DURATION that follows it; the only unit offered or accepted here
    // is seconds.
    ATTR_LIFE_TYPE = 11,
    ATTR_LIFE_DURATION = 12,
    ATTR_KEY_LENGTH = 14,
};
// Value of the LIFE_TYPE attribute, not a length of time.
constexpr uint16_t LIFE_SECONDS = 1;
constexpr uint8_t ISAKMP_PROTO_ISAKMP = 1;
constexpr uint8_t IKE_TRANSFORM_KEY_IKE = 1;
constexpr uint32_t kSaBodyLen = 8;     // DOI, situation
constexpr uint32_t kProposalHdr = 8;   // generic header, number, protocol, SPI size, count
constexpr uint32_t kTransformHdr = 8;  // generic header, number, id, reserved
constexpr uint64_t kAggressiveOneTransform = 101;
constexpr uint16_t NOTIFY_NO_PROPOSAL_CHOSEN = 14;

// The attributes the policy offers.
struct offer {
    uint16_t enc;
    // Also 0 in a peer's answer without the attribute, so a cipher offered without a key length
    // matches only an answer that has none or gives 0.
    uint16_t key_bits;  // 0: no KEY_LENGTH attribute
    uint16_t hash;
    uint16_t auth;
    uint16_t group;
    // In seconds. This is the upper limit for the peer's answer, while the other fields must be
    // equal.
    uint32_t life;
};

// Turns the policy into wire values. It is called both when the offer is built and when the answer
// is checked, so the policy must not change in between or a correct answer would be refused.
offer policy_offer() {
    offer o{};
    uint16_t c = ike_policy_S.usEncAlg;
    if (c >= 8 && c <= 10) {
        o.enc = 7;  // AES-CBC with the key length the policy value names
        // Policy values 8, 9 and 10 give 128, 192 and 256 bits; for 9 that is 128 + 64 * 1 = 192.
        // Any other value is sent unchanged as the cipher number, with no key length.
        o.key_bits = static_cast<uint16_t>(128 + 64 * (c - 8));
    } else {
        o.enc = c;
    }
    o.hash = ike_policy_S.usHashAlg;
    o.auth = ike_policy_S.usAuthMethod;
    o.group = ike_policy_S.usDhGroup;
    o.life = static_cast<uint32_t>(ike_policy_S.ulLifetime);
    return o;
}

// What collect gathers from the peer's transform. It starts zeroed, so an attribute the peer
// leaves out stays 0 and fails the comparison with a nonzero offered value.
struct chosen {
    offer o;
    // Tells a missing lifetime, which is acceptable, from one that was sent.
    bool has_life;
    // Once set it is never cleared, so one bad attribute refuses the whole transform whatever
    // follows it.
    bool bad;
};

// Callback for attribute_map, run on the peer's attributes, with the chosen record in arg. It
// returns 0 in every case and reports trouble through bad, which choice_is_offer tests afterwards.
// If an attribute appears twice, the later value replaces the earlier one.
int collect(uint16_t type, const uint8_t *value, uint16_t len, void *arg) {
    auto *c = static_cast<chosen *>(arg);
    if (type == ATTR_LIFE_DURATION) {
        uint32_t v = 0;
        // More than four bytes would not fit the 32-bit value, and an empty one has no meaning.
        if (len == 0 || len > 4) {
            c->bad = true;
            return 0;
        }
        // Most significant byte first, in any length from 1 to 4: the bytes 00 01 51 80 give
        // 86400, and the two bytes 70 80 give 28800.
        for (uint16_t i = 0; i < len; i++) {
            v = v << 8 | value[i];
        }
        c->o.life = v;
        c->has_life = true;
        return 0;
    }
    // Past this point each attribute is a 16-bit value, so decode_16 reads exactly the two bytes
    // that are there.
    if (len != 2) {
        c->bad = true;
        return 0;
    }
    uint16_t v = decode_16(value);
    switch (type) {
        case ATTR_ENCRYPTION:
            c->o.enc = v;
            break;
        case ATTR_HASH:
            c->o.hash = v;
            break;
        case ATTR_AUTH_METHOD:
            c->o.auth = v;
            break;
        case ATTR_GROUP:
            c->o.group = v;
            break;
        case ATTR_KEY_LENGTH:
            c->o.key_bits = v;
            break;
        case ATTR_LIFE_TYPE:
            // Keeps an earlier bad; a plain assignment would let a good life type hide a previous
            // error.
            c->bad = c->bad || v != LIFE_SECONDS;
            break;
        default:
            c->bad = true;  // an attribute we never offered
            break;
    }
    return 0;
}

// The peer must answer with the transform we offered; it may shorten the
// lifetime, nothing else.
bool choice_is_offer(const payload &xf) {
    uint32_t len = field_get_num(&isakmp_gen_fld[GEN_LENGTH], xf.p);
    // The subtraction below is unsigned, so a length under the 8-byte header would wrap round to a
    // huge attribute length.
    if (len < kTransformHdr) {
        return false;
    }
    chosen c{};
    if (attribute_map(xf.p + kTransformHdr, len - kTransformHdr, collect, &c) != 0 || c.bad) {
        return false;
    }
    offer o = policy_offer();
    // The peer may leave the lifetime out or shorten it: against an offer of 86400, an answer of
    // 28800 passes and 90000 does not.
    bool life_ok = !c.has_life || c.o.life <= o.life;
    return c.o.enc == o.enc && c.o.key_bits == o.key_bits && c.o.hash == o.hash &&
           c.o.auth == o.auth && c.o.group == o.group && life_ok;
}

// Lays out the single transform we offer: header, then the attributes in order. Null means no
// memory, and then *size is left untouched. The caller owns the buffer until a message takes it.
uint8_t *build_transform(const offer &o, uint32_t *size) {
    uint32_t n = kTransformHdr + 6 * 4 + 8 + (o.key_bits != 0 ? 4 : 0);
    uint8_t *t = message_buffer_alloc(n);
    if (t == nullptr) {
        return nullptr;
    }
    t[ISAKMP_GEN_SZ] = 0;  // the transform's index, counted from 0
    t[ISAKMP_GEN_SZ + 1] = IKE_TRANSFORM_KEY_IKE;
    uint8_t *pos = t + kTransformHdr;
    // Each helper returns the position just after what it wrote, so pos must be carried from one
    // call to the next.
    pos = attribute_set_basic(pos, ATTR_ENCRYPTION, o.enc);
    if (o.key_bits != 0) {
        pos = attribute_set_basic(pos, ATTR_KEY_LENGTH, o.key_bits);
    }
    pos = attribute_set_basic(pos, ATTR_HASH, o.hash);
    pos = attribute_set_basic(pos, ATTR_AUTH_METHOD, o.auth);
    pos = attribute_set_basic(pos, ATTR_GROUP, o.group);
    // The type comes directly before the duration because it says in what unit the duration is
    // counted.
    pos = attribute_set_basic(pos, ATTR_LIFE_TYPE, LIFE_SECONDS);
    uint8_t life[4];
    // The lifetime needs 32 bits and so uses the variable-length form; the basic form holds only
    // 16 bits.
    encode_32(life, o.life);
    pos = attribute_set_var(pos, ATTR_LIFE_DURATION, life, 4);
    field_set_num(&isakmp_gen_fld[GEN_LENGTH], t, n);
    *size = static_cast<uint32_t>(pos - t);
    return t;
}

// The ISAKMP protocol the proposal offers, on the exchange's SA, so that
// the peer's choice can be matched to it.
int add_offered_proto(sa *s) {
    // Held by a smart pointer until the list takes it, so the early return for lack of memory
    // below frees the record. The braces zero its fields, including the list links.
    std::unique_ptr<proto> owned(new (std::nothrow) proto{});
    if (owned == nullptr) {
        return -1;
    }
    // The per-protocol data has a size set by the DOI. No DOI or a size of 0 leaves data null.
    if (s->doi != nullptr && s->doi->proto_size != 0) {
        owned->data = VOS_Malloc(IKE_MEM_MID, s->doi->proto_size);
        if (owned->data == nullptr) {
            return -1;
        }
        std::memset(owned->data, 0, s->doi->proto_size);
    }
    // The SA's list owns the record from here on.
    proto *p = owned.release();
    // Must equal the proposal number written in initiator_send_SA, since the peer's answer is
    // matched to this record.
    p->no = 1;
    p->proto = ISAKMP_PROTO_ISAKMP;
    p->owner = s;
    // Appends at the tail of a doubly linked list. With an empty list the tail is null and the
    // record becomes the head as well.
    p->link_prev = s->proto_tail;
    if (s->proto_tail != nullptr) {
        s->proto_tail->link_next = p;
    } else {
        s->proto_head = p;
    }
    s->proto_tail = p;
    return 0;
}

// Entry check shared by most steps: the exchange has phase 1 data, a method has been chosen, and
// that method is one we run. In aggressive mode it passes only after initiator_send_SA has set the
// method. The caller gives its own name and line for the log.
bool step_ok(const IPSEC_EXCH_S *ie, const char *what, int line) {
    if (ie == nullptr || method_of(ie) == nullptr) {
        log_invalid_parameter(what, line);
        return false;
    }
    if (!method_supported(ie)) {
        DDM_LOG(kIke, kError, "[%lu][%s failed][reason:unsupported authentication method]", what);
        return false;
    }
    return true;
}

bool addr_known(const ike_sockaddr_in &a) {
    return a.sin_addr[0] != 0 || a.sin_addr[1] != 0 || a.sin_addr[2] != 0 || a.sin_addr[3] != 0;
}

}  // namespace

// First message of main mode, and the start of the first aggressive one. It checks the
// configuration, builds SA, proposal and transform as separate buffers, adds them in that order,
// corrects the outer lengths and keeps a copy of the SA body for the authentication hash. The
// vendor IDs follow last.
int initiator_send_SA(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Send SA][start]");
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    IPSEC_EXCH_S *ie = doi_data(msg);
    // ie is tested first, so ex is read only when phase 1 data was found.
    if (ie == nullptr || ex->sa_list.empty()) {
        log_invalid_parameter("Send SA", __LINE__);
        return -1;
    }
    if (!addr_known(g_dst)) {
        DDM_LOG(kIke, kError, "[%lu][Send SA failed][reason:no destination address found]");
        return -1;
    }
    if (ex->peer == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send SA failed][reason:no ike peer]");
        return -1;
    }
    uint16_t method = ike_policy_S.usAuthMethod;
    // A missing key is reported here, before anything is sent, and not at the authentication step
    // much later.
    if (method == IKE_AUTH_PRE_SHARED && ex->peer->acPreSharedSecret[0] == '\0') {
        DDM_LOG(kIke, kError, "[%lu][Send SA failed][reason:no ike peer pre share key]");
        return -1;
    }
    // Number of transforms in the proposal. It stays 0 for a method that neither branch below
    // admits, and 0 ends the step.
    uint8_t count = 0;
    if (ex->type == EXCH_AGGRESSIVE && ike_policy_S.ulPolicyNum == kAggressiveOneTransform) {
        count = 1;
    } else if (method == IKE_AUTH_PRE_SHARED || method == IKE_AUTH_RSA_SIG) {
        count = 1;
    }
    if (count == 0) {
        DDM_LOG(kIke, kError, "[%lu][Send SA failed][reason:invalid transform number]");
        return -1;
    }
    offer o = policy_offer();
    // A repeated run replaces the group. The pointer is assigned again straight away, so if
    // group_get fails it holds null and not the freed group.
    if (ie->grp != nullptr) {
        group_free(ie->grp);
    }
    ie->grp = group_get(o.group);
    if (ie->grp == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send SA failed][reason:group %d unknown]",
                static_cast<int>(o.group));
        return -1;
    }
    // In aggressive mode key exchange and ID go out in this same message, before the peer has
    // answered, so the method must come from our own policy now. The step_ok call after this
    // function relies on it.
    if (ex->type == EXCH_AGGRESSIVE) {
        ie->auth = ike_auth_get(method);
    }
    uint32_t xf_len = 0;
    ipsc::VosPtr<uint8_t> xf_owner(build_transform(o, &xf_len));
    // Each length covers what it nests. With a 40-byte transform the proposal is 8 + 40 = 48 bytes
    // and the SA payload 4 + 8 + 48 = 60.
    uint32_t prop_len = kProposalHdr + xf_len;
    uint32_t sa_len = ISAKMP_GEN_SZ + kSaBodyLen + prop_len;
    ipsc::VosPtr<uint8_t> prop_owner(message_buffer_alloc(kProposalHdr));
    ipsc::VosPtr<uint8_t> sap_owner(message_buffer_alloc(ISAKMP_GEN_SZ + kSaBodyLen));
    if (xf_owner == nullptr || prop_owner == nullptr || sap_owner == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send SA failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    uint8_t *prop = prop_owner.get();
    uint8_t *sap = sap_owner.get();
    const uint8_t *xf = xf_owner.get();
    prop[ISAKMP_GEN_SZ] = 1;  // proposal number
    prop[ISAKMP_GEN_SZ + 1] = ISAKMP_PROTO_ISAKMP;
    prop[ISAKMP_GEN_SZ + 2] = 0;  // no SPI in phase 1
    // Counts the transforms that follow, and exactly one is added below.
    prop[ISAKMP_GEN_SZ + 3] = count;
    encode_32(sap + ISAKMP_GEN_SZ, IPSEC_DOI_ID);
    encode_32(sap + ISAKMP_GEN_SZ + 4, IPSEC_SIT_IDENTITY_ONLY);
    // Done before any payload is added; initiator_recv_SA later hands the peer's transform to
    // sa_add_transform on this same SA.
    if (add_offered_proto(ex->sa_list.front()) != 0) {
        return -1;
    }
    // Each payload the message takes is the message's from then on.
    if (message_add_payload(msg, ISAKMP_PAYLOAD_SA, sap, ISAKMP_GEN_SZ + kSaBodyLen, true) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Send SA failed][reason:add payload error]");
        return -1;
    }
    (void)sap_owner.release();
    if (message_add_payload(msg, ISAKMP_PAYLOAD_PROPOSAL, prop, kProposalHdr, false) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Send SA failed][reason:add payload error]");
        return -1;
    }
    (void)prop_owner.release();
    if (message_add_payload(msg, ISAKMP_PAYLOAD_TRANSFORM, xf_owner.get(), xf_len, false) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Send SA failed][reason:add payload error]");
        return -1;
    }
    (void)xf_owner.release();
    // The nested payloads end inside the SA; the next top-level payload
    // chains from the SA payload. Message lengths counted the parts; the
    // SA and proposal lengths cover what they nest.
    field_set_num(&isakmp_gen_fld[GEN_LENGTH], sap, sa_len);
    // Has to be set before the proposal is copied into sa_i_b below, as the hash must cover the
    // bytes that are really sent.
    field_set_num(&isakmp_gen_fld[GEN_LENGTH], prop, prop_len);
    msg->next_type_slot = sap + isakmp_gen_fld[GEN_NEXT_PAYLOAD].offset;
    ipsc::free_secret(ie->sa_i_b, ie->sa_i_b_len);
    // The hash covers the SA payload without its generic header: 60 bytes on the wire give 56
    // here, made up of 8 for the SA body, 8 for the proposal header and 40 for the transform.
    ie->sa_i_b_len = sa_len - ISAKMP_GEN_SZ;
    ie->sa_i_b = alloc_bytes(ie->sa_i_b_len);
    if (ie->sa_i_b == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send SA failed][reason:malloc failed][line:%d]", __LINE__);
        // Keeps length and pointer in step, so nothing later takes the old length for a null
        // buffer.
        ie->sa_i_b_len = 0;
        return -1;
    }
    // The three parts are joined in wire order. sap, prop and xf belong to the message by now but
    // are still readable.
    std::memcpy(ie->sa_i_b, sap + ISAKMP_GEN_SZ, kSaBodyLen);
    std::memcpy(ie->sa_i_b + kSaBodyLen, prop, kProposalHdr);
    std::memcpy(ie->sa_i_b + kSaBodyLen + kProposalHdr, xf, xf_len);
    if (send_VID(msg) != 0) {
        return -1;
    }
    log_debug("[%lu][Send SA][success]", 0UL);
    return 0;
}

// Second message of main mode, and the first part of the aggressive answer. It accepts only a
// single transform equal to our offer, records it on the SA and then reads the vendor IDs.
int initiator_recv_SA(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Receive SA][start]");
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    if (ex == nullptr || ex->sa_list.empty()) {
        log_invalid_parameter("Receive SA", __LINE__);
        return -1;
    }
    // The answer must hold exactly one of each, because the peer has to pick one transform;
    // several would leave open which one counts.
    if (msg->payloads[ISAKMP_PAYLOAD_SA].size() != 1 ||
        msg->payloads[ISAKMP_PAYLOAD_PROPOSAL].size() != 1 ||
        msg->payloads[ISAKMP_PAYLOAD_TRANSFORM].size() != 1) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive SA failed][reason:multiple SA, proposal or transform payloads]");
        drop_message(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    sa *s = ex->sa_list.front();
    payload &xf = msg->payloads[ISAKMP_PAYLOAD_TRANSFORM].front();
    proto *p = nullptr;
    // Sets p to the protocol record the transform belongs to, which the decoding below needs.
    if (sa_add_transform(s, &xf, ex->initiator, &p) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Receive SA failed][reason:add sa transform failed]");
        return -1;
    }
    // A transform we cannot decode, or one we did not offer, ends phase 1
    // here rather than at a later step with keys of the wrong kind.
    if (!choice_is_offer(xf) || ipsec_decode_transform(msg, s, p, &xf) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Receive SA failed][reason:transform not offered]");
        drop_message(msg, NOTIFY_NO_PROPOSAL_CHOSEN);
        return -1;
    }
    msg->payloads[ISAKMP_PAYLOAD_SA].front().flags |= PL_MARK;
    if (recv_VID(msg) != 0) {
        return -1;
    }
    log_debug("[%lu][Receive SA][success]", 0UL);
    return 0;
}

// Needs the group set by initiator_send_SA, hence the extra test for grp. The public value's
// length is taken from that group before send_KE_NONCE builds the payload.
int initiator_send_KE_NONCE(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Send key nonce][start]");
    IPSEC_EXCH_S *ie = doi_data(msg);
    if (!step_ok(ie, "Send key nonce", __LINE__) || ie->grp == nullptr) {
        return -1;
    }
    ie->g_x_len = dh_getlen(ie->grp);
    if (send_KE_NONCE(msg, IKE_NONCE_SIZE) != 0) {
        return -1;
    }
    // In aggressive mode this is still the first message. NAT-D hashes include the responder's
    // cookie, which is not known yet, so they wait for initiator_send_NAT_D_AUTH.
    if (msg->exchange->type == EXCH_AGGRESSIVE) {
        return 0;
    }
    return send_NAT_D(msg);
}

// Stores the peer's public value and nonce first and runs post_exchange_KE_NONCE last, since the
// shared keys depend on both sides' values.
int initiator_recv_KE_NONCE(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Receive key nonce][start]");
    if (!step_ok(doi_data(msg), "Receive key nonce", __LINE__)) {
        return -1;
    }
    if (recv_KE_NONCE(msg) != 0 || recv_NAT_D(msg) != 0) {
        return -1;
    }
    return post_exchange_KE_NONCE(msg);
}

// Fifth message of main mode, the first one sent encrypted. send_ID comes before send_AUTH because
// the hash covers the identity that send_ID stores.
int initiator_send_ID_AUTH(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Auth send id][satrt]");
    IPSEC_EXCH_S *ie = doi_data(msg);
    if (ie == nullptr) {
        log_invalid_parameter("Auth send id", __LINE__);
        return -1;
    }
    // Set before the payloads are built, and it stays on the exchange, not only on this message.
    msg->exchange->flags |= EXCHANGE_FLAG_ENCRYPT;
    if (ike_port_reload(msg) != 0 || !step_ok(ie, "Auth send id", __LINE__)) {
        return -1;
    }
    if (send_ID(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Auth send id failed][reason:send id error]");
        return -1;
    }
    return send_AUTH(msg);
}

// Last message of main mode. The identity is checked and stored first, then recv_AUTH proves that
// the peer holds the key behind it.
int initiator_recv_ID_AUTH(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Auth receive id][satrt]");
    if (!step_ok(doi_data(msg), "Auth receive id", __LINE__)) {
        return -1;
    }
    if (recv_ID(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Auth receive id failed][reason:receive id error]");
        return -1;
    }
    return recv_AUTH(msg);
}

int responder_recv_SA(message *) {
    DDM_LOG(kIke, kError,
            "[%lu][Responder receive SA failed][reason:Code run to responder, there must be some "
            "errors]");
    return 0;
}

int responder_send_SA(message *) {
    DDM_LOG(kIke, kError,
            "[%lu][Responder send SA failed][reason:Code run to responder, there must be some "
            "errors]");
    return 0;
}

int responder_recv_KE_NONCE(message *msg) {
    if (!step_ok(doi_data(msg), "Responder receive key nonce", __LINE__)) {
        return -1;
    }
    return recv_KE_NONCE(msg);
}

int responder_send_KE_NONCE(message *msg) {
    if (!step_ok(doi_data(msg), "Responder send key nonce", __LINE__)) {
        return -1;
    }
    // Our nonce gets the length of the initiator's, not IKE_NONCE_SIZE.
    if (send_KE_NONCE(msg, msg->exchange->nonce_i_len) != 0) {
        log_invalid_parameter("Responder send key nonce", __LINE__);
        return -1;
    }
    return 0;
}

int responder_recv_ID_AUTH(message *msg) {
    if (!step_ok(doi_data(msg), "Responder auth rexeive id", __LINE__)) {
        return -1;
    }
    if (recv_ID(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Responder auth rexeive id failed][reason:receive id error]");
        return -1;
    }
    if (recv_AUTH(msg) != 0) {
        return -1;
    }
    // Reached only after both the identity and the hash of the initiator have been accepted.
    return ike_port_reload(msg);
}

// Same order as on the initiator: the identity is stored by send_ID before the hash over it is
// made.
int responder_send_ID_AUTH(message *msg) {
    if (!step_ok(doi_data(msg), "Responder auth send id", __LINE__)) {
        return -1;
    }
    if (send_ID(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Responder auth send id failed][reason:send id error]");
        return -1;
    }
    return send_AUTH(msg);
}

// First message of aggressive mode: SA, key exchange, nonce and ID together. Everything is sent on
// the strength of our own policy, so there is no room for the peer to choose another group.
int initiator_send_SA_KE_NONCE_ID(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Send SA key nonce id vid][start]");
    if (doi_data(msg) == nullptr) {
        log_invalid_parameter("Send SA key nonce id vid", __LINE__);
        return -1;
    }
    if (initiator_send_SA(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Send SA key nonce id vid failed][reason:send sa error]");
        return -1;
    }
    // Not possible any earlier, because initiator_send_SA is what puts the method on the exchange
    // in this mode.
    if (!step_ok(doi_data(msg), "Send SA key nonce id vid", __LINE__)) {
        return -1;
    }
    if (initiator_send_KE_NONCE(msg) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Send SA key nonce id vid failed][reason:send key nonce error]");
        return -1;
    }
    if (send_ID(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Send SA key nonce id vid failed][reason:send id error]");
        return -1;
    }
    return 0;
}

// Handles the whole aggressive answer in one step. The order follows the dependencies: the
// accepted transform first, then the keys, then the identity, and the hash at the end, as
// recv_AUTH refuses to run without skeyid and hashes the stored identity.
int initiator_recv_SA_KE_NONCE_ID_AUTH(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Receive SA key nonce id vid][start]");
    const char *what = "Receive SA key nonce id vid";
    if (initiator_recv_SA(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][%s failed][reason:receive sa error]", what);
        return -1;
    }
    // Repeated after the SA part, since the later parts rely on the method and the decoded
    // transform.
    if (!step_ok(doi_data(msg), what, __LINE__)) {
        return -1;
    }
    if (initiator_recv_KE_NONCE(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][%s failed][reason:receie key nonce error]", what);
        return -1;
    }
    if (recv_ID(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][%s failed][reason:receie id error]", what);
        return -1;
    }
    if (recv_NAT_D(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][%s failed][reason:receie nat_d error]", what);
        return -1;
    }
    if (ike_port_reload(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][%s failed][reason:reload port error]", what);
        return -1;
    }
    return recv_AUTH(msg) != 0 ? -1 : 0;
}

// Third and last message of aggressive mode. It carries no ID, as that went out in the first
// message, and the NAT-D payloads held back there are sent now that both cookies are known.
int initiator_send_NAT_D_AUTH(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Auth send natd][start]");
    if (msg == nullptr || msg->exchange == nullptr) {
        log_invalid_parameter("Auth send natd", __LINE__);
        return -1;
    }
    // The two earlier aggressive messages go in the clear; the flag is set before payloads are
    // added to this one.
    msg->exchange->flags |= EXCHANGE_FLAG_ENCRYPT;
    if (send_NAT_D(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Auth send natd failed][reason:send nat_d error]");
        return -1;
    }
    if (send_AUTH(msg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Auth send natd failed][reason:send auth error]");
        return -1;
    }
    log_debug("[%lu][Auth send natd][success]", 0UL);
    return 0;
}

int responder_recv_SA_KE_NONCE_ID(message *) {
    DDM_LOG(kIke, kError,
            "[%lu][Responder receive SA key nonce id vid failed][reason:Code run to responder, "
            "there must be some errors]");
    return 0;
}

int responder_send_SA_KE_NONCE_ID_AUTH(message *) {
    DDM_LOG(kIke, kError,
            "[%lu][Responder send SA key nonce id vid failed][reason:Code run to responder, "
            "there must be some errors]");
    return 0;
}

int responder_recv_NAT_D_AUTH(message *) {
    DDM_LOG(kIke, kError,
            "[%lu][Responder receive nat_d auth failed][reason:Code run to responder, there must "
            "be some errors]");
    return 0;
}

namespace {

// Steps in message order. The initiator sends at even indexes and receives at odd ones, and the
// responder table is the exact opposite, so both sides' entries at one index deal with the same
// message.
const ipsec_step_fn kMainInitiator[] = {initiator_send_SA,       initiator_recv_SA,
                                        initiator_send_KE_NONCE, initiator_recv_KE_NONCE,
                                        initiator_send_ID_AUTH,  initiator_recv_ID_AUTH};
const ipsec_step_fn kMainResponder[] = {responder_recv_SA,       responder_send_SA,
                                        responder_recv_KE_NONCE, responder_send_KE_NONCE,
                                        responder_recv_ID_AUTH,  responder_send_ID_AUTH};
// Three messages, so the initiator both opens and closes the exchange: send, receive, send.
const ipsec_step_fn kAggressiveInitiator[] = {
    initiator_send_SA_KE_NONCE_ID, initiator_recv_SA_KE_NONCE_ID_AUTH, initiator_send_NAT_D_AUTH};
const ipsec_step_fn kAggressiveResponder[] = {
    responder_recv_SA_KE_NONCE_ID, responder_send_SA_KE_NONCE_ID_AUTH, responder_recv_NAT_D_AUTH};

// Adapts ike_auth_get to the hook's type, which returns an untyped pointer; whoever calls the hook
// must cast the result back to IKE_AUTH_S.
const void *auth_row(uint16_t method) {
    return ike_auth_get(method);
}

}  // namespace

// Publishes the step tables and hooks, so it must run before the first phase 1 exchange. The
// counts are written by hand and must be changed together with the tables: 6 entries for main
// mode, 3 for aggressive mode.
void ike_phase1_init() {
    ike_main_mode_initiator = {kMainInitiator, 6};
    ike_main_mode_responder = {kMainResponder, 6};
    ike_aggressive_initiator = {kAggressiveInitiator, 3};
    ike_aggressive_responder = {kAggressiveResponder, 3};
    g_stIpsecDoiHooks.auth_get = auth_row;
    certreq_check_hook = ike_certreq_check;
}

}  // namespace ike
