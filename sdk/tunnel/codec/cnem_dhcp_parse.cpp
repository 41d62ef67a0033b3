// Option lookup, the decoding of server messages and the lease arithmetic.
#include <algorithm>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/codec/cnem_dhcp.h"

bool CNEM_GetDhcpOptionContent(uint8_t code, std::span<const uint8_t> message,
                               std::span<const uint8_t> &option) {
    pelk::ByteReader r(message);
    if (!r.skip(DHCP_OPTIONS_OFFSET)) {
        return false;
    }
    uint8_t at = 0;
    while (r.read_u8(at) && at != DHCP_OPT_END) {
        if (at == DHCP_OPT_PAD) {
            continue;
        }
        const size_t start = r.position() - 1;
        uint8_t len = 0;
        std::span<const uint8_t> value;
        // An option whose value runs past the message ends the scan: what
        // follows it cannot be told apart from its value.
        if (!r.read_u8(len) || !r.read_span(len, value)) {
            return false;
        }
        if (at == code) {
            option = message.subspan(start, 2 + size_t{len});
            return true;
        }
    }
    return false;
}

namespace {

// The value bytes of an option with exactly `size` of them.
bool option_value(uint8_t code, std::span<const uint8_t> message, size_t size,
                  pelk::ByteReader &value) {
    std::span<const uint8_t> opt;
    if (!CNEM_GetDhcpOptionContent(code, message, opt) || opt.size() != 2 + size) {
        return false;
    }
    value = pelk::ByteReader(opt);
    return value.skip(2);
}

// True when every option before the end option (or the end of the message)
// lies whole inside the message. A message whose options run past its end
// was cut somewhere, and nothing in it can be trusted.
bool options_whole(std::span<const uint8_t> message) {
    pelk::ByteReader r(message);
    if (!r.skip(DHCP_OPTIONS_OFFSET)) {
        return false;
    }
    uint8_t code = 0;
    while (r.read_u8(code) && code != DHCP_OPT_END) {
        uint8_t len = 0;
        if (code != DHCP_OPT_PAD && (!r.read_u8(len) || !r.skip(len))) {
            return false;
        }
    }
    return true;
}

void parse_fail(const char *reason) {
    DDM_LOG(kCnem, kError, "[%lu][Cnem Parse DhcpPacket failed][reason:%s]", reason);
}

}  // namespace

bool CNEM_DhcpOptionByte(uint8_t code, std::span<const uint8_t> message, uint8_t &value) {
    pelk::ByteReader r;
    return option_value(code, message, 1, r) && r.read_u8(value);
}

bool CNEM_DhcpOptionWord(uint8_t code, std::span<const uint8_t> message, uint32_t &value) {
    pelk::ByteReader r;
    return option_value(code, message, DHCP_OPT_ADDR_SIZE, r) && r.read_u32be(value);
}

uint32_t CNEM_DecodeDhcpPacket(std::span<const uint8_t> message, const CnemDhcpExpect &expect,
                               CnemDhcpReply &out) {
    if (message.empty()) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem Parse DhcpPacket failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    if (message.size() < DHCP_OPTIONS_OFFSET) {
        parse_fail("DataLen < DHCP HEADER LENGTH");
        return 1;
    }
    if (!options_whole(message)) {
        parse_fail("option runs past the message");
        return 1;
    }
    CnemDhcpReply reply{};
    if (!CNEM_DhcpOptionByte(DHCP_OPT_MSG_TYPE, message, reply.ucMsgType)) {
        parse_fail("Get DhcpOption failed");
        return 1;
    }
    pelk::ByteReader r(message);
    uint8_t op = 0;
    uint32_t xid = 0;
    DhcpMac chaddr{};
    if (!r.read_u8(op) || !r.skip(BOOTP_XID_OFFSET - 1) || !r.read_u32be(xid) ||
        !r.skip(BOOTP_YIADDR_OFFSET - BOOTP_XID_OFFSET - 4) || !r.read_u32be(reply.ulYiaddr) ||
        !r.read_u32be(reply.ulSiaddr) || !r.skip(4) ||
        !r.read_bytes(chaddr.data(), chaddr.size())) {
        parse_fail("DataLen < DHCP HEADER LENGTH");
        return 1;
    }
    if (op != BOOTP_OP_REPLY) {
        parse_fail("not dhcp reply packet");
        return 1;
    }
    // A reply to someone else's exchange (or a forged one) must not set the
    // tunnel's address.
    if (xid != expect.ulXid || chaddr != expect.aucMac) {
        DDM_LOG(kCnem, kWarn,
                "[%lu][Cnem Parse DhcpPacket failed][reason:xid or chaddr mismatch][xid is "
                "%x]",
                xid);
        return 1;
    }
    if (reply.ucMsgType != DHCPOFFER && reply.ucMsgType != DHCPACK && reply.ucMsgType != DHCPNAK) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem Parse DhcpPacket failed][reason:unknow uiMsgType is %d]",
                int{reply.ucMsgType});
        return 1;
    }
    reply.bHasServerId = CNEM_DhcpOptionWord(DHCP_OPT_SERVER_ID, message, reply.ulServerId);
    reply.bHasMask = CNEM_DhcpOptionWord(DHCP_OPT_SUBNET_MASK, message, reply.ulMask);
    out = reply;
    return 0;
}

