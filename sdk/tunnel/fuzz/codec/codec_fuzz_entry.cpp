#include "sdk/tunnel/fuzz/codec/codec_fuzz_entry.h"

#include <cstdio>
#include <cstdlib>

#include "platform/bytes/byte_io.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/codec/cnem_frame.h"
#include "sdk/tunnel/codec/cnem_netcfg.h"
#include "sdk/tunnel/codec/cnem_udp.h"
#include "sdk/tunnel/fuzz/codec/codec_peer.h"

namespace pelk::tunnel::codec_fuzz {

namespace {

// A broken promise is a finding: stop where the fuzzer or the test sees it.
void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "tunnel codec promise broken: %s\n", what);
        std::abort();
    }
}

uint16_t u16_at(std::span<const uint8_t> bytes, size_t offset) {
    ByteReader r(bytes);
    uint16_t v = 0;
    require(r.skip(offset) && r.read_u16be(v), "u16 inside the checked bytes");
    return v;
}

uint32_t u32_at(std::span<const uint8_t> bytes, size_t offset) {
    ByteReader r(bytes);
    uint32_t v = 0;
    require(r.skip(offset) && r.read_u32be(v), "u32 inside the checked bytes");
    return v;
}

UdpCipher &fixed_cipher() {
    static UdpCipher cipher;
    if (!cipher.has_key()) {
        require(cipher.set_key(kKey), "fixed key installs");
    }
    return cipher;
}

void check_netcfg(std::span<const uint8_t> data, const CnemNetCfg &cfg) {
    require(cfg.ulRouteNum <= CNEM_ROUTE_MAX, "route count at most 64");
    require(data.size() >= CNEM_NETCFG_ROUTES_OFFSET + cfg.ulRouteNum * CNEM_ROUTE_ROW_SIZE,
            "every counted row arrived");
    require(cfg.ulRouteRowNum == (cfg.ulRouteType == CNEM_ROUTE_TYPE_LIST ? cfg.ulRouteNum : 0),
            "rows kept only for route type 1");
    require(cfg.ulDNSNum <= CNEM_DNS_MAX, "at most three DNS servers");
    for (uint32_t i = 0; i < cfg.ulDNSNum; ++i) {
        require(cfg.aulDNSServerIP[i] != 0, "no zero DNS server kept");
    }
    if (!CNEM_DHCP_IsEnable(cfg)) {
        require(cfg.ulVirtualIP != 0 && cfg.ulVirtualIP != 0xFFFFFFFFu, "static address usable");
    }
}

void check_options(std::span<const uint8_t> data) {
    for (uint8_t code : {0, 1, 12, 50, 51, 53, 54, 58, 59, 61, 200, 255}) {
        std::span<const uint8_t> opt;
        if (!CNEM_GetDhcpOptionContent(code, data, opt)) {
            continue;
        }
        require(opt.data() >= data.data() + DHCP_OPTIONS_OFFSET &&
                    opt.data() + opt.size() <= data.data() + data.size(),
                "option inside the message");
        ByteReader r(opt);
        uint8_t at = 0;
        uint8_t len = 0;
        require(r.read_u8(at) && at == code && r.read_u8(len) && r.remaining() == len,
                "option is code, length and value");
    }
}

int32_t drop_line(uint32_t /*module*/, uint32_t /*level*/, const char * /*text*/) {
    return 0;
}

}  // namespace

void install_quiet_log() {
    ddm_log_SetCallBack(&drop_line);
}

