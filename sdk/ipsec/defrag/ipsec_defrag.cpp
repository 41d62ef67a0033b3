#include "sdk/ipsec/defrag/ipsec_defrag.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/bytes/byte_io.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"

namespace {

constexpr uint32_t kDefragMid = 0x2010000;
constexpr size_t kMinHeader = 20;
constexpr uint16_t kReservedBit = 0x8000;
constexpr uint16_t kDontFragment = 0x4000;
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kOffsetMask = 0x1FFF;
constexpr uint32_t kMaxDatagram = 0xFFFF;

struct Fragment {
    uint32_t offset;
    uint32_t length;  // payload bytes
    uint32_t hl;
    std::vector<uint8_t> bytes;  // the whole fragment, header first
    uint32_t end() const { return offset + length; }
};

struct Session {
    Session *bucket_prev = nullptr;
    Session *bucket_next = nullptr;
    Session *lru_prev = nullptr;
    Session *lru_next = nullptr;
    size_t bucket = 0;
    uint32_t src = 0;
    uint32_t dst = 0;
    uint16_t id = 0;
    uint8_t proto = 0;
    uint8_t flags = 0;
    uint32_t expected = 0;
    uint32_t received = 0;
    std::vector<Fragment> fragments;  // sorted by offset, never overlapping
    bool in_use = false;
};

// The fields of one fragment, read and checked.
struct Piece {
    uint32_t src;
    uint32_t dst;
    uint16_t id;
    uint8_t proto;
    uint32_t hl;
    uint32_t total;
    uint32_t offset;
    bool more;
};

// Frees the bucket heads, which come from calloc.
struct HeadsFree {
    void operator()(Session **heads) const { std::free(heads); }
};

struct Table {
    // 65536 heads from calloc: the block comes as zeroed pages that are only
    // touched where a datagram lands, so a start clears no 512 KiB by hand.
    std::unique_ptr<Session *[], HeadsFree> buckets;
    std::unique_ptr<Session[]> pool;
    Session oldest;  // sentinels: oldest.lru_next is the least recently used
    Session newest;
    std::vector<Session *> idle;
    size_t in_use = 0;
};

std::mutex g_mutex;
std::unique_ptr<Table> g_table;

size_t BucketOf(uint32_t src, uint32_t dst, uint16_t id, uint8_t proto) {
    return ((src >> 16) ^ (src & 0xFFFF) ^ (dst >> 16) ^ (dst & 0xFFFF) ^ id ^ proto) &
           (DEFRAG_BUCKETS - 1);
}

void LruUnlink(Session *s) {
    s->lru_prev->lru_next = s->lru_next;
    s->lru_next->lru_prev = s->lru_prev;
    s->lru_prev = s->lru_next = nullptr;
}

void LruPushNewest(Table &t, Session *s) {
    s->lru_prev = t.newest.lru_prev;
    s->lru_next = &t.newest;
    t.newest.lru_prev->lru_next = s;
    t.newest.lru_prev = s;
}

void DelSession(Table &t, Session *s) {
    LruUnlink(s);
    if (s->bucket_prev != nullptr) {
        s->bucket_prev->bucket_next = s->bucket_next;
    } else {
        t.buckets[s->bucket] = s->bucket_next;
    }
    if (s->bucket_next != nullptr) {
        s->bucket_next->bucket_prev = s->bucket_prev;
    }
    s->fragments.clear();
    s->fragments.shrink_to_fit();
    s->in_use = false;
    s->bucket_prev = s->bucket_next = nullptr;
    t.idle.push_back(s);
    --t.in_use;
}

Session *GetSession(Table &t, const Piece &p) {
    const size_t bucket = BucketOf(p.src, p.dst, p.id, p.proto);
    for (Session *s = t.buckets[bucket]; s != nullptr; s = s->bucket_next) {
        if (s->src == p.src && s->dst == p.dst && s->id == p.id && s->proto == p.proto) {
            LruUnlink(s);
            LruPushNewest(t, s);
            return s;
        }
    }
    if (t.idle.empty()) {
        // The least recently used datagram gives way; its pieces are lost.
        DDM_LOG(kIpsec, kWarn, "[%lu][Defrag][session pool full, oldest datagram dropped]");
        DelSession(t, t.oldest.lru_next);
    }
    Session *s = t.idle.back();
    t.idle.pop_back();
    s->bucket = bucket;
    s->src = p.src;
    s->dst = p.dst;
    s->id = p.id;
    s->proto = p.proto;
    s->flags = 0;
    s->expected = 0;
    s->received = 0;
    s->in_use = true;
    s->bucket_prev = nullptr;
    s->bucket_next = t.buckets[bucket];
    if (s->bucket_next != nullptr) {
        s->bucket_next->bucket_prev = s;
    }
    t.buckets[bucket] = s;
    LruPushNewest(t, s);
    ++t.in_use;
    return s;
}

// Reads and checks a fragment's header; false (logged) for anything that
// must not be kept.
bool ReadPiece(const uint8_t *ip, size_t len, Piece *p) {
    pelk::ByteReader r(ip, len);
    uint8_t ver_ihl = 0;
    uint8_t tos = 0;
    uint16_t total = 0;
    uint16_t frag = 0;
    uint8_t ttl = 0;
    uint16_t sum = 0;
    if (!r.read_u8(ver_ihl) || !r.read_u8(tos) || !r.read_u16be(total) ||
        !r.read_bytes(&p->id, 2) || !r.read_u16be(frag) || !r.read_u8(ttl) ||
        !r.read_u8(p->proto) || !r.read_u16be(sum) || !r.read_bytes(&p->src, 4) ||
        !r.read_bytes(&p->dst, 4)) {
        DDM_LOG(kIpsec, kError, "[%lu][Defrag failed][reason:fragment %zu < %zu bytes]", len,
                kMinHeader);
        return false;
    }
    p->hl = static_cast<uint32_t>(ver_ihl & 0x0F) * 4;
    p->total = total;
    if ((ver_ihl >> 4) != 4 || p->hl < kMinHeader || p->total < p->hl || p->total > len) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Defrag failed][reason:bad header, IHL %u, total %u, buffer %zu]", p->hl / 4,
                p->total, len);
        return false;
    }
    if ((frag & kReservedBit) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Defrag failed][reason:reserved fragment bit set]");
        return false;
    }
    if ((frag & kDontFragment) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Defrag failed][reason:fragment with DF set]");
        return false;
    }
    p->offset = static_cast<uint32_t>(frag & kOffsetMask) * 8;
    p->more = (frag & kMoreFragments) != 0;
    const uint32_t payload = p->total - p->hl;
    if (!p->more && p->offset == 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Defrag failed][reason:not a fragment]");
        return false;
    }
    // Every piece but the last carries a whole number of 8-byte units
    // (RFC 791 section 3.2); none may reach past the largest datagram.
    if (p->more && (payload == 0 || payload % 8 != 0)) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Defrag failed][reason:fragment length %u not a multiple "
                "of 8]",
                payload);
        return false;
    }
    if (p->offset + payload + p->hl > kMaxDatagram) {
        DDM_LOG(kIpsec, kError, "[%lu][Defrag failed][reason:datagram beyond 65535 bytes]");
        return false;
    }
    return true;
}

