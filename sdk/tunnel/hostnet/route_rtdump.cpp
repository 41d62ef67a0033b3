// Decoder of the BSD routing-table dump (sysctl NET_RT_DUMP2): a sequence of
// extended routing messages (struct rt_msghdr2), each followed by its
// address records. The fields are in the dumping host's byte order, which
// is little-endian on every host that writes this dump; the addresses inside
// the records are in network order. Every length, the message's own and
// each record's, is checked against the bytes that are really there.
#include <net/if.h>

#include <cstring>
#include <new>

#include "platform/bytes/byte_io.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/hostnet/route_table.h"

namespace {

// Address kinds in presence-bit order (RTAX_*).
constexpr uint32_t kRtaxDst = 0;
constexpr uint32_t kRtaxGateway = 1;
constexpr uint32_t kRtaxNetmask = 2;
// Offsets inside an address record (sockaddr_in, sockaddr_dl).
constexpr size_t kSaFamily = 1;
// The IPv4 address follows the length byte, the family byte and a two-byte port, so it fills bytes
// 4 to 7.
constexpr size_t kSinAddr = 4;
constexpr size_t kSdlType = 4;
constexpr size_t kSdlNameLen = 5;
constexpr size_t kSdlAddrLen = 6;
constexpr size_t kSdlSelLen = 7;
// Records are padded to a multiple of 4 bytes; an empty one takes 4.
constexpr size_t kSaAlign = 4;

// Builds the value byte by byte, so neither the alignment of the buffer nor the order of the
// reading host matters: 0x88 then 0x00 gives 136. On failure out is unchanged.
bool read_u16le(pelk::ByteReader &r, uint16_t &out) {
    uint8_t lo = 0;
    uint8_t hi = 0;
    if (!r.read_u8(lo) || !r.read_u8(hi)) {
        return false;
    }
    out = static_cast<uint16_t>(lo | (hi << 8));
    return true;
}

struct RtMsgHeader {
    uint16_t msglen = 0;
    uint16_t index = 0;
    uint32_t flags = 0;
    uint32_t addrs = 0;
    uint32_t parentflags = 0;
    uint32_t inits = 0;
    uint8_t metrics[ROUTE_METRICS_SIZE] = {};
};

// The reads follow the message layout, and the && chain stops at the first that runs out of bytes.
// Fields that are not kept must still be read to hold the position. On success the reader stands
// on the first address record, where ROUTE_Get_RtEntry continues.
bool read_header(pelk::ByteReader &r, RtMsgHeader &h) {
    uint8_t version = 0;
    uint8_t type = 0;
    uint32_t refcnt = 0;
    uint32_t reserved = 0;
    uint32_t use = 0;
    // The two skipped bytes after the index are padding that aligns the 32-bit flags.
    return read_u16le(r, h.msglen) && r.read_u8(version) && r.read_u8(type) &&
           read_u16le(r, h.index) && r.skip(2) && r.read_u32le(h.flags) && r.read_u32le(h.addrs) &&
           r.read_u32le(refcnt) && r.read_u32le(h.parentflags) && r.read_u32le(reserved) &&
           r.read_u32le(use) && r.read_u32le(h.inits) && r.read_bytes(h.metrics, sizeof h.metrics);
}

// Logs and returns the code for a malformed message in one step. ROUTE_Parse_RtDump tells it from
// 1, which only means that the message holds no route to keep.
uint32_t bad(const char *why, size_t got, size_t need) {
    DDM_LOG(kRoute, kError, "[%lu][Get RtEntry failed][reason:%s, %zu bytes where %zu are needed]",
            why, got, need);
    return ROUTE_RTMSG_BAD;
}

// A zeroed record holding the address's bytes: a short record reads as 0
// past its own length, as the routing socket defines it.
struct SockRecord {
    uint8_t bytes[ROUTE_SOCKADDR_RECORD_SIZE] = {};
    explicit SockRecord(const ROUTE_RTADDR_S &a) {
        pelk::ByteReader r(a.pucData, a.ulLen);
        (void)r.read_bytes(bytes, a.ulLen);  // ulLen <= 255 by its length byte
    }
    uint32_t in_addr() const {
        uint32_t v = 0;
        std::memcpy(&v, bytes + kSinAddr, sizeof v);
        return v;
    }
};

// The pointer decides, not the length: an empty record was sent and counts as present, with length
// 0.
bool present(const ROUTE_RTADDR_S &a) {
    return a.pucData != nullptr;
}

// An IPv4 gateway goes into ulGateway. A link-level one leaves that at 0 and is kept as a raw
// record only for an Ethernet gateway route. The flags come as a parameter because the entry's own
// are not filled in yet.
void fill_gateway(const ROUTE_RTADDR_S &gw, uint32_t flags, ROUTE_ENTRY_S &e) {
    if (!present(gw)) {
        return;
    }
    const SockRecord rec(gw);
    if (rec.bytes[kSaFamily] == ROUTE_BSD_AF_INET) {
        e.ulGateway = rec.in_addr();
        return;
    }
    if (rec.bytes[kSaFamily] != ROUTE_BSD_AF_LINK) {
        return;
    }
    // With no name, address or selector the record only points at an interface, which the message
    // index already names.
    if (rec.bytes[kSdlNameLen] == 0 && rec.bytes[kSdlAddrLen] == 0 && rec.bytes[kSdlSelLen] == 0) {
        return;
    }
    if (rec.bytes[kSdlType] == ROUTE_BSD_IFT_ETHER && (flags & ROUTE_RTF_GATEWAY) != 0) {
        std::memcpy(e.aucLinkGw, rec.bytes, ROUTE_LINKGW_SIZE);
    }
}

}  // namespace