bool frame_input(std::span<const uint8_t> data) {
    CnemFrame frame{};
    if (CNEM_DecodeFrame(data, frame) != 0) {
        require(data.size() < CNEM_MSG_HEAD_SIZE, "only short reads refused");
        return false;
    }
    require(frame.payload.size() + CNEM_MSG_HEAD_SIZE == data.size(), "payload is the rest");
    switch (frame.stHead.CMDType) {
        case CNEM_CMD_DATA: {
            std::vector<uint8_t> out;
            if (CNEM_EncodeDataFrame(kSession, frame.payload, out) != 0) {
                require(frame.payload.empty(), "a read packet fits a data frame");
                return false;
            }
            require(out.size() == data.size(), "data frame keeps its size");
            return true;
        }
        case CNEM_CMD_VIP:
            return netcfg_input(frame.payload);
        case CNEM_CMD_DHCP: {
            std::span<const uint8_t> body;
            if (CNEM_FrameBody(frame, body) != 0) {
                require(frame.stHead.usLength > frame.payload.size(), "body refused only if long");
                return false;
            }
            require(body.size() == frame.stHead.usLength, "body cut to the length field");
            return dhcp_reply_input(body);
        }
        case CNEM_CMD_UDPS_KEY: {
            UdpCipher cipher;
            const bool ok = CNEM_CryptoUdpsKeyInit(cipher, frame.payload, CNEM_TRANSMODE_UDPS) == 0;
            require(ok == cipher.has_key(), "key installed exactly when accepted");
            return ok;
        }
        case CNEM_CMD_UDP_PORT: {
            uint16_t port = 0;
            const bool ok = CNEM_DecodeUdpPort(frame.payload, port) == 0;
            require(!ok || port != 0, "port 0 refused");
            return ok;
        }
        case CNEM_CMD_ACL:
        case CNEM_CMD_KEEPALIVE:
        case CNEM_CMD_KICKOUT:
        case CNEM_CMD_IP_UNAVAILABLE:
            return true;
        default:
            return false;
    }
}

bool netcfg_input(std::span<const uint8_t> data) {
    CnemNetCfg cfg{};
    if (CNEM_ParseVip(data, cfg) != 0) {
        return false;
    }
    check_netcfg(data, cfg);
    std::vector<CnemRoute> routes;
    cnemInfo info{};
    if (CNEM_BuildNemInfo(cfg, kGatewayText, routes, info) != 0) {
        require(cfg.ulRouteType == CNEM_ROUTE_TYPE_LIST && cfg.ulRouteRowNum == 0,
                "settings refused only for an empty route list");
        return true;
    }
    require(info.ulRouteNum == routes.size(), "route count matches the array");
    require(info.pstRoute == (routes.empty() ? nullptr : routes.data()), "route pointer");
    require(info.ulGatewayIP == 0xC6120001u, "gateway address from the text");
    for (const CnemRoute &route : routes) {
        require((route.ullDest & route.ullMask) == route.ullDest, "route cut to its network");
        require((route.ullDest >> 32) == 0 && (route.ullMask >> 32) == 0, "high halves zero");
    }
    return true;
}

bool datagram_input(std::span<const uint8_t> data) {
    UdpCipher &cipher = fixed_cipher();
    std::vector<uint8_t> packet;
    const CnemDatagramResult result = CNEM_DecodeUdpDatagram(cipher, data, packet);
    if (data.size() < CHIV_DATAGRAM_HEAD_SIZE) {
        require(result == CnemDatagramResult::kShort, "short datagram refused as short");
    }
    if (result != CnemDatagramResult::kOk) {
        return false;
    }
    const size_t sealed = data.size() - CHIV_DATAGRAM_HEAD_SIZE;
    require(packet.size() > CNEM_IPV4_HEAD_SIZE && packet.size() < CNEM_UDP_INNER_LENGTH_LIMIT &&
                packet.size() <= CNEM_IPV4_HEAD_SIZE + sealed,
            "inner length in range");
    require(u16_at(packet, CNEM_IPV4_TOTAL_LENGTH_OFFSET) == packet.size(),
            "packet is its total length");
    const bool reply = CNEM_IsUdpDetectReply(packet);
    // A running tunnel takes only a probe-sized reply for one.
    require(CNEM_IsUdpDetectReplyQuiet(packet) ==
                (reply && packet.size() == CNEM_DETECT_IP_TOTAL_LENGTH),
            "the quiet detect test agrees");
    // Sealing the packet again under the datagram's own IV gives it back.
    if (packet.size() <= CNEM_UDP_PACKET_MAX) {
        ChivIv iv{};
        ByteReader r(data);
        require(r.skip(CHIV_IV_OFFSET) && r.read_bytes(iv.data(), iv.size()), "iv inside");
        std::vector<uint8_t> again;
        std::vector<uint8_t> back;
        require(CNEM_EncodeUdpDatagram(cipher, iv, packet, again) == 0, "re-seal");
        require(CNEM_DecodeUdpDatagram(cipher, again, back) == CnemDatagramResult::kOk &&
                    back == packet,
                "round trip");
    }
    return true;
}

