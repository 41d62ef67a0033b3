/*
 * Carries out the initiator's side of an IKEv1 quick mode: send HASH(1), SA, Ni, take in HASH(2),
 * SA, Nr, send HASH(3), then derive keys in hooks run after that last message. The first step
 * turns the data plane's policy into proposals and keeps a copy; the second accepts a reply only
 * if its hash is right and its choice is found in that copy. The hooks compute g^xy when PFS is
 * used, then the key material of both directions. The steps share the exchange, its IPSEC_EXCH_S
 * and the first SA of its list, so they must run in table order.
 */
#include "sdk/ike/quick/ike_quick_mode.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/bytes/byte_io.h"
#include "platform/bytes/secret_wipe.h"
#include "platform/core/vos_compat_mem.h"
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
#include "sdk/ike/message/ike_attribute.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/quick/ike_pfkey.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_owner.h"
#include "sdk/ipsc_base/base/pfkey_records.h"

namespace ike {

namespace {

// IPsec attribute classes (RFC 2407 4.5) and values.
enum : uint16_t {
    ATTR_SA_LIFE_TYPE = 1,
    ATTR_SA_LIFE_DURATION = 2,
    ATTR_GROUP_DESCRIPTION = 3,
    ATTR_ENCAPSULATION_MODE = 4,
    ATTR_AUTHENTICATION_ALGORITHM = 5,
    ATTR_KEY_LENGTH = 6,
};
constexpr uint16_t LIFE_SECONDS = 1;
constexpr uint16_t LIFE_KILOBYTES = 2;
constexpr uint16_t ENCAP_TUNNEL = 1;
constexpr uint16_t ENCAP_TRANSPORT = 2;
constexpr uint16_t ENCAP_UDP_TUNNEL = 3;     // RFC 3947
constexpr uint16_t ENCAP_UDP_TRANSPORT = 4;  // RFC 3947
// The NAT-T drafts used private values for the same two modes; build_transform picks these unless
// the exchange's NAT-T version is 3.
constexpr uint16_t ENCAP_UDP_TUNNEL_DRAFT = 0xF003;
constexpr uint16_t ENCAP_UDP_TRANSPORT_DRAFT = 0xF004;
// The exchange's UDP encapsulation once chosen.
constexpr uint32_t UDP_ENCAP_TUNNEL = 1;
constexpr uint32_t UDP_ENCAP_TRANSPORT = 2;
// NAT-T version of RFC 3947 (1 and 2 are the drafts).
constexpr uint64_t NAT_T_RFC3947 = 3;
// Data-plane transform flags.
constexpr uint16_t XF_PFS_GROUP1 = 0x1;
constexpr uint16_t XF_TUNNEL = 0x4;
constexpr uint16_t XF_PFS_GROUP2 = 0x40;
// build_transform also sets one of these two itself when the exchange has NAT-T flags, whatever
// the policy said.
constexpr uint16_t XF_UDP_TUNNEL = 0x200;
constexpr uint16_t XF_UDP_TRANSPORT = 0x400;
constexpr uint16_t XF_PFS_GROUP5 = 0x800;

constexpr size_t NONCE_LEN = 16;
constexpr uint32_t SA_HDR_SZ = 12;  // generic header, DOI, situation
// Next payload, reserved, length (2), number, protocol, SPI size, transform count. The SPI follows
// and is counted separately.
constexpr uint32_t PROP_HDR_SZ = 8;
// Next payload, reserved, length (2), number, transform ID, reserved (2); the attributes start at
// offset 8.
constexpr uint32_t XF_HDR_SZ = 8;
// Generic header (4), ID type (1), reserved (3); the address follows, so an IPv4 NAT-OA is 12
// bytes long.
constexpr uint32_t NAT_OA_HDR_SZ = 8;
constexpr uint8_t ID_IPV6_ADDR = 5;

constexpr uint16_t NOTIFY_INVALID_SPI = 11;
constexpr uint16_t NOTIFY_NO_PROPOSAL_CHOSEN = 14;

// Passes the message and notify type to the hook if one is set. It gives no result, so callers
// still return -1 themselves to end the step.
void drop(message *msg, int notify) {
    if (exchange_drop_hook != nullptr) {
        exchange_drop_hook(msg, notify);
    }
}

// Gathers the differing bits of all n bytes before deciding, so the running time does not show how
// many leading bytes of a hash matched.
bool equal_ct(const uint8_t *a, const uint8_t *b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; i++) {
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

// What every step needs: the exchange, its DOI data, the ISAKMP SA and its
// DOI data, the SA being negotiated.
struct step_ctx {
    exchange *ex = nullptr;
    IPSEC_EXCH_S *ie = nullptr;
    sa *isakmp = nullptr;
    IPSEC_SA_S *isa = nullptr;
    // The first SA of the exchange's list; the protocol records of the offer hang on it.
    sa *s = nullptr;
};

// Checks the pointers the steps go through before filling *c, so *c is usable only after true. The
// pointers are borrowed: no reference is taken here. The new SA's own data is not checked, which
// is why the receiving step tests it for null.
bool get_ctx(message *msg, step_ctx *c) {
    if (msg == nullptr || msg->exchange == nullptr || msg->exchange->data == nullptr ||
        msg->isakmp_sa == nullptr || msg->isakmp_sa->data == nullptr ||
        msg->exchange->sa_list.empty() || msg->exchange->doi == nullptr) {
        return false;
    }
    c->ex = msg->exchange;
    c->ie = static_cast<IPSEC_EXCH_S *>(c->ex->data);
    c->isakmp = msg->isakmp_sa;
    c->isa = static_cast<IPSEC_SA_S *>(c->isakmp->data);
    c->s = c->ex->sa_list.front();
    return true;
}

// One transform of our offer, built from a data-plane transform.
struct offer_xf {
    // The whole transform payload including its generic header; the length bytes stay zero until
    // offer_proposal writes them.
    std::vector<uint8_t> bytes;
    uint16_t group;  // 0: no PFS
};

// Writes a short-form attribute: top bit set in the type, and the value where a length would
// stand. Tunnel mode, type 4 and value 1, gives 80 04 00 01. A zero value writes nothing, so a
// transform without a key length or group carries no such attribute.
void put_basic(pelk::ByteWriter &w, uint16_t type, uint16_t value) {
    if (value != 0) {
        w.u16be(static_cast<uint16_t>(0x8000 | type));
        w.u16be(value);
    }
}

// Writes a life type and then its duration in the long form with 4 bytes, 12 bytes together. 3600
// seconds gives 80 01 00 01, 00 02 00 04, 00 00 0E 10. A value beyond 32 bits is sent as FF FF FF
// FF instead of being cut to its low bits.
void put_life(pelk::ByteWriter &w, uint16_t type, uint64_t value) {
    put_basic(w, ATTR_SA_LIFE_TYPE, type);
    w.u16be(ATTR_SA_LIFE_DURATION);
    w.u16be(4);
    w.u32be(value > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<uint32_t>(value));
}

// Turns one policy transform into wire bytes and reports its PFS group in *out. The result is at
// most 48 bytes: header 8, two lifetimes of 12, four short attributes of 4. Under NAT-T it also
// sets the exchange's encapsulation, which the sending and receiving steps read to decide on
// NAT-OA payloads.
bool build_transform(exchange *ex, const uint8_t *copy, uint8_t no, offer_xf *out) {
    IPSEC_PFKEY_POLICY_XFORM_S x{};
    // The policy hands its transform over as bytes; copying them into a local record puts no
    // alignment demand on the source.
    std::memcpy(&x, copy, sizeof(x));
    // The ID goes into one byte and the key length into a 16-bit attribute value, so larger
    // numbers would be cut and offer something else. ID 0 is refused as well.
    if (x.ulTransformId == 0 || x.ulTransformId > 0xFF || x.ulKeyBits > 0xFFFF) {
        DDM_LOG(kIke, kError,
                "[%lu][Send hash SA nonce failed][reason:policy transform %llu unusable]",
                static_cast<unsigned long long>(x.ulTransformId));
        return false;
    }
    pelk::ByteWriter w;
    w.zeros(ISAKMP_GEN_SZ);
    w.u8(no);
    w.u8(static_cast<uint8_t>(x.ulTransformId));
    w.u16be(0);
    if (x.ulHardSeconds != 0) {
        put_life(w, LIFE_SECONDS, x.ulHardSeconds);
    }
    if (x.ulHardKBytes != 0) {
        put_life(w, LIFE_KILOBYTES, x.ulHardKBytes);
    }
    uint16_t flags = x.usFlags;
    // With NAT-T flags set, the UDP variant takes the place of the plain mode. Flags 0x4 become
    // 0x204 and, with NAT-T version 3, are offered as mode 3; flags without 0x4 gain 0x400 and are
    // offered as mode 4.
    if (ex->nat_t_flags != 0) {
        if ((flags & XF_TUNNEL) != 0) {
            ex->encapsulation = UDP_ENCAP_TUNNEL;
            flags |= XF_UDP_TUNNEL;
        } else {
            ex->encapsulation = UDP_ENCAP_TRANSPORT;
            flags |= XF_UDP_TRANSPORT;
        }
    }
    bool rfc = ex->nat_t_version == NAT_T_RFC3947;
    // The UDP flags are tested before XF_TUNNEL because that one stays set beside XF_UDP_TUNNEL;
    // tested first, it would yield plain tunnel mode.
    uint16_t encap =
        (flags & XF_UDP_TUNNEL) != 0      ? (rfc ? ENCAP_UDP_TUNNEL : ENCAP_UDP_TUNNEL_DRAFT)
        : (flags & XF_UDP_TRANSPORT) != 0 ? (rfc ? ENCAP_UDP_TRANSPORT : ENCAP_UDP_TRANSPORT_DRAFT)
        : (flags & XF_TUNNEL) != 0        ? ENCAP_TUNNEL
                                          : ENCAP_TRANSPORT;
    put_basic(w, ATTR_ENCAPSULATION_MODE, encap);
    put_basic(w, ATTR_AUTHENTICATION_ALGORITHM, x.ucAuth);
    // A transform carries one group at most: if several flags are set, group 1 wins over 2, and 2
    // over 5.
    uint16_t group = (flags & XF_PFS_GROUP1) != 0   ? 1
                     : (flags & XF_PFS_GROUP2) != 0 ? 2
                     : (flags & XF_PFS_GROUP5) != 0 ? 5
                                                    : 0;
    put_basic(w, ATTR_GROUP_DESCRIPTION, group);
    put_basic(w, ATTR_KEY_LENGTH, static_cast<uint16_t>(x.ulKeyBits));
    out->bytes = w.take();
    out->group = group;
    return true;
}

// Adds a buffer built in a vector as a payload the message owns.
uint8_t *add_built(message *msg, uint8_t type, const std::vector<uint8_t> &bytes, bool link) {
    auto size = static_cast<uint32_t>(bytes.size());
    ipsc::VosPtr<uint8_t> buf(message_buffer_alloc(size));
    if (buf == nullptr) {
        return nullptr;
    }
    std::memcpy(buf.get(), bytes.data(), size);
    // On failure buf still owns the memory and frees it on return; only success passes it to the
    // message.
    if (message_add_payload(msg, type, buf.get(), size, link) != 0) {
        return nullptr;
    }
    // The message owns the payload now.
    return buf.release();
}

// A protocol record of the SA for an offered proposal, holding our SPI.
proto *offer_proto(sa *s, uint8_t no, uint8_t proto_id, uint8_t *spi, size_t spi_sz) {
    std::unique_ptr<proto> owned(new (std::nothrow) proto{});
    if (owned == nullptr) {
        return nullptr;
    }
    // The DOI's part of the record is zeroed because derive_keymat later frees whatever key buffer
    // pointer it finds there; leftover bytes would be taken for one.
    if (s->doi->proto_size != 0) {
        owned->data = VOS_Malloc(IKE_MEM_MID, s->doi->proto_size);
        if (owned->data == nullptr) {
            return nullptr;
        }
        std::memset(owned->data, 0, s->doi->proto_size);
    }
    // The SA's list owns the record from here on.
    proto *p = owned.release();
    p->owner = s;
    p->no = no;
    p->proto = proto_id;
    // Index 1 is the incoming direction, with the SPI we chose. Index 0 is for the peer's SPI,
    // which is not known before the reply.
    p->spi_sz[1] = static_cast<uint8_t>(spi_sz);
    p->spi[1] = spi;
    // Appended at the tail, so the records keep the order of the offer.
    p->link_prev = s->proto_tail;
    if (s->proto_tail != nullptr) {
        s->proto_tail->link_next = p;
    } else {
        s->proto_head = p;
    }
    s->proto_tail = p;
    if (s->doi->proto_init != nullptr) {
        s->doi->proto_init(p, nullptr);
    }
    return p;
}

// One proposal ready to send: head is its 8-byte header plus the SPI, with a length that already
// counts the transforms in xfs.
struct offer_prop {
    std::vector<uint8_t> head;
    std::vector<offer_xf> xfs;
};

// Lets unique_ptr give a group back through group_free instead of delete.
struct GroupFreeDeleter {
    void operator()(group *g) const { group_free(g); }
};
// The owner of a group from group_get.
using GroupPtr = std::unique_ptr<group, GroupFreeDeleter>;

// Logs why HASH(1), SA, Ni could not be sent; -1 for the step to return.
int send_fail(const char *reason) {
    DDM_LOG(kIke, kError, "[%lu][Send hash SA nonce failed][reason:%s]", reason);
    return -1;
}

// The SA payload with the proposals and transforms nested in it (RFC 2408
// 3.4: proposals follow each other, each followed by its transforms); the
// next payload after it links into the SA payload's own header.
int add_sa_payload(message *msg, step_ctx &c, const std::vector<offer_prop> &props) {
    // Sums the SA header, the proposal heads and the transforms. One proposal with an 8-byte SPI
    // and one 48-byte transform gives 12 + 16 + 48 = 76. The sum has to fit the 16-bit length
    // field.
    uint32_t total = SA_HDR_SZ;
    for (const offer_prop &op : props) {
        total += static_cast<uint32_t>(op.head.size());
        for (const offer_xf &x : op.xfs) {
            total += static_cast<uint32_t>(x.bytes.size());
        }
    }
    if (total > 0xFFFF) {
        return send_fail("SA payload too long");
    }
    std::vector<uint8_t> sa_hdr(SA_HDR_SZ, 0);
    encode_32(sa_hdr.data() + 4, IPSEC_DOI_ID);
    encode_32(sa_hdr.data() + 8, IPSEC_SIT_IDENTITY_ONLY);
    uint8_t *sa_buf = add_built(msg, ISAKMP_PAYLOAD_SA, sa_hdr, true);
    if (sa_buf == nullptr) {
        return send_fail("add SA payload failed");
    }
    // The kept copy leaves out the 4-byte generic header. offered() relies on this: it skips 8
    // bytes, the DOI and the situation, to reach the first proposal.
    std::vector<uint8_t> body(sa_hdr.begin() + ISAKMP_GEN_SZ, sa_hdr.end());
    for (size_t i = 0; i < props.size(); i++) {
        // Added without linking: nested payloads form a chain of their own, set by hand below, and
        // the SA's next-payload byte must not name a proposal.
        uint8_t *pb = add_built(msg, ISAKMP_PAYLOAD_PROPOSAL, props[i].head, false);
        if (pb == nullptr) {
            return send_fail("add proposal payload failed");
        }
        field_set_num(&isakmp_gen_fld[GEN_NEXT_PAYLOAD], pb,
                      i + 1 < props.size() ? ISAKMP_PAYLOAD_PROPOSAL : ISAKMP_PAYLOAD_NONE);
        // Adding set the length of the head alone; it covers the transforms.
        field_set_num(&isakmp_gen_fld[GEN_LENGTH], pb, decode_16(props[i].head.data() + 2));
        // Copied only after both header fields are set, so the kept offer has the same headers as
        // the message.
        body.insert(body.end(), pb, pb + props[i].head.size());
        const auto &xfs = props[i].xfs;
        for (size_t t = 0; t < xfs.size(); t++) {
            uint8_t *xb = add_built(msg, ISAKMP_PAYLOAD_TRANSFORM, xfs[t].bytes, false);
            if (xb == nullptr) {
                return send_fail("add transform payload failed");
            }
            field_set_num(&isakmp_gen_fld[GEN_NEXT_PAYLOAD], xb,
                          t + 1 < xfs.size() ? ISAKMP_PAYLOAD_TRANSFORM : ISAKMP_PAYLOAD_NONE);
            body.insert(body.end(), xb, xb + xfs[t].bytes.size());
        }
    }
    // The SA payload was added as a bare 12-byte header; its length must span the nested payloads
    // too.
    field_set_num(&isakmp_gen_fld[GEN_LENGTH], sa_buf, total);
    msg->next_type_slot = sa_buf + isakmp_gen_fld[GEN_NEXT_PAYLOAD].offset;
    // Our offer, kept to hold the reply's choice against.
    auto *copy = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, body.size()));
    if (copy == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send hash SA nonce failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    std::memcpy(copy, body.data(), body.size());
    // The new copy exists by now, so a failed allocation above leaves an earlier offer untouched.
    ipsc::free_secret(c.ie->sa_i_b, c.ie->sa_i_b_len);
    c.ie->sa_i_b = copy;
    c.ie->sa_i_b_len = body.size();
    return 0;
}

// Builds a NAT-OA payload: ID type at byte 4, three zero bytes, the IPv4 address at byte 8. The
// caller picks the payload type, which differs between the RFC and the drafts.
int add_nat_oa(message *msg, const ike_sockaddr_in &addr, uint8_t type) {
    std::vector<uint8_t> b(NAT_OA_HDR_SZ + 4, 0);
    b[4] = IPSEC_ID_IPV4_ADDR;
    std::memcpy(b.data() + NAT_OA_HDR_SZ, addr.sin_addr, 4);
    return add_built(msg, type, b, true) != nullptr ? 0 : -1;
}

}  // namespace

namespace {

// One proposal of the policy, numbered position when the policy leaves it
// 0, with its transforms and our SPI; group carries the one group
// description of every transform offered.
int offer_proposal(message *msg, step_ctx &c, IKE_MAP_PROP_S *mp, uint8_t position, int &group,
                   std::vector<offer_prop> &props) {
    exchange *ex = c.ex;
    IPSEC_PFKEY_POLICY_HEAD_S head{};
    std::memcpy(&head, mp->head, sizeof(head));
    // Settled before the number goes into both the header and the protocol record, since
    // check_reply_sa matches the peer's choice against the record.
    if (head.ucProposal == 0) {
        head.ucProposal = position;
    }
    if (head.usProtocol != IPSEC_PROTO_IPSEC_AH && head.usProtocol != IPSEC_PROTO_IPSEC_ESP) {
        return send_fail("policy protocol unusable");
    }
    auto proto_id = static_cast<uint8_t>(head.usProtocol);
    offer_prop op;
    uint8_t no = 1;
    for (IKE_MAP_XFORM_S *mx = mp->xforms; mx != nullptr; mx = mx->next, no++) {
        // no is one byte wide: after 255 transforms it wraps to 0, which ends the loop and also
        // keeps the transform count in the header from overflowing.
        if (no == 0) {
            return send_fail("too many transforms");
        }
        offer_xf x;
        if (!build_transform(ex, mx->xform, no, &x)) {
            return -1;
        }
        // group starts at -1, nothing seen yet, and is carried across proposals. The message holds
        // one g^x, made with one group, so a transform of group 2 beside one of group 5, or beside
        // one without PFS, is refused.
        if (group >= 0 && x.group != group) {
            return send_fail("differing group descriptions in a proposal");
        }
        group = x.group;
        // Bytes 2 and 3 are the length in the generic header, known only now that the attributes
        // are complete.
        encode_16(x.bytes.data() + 2, static_cast<uint16_t>(x.bytes.size()));
        op.xfs.push_back(std::move(x));
    }
    if (op.xfs.empty()) {
        return send_fail("policy proposal without transforms");
    }
    size_t spi_sz = 0;
    // spi owns the new SPI until offer_proto has stored it, so the error returns in between free
    // it. Its size must fit the one-byte field of the proposal header.
    ipsc::VosPtr<uint8_t> spi(ex->doi->get_spi != nullptr ? ex->doi->get_spi(&spi_sz, proto_id, msg)
                                                          : nullptr);
    if (spi == nullptr || spi_sz == 0 || spi_sz > 0xFF) {
        return send_fail("get spi error");
    }
    // A proposal's length covers its SPI and its transforms (RFC 2408
    // 3.5).
    size_t prop_len = PROP_HDR_SZ + spi_sz;
    // With an 8-byte SPI and one 48-byte transform this comes to 8 + 8 + 48 = 64.
    for (const offer_xf &x : op.xfs) {
        prop_len += x.bytes.size();
    }
    if (prop_len > 0xFFFF) {
        return send_fail("proposal too long");
    }
    pelk::ByteWriter w;
    // Next payload and reserved; add_sa_payload sets the former once it knows whether another
    // proposal follows.
    w.zeros(2);
    w.u16be(static_cast<uint16_t>(prop_len));
    w.u8(head.ucProposal);
    w.u8(proto_id);
    w.u8(static_cast<uint8_t>(spi_sz));
    w.u8(static_cast<uint8_t>(op.xfs.size()));
    w.bytes(spi.get(), spi_sz);
    op.head = w.take();
    if (offer_proto(c.s, head.ucProposal, proto_id, spi.get(), spi_sz) == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send hash SA nonce failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    // The protocol record holds our SPI now.
    (void)spi.release();
    props.push_back(std::move(op));
    return 0;
}

// The PFS group of the offer and our g^x with it; the exchange keeps the
// group only once g^x is made with it.
int offer_pfs(message *msg, step_ctx &c, int group) {
    // A group left from an earlier run is freed before its pointer is overwritten.
    if (c.ie->grp != nullptr) {
        group_free(c.ie->grp);
    }
    GroupPtr grp(group_get(static_cast<uint32_t>(group)));
    // ipsec_gen_g_x is given only the message, so the group has to be in the exchange before the
    // call. Until that call succeeds grp remains the owner, and the failure path clears the
    // exchange's pointer so that it does not outlive the group.
    c.ie->grp = grp.get();
    if (c.ie->grp == nullptr) {
        return send_fail("generate gx error");
    }
    c.ie->g_x_len = dh_getlen(c.ie->grp);
    if (ipsec_gen_g_x(msg) != 0) {
        c.ie->grp = nullptr;
        return send_fail("generate gx error");
    }
    (void)grp.release();
    return 0;
}

// The client identities IDci and IDcr, when the policy names both.
int add_client_ids(message *msg, exchange *ex) {
    IKE_MAP_S *map = ex->map;
    // Identities go out as a pair or not at all; a lone one is only logged. IDci must precede
    // IDcr: both use the same payload type, and order alone tells them apart, as it does when the
    // reply is read.
    if (map->ucLocalIdType != 0 && map->ucRemoteIdType != 0) {
        size_t sz = 0;
        ipsc::VosPtr<uint8_t> idci(ipsec_build_id(map->ucLocalIdType, &map->stLocal, &sz));
        if (idci == nullptr || message_add_payload(msg, ISAKMP_PAYLOAD_ID, idci.get(),
                                                   static_cast<uint32_t>(sz), true) != 0) {
            return send_fail("add IDci failed");
        }
        (void)idci.release();  // the message's payload now
        ipsc::VosPtr<uint8_t> idcr(ipsec_build_id(map->ucRemoteIdType, &map->stRemote, &sz));
        if (idcr == nullptr || message_add_payload(msg, ISAKMP_PAYLOAD_ID, idcr.get(),
                                                   static_cast<uint32_t>(sz), true) != 0) {
            return send_fail("add IDcr failed");
        }
        (void)idcr.release();
    } else if (map->ucLocalIdType != 0) {
        DDM_LOG(kIke, kDebug, "[%lu][Send hash SA nonce][localID given without remoteID for %s]",
                ex->name != nullptr ? ex->name : "");
    } else if (map->ucRemoteIdType != 0) {
        DDM_LOG(kIke, kDebug, "[%lu][Send hash SA nonce][remoteID given without localID for %s]",
                ex->name != nullptr ? ex->name : "");
    }
    return 0;
}

}  // namespace

// Builds the first message. The payloads follow the order of the calls: HASH, SA, nonce, g^x if
// PFS is offered, the client IDs, NAT-OA. On failure the payloads already added stay with the
// message, which owns them.
int initiator_send_HASH_SA_NONCE(message *msg) {
    step_ctx c;
    if (!get_ctx(msg, &c)) {
        log_invalid_parameter("Send hash SA nonce", __LINE__);
        return -1;
    }
    DDM_LOG(kIke, kInfo, "[%lu][Send hash SA nonce][start]");
    hash *h = hash_get(c.isa->hash);
    if (h == nullptr) {
        return send_fail("get hash failed");
    }
    exchange *ex = c.ex;
    // build_transform reads the NAT-T flags and version from the exchange, so they are taken over
    // from the ISAKMP SA before a transform is built.
    ex->nat_t_flags = static_cast<uint32_t>(c.isakmp->nat_t_flags);
    ex->peer = c.isakmp->peer;
    ex->nat_t_version = static_cast<uint32_t>(c.isakmp->nat_t);
    // Takes the place of the HASH payload first, because it must lead the message. Its value is
    // filled in by the last call, once everything it covers is complete.
    if (ipsec_add_hash_payload(msg, h->hashsize) == nullptr) {
        return send_fail("add hash payload failed");
    }
    // This replaces ex->map, so a pointer into the old policy must not be kept across the call.
    if (sysdep_cryptomap_get(&g_src, &g_dst, &ex->map, 0) != 0) {
        return send_fail("no IPSec policy");
    }
    std::vector<offer_prop> props;
    // -1 means no transform seen yet, 0 an offer without PFS, and a value above 0 the group in
    // which g^x is made.
    int group = -1;
    uint8_t position = 0;
    for (IKE_MAP_PROP_S *mp = ex->map->prop_head; mp != nullptr; mp = mp->next) {
        // The data plane numbers a lone proposal 0; on the wire proposals
        // count from 1 (RFC 2408 3.5), and peers answer with number 1.
        position++;
        if (offer_proposal(msg, c, mp, position, group, props) != 0) {
            return -1;
        }
    }
    if (add_sa_payload(msg, c, props) != 0) {
        return -1;
    }
    if (exchange_gen_nonce(msg, NONCE_LEN) != 0) {
        return send_fail("generate nonce error");
    }
    if (group > 0 && offer_pfs(msg, c, group) != 0) {
        return -1;
    }
    if (add_client_ids(msg, ex) != 0) {
        return -1;
    }
    // In transport mode a NAT changes addresses that the inner checksums cover, so the peer is
    // told the original ones. The RFC form sends g_src and then g_dst, the draft form g_src alone.
    if (ex->encapsulation == UDP_ENCAP_TRANSPORT) {
        bool rfc = ex->nat_t_version == NAT_T_RFC3947;
        uint8_t type = rfc ? ISAKMP_PAYLOAD_NAT_OA : ISAKMP_PAYLOAD_NAT_OA_DRAFT;
        if (add_nat_oa(msg, g_src, type) != 0 || (rfc && add_nat_oa(msg, g_dst, type) != 0)) {
            return send_fail("add NAT-OA failed");
        }
    }
    if (ipsec_fill_in_hash(msg) != 0) {
        return send_fail("fill in hash error");
    }
    DDM_LOG(kIke, kDebug, "[%lu][Send hash SA nonce][success]");
    return 0;
}
namespace {

// Logs why HASH(2), SA, Nr was refused; -1 for the step to return.
int recv_fail(const char *reason) {
    DDM_LOG(kIke, kError, "[%lu][Receive hash SA nonce failed][reason:%s]", reason);
    return -1;
}

// HASH(2) = prf(SKEYID_a, M-ID | Ni_b | everything after the HASH payload),
// the HASH payload being the first of the message (RFC 2409 5.5).
bool hash2_ok(message *msg, const step_ctx &c, const hash *h) {
    // The hash runs over one contiguous stretch up to the end of the message, so a message in
    // several parts is refused.
    if (msg->payloads[ISAKMP_PAYLOAD_HASH].empty() || msg->parts.size() != 1 ||
        msg->parts[0].len < ISAKMP_HDR_SZ) {
        return false;
    }
    payload &hp = msg->payloads[ISAKMP_PAYLOAD_HASH].front();
    const uint8_t *start = msg->parts[0].buf;
    const uint8_t *end = start + msg->parts[0].len;
    uint32_t hlen = field_get_num(&isakmp_gen_fld[GEN_LENGTH], hp.p);
    // The payload must sit right behind the ISAKMP header, be exactly header plus digest, and end
    // within the message. With SHA-1 its length is 4 + 20 = 24. The last test also keeps end -
    // rest below from going negative.
    if (hp.p != start + ISAKMP_HDR_SZ || hlen != h->hashsize + ISAKMP_GEN_SZ ||
        hlen > static_cast<size_t>(end - hp.p)) {
        return false;
    }
    if (c.isa->skeyid_a == nullptr || c.ex->nonce_i == nullptr) {
        return false;
    }
    prf *p = prf_alloc(c.isa->prf_type, c.isa->hash, c.isa->skeyid_a,
                       static_cast<uint32_t>(c.isa->skeyid_len));
    if (p == nullptr) {
        return false;
    }
    const uint8_t *rest = hp.p + hlen;
    p->Init(p->prfctx);
    p->Update(p->prfctx, c.ex->message_id, 4);
    p->Update(p->prfctx, c.ex->nonce_i, static_cast<uint32_t>(c.ex->nonce_i_len));
    p->Update(p->prfctx, rest, static_cast<uint32_t>(end - rest));
    uint8_t out[HASH_MAX];
    p->Final(out, p->prfctx);
    prf_free(p);
    bool ok = equal_ct(out, hp.p + ISAKMP_GEN_SZ, h->hashsize);
    pelk::wipe_secret(out, sizeof(out));
    if (ok) {
        hp.flags |= PL_MARK;
    }
    return ok;
}

// An attribute list as comparable units: a life type with the duration
// that follows it makes one unit; values compare as numbers, so a
// duration sent in 4 bytes matches one answered in 2.
struct attr_unit {
    uint16_t type;
    // The attribute's value or, in a life unit, the kind of life.
    uint64_t a;
    // The duration in a life unit, 0 in other units.
    uint64_t b;
    bool operator<(const attr_unit &o) const {
        return type != o.type ? type < o.type : a != o.a ? a < o.a : b < o.b;
    }
    bool operator==(const attr_unit &o) const { return type == o.type && a == o.a && b == o.b; }
};

// State of one walk over an attribute list: the finished units, and a life type still waiting for
// its duration.
struct attr_walk {
    std::vector<attr_unit> units;
    uint64_t life_type = 0;
    bool pending_life = false;
};

// Takes one attribute of the walk. Values are read big-endian into a number, so 0E 10 and 00 00 0E
// 10 both give 3600. Pairing matters because the units get sorted: unpaired, 3600 seconds with 100
// kilobytes would look the same as 100 seconds with 3600 kilobytes.
int collect_attr(uint16_t type, const uint8_t *value, uint16_t len, void *arg) {
    auto *w = static_cast<attr_walk *>(arg);
    if (len > 8) {
        return -1;  // nothing we offer is that long
    }
    uint64_t v = 0;
    for (uint16_t i = 0; i < len; i++) {
        v = v << 8 | value[i];
    }
    try {
        if (type == ATTR_SA_LIFE_TYPE) {
            // A second life type before a duration: the first becomes a unit with duration 0, so
            // that it still counts in the comparison.
            if (w->pending_life) {
                w->units.push_back(attr_unit{ATTR_SA_LIFE_TYPE, w->life_type, 0});
            }
            w->life_type = v;
            w->pending_life = true;
        } else if (type == ATTR_SA_LIFE_DURATION && w->pending_life) {
            w->units.push_back(attr_unit{ATTR_SA_LIFE_TYPE, w->life_type, v});
            w->pending_life = false;
        } else {
            // A duration with no life type before it also lands here. It becomes a unit of type 2,
            // which does not match the pairs that put_life writes.
            w->units.push_back(attr_unit{type, v, 0});
        }
    } catch (const std::bad_alloc &) {
        // Lack of memory becomes an ordinary refusal instead of an exception passing through
        // attribute_map.
        return -1;
    }
    return 0;
}

// Turns a transform payload into sorted units, so that two lists compare equal whatever the order
// of their attributes. Returns false and leaves *out alone if the payload is shorter than its
// header or the walk fails.
bool attr_units(const uint8_t *xf, size_t len, std::vector<attr_unit> *out) {
    attr_walk w;
    if (len < XF_HDR_SZ || attribute_map(xf + XF_HDR_SZ, static_cast<uint32_t>(len - XF_HDR_SZ),
                                         collect_attr, &w) != 0) {
        return false;
    }
    // A life type at the very end of the list is still pending here.
    if (w.pending_life) {
        w.units.push_back(attr_unit{ATTR_SA_LIFE_TYPE, w.life_type, 0});
    }
    std::sort(w.units.begin(), w.units.end());
    *out = std::move(w.units);
    return true;
}

// Whether our offer (the kept SA body) has, in the proposal no/proto, a
// transform with the chosen one's ID and attributes.
bool offered(const IPSEC_EXCH_S *ie, uint8_t no, uint8_t proto_id, const uint8_t *chosen,
             size_t chosen_len) {
    std::vector<attr_unit> want;
    if (ie->sa_i_b == nullptr || !attr_units(chosen, chosen_len, &want)) {
        return false;
    }
    pelk::ByteReader r(ie->sa_i_b, ie->sa_i_b_len);
    if (!r.skip(SA_HDR_SZ - ISAKMP_GEN_SZ)) {
        return false;
    }
    while (!r.empty()) {
        uint8_t hdr[PROP_HDR_SZ];
        pelk::ByteReader pr;
        if (!r.read_bytes(hdr, sizeof(hdr))) {
            return false;
        }
        // Bytes 2 and 3 hold the length of the whole proposal, byte 6 the SPI size, byte 7 the
        // number of transforms. pr is confined to this proposal while r moves on to the next; once
        // past the SPI, pr stands at the first transform.
        uint16_t plen = decode_16(hdr + 2);
        if (plen < PROP_HDR_SZ || !r.read_sub(plen - PROP_HDR_SZ, pr) || !pr.skip(hdr[6])) {
            return false;
        }
        for (uint8_t t = 0; t < hdr[7]; t++) {
            const uint8_t *xp = pr.cursor();
            uint8_t xh[XF_HDR_SZ];
            if (!pr.read_bytes(xh, sizeof(xh))) {
                return false;
            }
            // pr is moved past the transform before anything is compared, so that the continue
            // below finds it at the next one.
            uint16_t xlen = decode_16(xh + 2);
            if (xlen < XF_HDR_SZ || !pr.skip(xlen - XF_HDR_SZ)) {
                return false;
            }
            // Byte 5 of a transform is its ID. The transform number in byte 4 is not compared; the
            // ID and the attributes decide.
            if (hdr[4] != no || hdr[5] != proto_id || xh[5] != chosen[5]) {
                continue;
            }
            std::vector<attr_unit> have;
            // Equality is exact: an answer that drops, adds or alters an attribute does not match.
            // If we offered 3600 seconds, 28800 seconds is refused, even with everything else the
            // same.
            if (attr_units(xp, xlen, &have) && have == want) {
                return true;
            }
        }
    }
    return false;
}

// The reply's SA payload against our offer, before anything of it is
// applied: every chosen proposal one we offered, chosen once, with exactly
// one transform that we offered in it, and an SPI of 4 bytes or of our
// size. 0, or the notify type of the refusal.
int check_reply_sa(message *msg, const step_ctx &c) {
    payload &sap = msg->payloads[ISAKMP_PAYLOAD_SA].front();
    // Number and protocol of the proposals accepted so far in this reply.
    std::vector<std::pair<uint8_t, uint8_t>> chosen;
    for (payload &pp : msg->payloads[ISAKMP_PAYLOAD_PROPOSAL]) {
        if (pp.context != &sap) {
            continue;
        }
        auto no = static_cast<uint8_t>(field_get_num(&isakmp_prop_fld[0], pp.p));
        auto pid = static_cast<uint8_t>(field_get_num(&isakmp_prop_fld[1], pp.p));
        auto spi_sz = static_cast<uint8_t>(field_get_num(&isakmp_prop_fld[2], pp.p));
        bool known = false;
        // The SA's records still list the whole offer at this point; the receiving step frees the
        // unchosen ones only after this check.
        for (proto *q = c.s->proto_head; q != nullptr; q = q->link_next) {
            known = known || (q->no == no && q->proto == pid);
        }
        for (const auto &seen : chosen) {
            if (seen.first == no && seen.second == pid) {
                known = false;  // the same proposal chosen twice
            }
        }
        if (!known) {
            DDM_LOG(kIke, kError,
                    "[%lu][Receive hash SA nonce failed][reason:proposal %d proto %d not "
                    "offered]",
                    static_cast<int>(no), static_cast<int>(pid));
            return NOTIFY_NO_PROPOSAL_CHOSEN;
        }
        chosen.emplace_back(no, pid);
        // With the default size both 4 and 8 pass; with the configured size 4, only 4 does.
        if (spi_sz != PFKEY_SPI_SIZE_RFC && spi_sz != pf_key_v2_spi_size()) {
            DDM_LOG(kIke, kError, "[%lu][Receive hash SA nonce failed][reason:SPI size %d]",
                    static_cast<int>(spi_sz));
            return NOTIFY_INVALID_SPI;
        }
        const payload *xf = nullptr;
        int count = 0;
        // Finds the transforms nested in this very proposal; with more than one, xf ends up at the
        // last, and the count refuses them.
        for (payload &t : msg->payloads[ISAKMP_PAYLOAD_TRANSFORM]) {
            if (t.context == &pp) {
                xf = &t;
                count++;
            }
        }
        uint32_t xlen = xf != nullptr ? field_get_num(&isakmp_gen_fld[GEN_LENGTH], xf->p) : 0;
        // The count has to be tested first: without a transform xf is null, and the short circuit
        // keeps xf->p from being read.
        if (count != 1 || !offered(c.ie, no, pid, xf->p, xlen)) {
            DDM_LOG(kIke, kError,
                    "[%lu][Receive hash SA nonce failed][reason:%d transforms, none offered]",
                    count);
            return NOTIFY_NO_PROPOSAL_CHOSEN;
        }
    }
    if (chosen.empty()) {
        DDM_LOG(kIke, kError, "[%lu][Receive hash SA nonce failed][reason:no proposal]");
        return NOTIFY_NO_PROPOSAL_CHOSEN;
    }
    return 0;
}

// Copies the body of an ID payload, without its 4-byte generic header, to the heap, then frees the
// old value and stores the new one. On failure the old value stays. A bare header, length 4, is
// refused, so a stored ID has at least one byte.
bool copy_id(const payload &p, uint8_t *&to, uint64_t &to_sz) {
    uint32_t len = field_get_num(&isakmp_gen_fld[GEN_LENGTH], p.p);
    if (len <= ISAKMP_GEN_SZ || len >= 0x80000000U) {
        DDM_LOG(kIke, kError, "[%lu][Receive hash SA nonce failed][reason:length error][line:%d]",
                __LINE__);
        return false;
    }
    size_t sz = len - ISAKMP_GEN_SZ;
    auto *copy = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, sz));
    if (copy == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Receive hash SA nonce failed][reason:malloc faild][line:%d]",
                __LINE__);
        return false;
    }
    std::memcpy(copy, p.p + ISAKMP_GEN_SZ, sz);
    ipsc::free_secret(to, to_sz);
    to = copy;
    to_sz = sz;
    return true;
}

}  // namespace