// Walks the presence bits from low to high, since records exist only for set bits and come in that
// order. With bits 0 and 2 set, the first record goes to slot 0, the second to slot 2, and slot 1
// is null. The pointers refer into block, which must outlive them.
uint32_t ROUTE_Get_RtAddrs(uint32_t addrs, const uint8_t *block, size_t len,
                           ROUTE_RTADDR_S out[ROUTE_RTAX_MAX]) {
    if (block == nullptr || out == nullptr) {
        return 1;
    }
    pelk::ByteReader r(block, len);
    for (uint32_t i = 0; i < ROUTE_RTAX_MAX; ++i) {
        out[i] = {nullptr, 0};
        if ((addrs & (1u << i)) == 0) {
            continue;
        }
        const uint8_t *at = r.cursor();
        uint8_t sa_len = 0;
        // A second reader looks at the length byte so that r stays at the start of the record and
        // the skip below covers the whole of it.
        pelk::ByteReader peek(at, r.remaining());
        if (!peek.read_u8(sa_len)) {
            return bad("address record missing", r.remaining(), 1);
        }
        // Rounds up to the padded size: length 16 takes 16 bytes, 5 takes 8, and 0 takes 4.
        const size_t step = sa_len == 0 ? kSaAlign : (sa_len + kSaAlign - 1) / kSaAlign * kSaAlign;
        if (!r.skip(step)) {
            return bad("address record longer than its message", r.remaining(), step);
        }
        out[i] = {at, sa_len};
    }
    return 0;
}

// Reads up to byte 7 of each record whatever its length byte says, so callers must pass buffers of
// at least 8 bytes. ROUTE_Get_RtEntry passes its zero-padded copies for that reason.
uint32_t ROUTE_Is_Default_Route(const uint8_t *dest_record, const uint8_t *mask_record) {
    if (dest_record == nullptr || mask_record == nullptr) {
        return 0;
    }
    uint32_t dest = 0;
    uint32_t mask = 0;
    std::memcpy(&dest, dest_record + kSinAddr, sizeof dest);
    std::memcpy(&mask, mask_record + kSinAddr, sizeof mask);
    return dest_record[kSaFamily] == ROUTE_BSD_AF_INET && dest == 0 &&
                   (mask == 0 || mask_record[0] == 0)
               ? 1
               : 0;
}

