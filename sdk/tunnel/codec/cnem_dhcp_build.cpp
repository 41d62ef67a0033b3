// Building DHCPDISCOVER and DHCPREQUEST, the relay step and the checksum.
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/codec/cnem_dhcp.h"

namespace {

// The length goes out as one byte, so a value over 255 bytes would get a wrapped length while all
// its bytes were still written. The callers stay below that: the host name is cut to 127 and the
// others are 2, 9 and 16 bytes.
void option(pelk::ByteWriter &w, uint8_t code, std::span<const uint8_t> value) {
    w.u8(code);
    w.u8(static_cast<uint8_t>(value.size()));
    w.bytes(value);
}

void option_u32(pelk::ByteWriter &w, uint8_t code, uint32_t value) {
    w.u8(code);
    w.u8(DHCP_OPT_ADDR_SIZE);
    w.u32be(value);
}

// The options in the order servers have always seen them.
void write_options(pelk::ByteWriter &w, const CnemDhcpBuildInput &in, uint8_t type) {
    w.u8(DHCP_OPT_MSG_TYPE);
    w.u8(DHCP_OPT_MSG_TYPE_SIZE);
    w.u8(type);
    // RFC 2132 section 3.14: the host name has at least one byte, so an empty
    // name is left out rather than sent as an invalid option.
    std::string_view name = in.hostName.substr(0, DHCP_HOST_NAME_MAX);
    if (!name.empty()) {
        option(w, DHCP_OPT_HOST_NAME,
               {reinterpret_cast<const uint8_t *>(name.data()), name.size()});
    }
    option(w, DHCP_OPT_VENDOR_INFO, DHCP_VENDOR_INFO);
    // Options 50 and 54 tell the server which offer is being accepted, so a DISCOVER has none to
    // name. They add 2 * (2 + 4) = 12 bytes, the difference between the 319 + n and 331 + n packet
    // sizes.
    if (type == DHCPREQUEST) {
        option_u32(w, DHCP_OPT_REQUESTED_IP, in.ulOfferedIP);
        option_u32(w, DHCP_OPT_SERVER_ID, in.ulServerId);
    }
    option(w, DHCP_OPT_PARAM_LIST, DHCP_PARAM_LIST);
    uint8_t class_id[DHCP_CLASS_ID_SIZE] = {};
    // The copy leaves out the terminating zero of the literal; the array is already zeroed, so ten
    // characters are followed by six zero bytes.
    std::memcpy(class_id, DHCP_CLASS_ID_TEXT, sizeof(DHCP_CLASS_ID_TEXT) - 1);
    option(w, DHCP_OPT_CLASS_ID, class_id);
    w.u8(DHCP_OPT_CLIENT_ID);
    // Length 7: the hardware type byte and the six address bytes.
    w.u8(static_cast<uint8_t>(1 + DHCP_MAC_SIZE));
    w.u8(DHCP_CLIENT_ID_TYPE);
    w.bytes(in.aucMac.data(), in.aucMac.size());
    w.u8(DHCP_OPT_AUTO_CONFIG);
    w.u8(1);
    w.u8(DHCP_AUTO_CONFIG_ON);
    w.u8(DHCP_OPT_END);
}

// The fields up to the cookie must add up to exactly 240 bytes, because the option lookup and the
// relay step find everything by fixed offset. The options then start right behind the cookie.
std::vector<uint8_t> bootrequest(const CnemDhcpBuildInput &in, uint8_t type) {
    pelk::ByteWriter w;
    w.u8(BOOTP_OP_REQUEST);
    w.u8(BOOTP_HTYPE_ETHERNET);
    w.u8(BOOTP_HLEN_ETHERNET);
    w.u8(0);  // hops
    w.u32be(in.stSession.ulXid);
    w.u16be(0);  // secs
    w.u16be(BOOTP_FLAG_BROADCAST);
    w.zeros(12);  // ciaddr, yiaddr, siaddr
    w.u32be(in.stSession.ulRelayIP);
    w.bytes(in.aucMac.data(), in.aucMac.size());
    // chaddr is a 16-byte field of which the MAC fills six; the ten zeros keep the fields behind
    // it at their offsets.
    w.zeros(BOOTP_CHADDR_SIZE - DHCP_MAC_SIZE);
    w.zeros(BOOTP_SNAME_SIZE + BOOTP_FILE_SIZE);
    w.bytes(DHCP_MAGIC_COOKIE, sizeof(DHCP_MAGIC_COOKIE));
    write_options(w, in, type);
    return w.take();
}

// The 20-byte IPv4 header with the given checksum.
std::vector<uint8_t> ip_head(uint16_t total, uint32_t src, uint32_t dst, uint16_t checksum) {
    pelk::ByteWriter w;
    w.u8(DHCP_IP_VER_IHL);
    w.u8(DHCP_IP_TOS);
    w.u16be(total);
    w.u16be(0);  // identification
    w.u16be(DHCP_IP_FRAGMENT);
    w.u8(DHCP_IP_TTL);
    w.u8(DHCP_IP_PROTO_UDP);
    w.u16be(checksum);
    w.u32be(src);
    w.u32be(dst);
    return w.take();
}

}  // namespace