uint32_t FragInsert(Session *s, const uint8_t *ip, const Piece &p) {
    Fragment f{p.offset, p.total - p.hl, p.hl, {}};
    if (!p.more) {
        if ((s->flags & DEFRAG_LAST_SEEN) != 0 && s->expected != f.end()) {
            DDM_LOG(kIpsec, kError, "[%lu][Defrag failed][reason:two different last fragments]");
            return DEFRAG_DELETE;
        }
        if (!s->fragments.empty() && s->fragments.back().end() > f.end()) {
            DDM_LOG(kIpsec, kError, "[%lu][Defrag failed][reason:data beyond the last fragment]");
            return DEFRAG_DELETE;
        }
    } else if ((s->flags & DEFRAG_LAST_SEEN) != 0 && f.end() > s->expected) {
        DDM_LOG(kIpsec, kError, "[%lu][Defrag failed][reason:fragment beyond the last one]");
        return DEFRAG_DROPPED;
    }
    // Position: behind every piece that starts before this one.
    auto at = s->fragments.begin();
    while (at != s->fragments.end() && at->offset < f.offset) {
        ++at;
    }
    const bool pred_overlaps = at != s->fragments.begin() && std::prev(at)->end() > f.offset;
    const bool succ_overlaps =
        at != s->fragments.end() && (at->offset == f.offset || f.end() > at->offset);
    if (f.length != 0 && (pred_overlaps || succ_overlaps)) {
        DDM_LOG(kIpsec, kWarn, "[%lu][Defrag][overlapping fragment at %u dropped]", f.offset);
        return DEFRAG_DROPPED;
    }
    if (!p.more) {
        s->flags |= DEFRAG_LAST_SEEN;
        s->expected = f.end();
    }
    if (f.offset == 0) {
        s->flags |= DEFRAG_FIRST_SEEN;
    }
    if (f.length == 0) {
        return DEFRAG_KEPT;  // an empty last piece names the end only
    }
    f.bytes.assign(ip, ip + p.total);
    s->received += f.length;
    s->fragments.insert(at, std::move(f));
    return DEFRAG_KEPT;
}

