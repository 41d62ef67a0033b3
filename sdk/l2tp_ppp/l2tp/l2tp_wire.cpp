/*
 * Encodes and decodes the headers around L2TP messages, hides AVP values, compares sequence
 * numbers and matches received messages to the tunnel or call. Outgoing packets need their L2TP
 * header and Ns/Nr in place before the checksummed IPv4/UDP head is written, because that checksum
 * covers the whole packet. The header parsers return the number of bytes used, with 0 for input
 * they cannot read. Received control messages are read from the first block only. The
 * identification counter, g_pstTunnel and g_pstCall are used without locking here, so callers must
 * serialise access.
 */
#include "sdk/l2tp_ppp/l2tp/l2tp_wire.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_log.h"

// One counter serves the heads of control and data packets alike; L2TP_ParaInit sets it back to
// the start value.
uint16_t g_usIPHeadID = L2TP_IP_ID_START;

namespace {

// Big-endian; bits above the low 16 are dropped, so 0x12345 is written as 23 45.
void Put16(uint8_t *p, uint64_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The value is in network order already, so its bytes are copied without a swap.
void Put32Raw(uint8_t *p, uint32_t network_order) {
    std::memcpy(p, &network_order, 4);
}

uint8_t PacketTos(const MBUF *packet) {
    return packet->aucPacketInfo[L2TP_PKTINFO_TOS_OFFSET];
}

// The first block when it holds at least need bytes of data, else null.
uint8_t *HeadRoomFor(MBUF *packet, uint64_t need) {
    // Looks at the first block alone. A packet whose bytes are spread over several blocks fails
    // here even if its total length would do.
    if (packet == nullptr || packet->stDataBlockDescriptor.ulDataLength < need ||
        packet->stDataBlockDescriptor.pucData == nullptr) {
        return nullptr;
    }
    return packet->stDataBlockDescriptor.pucData;
}

// Fields common to both heads after the checksum has been worked out.
void PutIPFields(uint8_t *h, uint8_t tos, uint64_t total_length) {
    h[0] = L2TP_IP_VHL;
    h[1] = tos;
    // Replaces the UDP length that PutHead kept in this field while the checksum was computed.
    Put16(h + 2, total_length);
    Put16(h + 4, L2TP_NextIPHeadID());
    // No fragment flags and offset 0: routers may fragment the packet.
    Put16(h + 6, 0);
    h[8] = L2TP_IP_TTL;
    h[9] = L2TP_IPPROTO_UDP;
    // The header checksum must be computed with its own field at zero.
    Put16(h + 10, 0);
}

// Writes the head; with_checksum computes the UDP checksum over the
// pseudo-header (the IPv4 fields still zero but for protocol, UDP length and
// addresses sum to exactly the RFC 768 pseudo-header).
void PutHead(const L2TP_Tunnel *tunnel, uint64_t total_length, MBUF *packet, uint32_t source,
             bool with_checksum) {
    uint8_t *h = packet->stDataBlockDescriptor.pucData;
    // Also clears the UDP checksum field, which has to be zero while the sum is taken and stays
    // zero, meaning no checksum, when none is wanted.
    std::memset(h, 0, L2TP_IPUDP_HEAD_LEN);
    h[9] = L2TP_IPPROTO_UDP;
    Put32Raw(h + 12, source);
    Put32Raw(h + 16, tunnel->stPeerAddr.uiAddr);
    Put16(h + 20, tunnel->usLocalPort);
    std::memcpy(h + 22, &tunnel->stPeerAddr.usPort, 2);  // kept in network order
    const uint64_t udp_length = total_length - L2TP_IP_HEAD_LEN;
    Put16(h + 24, udp_length);
    // The pseudo-header counts the UDP length a second time, so it is parked in the IPv4 total
    // length field. For a packet of 100 bytes both fields hold 80 during the sum, and the IPv4 one
    // becomes 100 afterwards.
    Put16(h + 2, udp_length);
    if (with_checksum) {
        uint16_t sum = IN_Cksum(packet, total_length);
        if (sum == 0) {
            sum = 0xFFFF;  // RFC 768: a computed 0 is sent as all ones
        }
        std::memcpy(h + 26, &sum, 2);
    }
    // Must follow the checksum: version, TTL, identification and total length are not part of the
    // pseudo-header and would spoil the sum.
    PutIPFields(h, PacketTos(packet), total_length);
    const uint16_t ip_sum = IN_CksumBuffer(h, L2TP_IP_HEAD_LEN);
    std::memcpy(h + 10, &ip_sum, 2);
}

}  // namespace

// Hands out the current value and steps past 0 on wrap, so 65535 is followed by 1.
uint16_t L2TP_NextIPHeadID() {
    const uint16_t id = g_usIPHeadID;
    ++g_usIPHeadID;
    if (g_usIPHeadID == 0) {
        g_usIPHeadID = 1;
    }
    return id;
}

uint64_t L2TP_GetPayloadHeadLenFromHead(const L2TP_PayloadHead *record) {
    if (record == nullptr) {
        return 0;
    }
    // Flags, tunnel id and session id take 6 bytes. With L, S and an offset of 3 the header is 6 +
    // 2 + 4 + 5 = 17 bytes long.
    uint64_t length = 6;
    if ((record->ulL & 1) != 0) {
        length += 2;
    }
    if ((record->ulS & 1) != 0) {
        length += 4;
    }
    if ((record->ulO & 1) != 0) {
        length += 2 + record->ulOffsetSize;
    }
    return length;
}

uint64_t L2TP_PutPayloadHead(uint8_t *header, size_t room, const L2TP_PayloadHead *record) {
    if (header == nullptr || record == nullptr) {
        return 0;
    }
    const uint64_t length = L2TP_GetPayloadHeadLenFromHead(record);
    // The offset size has to fit its 16-bit field. Testing it first also catches a huge value that
    // would have wrapped the computed length to a small one. Nothing is written to the header on
    // failure.
    if (record->ulOffsetSize > 0xFFFF || length > room) {
        DDM_LOG(kL2tp, kError, "[%lu][Put payload head failed][reason:no room %zu < %lu]", room,
                static_cast<unsigned long>(length));
        return 0;
    }
    uint16_t flags = static_cast<uint16_t>(record->ulVersion & L2TP_VERSION_MASK);
    flags |= (record->ulT & 1) != 0 ? L2TP_FLAG_T : 0;
    flags |= (record->ulL & 1) != 0 ? L2TP_FLAG_L : 0;
    flags |= (record->ulS & 1) != 0 ? L2TP_FLAG_S : 0;
    flags |= (record->ulO & 1) != 0 ? L2TP_FLAG_O : 0;
    flags |= (record->ulP & 1) != 0 ? L2TP_FLAG_P : 0;
    // The optional fields are appended in wire order under the same bits that
    // L2TP_GetPayloadHeadLenFromHead counts, so the size written equals the length compared with
    // the room. A change to one needs the same change to the other.
    pelk::ByteWriter w;
    w.u16be(flags);
    if ((record->ulL & 1) != 0) {
        w.u16be(static_cast<uint16_t>(record->ulLength));
    }
    w.u16be(static_cast<uint16_t>(record->ulTunnelID));
    w.u16be(static_cast<uint16_t>(record->ulSessionID));
    if ((record->ulS & 1) != 0) {
        w.u16be(static_cast<uint16_t>(record->ulNs));
        w.u16be(static_cast<uint16_t>(record->ulNr));
    }
    if ((record->ulO & 1) != 0) {
        w.u16be(static_cast<uint16_t>(record->ulOffsetSize));
        // The offset padding is part of the header; it is written as zeros so that no old buffer
        // bytes are sent.
        w.zeros(record->ulOffsetSize);
    }
    std::memcpy(header, w.data().data(), w.data().size());
    return w.data().size();
}

// On a return of 0 the record may be partly filled and must not be used. Otherwise the result is
// the distance to the payload, offset padding included.
uint64_t L2TP_GetPayloadHead(const uint8_t *header, size_t length, L2TP_PayloadHead *record) {
    if (header == nullptr || record == nullptr) {
        return 0;
    }
    *record = L2TP_PayloadHead{};
    pelk::ByteReader r(header, length);
    uint16_t flags = 0;
    uint16_t v = 0;
    if (!r.read_u16be(flags)) {
        return 0;
    }
    // Reserved bits are only noted; parsing goes on and the caller decides what to do with the
    // packet.
    record->ulMalformed = (flags & L2TP_DATA_RESERVED) != 0 ? 1 : 0;
    record->ulT = (flags & L2TP_FLAG_T) != 0 ? 1 : 0;
    record->ulL = (flags & L2TP_FLAG_L) != 0 ? 1 : 0;
    record->ulS = (flags & L2TP_FLAG_S) != 0 ? 1 : 0;
    record->ulO = (flags & L2TP_FLAG_O) != 0 ? 1 : 0;
    record->ulP = (flags & L2TP_FLAG_P) != 0 ? 1 : 0;
    record->ulVersion = flags & L2TP_VERSION_MASK;
    if (record->ulL != 0) {
        if (!r.read_u16be(v)) {
            return 0;
        }
        // Passed on as received; it is not compared with the number of bytes present.
        record->ulLength = v;
    }
    uint16_t tid = 0;
    uint16_t sid = 0;
    if (!r.read_u16be(tid) || !r.read_u16be(sid)) {
        return 0;
    }
    record->ulTunnelID = tid;
    record->ulSessionID = sid;
    if (record->ulS != 0) {
        uint16_t ns = 0;
        uint16_t nr = 0;
        if (!r.read_u16be(ns) || !r.read_u16be(nr)) {
            return 0;
        }
        record->ulNs = ns;
        record->ulNr = nr;
    }
    if (record->ulO != 0) {
        // An offset size of 4 uses up 6 bytes, the field itself and the padding. Skipping through
        // the reader catches a size that points past the packet.
        if (!r.read_u16be(v) || !r.skip(v)) {
            DDM_LOG(kL2tp, kError,
                    "[%lu][Get payload head failed][reason:offset padding past the packet]");
            return 0;
        }
        record->ulOffsetSize = v;
    }
    return r.position();
}

uint64_t L2TP_GetPayloadHeaderLenPF(const uint8_t *header, size_t length, uint64_t *p, uint64_t *s,
                                    uint64_t *ns, uint64_t *nr) {
    // Each output is optional. On failure none is written, and without the S bit ns and nr keep
    // their old contents, so the caller should preset them.
    L2TP_PayloadHead record{};
    const uint64_t header_length = L2TP_GetPayloadHead(header, length, &record);
    if (header_length == 0) {
        return 0;
    }
    if (p != nullptr) {
        *p = record.ulP;
    }
    if (s != nullptr) {
        *s = record.ulS;
    }
    if (record.ulS != 0) {
        if (ns != nullptr) {
            *ns = record.ulNs;
        }
        if (nr != nullptr) {
            *nr = record.ulNr;
        }
    }
    return header_length;
}

uint32_t L2TP_GetIDFromPayloadHead(const uint8_t *header, size_t length, uint16_t *tunnel_id,
                                   uint16_t *session_id) {
    if (header == nullptr || tunnel_id == nullptr || session_id == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Get ID form payload head failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    pelk::ByteReader r(header, length);
    uint16_t flags = 0;
    // Stops after the session id, so a header with truncated sequence or offset fields still
    // yields its ids. The length field, when present, shifts both ids by two bytes. On failure
    // tunnel_id may already have been overwritten.
    if (!r.read_u16be(flags) || ((flags & L2TP_FLAG_L) != 0 && !r.skip(2)) ||
        !r.read_u16be(*tunnel_id) || !r.read_u16be(*session_id)) {
        DDM_LOG(kL2tp, kError, "[%lu][Get ID form payload head failed][reason:short header %zu]",
                length);
        return 1;
    }
    return 0;
}

uint64_t L2TP_GetCtrlMsgHead(const uint8_t *header, size_t length, L2TP_CtrlHead *record) {
    if (header == nullptr || record == nullptr) {
        return 0;
    }
    pelk::ByteReader r(header, length);
    // Control headers have a fixed layout of six 16-bit words, 12 bytes in all. The words are
    // taken at these places whatever the flags say; T, L and S are reported for the caller to
    // judge.
    uint16_t f[6] = {};
    for (uint16_t &field : f) {
        if (!r.read_u16be(field)) {
            return 0;
        }
    }
    record->ulMalformed = (f[0] & L2TP_CTRL_RESERVED) != 0 ? 1 : 0;
    record->ulT = (f[0] & L2TP_FLAG_T) != 0 ? 1 : 0;
    record->ulL = (f[0] & L2TP_FLAG_L) != 0 ? 1 : 0;
    record->ulS = (f[0] & L2TP_FLAG_S) != 0 ? 1 : 0;
    record->ulVersion = f[0] & L2TP_VERSION_MASK;
    record->ulLength = f[1];
    record->ulTunnelID = f[2];
    record->ulSessionID = f[3];
    record->ulNs = f[4];
    record->ulNr = f[5];
    return L2TP_CTRL_HEAD_LEN;
}

uint64_t L2TP_GetAVPHead(const uint8_t *avp, size_t length, L2TP_AvpHead *record) {
    if (avp == nullptr || record == nullptr) {
        return 0;
    }
    pelk::ByteReader r(avp, length);
    uint16_t word = 0;
    uint16_t vendor = 0;
    uint16_t type = 0;
    if (!r.read_u16be(word) || !r.read_u16be(vendor) || !r.read_u16be(type)) {
        return 0;
    }
    record->ulMalformed = (word & L2TP_AVP_RESERVED) != 0 ? 1 : 0;
    record->ulM = (word & L2TP_AVP_M) != 0 ? 1 : 0;
    record->ulH = (word & L2TP_AVP_H) != 0 ? 1 : 0;
    // Counts the 6 bytes of the head as well as the value. It is not compared with the bytes
    // available, so a caller must do that before reading the value.
    record->ulLength = word & L2TP_AVP_LEN_MASK;
    record->ulVendorID = vendor;
    record->ulAttrType = type;
    return L2TP_AVP_HEAD_LEN;
}

uint32_t L2TP_PutNsNr(uint64_t ns, uint64_t nr, MBUF *packet) {
    // Needs the 12-byte L2TP header in the first block behind the IPv4/UDP head, with its flag
    // byte already written.
    uint8_t *h = HeadRoomFor(packet, L2TP_IPUDP_HEAD_LEN + 12);
    if (h == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Put Ns Nr failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    h += L2TP_IPUDP_HEAD_LEN;
    // With T or L the length field is present and Ns, Nr sit two bytes later.
    const size_t at = (h[0] & 0xC0) != 0 ? 8 : 6;
    Put16(h + at, ns);
    Put16(h + at + 2, nr);
    return 0;
}

void L2TP_PutIPUDPHead(const L2TP_Tunnel *tunnel, uint64_t total_length, MBUF *packet) {
    // The entire packet must lie in the first block. Failures are only logged, since there is no
    // return value; those found after the clearing below leave a head that is zero except for its
    // protocol byte.
    uint8_t *h = HeadRoomFor(packet, total_length);
    if (h == nullptr || total_length < L2TP_IPUDP_HEAD_LEN) {
        DDM_LOG(kL2tp, kError, "[%lu][Put UDP head failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    std::memset(h, 0, L2TP_IPUDP_HEAD_LEN);
    h[9] = L2TP_IPPROTO_UDP;
    if (tunnel == nullptr || tunnel->pstGroup == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Put UDP head failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    const auto source = static_cast<uint32_t>(tunnel->pstGroup->ulLocalAddr);
    // The source address is part of the pseudo-header, so no checksummed head is built without
    // one.
    if (source == 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Put UDP head failed][reason:get invalid src addr failed by dest addr]");
        return;
    }
    PutHead(tunnel, total_length, packet, source, true);
}

void L2TP_PutNoCksIPHead(const L2TP_Tunnel *tunnel, uint64_t total_length, MBUF *packet) {
    // Only the head itself has to lie in the first block, because no checksum is computed over the
    // payload. Bad parameters are dropped without a log line.
    if (tunnel == nullptr || tunnel->pstGroup == nullptr || total_length < L2TP_IPUDP_HEAD_LEN ||
        HeadRoomFor(packet, L2TP_IPUDP_HEAD_LEN) == nullptr) {
        return;
    }
    auto source = static_cast<uint32_t>(tunnel->pstGroup->ulLocalAddr);
    // The broadcast value cannot be a source address and is replaced by 0, which this path
    // accepts.
    if (source == 0xFFFFFFFFU) {
        source = 0;
    }
    PutHead(tunnel, total_length, packet, source, false);
}

// Rounds the value plus its two-byte length prefix up to whole 16-byte blocks: 0 to 14 bytes give
// 16, 15 to 30 give 32.
uint64_t L2TP_HiddenPaddedLength(uint64_t n) {
    return 16 * ((n + 1) / 16 + 1);
}

uint64_t L2TP_PutHiddenValue(const L2TP_Tunnel *tunnel, L2TP_AvpHead *head, uint8_t **cursor,
                             const uint8_t *value, uint64_t value_length,
                             const uint8_t *random_vector, uint64_t random_vector_length,
                             uint64_t *message_length) {
    // The limits are tested before anything changes: a return of 0 leaves the cursor, the message
    // length and the head as they were.
    if (tunnel == nullptr || head == nullptr || cursor == nullptr || *cursor == nullptr ||
        (value == nullptr && value_length != 0) || random_vector == nullptr ||
        message_length == nullptr || value_length > L2TP_HIDDEN_VALUE_MAX) {
        DDM_LOG(kL2tp, kError, "[%lu][Put hidden value failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 0;
    }
    const uint64_t padded = L2TP_HiddenPaddedLength(value_length);
    // The whole AVP has to fit into the control packet. The running length includes the headers in
    // front, so it can be compared with the packet size directly.
    if (*message_length + L2TP_AVP_HEAD_LEN + padded > L2TP_CTRL_PACKET_LEN) {
        DDM_LOG(kL2tp, kError, "[%lu][Put hidden value failed][reason:no room in message]");
        return 0;
    }
    head->ulH = 1;
    // A 16-byte value is padded to 32, so the AVP length is 38. The running length grows by the
    // same 38, in two steps, while the function returns just the 32.
    head->ulLength = padded + L2TP_AVP_HEAD_LEN;
    *cursor += L2TP_PutAVPHead(*cursor, head);
    *message_length += L2TP_AVP_HEAD_LEN;

    // Zero-filled, so the padding is zeros before it is masked. The largest whole number of blocks
    // that fits is 192 bytes, which limits values to 190; raising L2TP_HIDDEN_VALUE_MAX beyond
    // that needs a larger array.
    std::array<uint8_t, 200> plain{};
    // The true length is hidden along with the value; the receiver needs it to tell the value from
    // the padding.
    Put16(plain.data(), value_length);
    if (value_length != 0) {
        std::memcpy(plain.data() + 2, value, value_length);
    }
    const size_t secret_length = strnlen(tunnel->szSecret, L2TP_NAME_LEN - 1);
    const auto *secret = reinterpret_cast<const uint8_t *>(tunnel->szSecret);
    uint8_t digest[16];
    // The first mask depends on the attribute type, the secret and the random vector, so the type
    // in the head must be set before the call, and the peer needs the same vector to undo it.
    L2TP_HiddenFirstDigest(static_cast<uint16_t>(head->ulAttrType), secret, secret_length,
                           random_vector, random_vector_length, digest);
    for (uint64_t block = 0; block < padded; block += 16) {
        uint8_t *c = *cursor + block;
        for (size_t i = 0; i < 16; ++i) {
            c[i] = plain[block + i] ^ digest[i];
        }
        // Each later mask is derived from the block just written, not from the plain text, so the
        // digest may only be renewed after the block is complete.
        L2TP_HiddenNextDigest(secret, secret_length, c, digest);
    }
    // The plain value and the last mask must not stay on the stack; a plain memset here could be
    // optimised away.
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(digest, sizeof digest);
    *cursor += padded;
    *message_length += padded;
    DDM_LOG(kL2tp, kDebug, "[%lu][Put hidden AVP][type %lu value %lu bytes hidden in %lu]",
            static_cast<unsigned long>(head->ulAttrType), static_cast<unsigned long>(value_length),
            static_cast<unsigned long>(padded));
    return padded;
}

// Gives how far a is ahead of b, from 0 to 128 modulo 65536, or -1 otherwise. For 3 against 65534
// the result is 5; 5 against 10 and 300 against 10 both give -1. So -1 means behind or too far
// ahead, never a distance.
int64_t L2TP_Compare(uint64_t a, uint64_t b) {
    const auto sa = static_cast<int64_t>(a & 0xFFFF);
    const auto sb = static_cast<int64_t>(b & 0xFFFF);
    const int64_t d = sa - sb;
    if (d >= 0 && d <= L2TP_SEQ_WINDOW) {
        return d;
    }
    // a has wrapped past 65535 and lies at most 128 ahead of b.
    if (sa < L2TP_SEQ_WINDOW && sb >= sa + 65536 - L2TP_SEQ_WINDOW) {
        return sa + 65536 - sb;
    }
    return -1;
}

// Signed distance by the shorter way round, so unlike L2TP_Compare it tells how far behind a is: 2
// against 65535 gives 3, and the reverse gives -3. At exactly half the range the plain difference
// is kept, 32768 or -32768.
int64_t L2TP_Mod_Compare(uint64_t a, uint64_t b) {
    const int64_t d = static_cast<int64_t>(a & 0xFFFF) - static_cast<int64_t>(b & 0xFFFF);
    if (d > 32768) {
        return d - 65536;
    }
    if (-d > 32768) {
        return d + 65536;
    }
    return d;
}

const uint8_t *L2TP_FirstBlock(const MBUF *packet, size_t *length) {
    if (packet == nullptr || length == nullptr) {
        return nullptr;
    }
    // The smaller of the two lengths wins, so a reader runs past neither the block nor the packet.
    const uint64_t in_block = packet->stDataBlockDescriptor.ulDataLength;
    *length = static_cast<size_t>(in_block < packet->ulTotalDataLength ? in_block
                                                                       : packet->ulTotalDataLength);
    return packet->stDataBlockDescriptor.pucData;
}

uint32_t L2TP_CheckCtrlMsg(const MBUF *packet) {
    size_t length = 0;
    const uint8_t *data = L2TP_FirstBlock(packet, &length);
    if (data == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Check ctrl msg failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    L2TP_CtrlHead head{};
    // Covers messages shorter than the 12-byte header, which also keeps the subtraction in the AVP
    // check below from wrapping.
    if (L2TP_GetCtrlMsgHead(data, length, &head) == 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Check ctrl msg failed][reason:length not equal in receive ctrl message]");
        return 1;
    }
    if (head.ulVersion != L2TP_VERSION) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Check ctrl msg failed][reason:protocol version error when "
                "receive control message]");
        return 1;
    }
    // The whole message must lie in the first block: the callers pull it up.
    if (head.ulLength != packet->ulTotalDataLength || head.ulLength != length) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Check ctrl msg failed][reason:length not equal in receive ctrl message]");
        return 1;
    }
    if (length == L2TP_ZLB_LEN) {
        return 0;  // a ZLB acknowledgement carries no AVP
    }
    L2TP_AvpHead avp{};
    if (L2TP_GetAVPHead(data + L2TP_CTRL_HEAD_LEN, length - L2TP_CTRL_HEAD_LEN, &avp) == 0 ||
        avp.ulAttrType != L2TP_AVP_MESSAGE_TYPE) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Check ctrl msg failed][reason:receive ctrl message type is not avp]");
        return 1;
    }
    return 0;
}