uint16_t CheckSum(std::span<const uint8_t> bytes) {
    pelk::ByteReader r(bytes);
    uint32_t sum = 0;
    uint16_t word = 0;
    while (r.read_u16be(word)) {
        sum += word;
        // Folding the carry after each word keeps the sum within 16 bits, and one fold is enough:
        // 0xFFFF + 0xFFFF = 0x1FFFE folds to 0xFFFF. For the words 0xFFFF and 0x0002 the sum
        // 0x10001 folds to 0x0002, and the result is 0xFFFD.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    uint8_t last = 0;
    if (r.read_u8(last)) {
        // The odd byte is the high half of a word: 0xAB counts as 0xAB00.
        sum += uint32_t{last} << 8;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint32_t CNEM_CreateDhcpPacket(const CnemDhcpBuildInput &in, uint8_t type,
                               std::vector<uint8_t> &out) {
    if (type != DHCPDISCOVER && type != DHCPREQUEST) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem create dhcp packet][unkown PktType is %d]", int{type});
        return 1;
    }
    const std::vector<uint8_t> bootp = bootrequest(in, type);
    // With a five-byte host name a DISCOVER has 296 bytes of BOOTP, so udp_len is 304 and total
    // 324. The longest packet, a REQUEST with a 127-byte name, has 458 bytes, so both casts keep
    // the value.
    const auto udp_len = static_cast<uint16_t>(DHCP_UDP_HEAD_SIZE + bootp.size());
    const auto total = static_cast<uint16_t>(DHCP_IP_HEAD_SIZE + udp_len);
    const uint32_t dst = in.stSession.ulServerIP;
    // The header is built twice: once with a zero checksum field to sum over, then with the result
    // in place.
    const uint16_t checksum = CheckSum(ip_head(total, in.ulSrcIP, dst, 0));
    pelk::ByteWriter w;
    w.bytes(ip_head(total, in.ulSrcIP, dst, checksum));
    w.u16be(DHCP_SERVER_PORT);
    w.u16be(DHCP_SERVER_PORT);
    w.u16be(udp_len);
    // A zero checksum stays valid when the relay step changes the addresses and the xid, which a
    // computed one would have to cover.
    w.u16be(DHCP_UDP_CHECKSUM_NONE);
    w.bytes(bootp);
    out = w.take();
    return 0;
}

namespace {

void relay_fail(const char *reason) {
    DDM_LOG(kCnem, kError, "[%lu][Cnem Relay DhcpPacket failed][reason:%s]", reason);
}

// A request packet cut where the relay step replaces fields; the spans in
// between are kept as they are.
struct RequestSpans {
    std::span<const uint8_t> ip_front;   // 0..9: version .. protocol
    std::span<const uint8_t> udp_mid;    // 22..31: destination port .. hops
    std::span<const uint8_t> bootp_mid;  // 36..51: secs .. siaddr
    std::span<const uint8_t> tail;       // 56..: chaddr onwards
    std::span<const uint8_t> bootp;      // 28..: the BOOTP message
};

bool split_request(std::span<const uint8_t> packet, RequestSpans &p) {
    // The second reader starts again at the front, because the BOOTP span overlaps three of the
    // pieces cut by the first.
    pelk::ByteReader r(packet);
    pelk::ByteReader whole(packet);
    // The skipped 12 bytes are header checksum, source, destination and UDP source port; the two
    // later skips of 4 are xid and giaddr.
    return r.read_span(10, p.ip_front) && r.skip(2 + 4 + 4 + 2) && r.read_span(10, p.udp_mid) &&
           r.skip(4) && r.read_span(16, p.bootp_mid) && r.skip(4) &&
           r.read_span(r.remaining(), p.tail) && whole.skip(DHCP_BOOTP_OFFSET) &&
           whole.read_span(whole.remaining(), p.bootp);
}

}  // namespace

uint32_t CNEM_RelayDhcpPacket(std::span<const uint8_t> packet, const CnemDhcpSessionInfo &session,
                              std::vector<uint8_t> &out) {
    RequestSpans p;
    uint8_t ver_ihl = 0;
    uint8_t protocol = 0;
    uint8_t op = 0;
    // The size test comes first; when it fails the spans stay empty, and the `!whole` test below
    // rejects the packet before they are read.
    const bool whole = packet.size() >= DHCP_PACKET_MIN && split_request(packet, p);
    pelk::ByteReader front(p.ip_front);
    pelk::ByteReader udp_mid(p.udp_mid);  // op is its seventh byte
    // Only 0x45 passes, since the cuts assume a 20-byte header; IPv4 options would shift every
    // later field. Protocol is byte 9: one byte read, eight skipped.
    if (!whole || !front.read_u8(ver_ihl) || ver_ihl != DHCP_IP_VER_IHL || !front.skip(8) ||
        !front.read_u8(protocol) || !udp_mid.skip(6) || !udp_mid.read_u8(op)) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem Relay DhcpPacket failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    if (protocol != DHCP_IP_PROTO_UDP) {
        relay_fail("Protocol is not UDP");
        return 1;
    }
    if (op != BOOTP_OP_REQUEST) {
        relay_fail("MsgOp is not DHCP BOOT REQUEST");
        return 1;
    }
    uint8_t type = 0;
    // The lookup counts its offset 240 from the start of the BOOTP message, so it gets that span
    // and not the whole packet.
    if (!CNEM_DhcpOptionByte(DHCP_OPT_MSG_TYPE, p.bootp, type)) {
        relay_fail("Get DhcpOption failed");
        return 1;
    }
    if (type != DHCPDISCOVER && type != DHCPREQUEST) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem Relay DhcpPacket failed][reason:unknow uiMsgType is %d]",
                int{type});
        return 1;
    }
    // RFC 1071: the header checksum is summed with its own field at zero.
    pelk::ByteWriter head;
    head.bytes(p.ip_front);
    head.u16be(0);
    head.u32be(session.ulRelayIP);
    head.u32be(session.ulServerIP);
    const uint16_t checksum = CheckSum(head.data());
    pelk::ByteWriter w;
    // Every replaced field is written back at its old size, so the total length in ip_front and
    // the UDP length in udp_mid still hold.
    w.bytes(p.ip_front);
    w.u16be(checksum);
    w.u32be(session.ulRelayIP);
    w.u32be(session.ulServerIP);
    w.u16be(DHCP_SERVER_PORT);
    w.bytes(p.udp_mid);
    w.u32be(session.ulXid);
    w.bytes(p.bootp_mid);
    w.u32be(session.ulRelayIP);
    w.bytes(p.tail);
    // `out` is assigned only after the last read from the spans, and a failed call leaves it as it
    // was.
    out = w.take();
    return 0;
}
