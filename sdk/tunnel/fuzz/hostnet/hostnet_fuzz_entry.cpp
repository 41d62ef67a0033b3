/*
 * Feeds outside bytes to the routing-dump parser and aborts when a result breaks a promise, and
 * also builds well-formed dumps as seeds. An input first goes to the address splitter alone, then
 * to the whole parser; the entries of the resulting list are checked and turned into route
 * commands before the list is freed. On the seed side, address records are built first, then
 * packed behind a message header, then joined into a dump. The log callback has to be installed
 * before the first input if log lines are to be dropped.
 */
#include "sdk/tunnel/fuzz/hostnet/hostnet_fuzz_entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/hostnet/route_table.h"

namespace pelk::tunnel::hostnet_fuzz {

namespace {

// Unlike assert, this stays active in builds with NDEBUG, and the abort makes libFuzzer report the
// input.
void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "host network promise broken: %s\n", what);
        std::abort();
    }
}

int32_t drop_line(uint32_t /*module*/, uint32_t /*level*/, const char * /*text*/) {
    return 0;
}

// Low byte first, as a little-endian kernel writes its dump: 0x1234 becomes 34 12.
void u16le(ByteWriter &w, uint16_t v) {
    w.u8(static_cast<uint8_t>(v));
    w.u8(static_cast<uint8_t>(v >> 8));
}

void u32le(ByteWriter &w, uint32_t v) {
    u16le(w, static_cast<uint16_t>(v));
    u16le(w, static_cast<uint16_t>(v >> 16));
}

// Every address the splitter hands out lies inside the block it was given.
void check_split(std::span<const uint8_t> data) {
    // An empty span may hold a null pointer, so the splitter is not called with it.
    if (data.empty()) {
        return;
    }
    ROUTE_RTADDR_S out[ROUTE_RTAX_MAX] = {};
    const uint32_t rc = ROUTE_Get_RtAddrs(0xFF, data.data(), data.size(), out);
    require(rc == 0 || rc == ROUTE_RTMSG_BAD, "split gives 0 or bad");
    if (rc != 0) {
        return;
    }
    for (const ROUTE_RTADDR_S &a : out) {
        require(a.pucData != nullptr, "all kinds present when all bits are set");
        // A zero-length address may point exactly at the end of the block.
        require(a.pucData >= data.data() && a.pucData + a.ulLen <= data.data() + data.size(),
                "address inside the block");
    }
}

void check_entry(const ROUTE_ENTRY_S &e) {
    require(strnlen(e.szIfName, sizeof e.szIfName) < sizeof e.szIfName, "name terminated");
    require(e.ulDest <= 0xFFFFFFFFu && e.ulMask <= 0xFFFFFFFFu && e.ulGateway <= 0xFFFFFFFFu,
            "addresses in the low 32 bits");
    // The flag has to be exactly 0 or 1; the raw masked bit would not do.
    require(e.ulGwFlag == ((e.ulFlags & ROUTE_RTF_GATEWAY) != 0 ? 1u : 0u), "gateway flag");
    // Each entry is formatted as all four kinds, even those that do not suit it, because the
    // formatter must cope with any parsed entry.
    for (RouteCmdKind kind : {RouteCmdKind::Add, RouteCmdKind::AddDefault, RouteCmdKind::Delete,
                              RouteCmdKind::DeleteDefault}) {
        char cmd[ROUTE_CMD_SIZE];
        const uint32_t rc = ROUTE_Format_Cmd(kind, &e, cmd, sizeof cmd);
        // A refusal is accepted only for an entry with link-level gateway text. cmd has no initial
        // value, so it is read only after a result of 0.
        require(rc == 0 || e.aucLinkGw[0] != 0, "only a link-level gateway can refuse a text");
        if (rc == 0) {
            require(std::strncmp(cmd, "route ", 6) == 0, "command text");
        }
    }
}

}  // namespace

void install_quiet_log() {
    ddm_log_SetCallBack(&drop_line);
}

bool rtdump_input(std::span<const uint8_t> data) {
    check_split(data);
    // A non-null marker that points to no entry: if the parser refuses the dump without setting
    // head, the null check below fails. A null start value would hide that.
    ROUTE_ENTRY_S *head = reinterpret_cast<ROUTE_ENTRY_S *>(1);
    const uint32_t rc = ROUTE_Parse_RtDump(data.data(), data.size(), &head);
    require(rc == 0 || rc == 1, "dump result 0 or 1");
    require(rc == 0 || head == nullptr, "a refused dump leaves no list");
    for (const ROUTE_ENTRY_S *e = head; e != nullptr; e = e->pstNext) {
        check_entry(*e);
    }
    ROUTE_Free_Route(head);
    return rc == 0;
}

// sa_len sets both the length byte and the real size. With 255, 255, 255, 0 and 7 the record is 07
// 02 00 00 FF FF FF; with 0 it is empty.
Bytes sockaddr_in4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t sa_len) {
    Bytes full = {16, 2, 0, 0, a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0};
    full[0] = sa_len;
    full.resize(sa_len);
    return full;
}

Bytes sockaddr_in6_any() {
    Bytes rec(28, 0);
    rec[0] = 28;
    rec[1] = 30;
    return rec;
}