// Returns 0 with the entry filled, 1 for a well-formed message that is not wanted, and
// ROUTE_RTMSG_BAD for one whose lengths do not add up. The caller goes on after 1 but gives up on
// the whole dump after the last.
uint32_t ROUTE_Get_RtEntry(const uint8_t *msg, size_t len, ROUTE_ENTRY_S *entry) {
    if (msg == nullptr || entry == nullptr) {
        return ROUTE_RTMSG_BAD;
    }
    *entry = {};
    pelk::ByteReader r(msg, len);
    RtMsgHeader h;
    if (!read_header(r, h)) {
        return bad("message shorter than its header", len, ROUTE_RTMSG2_HDR_SIZE);
    }
    if (h.msglen != len) {
        return bad("message length field differs from the message", len, h.msglen);
    }
    // Entries the kernel cloned from a protocol-cloning parent are derived from that route, so
    // they are left out of the list.
    if ((h.flags & ROUTE_RTF_WASCLONED) != 0 && (h.parentflags & ROUTE_RTF_PRCLONING) != 0) {
        return 1;
    }
    ROUTE_RTADDR_S a[ROUTE_RTAX_MAX];
    const uint32_t split = ROUTE_Get_RtAddrs(h.addrs, r.cursor(), r.remaining(), a);
    if (split != 0) {
        return ROUTE_RTMSG_BAD;
    }
    if (!present(a[kRtaxDst])) {
        return 1;
    }
    const SockRecord dest(a[kRtaxDst]);
    // Only IPv4 routes are kept: IPv6 (family 30) and any other family have
    // no 32-bit address at bytes 4 to 7.
    if (dest.bytes[kSaFamily] != ROUTE_BSD_AF_INET) {
        return 1;
    }
    entry->ulDest = dest.in_addr();
    // Without a netmask record the mask stays 0, which the longest-prefix match reads as a /32
    // unless the route is the default one.
    if (present(a[kRtaxNetmask])) {
        const SockRecord mask(a[kRtaxNetmask]);
        entry->ulMask = mask.in_addr();
        if (ROUTE_Is_Default_Route(dest.bytes, mask.bytes) == 1) {
            DDM_LOG(kRoute, kDebug, "[%lu] [is default route]");
            entry->ulMask = 0;
        }
    }
    fill_gateway(a[kRtaxGateway], h.flags, *entry);
    char name[IF_NAMESIZE] = {};
    // Index 0 names no interface, and the lookup fails for one that has gone. The route is kept
    // either way, with an empty name.
    if (h.index > 0 && if_indextoname(h.index, name) != nullptr) {
        std::memcpy(entry->szIfName, name, strnlen(name, IF_NAMESIZE - 1));
    }
    entry->ulMetricsMask = h.inits;
    std::memcpy(entry->aucMetrics, h.metrics, sizeof h.metrics);
    entry->ulGwFlag = (h.flags & ROUTE_RTF_GATEWAY) != 0 ? 1 : 0;
    entry->ulFlags = h.flags;
    return 0;
}

// Appends at the tail, so the list keeps the dump's order, and the caller frees it. The result is
// all or nothing: any failure frees what was built and leaves the head null. An empty dump
// succeeds with a null head.
uint32_t ROUTE_Parse_RtDump(const uint8_t *dump, size_t len, ROUTE_ENTRY_S **head) {
    if (head == nullptr) {
        return 1;
    }
    *head = nullptr;
    ROUTE_ENTRY_S *tail = nullptr;
    pelk::ByteReader r(dump, len);
    while (!r.empty()) {
        const size_t offset = r.position();
        pelk::ByteReader peek(r.cursor(), r.remaining());
        uint16_t msglen = 0;
        pelk::ByteReader one;
        // The minimum length also guarantees progress: a message claiming 0 bytes would otherwise
        // be read again forever. read_sub then limits the entry decoder to this one message.
        if (!read_u16le(peek, msglen) || msglen < ROUTE_RTMSG2_HDR_SIZE ||
            !r.read_sub(msglen, one)) {
            DDM_LOG(kRoute, kError,
                    "[%lu][Get CurRoute failed][reason:message at offset %zu claims %u bytes, "
                    "%zu remain and a message needs at least %zu]",
                    offset, static_cast<unsigned>(msglen), r.remaining(), ROUTE_RTMSG2_HDR_SIZE);
            ROUTE_Free_Route(*head);
            *head = nullptr;
            return 1;
        }
        auto *entry = new (std::nothrow) ROUTE_ENTRY_S{};
        if (entry == nullptr) {
            DDM_LOG(kRoute, kError, "[%lu][Get CurRoute failed][reason:malloc error]");
            ROUTE_Free_Route(*head);
            *head = nullptr;
            return 1;
        }
        const uint32_t got = ROUTE_Get_RtEntry(one.cursor(), one.remaining(), entry);
        if (got != 0) {
            // Nothing links to this entry yet, so it is freed here whether the message was skipped
            // or malformed.
            ROUTE_Free_Route(entry);
            if (got == ROUTE_RTMSG_BAD) {
                DDM_LOG(kRoute, kError,
                        "[%lu][Get CurRoute failed][reason:bad message at offset %zu]", offset);
                ROUTE_Free_Route(*head);
                *head = nullptr;
                return 1;
            }
            continue;
        }
        if (tail == nullptr) {
            *head = entry;
        } else {
            tail->pstNext = entry;
        }
        tail = entry;
    }
    return 0;
}