// Checks the form of a NAT-OA payload without storing its address; 0 means a well-formed IPv4 one.
// len includes the generic header, so the accepted length is 12: 4 skipped, 1 for the type, 3
// reserved, 4 left for the address.
int quick_mode_check_nat_oa(const uint8_t *payload, size_t len) {
    pelk::ByteReader r(payload, len);
    uint8_t id_type = 0;
    uint8_t reserved[3] = {};
    if (payload == nullptr || !r.skip(ISAKMP_GEN_SZ) || !r.read_u8(id_type) ||
        !r.read_bytes(reserved, sizeof(reserved))) {
        log_invalid_parameter("Receive hash SA nonce", __LINE__);
        return -1;
    }
    if (reserved[0] != 0 || reserved[1] != 0 || reserved[2] != 0) {
        return recv_fail("reserved field non-zero");
    }
    size_t addr_len = r.remaining();
    if (addr_len < 1 || addr_len > 255) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive hash SA nonce failed][reason:receive remote address len (%d) "
                "error]",
                static_cast<int>(addr_len));
        return -1;
    }
    if (id_type == IPSEC_ID_IPV4_ADDR) {
        if (addr_len != 4) {
            DDM_LOG(kIke, kError,
                    "[%lu][Receive hash SA nonce failed][reason:receive remote address len (%d) "
                    "error]",
                    static_cast<int>(addr_len));
            return -1;
        }
        DDM_LOG(kIke, kDebug, "[%lu][Receive hash SA nonce][ipv4 type]");
        return 0;
    }
    if (id_type == ID_IPV6_ADDR) {
        return recv_fail("unsupport ipv6 type");
    }
    DDM_LOG(kIke, kError, "[%lu][Receive hash SA nonce failed][reason:unknown address type (%d)]",
            static_cast<int>(id_type));
    return -1;
}

