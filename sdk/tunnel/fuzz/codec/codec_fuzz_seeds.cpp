// The good inputs of every entry: the messages of a normal tunnel set-up.
#include <cstring>

#include "sdk/tunnel/codec/cnem_frame.h"
#include "sdk/tunnel/codec/cnem_udp.h"
#include "sdk/tunnel/fuzz/codec/codec_fuzz_entry.h"
#include "sdk/tunnel/fuzz/codec/codec_peer.h"

namespace pelk::tunnel::codec_fuzz {

namespace {

constexpr uint32_t kMask24 = 0xFFFFFF00;
constexpr uint32_t kDns1 = 0xC6120035;  // 198.18.0.53
constexpr uint32_t kDns2 = 0xC6120135;  // 198.18.1.53

// In static mode word0 carries the client's own address. dns[1] stays zero between two used slots,
// so a parser that stops at the first empty slot would lose kDns2. With no rows the payload ends
// at a count word of 0.
peer::NetCfgReply static_reply() {
    peer::NetCfgReply r;
    r.word0 = kVip;
    r.mask = kMask24;
    r.dhcp_flag = CNEM_DHCP_FLAG_STATIC;
    r.route_type = 2;
    r.dns[0] = kDns1;
    r.dns[2] = kDns2;
    return r;
}

// Here word0 is the DHCP server instead of the client's address. `rows` sets both the count word
// and the number of rows written, so the two agree.
peer::NetCfgReply dhcp_reply_with_routes(uint32_t rows, bool pad) {
    peer::NetCfgReply r;
    r.word0 = kDhcpServer;
    r.mask = kMask24;
    r.dhcp_flag = CNEM_DHCP_FLAG_DHCP;
    r.xid = kXid;
    r.relay = kRelay;
    r.route_type = CNEM_ROUTE_TYPE_LIST;
    r.dns[0] = kDns1;
    r.route_num = rows;
    for (uint32_t i = 0; i < rows; ++i) {
        r.rows.push_back({0xC6130000u + (i << 8) + 77, kMask24, 0});
    }
    r.pad_to_max = pad;
    return r;
}

std::vector<Seed> netcfg_seeds() {
    return {
        {"static_dns_a0b", peer::netcfg_reply(static_reply())},
        {"dhcp_two_routes", peer::netcfg_reply(dhcp_reply_with_routes(2, false))},
        {"dhcp_three_routes_full", peer::netcfg_reply(dhcp_reply_with_routes(3, true))},
    };
}

// With siaddr_set false, siaddr is zero and the server can be learned only from the server
// identifier option.
peer::DhcpReply offer(bool siaddr_set) {
    peer::DhcpReply r;
    r.xid = kXid;
    r.mac = kMac;
    r.yiaddr = kVip;
    r.siaddr = siaddr_set ? kDhcpServer : 0;
    r.options = {{DHCP_OPT_MSG_TYPE, {DHCPOFFER}}, {DHCP_OPT_SERVER_ID, peer::be32(kDhcpServer)}};
    return r;
}

peer::DhcpReply ack() {
    peer::DhcpReply r;
    r.xid = kXid;
    r.mac = kMac;
    r.yiaddr = kVip;
    r.siaddr = kDhcpServer;
    // Renewal at 1800 s is half of the 3600 s lease and rebinding at 3150 s is seven eighths of
    // it, which keeps the order renewal, rebinding, expiry. Option 6 is the DNS server list.
    r.options = {{DHCP_OPT_MSG_TYPE, {DHCPACK}},
                 {DHCP_OPT_SERVER_ID, peer::be32(kDhcpServer)},
                 {DHCP_OPT_LEASE_TIME, peer::be32(3600)},
                 {DHCP_OPT_RENEWAL_TIME, peer::be32(1800)},
                 {DHCP_OPT_REBINDING_TIME, peer::be32(3150)},
                 {DHCP_OPT_SUBNET_MASK, peer::be32(kMask24)},
                 {6, peer::be32(kDns1)}};
    return r;
}

// A refusal assigns nothing: yiaddr and siaddr keep their zero defaults, and only the option names
// the server.
peer::DhcpReply nak() {
    peer::DhcpReply r;
    r.xid = kXid;
    r.mac = kMac;
    r.options = {{DHCP_OPT_MSG_TYPE, {DHCPNAK}}, {DHCP_OPT_SERVER_ID, peer::be32(kDhcpServer)}};
    return r;
}

std::vector<Seed> dhcp_reply_seeds() {
    return {
        {"offer", peer::dhcp_reply(offer(true))},
        {"offer_server_id_only", peer::dhcp_reply(offer(false))},
        {"ack", peer::dhcp_reply(ack())},
        {"nak", peer::dhcp_reply(nak())},
    };
}

CnemDhcpBuildInput build_input() {
    CnemDhcpBuildInput in{};
    in.stSession = {kDhcpServer, kXid, kRelay};
    in.ulSrcIP = 0xC6120505;  // 198.18.5.5
    in.aucMac = kMac;
    in.hostName = "ios";
    in.ulOfferedIP = kVip;
    in.ulServerId = kDhcpServer;
    return in;
}

// Requests travel from the client, so they come from the client's own builder and not from the
// peer functions.
std::vector<Seed> dhcp_relay_seeds() {
    std::vector<uint8_t> discover;
    std::vector<uint8_t> request;
    (void)CNEM_CreateDhcpPacket(build_input(), DHCPDISCOVER, discover);
    (void)CNEM_CreateDhcpPacket(build_input(), DHCPREQUEST, request);
    return {{"discover", discover}, {"request", request}};
}

// Datagrams the gateway sends, under the fixed key and fixed IVs.
std::vector<Seed> datagram_seeds() {
    UdpCipher cipher;
    (void)cipher.set_key(kKey);
    ChivIv iv{};
    // The IV counts up from 0xA0, so byte 3 is 0xA3. A random one would change the seed files on
    // each run.
    for (size_t i = 0; i < iv.size(); ++i) {
        iv[i] = static_cast<uint8_t>(0xA0 + i);
    }
    auto seal = [&](const std::vector<uint8_t> &packet) {
        std::vector<uint8_t> out;
        (void)CNEM_EncodeUdpDatagram(cipher, iv, packet, out);
        return out;
    };
    const uint32_t gateway = 0xC6120001;
    // The length 40 and the 12 bytes cut off below belong together: the amount of padding depends
    // on the packet length, so a change to one needs a new value for the other.
    std::vector<uint8_t> p40 = seal(peer::ipv4_packet(40, gateway, kVip));
    // The gateway may leave the padding off: a final partial block.
    std::vector<uint8_t> p40_trimmed(p40.begin(), p40.end() - 12);
    return {
        {"packet_40", p40},
        {"packet_36", seal(peer::ipv4_packet(36, gateway, kVip))},
        {"packet_100", seal(peer::ipv4_packet(100, gateway, kVip))},
        {"packet_40_trimmed", p40_trimmed},
        {"detect_reply", seal(peer::detect_reply_packet(gateway, kVip))},
    };
}

std::vector<Seed> frame_seeds() {
    const std::vector<uint8_t> packet = peer::ipv4_packet(40, 0xC6120001, kVip);
    const std::vector<uint8_t> none;
    return {
        {"data", peer::frame(kSession, CNEM_CMD_DATA, packet)},
        {"vip_reply", peer::frame(kSession, CNEM_CMD_VIP, peer::netcfg_reply(static_reply()))},
        {"dhcp_ack", peer::frame(kSession, CNEM_CMD_DHCP, peer::dhcp_reply(ack()))},
        {"udps_key",
         peer::frame(kSession, CNEM_CMD_UDPS_KEY, peer::udps_key_reply(CNEM_TRANSMODE_UDPS, kKey))},
        {"udp_port", peer::frame(kSession, CNEM_CMD_UDP_PORT, peer::udp_port_reply(4433))},
        {"keepalive", peer::frame(kSession, CNEM_CMD_KEEPALIVE, none)},
        {"kickout", peer::frame(kSession, CNEM_CMD_KICKOUT, none)},
    };
}

}  // namespace

// The names have to match those in targets(). An unknown name gives an empty list and no error, so
// after a rename on one side only, the seed writer would leave that target's folder without seeds.
std::vector<Seed> good_inputs(const std::string &target) {
    if (target == "tunnel_codec_frame_fuzzer") {
        return frame_seeds();
    }
    if (target == "tunnel_codec_netcfg_fuzzer") {
        return netcfg_seeds();
    }
    if (target == "tunnel_codec_datagram_fuzzer") {
        return datagram_seeds();
    }
    if (target == "tunnel_codec_dhcp_reply_fuzzer") {
        return dhcp_reply_seeds();
    }
    if (target == "tunnel_codec_dhcp_relay_fuzzer") {
        return dhcp_relay_seeds();
    }
    return {};
}

}  // namespace pelk::tunnel::codec_fuzz