// Success does not promise a tunnel: when the id matches but no tunnel is in use, the result is 0
// with *tunnel null, so callers must test both.
uint32_t L2TP_GetPTunnelFromCtrl(const MBUF *packet, L2TP_Tunnel **tunnel) {
    size_t length = 0;
    const uint8_t *data = L2TP_FirstBlock(packet, &length);
    L2TP_CtrlHead head{};
    if (data == nullptr || tunnel == nullptr || L2TP_GetCtrlMsgHead(data, length, &head) == 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Get peer tunnel from ctrl failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    *tunnel = nullptr;
    // The header carries the receiver's id, so it is compared with the id this side assigned, not
    // with the peer's.
    if (head.ulTunnelID != g_ulTunnelID) {
        DDM_LOG(kL2tp, kError, "[%lu][Get peer tunnel from ctrl failed][reason:invalid tunnelID]");
        return 1;
    }
    if (g_pstTunnel != nullptr && g_pstTunnel->uiState != L2TP_TUNNEL_UNUSED) {
        *tunnel = g_pstTunnel;
    }
    return 0;
}

uint32_t L2TP_GetPCallFromCtrl(const MBUF *packet, L2TP_Call **call) {
    size_t length = 0;
    const uint8_t *data = L2TP_FirstBlock(packet, &length);
    L2TP_CtrlHead head{};
    if (data == nullptr || call == nullptr || L2TP_GetCtrlMsgHead(data, length, &head) == 0) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Get peer Call from control failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    *call = nullptr;
    // The session id must be the one this side gave its call. A message sent with session id 0
    // matches only if that id is 0, and otherwise ends here with *call null.
    if (head.ulSessionID != g_usLocalCallID) {
        DDM_LOG(kL2tp, kWarn,
                "[%lu][Get peer Call from control][call number not in the acceptable range]");
        return 1;
    }
    *call = g_pstCall;
    // May still be null when no call exists, although the result is 0.
    return 0;
}

uint16_t L2TP_RemoteTunnelNumberToControlDescriptorp(uint64_t peer_tunnel_id,
                                                     L2TP_Tunnel **tunnel) {
    L2TP_Tunnel *t = g_pstTunnel;
    // Looks the tunnel up by the id the peer assigned. The argument is compared at full width, so
    // a value above 65535 matches nothing. On failure *tunnel keeps its old value; passing null
    // for it makes this a plain existence test.
    if (t == nullptr || t->uiState == L2TP_TUNNEL_UNUSED || t->usPeerTunnelID != peer_tunnel_id) {
        return 1;
    }
    if (tunnel != nullptr) {
        *tunnel = t;
    }
    return 0;
}