// Name and MAC follow the 8-byte header without a separator, so a reader splits them by the two
// length bytes. "en0" with a 6-byte MAC gives 17 bytes, padded to 20, and the length byte counts
// the padding.
Bytes sockaddr_dl(uint16_t index, uint8_t type, const std::string &name, const Bytes &mac) {
    ByteWriter w;
    w.u8(0);  // length, set below
    w.u8(18);
    u16le(w, index);
    w.u8(type);
    w.u8(static_cast<uint8_t>(name.size()));
    w.u8(static_cast<uint8_t>(mac.size()));
    w.u8(0);
    w.bytes(name.data(), name.size());
    w.bytes(mac);
    Bytes rec = w.take();
    rec.resize(rec.size() < 20 ? 20 : rec.size());
    rec[0] = static_cast<uint8_t>(rec.size());
    return rec;
}

// The body comes first because the header needs its size and the address bits. The bits tell only
// which kinds are present, so addrs must be listed in ascending kind order.
Bytes build_rtmsg(const RtMsg &m) {
    ByteWriter body;
    uint32_t bits = 0;
    for (const auto &[kind, rec] : m.addrs) {
        bits |= 1u << kind;
        body.bytes(rec);
        // Records are padded to a multiple of 4: 7 bytes take 8, and 8 stay 8. An empty record
        // still takes 4.
        const size_t step = rec.empty() ? 4 : (rec.size() + 3) / 4 * 4;
        body.zeros(step - rec.size());
    }
    ByteWriter w;
    u16le(w, static_cast<uint16_t>(ROUTE_RTMSG2_HDR_SIZE + body.size()));
    w.u8(5);     // RTM_VERSION
    w.u8(0x14);  // RTM_GET2
    u16le(w, m.index);
    w.zeros(2);
    u32le(w, m.flags);
    u32le(w, bits);
    u32le(w, 1);  // reference count
    u32le(w, m.parentflags);
    u32le(w, 0);  // reserved
    u32le(w, 0);  // use
    u32le(w, m.inits);
    for (uint32_t i = 0; i < ROUTE_METRICS_SIZE / 4; ++i) {
        u32le(w, i == 0 ? 1400 : 0);  // rmx_mtu first, so the block is not all zero
    }
    w.bytes(body.data());
    return w.take();
}

Bytes concat(const std::vector<Bytes> &parts) {
    Bytes all;
    for (const Bytes &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

std::vector<Seed> good_dumps() {
    const uint32_t up_gw = ROUTE_RTF_UP | ROUTE_RTF_GATEWAY;
    // Default route: the kernel's mask record of length 0 still takes 4 bytes.
    const Bytes dflt = build_rtmsg({1,
                                    up_gw,
                                    0,
                                    0,
                                    {{kDst, sockaddr_in4(0, 0, 0, 0)},
                                     {kGateway, sockaddr_in4(198, 18, 0, 1)},
                                     {kNetmask, Bytes{}}}});
    // A net with a mask record cut after its last non-zero byte.
    const Bytes net = build_rtmsg({1,
                                   up_gw,
                                   0,
                                   0x4,
                                   {{kDst, sockaddr_in4(198, 18, 8, 0)},
                                    {kGateway, sockaddr_in4(198, 18, 0, 1)},
                                    {kNetmask, sockaddr_in4(255, 255, 255, 0, 7)}}});
    // A host route has no mask record; the HOST flag takes its place.
    const Bytes host = build_rtmsg(
        {1,
         ROUTE_RTF_UP | ROUTE_RTF_GATEWAY | ROUTE_RTF_HOST,
         0,
         0,
         {{kDst, sockaddr_in4(198, 18, 1, 7)}, {kGateway, sockaddr_in4(198, 18, 0, 1)}}});
    // The header's index is 0 here, while the gateway record names interface 4, "en0". The mask
    // length of 8 keeps the final zero octet that the 7-byte mask above drops.
    const Bytes link = build_rtmsg({0,
                                    up_gw | ROUTE_RTF_IFSCOPE,
                                    0,
                                    0,
                                    {{kDst, sockaddr_in4(198, 18, 9, 0)},
                                     {kGateway, sockaddr_dl(4, ROUTE_BSD_IFT_ETHER, "en0",
                                                            {0x02, 0x00, 0x5E, 0x12, 0x34, 0x56})},
                                     {kNetmask, sockaddr_in4(255, 255, 255, 0, 8)}}});
    const Bytes v6 = build_rtmsg({1, ROUTE_RTF_UP, 0, 0, {{kDst, sockaddr_in6_any()}}});
    // Joined with the plain net route below, so that one dump holds a cloned and an ordinary
    // entry.
    const Bytes clone = build_rtmsg({1,
                                     ROUTE_RTF_UP | ROUTE_RTF_WASCLONED,
                                     ROUTE_RTF_PRCLONING,
                                     0,
                                     {{kDst, sockaddr_in4(198, 18, 0, 9)},
                                      {kGateway, sockaddr_dl(1, ROUTE_BSD_IFT_ETHER, "", {})}}});
    return {{"table_ipv4", concat({dflt, net, host})},
            {"link_gateway", link},
            {"ipv6_only", v6},
            {"cloned_and_ipv4", concat({clone, net})},
            {"empty", {}}};
}

}  // namespace pelk::tunnel::hostnet_fuzz