uint32_t CNEM_DhcpTakeOffer(const CnemDhcpReply &reply, uint32_t &offered, uint32_t &server_id) {
    if (reply.ulYiaddr == reply.ulSiaddr) {
        parse_fail("vip is dhcpServer ip");
        return 1;
    }
    uint32_t server = reply.ulSiaddr;
    if (server == 0) {
        // A server id of 0.0.0.0 names no server: a REQUEST for it would be
        // ignored by every server and the exchange would stall.
        if (!reply.bHasServerId || reply.ulServerId == 0) {
            parse_fail("service id get error");
            return 1;
        }
        server = reply.ulServerId;
        DDM_LOG(kCnem, kInfo, "[%lu][Cnem Parse DhcpPacket ok][ulServerIp = %08x]", server);
    }
    offered = reply.ulYiaddr;
    server_id = server;
    return 0;
}

uint32_t CNEM_DhcpTakeAck(const CnemDhcpReply &reply, uint32_t &vip, uint32_t &mask) {
    if (!reply.bHasMask) {
        parse_fail("Get DhcpOption failed");
        return 1;
    }
    if (reply.ulYiaddr == 0 || reply.ulYiaddr == 0xFFFFFFFFu) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem parse vip info from gateway failed][reason:vip is invalid or 0]");
        return 1;
    }
    vip = reply.ulYiaddr;
    mask = reply.ulMask;
    DDM_LOG(kCnem, kInfo,
            "[%lu][Cnem Parse DhcpPacket packet][get vip ok,VirtualIP is %x,Mask is %x]", vip,
            mask);
    return 0;
}

uint32_t CNEM_SetReletParam(std::span<const uint8_t> message, CnemReletParam &out) {
    uint32_t lease_s = 0;
    if (!CNEM_DhcpOptionWord(DHCP_OPT_LEASE_TIME, message, lease_s)) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem set Relet Param failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    // Seconds times 1000 overflow 32 bits above 49 days (an infinite lease is
    // 0xFFFFFFFF seconds, RFC 2132 section 9.2), hence 64 bits.
    uint64_t lease = lease_s * DHCP_MS_PER_SECOND;
    uint64_t t1 = 0;
    uint64_t t2 = 0;
    if (lease > DHCP_LEASE_MAX_MS) {
        lease = DHCP_LEASE_MAX_MS;
        t1 = DHCP_LEASE_MAX_T1_MS;
        t2 = DHCP_LEASE_MAX_T2_MS;
    } else {
        uint32_t t1_s = 0;
        uint32_t t2_s = 0;
        t1 = CNEM_DhcpOptionWord(DHCP_OPT_RENEWAL_TIME, message, t1_s) ? t1_s * DHCP_MS_PER_SECOND
                                                                       : lease / 2;
        t2 = CNEM_DhcpOptionWord(DHCP_OPT_REBINDING_TIME, message, t2_s) ? t2_s * DHCP_MS_PER_SECOND
                                                                         : (lease / 8) * 7;
    }
    // A server's T1 or T2 past the lease, or a lease shorter than a second,
    // would arm timers that cannot run or run after the lease is gone.
    lease = std::max(lease, DHCP_LEASE_MIN_MS);
    t2 = std::clamp(t2, DHCP_LEASE_MIN_MS, lease);
    t1 = std::clamp(t1, DHCP_LEASE_MIN_MS, t2);
    out = {static_cast<uint32_t>(lease), static_cast<uint32_t>(t1), static_cast<uint32_t>(t2)};
    return 0;
}