bool dhcp_reply_input(std::span<const uint8_t> data) {
    check_options(data);
    CnemReletParam relet{};
    if (CNEM_SetReletParam(data, relet) == 0) {
        require(DHCP_LEASE_MIN_MS <= relet.ulT1 && relet.ulT1 <= relet.ulT2 &&
                    relet.ulT2 <= relet.ulLease && relet.ulLease <= DHCP_LEASE_MAX_MS,
                "1 s <= T1 <= T2 <= lease <= 1 day");
    }
    CnemDhcpReply reply{};
    if (CNEM_DecodeDhcpPacket(data, {kXid, kMac}, reply) != 0) {
        return false;
    }
    require(data.size() >= DHCP_OPTIONS_OFFSET, "a whole BOOTP header");
    if (reply.ucMsgType == DHCPOFFER) {
        uint32_t offered = 0;
        uint32_t server = 0;
        if (CNEM_DhcpTakeOffer(reply, offered, server) == 0) {
            require(server != 0 && offered != reply.ulSiaddr, "offer names a server");
        }
    } else if (reply.ucMsgType == DHCPACK) {
        uint32_t vip = 0;
        uint32_t mask = 0;
        if (CNEM_DhcpTakeAck(reply, vip, mask) == 0) {
            require(vip != 0 && vip != 0xFFFFFFFFu && reply.bHasMask, "ack address usable");
        }
    } else {
        require(reply.ucMsgType == DHCPNAK, "only offer, ack and nak accepted");
    }
    return true;
}

bool dhcp_relay_input(std::span<const uint8_t> data) {
    const CnemDhcpSessionInfo session{kDhcpServer, kXid, kRelay};
    std::vector<uint8_t> out;
    if (CNEM_RelayDhcpPacket(data, session, out) != 0) {
        return false;
    }
    const std::span<const uint8_t> relayed(out);
    require(out.size() == data.size(), "relay keeps the size");
    require(CheckSum(relayed.first(DHCP_IP_HEAD_SIZE)) == 0, "header checksum verifies");
    require(u32_at(relayed, 12) == kRelay && u32_at(relayed, 16) == kDhcpServer &&
                u16_at(relayed, 20) == DHCP_SERVER_PORT &&
                u32_at(relayed, DHCP_BOOTP_OFFSET + BOOTP_XID_OFFSET) == kXid &&
                u32_at(relayed, DHCP_BOOTP_OFFSET + 24) == kRelay,
            "relay fields written");
    std::vector<uint8_t> again;
    require(CNEM_RelayDhcpPacket(out, session, again) == 0 && again == out, "relay idempotent");
    return true;
}

const std::vector<Target> &targets() {
    static const std::vector<Target> all = {
        {"tunnel_codec_frame_fuzzer", frame_input},
        {"tunnel_codec_netcfg_fuzzer", netcfg_input},
        {"tunnel_codec_datagram_fuzzer", datagram_input},
        {"tunnel_codec_dhcp_reply_fuzzer", dhcp_reply_input},
        {"tunnel_codec_dhcp_relay_fuzzer", dhcp_relay_input},
    };
    return all;
}

}  // namespace pelk::tunnel::codec_fuzz