bool IsComplete(const Session *s) {
    return (s->flags & (DEFRAG_FIRST_SEEN | DEFRAG_LAST_SEEN)) ==
               (DEFRAG_FIRST_SEEN | DEFRAG_LAST_SEEN) &&
           s->received == s->expected;
}

MBUF *Rebuild(Session *s) {
    // Pieces never overlap and none reaches past the end, so the byte count
    // equal to the end means every byte from 0 is there.
    const Fragment &first = s->fragments.front();
    const uint32_t total = first.hl + s->expected;
    if (first.offset != 0 || total > kMaxDatagram) {
        return nullptr;
    }
    std::vector<uint8_t> datagram(first.bytes.begin(), first.bytes.begin() + first.hl);
    datagram.reserve(total);
    for (const Fragment &f : s->fragments) {
        datagram.insert(datagram.end(), f.bytes.begin() + f.hl, f.bytes.end());
    }
    datagram[2] = static_cast<uint8_t>(total >> 8);
    datagram[3] = static_cast<uint8_t>(total);
    datagram[6] = 0;
    datagram[7] = 0;
    datagram[10] = 0;
    datagram[11] = 0;
    const uint16_t sum = IN_CksumBuffer(datagram.data(), first.hl);
    std::memcpy(&datagram[10], &sum, 2);
    s->flags |= DEFRAG_REBUILT;
    return MBUF_CreateByCopyBuffer(DEFRAG_HEADROOM, datagram.size(), datagram.data(),
                                   MBUF_TYPE_DATA, kDefragMid);
}

}  // namespace

uint32_t Defrag_Init() {
    auto t = std::make_unique<Table>();
    t->buckets.reset(static_cast<Session **>(std::calloc(DEFRAG_BUCKETS, sizeof(Session *))));
    if (!t->buckets) {
        DDM_LOG(kIpsec, kError, "[%lu][Defrag init failed][reason:no memory for the table]");
        return 1;
    }
    t->pool = std::make_unique<Session[]>(DEFRAG_SESSIONS);
    t->oldest.lru_next = &t->newest;
    t->newest.lru_prev = &t->oldest;
    for (size_t i = DEFRAG_SESSIONS; i-- > 0;) {
        t->idle.push_back(&t->pool[i]);
    }
    const std::lock_guard lock(g_mutex);
    g_table = std::move(t);
    return 0;
}

void Defrag_Release() {
    const std::lock_guard lock(g_mutex);
    g_table.reset();
}

bool Defrag_IsFragment(const uint8_t *ip, size_t len) {
    pelk::ByteReader r(ip, len);
    uint16_t frag = 0;
    return r.skip(6) && r.read_u16be(frag) && (frag & (kMoreFragments | kOffsetMask)) != 0;
}

MBUF *Defrag_IPDefrag(const uint8_t *ip, size_t len) {
    Piece p{};
    if (ip == nullptr || !ReadPiece(ip, len, &p)) {
        return nullptr;
    }
    const std::lock_guard lock(g_mutex);
    if (g_table == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Defrag failed][reason:reassembly not started]");
        return nullptr;
    }
    Table &t = *g_table;
    Session *s = GetSession(t, p);
    const uint32_t result = FragInsert(s, ip, p);
    if (result == DEFRAG_DELETE) {
        DelSession(t, s);
        return nullptr;
    }
    if (result == DEFRAG_DROPPED || !IsComplete(s)) {
        if (s->fragments.empty() && (s->flags & DEFRAG_LAST_SEEN) == 0) {
            DelSession(t, s);  // a session that holds nothing is not kept
        }
        return nullptr;
    }
    MBUF *m = Rebuild(s);
    DelSession(t, s);
    return m;
}

size_t Defrag_SessionsInUse() {
    const std::lock_guard lock(g_mutex);
    return g_table != nullptr ? g_table->in_use : 0;
}

bool Defrag_SessionInfo(uint32_t src, uint32_t dst, uint8_t proto, uint16_t id, uint8_t *flags,
                        uint32_t *received) {
    const std::lock_guard lock(g_mutex);
    if (g_table == nullptr) {
        return false;
    }
    for (Session *s = g_table->buckets[BucketOf(src, dst, id, proto)]; s != nullptr;
         s = s->bucket_next) {
        if (s->src == src && s->dst == dst && s->id == id && s->proto == proto) {
            *flags = s->flags;
            *received = s->received;
            return true;
        }
    }
    return false;
}