// Takes in the reply in a fixed order: hash, the choice against our offer, transforms, PFS, nonce,
// g^xr, IDs, NAT-OA. The hash and the choice are checked before the SA is changed, so a reply
// refused there leaves the offer's records as they were.
int initiator_recv_HASH_SA_NONCE(message *msg) {
    step_ctx c;
    if (!get_ctx(msg, &c)) {
        log_invalid_parameter("Receive hash SA nonce", __LINE__);
        return -1;
    }
    DDM_LOG(kIke, kInfo, "[%lu][Receive hash SA nonce][start]");
    hash *h = hash_get(c.isa->hash);
    if (h == nullptr) {
        return recv_fail("get hash failed");
    }
    // check_reply_sa looks at the first SA payload alone, so a message with a second one is turned
    // away here.
    if (msg->payloads[ISAKMP_PAYLOAD_SA].size() > 1) {
        drop(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    // Nothing of a reply counts before its HASH(2) does.
    if (!hash2_ok(msg, c, h)) {
        return recv_fail("bad hash");
    }
    if (msg->payloads[ISAKMP_PAYLOAD_SA].empty()) {
        return recv_fail("no SA payload");
    }
    int refuse = check_reply_sa(msg, c);
    if (refuse != 0) {
        drop(msg, refuse);
        return -1;
    }
    for (payload &t : msg->payloads[ISAKMP_PAYLOAD_TRANSFORM]) {
        proto *p = nullptr;
        if (sa_add_transform(c.s, &t, 1, &p) != 0) {
            return recv_fail("add transform error");
        }
        if (ipsec_decode_transform(msg, c.s, p, &t) != 0) {
            return recv_fail("decode transform error");
        }
    }
    // Unchosen records must go, because post_quick_mode derives keys for the ones left, and
    // derive_keymat fails on a record without the peer's SPI. next is read first, since p may be
    // freed.
    for (proto *p = c.s->proto_head; p != nullptr;) {
        proto *next = p->link_next;
        if (p->chosen == nullptr) {
            proto_free(p);
        }
        p = next;
    }
    msg->payloads[ISAKMP_PAYLOAD_SA].front().flags |= PL_MARK;
    auto *new_isa = static_cast<IPSEC_SA_S *>(c.s->data);
    uint16_t want = new_isa != nullptr ? new_isa->group_desc : 0;
    bool ke = !msg->payloads[ISAKMP_PAYLOAD_KEY_EXCH].empty();
    // If the accepted transform has no group, we must not have offered one and no KE payload may
    // be there. If it has group 2, ours must be 2 and KE must be present. Otherwise the two sides
    // would derive different keys.
    bool agree = want == 0 ? c.ie->grp == nullptr && !ke
                           : c.ie->grp != nullptr && c.ie->grp->id == want && ke;
    if (!agree) {
        return recv_fail("disagreement on PFS");
    }
    if (exchange_save_nonce(msg) != 0) {
        return recv_fail("save nonce error");
    }
    if (ke && ipsec_save_g_x(msg) != 0) {
        return recv_fail("save gx error");
    }
    std::list<payload> &ids = msg->payloads[ISAKMP_PAYLOAD_ID];
    if (!ids.empty()) {
        // A reply carries either no IDs or exactly the pair, IDci first.
        if (ids.size() != 2) {
            DDM_LOG(kIke, kError,
                    "[%lu][Receive hash SA nonce failed][reason:length error][line:%d]", __LINE__);
            return -1;
        }
        if (!copy_id(ids.front(), c.ie->id_ci, c.ie->id_ci_sz) ||
            !copy_id(ids.back(), c.ie->id_cr, c.ie->id_cr_sz)) {
            return -1;
        }
        ids.front().flags |= PL_MARK;
        ids.back().flags |= PL_MARK;
    }
    if (c.ex->encapsulation == UDP_ENCAP_TRANSPORT) {
        // A reply without NAT-OA payloads is logged and goes on; those that did come must be well
        // formed.
        if (msg->nat_oa_payloads.empty()) {
            log_invalid_parameter("Receive hash SA nonce", __LINE__);
        }
        for (payload &oa : msg->nat_oa_payloads) {
            oa.flags |= PL_MARK;
            uint32_t len = field_get_num(&isakmp_gen_fld[GEN_LENGTH], oa.p);
            if (quick_mode_check_nat_oa(oa.p, len) != 0) {
                return -1;
            }
        }
    }
    DDM_LOG(kIke, kDebug, "[%lu][Receive hash SA nonce][success]");
    return 0;
}

// Sends the last message and arranges the key derivation. HASH(3) covers no other payload of the
// message, only the message ID and both nonces, so it is computed right here and not through
// ipsec_fill_in_hash.
int initiator_send_HASH(message *msg) {
    step_ctx c;
    if (!get_ctx(msg, &c)) {
        log_invalid_parameter("Send hash", __LINE__);
        return -1;
    }
    DDM_LOG(kIke, kInfo, "[%lu][Send hash][start]");
    hash *h = hash_get(c.isa->hash);
    if (h == nullptr || c.isa->skeyid_a == nullptr || c.ex->nonce_i == nullptr ||
        c.ex->nonce_r == nullptr) {
        log_invalid_parameter("Send hash", __LINE__);
        return -1;
    }
    uint8_t *buf = ipsec_add_hash_payload(msg, h->hashsize);
    if (buf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send hash failed][reason:add payload failed]");
        return -1;
    }
    prf *p = prf_alloc(c.isa->prf_type, c.isa->hash, c.isa->skeyid_a,
                       static_cast<uint32_t>(c.isa->skeyid_len));
    if (p == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send hash failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    // HASH(3) = prf(SKEYID_a, 0 | M-ID | Ni_b | Nr_b).
    const uint8_t zero = 0;
    p->Init(p->prfctx);
    p->Update(p->prfctx, &zero, 1);
    p->Update(p->prfctx, c.ex->message_id, 4);
    p->Update(p->prfctx, c.ex->nonce_i, static_cast<uint32_t>(c.ex->nonce_i_len));
    p->Update(p->prfctx, c.ex->nonce_r, static_cast<uint32_t>(c.ex->nonce_r_len));
    uint8_t out[HASH_MAX];
    p->Final(out, p->prfctx);
    prf_free(p);
    std::memcpy(buf + ISAKMP_GEN_SZ, out, h->hashsize);
    pelk::wipe_secret(out, sizeof(out));
    // The g^xy hook is registered first because post_quick_mode refuses a PFS exchange that has no
    // g^xy; the derivation counts on the hooks running in this order.
    if ((c.ie->grp != nullptr && message_register_post_send(msg, quick_mode_gen_g_xy) != 0) ||
        message_register_post_send(msg, post_quick_mode) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Send hash failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    // The hooks run after the first transmission; they hold the ISAKMP SA
    // and the exchange until then.
    sa_reference(c.isakmp);
    exchange_reference(c.ex);
    DDM_LOG(kIke, kDebug, "[%lu][Send hash][success]");
    return 0;
}

// Post-send hook used with PFS: makes the shared secret from our group state and the peer's public
// value. On failure g_xy is left as it was; if it is null, post_quick_mode then cancels the
// negotiation.
int16_t quick_mode_gen_g_xy(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    auto *ie = ex != nullptr ? static_cast<IPSEC_EXCH_S *>(ex->data) : nullptr;
    if (ie == nullptr || ie->grp == nullptr || ie->g_x_len == 0) {
        DDM_LOG(kIke, kError, "[%lu][Generate gxy failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    // The peer's public value is g^xr if we started the exchange and g^xi if the peer did.
    const uint8_t *peer = ex->initiator ? ie->g_xr : ie->g_xi;
    if (peer == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Generate gxy failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    ipsc::VosSecret gxy(VOS_Malloc(IKE_MEM_MID, ie->g_x_len), ie->g_x_len);
    if (gxy.get() == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Generate gxy failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    // One length serves for both buffers: the shared value is as long as a public one, and
    // derive_keymat hashes g_xy with this same g_x_len.
    if (dh_create_shared(ie->grp, static_cast<uint8_t *>(gxy.get()), ie->g_x_len, peer,
                         ie->g_x_len) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Generate gxy failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    ipsc::free_secret(ie->g_xy, ie->g_x_len);
    ie->g_xy = static_cast<uint8_t *>(gxy.release());  // never logged
    return 0;
}

namespace {

// KEYMAT of one direction (RFC 2409 5.5): K1 = prf(SKEYID_d, [g^xy |]
// protocol | SPI | Ni_b | Nr_b), K(n+1) = prf(SKEYID_d, K(n) | [g^xy |]
// protocol | SPI | Ni_b | Nr_b), as many blocks as cover the length.
bool derive_keymat(exchange *ex, const IPSEC_EXCH_S *ie, const IPSEC_SA_S *isa, proto *p,
                   IPSEC_PROTO_S *ip, int dir) {
    if (p->spi[dir] == nullptr || p->spi_sz[dir] == 0) {
        DDM_LOG(kIke, kError, "[%lu][Post quick mode failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return false;
    }
    size_t need = ipsec_keymat_length(p);
    // A protocol that needs no keys counts as success, and no buffer is stored for it.
    if (need == 0) {
        return true;
    }
    PrfPtr owned(
        prf_alloc(isa->prf_type, isa->hash, isa->skeyid_d, static_cast<uint32_t>(isa->skeyid_len)));
    prf *f = owned.get();
    if (f == nullptr || f->blocksize == 0) {
        DDM_LOG(kIke, kError, "[%lu][Post quick mode failed][reason:malloc failed][line:%d]",
                __LINE__);
        return false;
    }
    size_t bs = f->blocksize;
    // Rounds up to whole prf blocks. With 52 bytes needed and 20 per block this is (52 + 19) / 20
    // = 3, so 60 bytes are made.
    size_t blocks = (need + bs - 1) / bs;
    auto *km = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, blocks * bs));
    if (km == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Post quick mode failed][reason:malloc failed][line:%d]",
                __LINE__);
        return false;
    }
    for (size_t k = 0; k < blocks; k++) {
        f->Init(f->prfctx);
        // The first block has no predecessor; later ones start from the block written just before.
        if (k > 0) {
            f->Update(f->prfctx, km + (k - 1) * bs, static_cast<uint32_t>(bs));
        }
        // g_xy is null without PFS, and the term is then left out of the hash.
        if (ie->g_xy != nullptr) {
            f->Update(f->prfctx, ie->g_xy, ie->g_x_len);
        }
        f->Update(f->prfctx, &p->proto, 1);
        // Only the SPI differs between the two directions of a protocol, and that gives them
        // different keys. It is hashed at its full size: an 8-byte SPI counts with all 8 bytes,
        // trailing zeros included.
        f->Update(f->prfctx, p->spi[dir], p->spi_sz[dir]);
        f->Update(f->prfctx, ex->nonce_i, static_cast<uint32_t>(ex->nonce_i_len));
        f->Update(f->prfctx, ex->nonce_r, static_cast<uint32_t>(ex->nonce_r_len));
        f->Final(km + k * bs, f->prfctx);
        DDM_LOG(kIke, kDebug, "[%lu][Post quick mode][suite %d, proto %d]", static_cast<int>(p->no),
                static_cast<int>(p->proto));
    }
    owned.reset();
    // No error return follows the allocation of km, so the buffer is sure to reach the record. Key
    // material from an earlier run is freed first.
    ipsc::free_secret(ip->keymat[dir], ip->keymat_len[dir]);
    ip->keymat[dir] = km;
    // The rounded length, 60 in the example above, which can exceed what the keys need.
    ip->keymat_len[dir] = blocks * bs;
    return true;
}

}  // namespace

// Post-send hook that derives the keys for the exchange's SAs, protocol by protocol and in both
// directions. It ends by dropping the two references that initiator_send_HASH took. Returns 0 with
// the keys in place, or -1 after the exchange and its SAs have been given up.
int16_t post_quick_mode(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    sa *isakmp = msg != nullptr ? msg->isakmp_sa : nullptr;
    if (ex == nullptr || isakmp == nullptr) {
        log_invalid_parameter("Post quick mode", __LINE__);
        return -1;
    }
    auto *ie = static_cast<IPSEC_EXCH_S *>(ex->data);
    auto *isa = static_cast<IPSEC_SA_S *>(isakmp->data);
    // The later tests rely on this one: ie is read below only while ok is true, because it may be
    // null otherwise.
    bool ok = ie != nullptr && isa != nullptr && isa->skeyid_d != nullptr &&
              ex->nonce_i != nullptr && ex->nonce_r != nullptr;
    // With PFS the keys must cover g^xy: without it they would not be the
    // peer's keys.
    if (ok && ie->grp != nullptr && ie->g_xy == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Post quick mode failed][reason:no g^xy]");
        ok = false;
    } else if (!ok) {
        log_invalid_parameter("Post quick mode", __LINE__);
    }
    for (sa *s : ex->sa_list) {
        // ok is part of both loop conditions, so the first failure ends the derivation; one
        // missing key is enough to give up the whole exchange.
        for (proto *p = s->proto_head; ok && p != nullptr; p = p->link_next) {
            auto *ip = static_cast<IPSEC_PROTO_S *>(p->data);
            if (ip == nullptr) {
                log_invalid_parameter("Post quick mode", __LINE__);
                ok = false;
                break;
            }
            // Direction 0 uses the peer's SPI, for packets we send; direction 1 uses ours, for
            // packets we receive.
            for (int dir = 0; ok && dir < 2; dir++) {
                ok = derive_keymat(ex, ie, isa, p, ip, dir);
            }
        }
    }
    if (!ok) {
        // An SA without its keys must never reach the data plane: the
        // finalization is cancelled and the exchange goes with its SAs; its
        // failure is reported once (a chain's finalizer would not report
        // it again).
        msg->after_send_hooks.clear();
        exchange_report_failure(IKE_ERR_QUICK_MODE, "ike quick mode negotiate failed");
        // Cleared so that the message keeps no pointer to an exchange being freed. ex itself may
        // still be passed to exchange_release below, because the reference taken along with the
        // hooks is still held.
        msg->exchange = nullptr;
        exchange_free_with_sas(ex);
    }
    sa_release(isakmp);
    exchange_release(ex);
    return static_cast<int16_t>(ok ? 0 : -1);
}

namespace {

// In message order: send, receive, send. The count in ike_quick_init has to match this list.
const ipsec_step_fn kInitiatorSteps[] = {initiator_send_HASH_SA_NONCE, initiator_recv_HASH_SA_NONCE,
                                         initiator_send_HASH};

}  // namespace

// Must run before the first quick mode: it installs the step table and, through ike_pfkey_init,
// the SPI functions that offer_proposal needs from the DOI.
void ike_quick_init() {
    ike_quick_mode_initiator = ipsec_step_table{kInitiatorSteps, 3};
    ike_pfkey_init();
}

}  // namespace ike
