/*
 * Turns a client's raw IPv4 packet into a DhcpRequest, and a request plus the hand-out parameters
 * into the bytes of a BOOTP reply. Parsing works from the outside in, from IP header to UDP
 * header, fixed BOOTP fields, cookie and options; a single reader carries its position from one
 * stage to the next, and the first check that fails sets the error text and ends the parse. The
 * encoder takes the transaction id, flags and addresses it echoes from the parsed request. No
 * state is kept between calls, so choosing the reply type and the address is up to the caller.
 */
#include "tools/gateway/lib/dhcp_server.h"

#include <algorithm>

#include "platform/bytes/byte_io.h"
#include "tools/gateway/lib/ip_packet.h"

namespace pelk::gw {
namespace {

constexpr size_t kUdpHeaderSize = 8;
constexpr uint8_t kHtypeEthernet = 1;
constexpr uint8_t kHlenEthernet = 6;
// The sname and file fields together, 192 bytes: skipped when reading and zeroed when writing.
constexpr size_t kSnameFileSize = 64 + 128;
constexpr size_t kMaxHostName = 255;

// Fails on a length other than 4 before touching the reader. On failure out keeps its old value,
// so an absent option and address 0 stay distinguishable.
bool read_address(ByteReader &r, uint8_t len, std::optional<uint32_t> &out) {
    uint32_t v = 0;
    if (len != 4 || !r.read_u32be(v)) {
        return false;
    }
    out = v;
    return true;
}

// Walks the options (RFC 2132 section 2): pads, code-length-value triples
// that must stay inside the message, and the end option.
bool read_options(ByteReader &r, DhcpRequest &req, std::string &error) {
    bool have_type = false;
    while (true) {
        uint8_t code = 0;
        if (!r.read_u8(code)) {
            error = "options without end option 255";
            return false;
        }
        // A pad is a lone byte without a length, so it has to be handled before the length is
        // read; otherwise the next option's code would be taken as a length.
        if (code == kOptPad) {
            continue;
        }
        // Bytes after the end option are not looked at, so zero padding behind it does no harm.
        if (code == kOptEnd) {
            break;
        }
        uint8_t len = 0;
        ByteReader value;
        // The value gets a reader of its own and r moves past the whole option, which is why the
        // default case below can ignore an option without skipping it.
        if (!r.read_u8(len) || !r.read_sub(len, value)) {
            error = "option " + std::to_string(code) + " runs past the message";
            return false;
        }
        bool ok = true;
        switch (code) {
            case kOptMessageType:
                // The value itself is not checked against the known types. If option 53 comes
                // twice, the later one wins.
                ok = len == 1 && value.read_u8(req.message_type);
                have_type = have_type || ok;
                break;
            case kOptRequestedAddress:
                ok = read_address(value, len, req.requested_address);
                break;
            case kOptServerId:
                ok = read_address(value, len, req.server_id);
                break;
            case kOptHostName: {
                std::span<const uint8_t> name;
                // len is a single byte, so the cap of 255 does not shorten a name; the bytes are
                // copied as sent, without a character check.
                ok = value.read_span(std::min<size_t>(len, kMaxHostName), name);
                req.host_name.assign(name.begin(), name.end());
                break;
            }
            default:
                break;  // the gateway needs no other option of the client
        }
        if (!ok) {
            error = "option " + std::to_string(code) + " of length " + std::to_string(len) +
                    " is malformed";
            return false;
        }
    }
    if (!have_type) {
        error = "no option 53";
        return false;
    }
    return true;
}

// Writes 6 bytes: code, length 4 and the value in network order. A lease of 3600 becomes 51, 4, 0,
// 0, 0x0E, 0x10.
void option_u32(ByteWriter &w, uint8_t code, uint32_t v) {
    w.u8(code);
    w.u8(4);
    w.u32be(v);
}

}  // namespace

// Returns string literals, so the caller need not free or copy them. The parser lets any option 53
// byte through, so "unknown" can really occur.
const char *dhcp_type_name(uint8_t type) {
    switch (type) {
        case kDhcpDiscover:
            return "DISCOVER";
        case kDhcpOffer:
            return "OFFER";
        case kDhcpRequest:
            return "REQUEST";
        case kDhcpDecline:
            return "DECLINE";
        case kDhcpAck:
            return "ACK";
        case kDhcpNak:
            return "NAK";
        case kDhcpRelease:
            return "RELEASE";
        case kDhcpInform:
            return "INFORM";
        default:
            return "unknown";
    }
}

std::optional<DhcpRequest> parse_dhcp_request(std::span<const uint8_t> packet, std::string &error) {
    auto ip = parse_ipv4(packet, error);
    if (!ip) {
        return std::nullopt;
    }
    // Only a first fragment would hold the UDP header, and nothing here reassembles, so fragments
    // are refused before the ports are read.
    if (ip->protocol != kIpProtoUdp || ip->is_fragment()) {
        error = "not an unfragmented UDP packet";
        return std::nullopt;
    }
    if (!header_checksum_ok(packet, *ip)) {
        error = "IPv4 header checksum wrong";
        return std::nullopt;
    }
    // Starting at header_size rather than at a fixed 20 steps over IP options as well.
    ByteReader r(packet.subspan(ip->header_size));
    uint16_t sport = 0;
    uint16_t dport = 0;
    uint16_t udp_length = 0;
    uint16_t udp_checksum = 0;
    if (!r.read_u16be(sport) || !r.read_u16be(dport) || !r.read_u16be(udp_length) ||
        !r.read_u16be(udp_checksum)) {
        error = "UDP header incomplete";
        return std::nullopt;
    }
    if (dport != kDhcpServerPort) {
        error = "UDP port " + std::to_string(dport) + " != 67";
        return std::nullopt;
    }
    // The UDP length has to match exactly: a 328-byte packet with a 20-byte IP header must state
    // 308. Trailing bytes are refused as well as missing ones.
    size_t carried = packet.size() - ip->header_size;
    if (udp_length != carried) {
        error = "UDP length " + std::to_string(udp_length) + " != " + std::to_string(carried);
        return std::nullopt;
    }
    // In UDP over IPv4 a checksum of 0 means that the sender computed none, so there is nothing to
    // verify.
    if (udp_checksum != 0 && !transport_checksum_ok(packet, *ip)) {
        error = "UDP checksum wrong";
        return std::nullopt;
    }
    DhcpRequest req;
    req.source = ip->source;
    req.destination = ip->destination;
    uint8_t op = 0;
    uint8_t htype = 0;
    uint8_t hlen = 0;
    uint8_t hops = 0;
    uint16_t secs = 0;
    uint32_t yiaddr = 0;
    uint32_t siaddr = 0;
    uint32_t cookie = 0;
    // The size test needs 8 + 240 = 248 bytes. The reads after it consume exactly those 240 up to
    // and including the cookie, so r then stands at the first option; their order is the wire
    // layout and must not change.
    if (carried < kUdpHeaderSize + kDhcpOptionsOffset || !r.read_u8(op) || !r.read_u8(htype) ||
        !r.read_u8(hlen) || !r.read_u8(hops) || !r.read_u32be(req.xid) || !r.read_u16be(secs) ||
        !r.read_u16be(req.flags) || !r.read_u32be(req.ciaddr) || !r.read_u32be(yiaddr) ||
        !r.read_u32be(siaddr) || !r.read_u32be(req.giaddr) ||
        !r.read_bytes(req.chaddr.data(), req.chaddr.size()) || !r.skip(kSnameFileSize) ||
        !r.read_u32be(cookie)) {
        // The min keeps the unsigned subtraction from wrapping. With 200 bytes carried the text
        // reads "192 < 240".
        error = "BOOTP message " + std::to_string(carried - std::min(carried, kUdpHeaderSize)) +
                " < " + std::to_string(kDhcpOptionsOffset);
        return std::nullopt;
    }
    if (op != kBootRequest) {
        error = "BOOTP op " + std::to_string(op) + " is not a request";
        return std::nullopt;
    }
    if (htype != kHtypeEthernet || hlen != kHlenEthernet) {
        error = "hardware type/length " + std::to_string(htype) + "/" + std::to_string(hlen) +
                " != 1/6";
        return std::nullopt;
    }
    if (cookie != kDhcpMagicCookie) {
        error = "no DHCP magic cookie";
        return std::nullopt;
    }
    if (!read_options(r, req, error)) {
        return std::nullopt;
    }
    return req;
}

// Builds the fixed part, the cookie and the options in wire order. A NAK carries no address and no
// lease data, just the message type and the server id.
std::vector<uint8_t> encode_dhcp_reply(const DhcpRequest &req, uint8_t type, uint32_t yiaddr,
                                       const DhcpParams &p) {
    bool nak = type == kDhcpNak;
    ByteWriter w;
    w.u8(kBootReply);
    w.u8(kHtypeEthernet);
    w.u8(kHlenEthernet);
    w.u8(0);  // hops
    w.u32be(req.xid);
    w.u16be(0);  // secs
    w.u16be(req.flags);
    w.u32be(req.ciaddr);
    w.u32be(nak ? 0 : yiaddr);
    w.u32be(nak || !p.siaddr ? 0 : p.server);
    w.u32be(req.giaddr);
    // Six address bytes are echoed and the other ten of the 16-byte field are zeroed, whatever the
    // client had put there.
    w.bytes(req.chaddr.data(), kHlenEthernet);
    w.zeros(req.chaddr.size() - kHlenEthernet);
    w.zeros(kSnameFileSize);
    w.u32be(kDhcpMagicCookie);
    w.u8(kOptMessageType);
    w.u8(1);
    w.u8(type);
    option_u32(w, kOptServerId, p.server);
    if (!nak) {
        option_u32(w, kOptLeaseTime, p.lease_s);
        // Without T1 or T2 the options are left out, and the client falls back on its own renewal
        // and rebinding times.
        if (p.t1_s) {
            option_u32(w, kOptRenewalTime, *p.t1_s);
        }
        if (p.t2_s) {
            option_u32(w, kOptRebindingTime, *p.t2_s);
        }
        option_u32(w, kOptSubnetMask, p.mask);
        if (p.router != 0) {
            option_u32(w, kOptRouter, p.router);
        }
        if (!p.dns.empty()) {
            w.u8(kOptDns);
            // The length counts bytes, not servers: two servers give 8.
            w.u8(static_cast<uint8_t>(4 * p.dns.size()));
            for (uint32_t d : p.dns) {
                w.u32be(d);
            }
        }
    }
    w.u8(kOptEnd);
    // A NAK takes 240 + 3 + 6 + 1 = 250 bytes and so gets 50 zeros, which read as pad options
    // behind the end option.
    if (w.size() < kBootpMinSize) {
        w.zeros(kBootpMinSize - w.size());
    }
    return w.take();
}

}  // namespace pelk::gw
