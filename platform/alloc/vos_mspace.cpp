#include "platform/alloc/vos_mspace.h"

#include <cstring>
#include <new>

#include "platform/base/vos_errno.h"

namespace {

// Module number of the segment allocator in platform error reports.
constexpr uint16_t kMspaceModule = 0x210C;
constexpr vos_errcode kMspaceError = 1;

constexpr uint64_t PINUSE_BIT = 1;
constexpr uint64_t CINUSE_BIT = 2;
constexpr uint64_t INUSE_BITS = PINUSE_BIT | CINUSE_BIT;
constexpr uint64_t SIZE_MASK = ~uint64_t{7};

// Header words, in order, from the chunk start.
constexpr uintptr_t OFF_PREV_FOOT = 0;
constexpr uintptr_t OFF_MAGIC = 8;
constexpr uintptr_t OFF_HEAD = 16;
constexpr uintptr_t OFF_FD = 24;
constexpr uintptr_t OFF_BK = 32;
constexpr uintptr_t OFF_CHILD = 40;  // two words
constexpr uintptr_t OFF_PARENT = 56;
constexpr uintptr_t OFF_INDEX = 64;

constexpr uint32_t NTREEBINS = 32;
constexpr uint32_t TREEBIN_SHIFT = 8;
constexpr uint64_t STATE_CHUNK_SIZE = 968;
// Room kept behind the top so that the size word of the chunk after it fits.
constexpr uint64_t TOP_FOOT_SIZE = 128;
constexpr uint64_t RECORD_CHUNK_SIZE = 96;
constexpr uint64_t FENCEPOST_HEAD = 0xB;  // size 8, both in-use bits
constexpr uint64_t BASE_SEGMENT_FLAGS = 8;
// Page size of the host model that bounds the largest capacity.
constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kMaxCapacity = 0 - (kPageSize + MSPACE_MIN_CAPACITY);  // 2^64 - 5192
// Bound on steps through links, so that a cycle made by damage cannot hang.
constexpr int kMaxWalk = 1 << 20;

struct msegment {
    uintptr_t base;
    uint64_t size;
    uintptr_t next;  // address of the next record, 0 at the end
    uint64_t flags;
};

struct mstate {
    uint32_t treemap;
    uint32_t reserved;
    uint64_t dvsize;
    uintptr_t dv;
    uint64_t topsize;
    uintptr_t top;
    uintptr_t least_addr;
    // One past the highest byte of any area of the mspace; links beyond it
    // are treated as damage without being read.
    uintptr_t end_addr;
    uintptr_t treebins[NTREEBINS];
    msegment seg;
};
static_assert(sizeof(mstate) <= STATE_CHUNK_SIZE - MSPACE_CHUNK_OVERHEAD);

// Chunks live in caller memory: words are read and written through memcpy,
// which is defined for any address and compiles to plain moves.
uint64_t ld(uintptr_t a) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const void *>(a), sizeof v);
    return v;
}
void st(uintptr_t a, uint64_t v) {
    std::memcpy(reinterpret_cast<void *>(a), &v, sizeof v);
}

uint64_t head(uintptr_t c) {
    return ld(c + OFF_HEAD);
}
void set_head(uintptr_t c, uint64_t v) {
    st(c + OFF_HEAD, v);
}
uint64_t csize(uintptr_t c) {
    return head(c) & SIZE_MASK;
}
bool pinuse(uintptr_t c) {
    return (head(c) & PINUSE_BIT) != 0;
}
bool cinuse(uintptr_t c) {
    return (head(c) & CINUSE_BIT) != 0;
}
uintptr_t fd(uintptr_t c) {
    return ld(c + OFF_FD);
}
uintptr_t bk(uintptr_t c) {
    return ld(c + OFF_BK);
}
void set_fd(uintptr_t c, uintptr_t v) {
    st(c + OFF_FD, v);
}
void set_bk(uintptr_t c, uintptr_t v) {
    st(c + OFF_BK, v);
}
uintptr_t child(uintptr_t c, int i) {
    return ld(c + OFF_CHILD + 8 * static_cast<uintptr_t>(i));
}
void set_child(uintptr_t c, int i, uintptr_t v) {
    st(c + OFF_CHILD + 8 * static_cast<uintptr_t>(i), v);
}
uintptr_t parent(uintptr_t c) {
    return ld(c + OFF_PARENT);
}
void set_parent(uintptr_t c, uintptr_t v) {
    st(c + OFF_PARENT, v);
}
void set_bin_index(uintptr_t c, uint32_t i) {
    st(c + OFF_INDEX, i);
}
void set_magic(uintptr_t c) {
    st(c + OFF_MAGIC, CHUNK_MAGIC);
}
void set_foot(uintptr_t c, uint64_t s) {
    st(c + s + OFF_PREV_FOOT, s);
}

uintptr_t mem2chunk(uintptr_t mem) {
    return mem - MSPACE_CHUNK_MEM_OFFSET;
}
uintptr_t chunk2mem(uintptr_t c) {
    return c + MSPACE_CHUNK_MEM_OFFSET;
}
uintptr_t align_up8(uintptr_t a) {
    return (a + 7) & ~uintptr_t{7};
}

mstate *state(mspace msp) {
    return static_cast<mstate *>(msp);
}

// The platform log call discards these messages in this system; they are
// still composed with the exact arguments so that a log sink can be plugged
// in without touching the callers.
#define MSPACE_REPORT(op, fmt, ...)                                                           \
    do {                                                                                      \
        VOS_ErrorNoSet(kMspaceError);                                                         \
        VOS_LogWrite(VOS_LOG_LEVEL_ERROR, static_cast<uint16_t>(kMspaceError), kMspaceModule, \
                     __FILE__, static_cast<uint16_t>(__LINE__), fmt,                          \
                     op __VA_OPT__(, ) __VA_ARGS__);                                          \
    } while (0)

enum class Link { kNull, kOut, kBad, kOk };

// Where a link leads: nowhere, outside the mspace (or misaligned), to a chunk
// whose magic is wrong, or to a sound chunk.
Link classify(const mstate *m, uintptr_t p) {
    if (p == 0) {
        return Link::kNull;
    }
    if ((p & 7) != 0 || p < m->least_addr || p > m->end_addr ||
        m->end_addr - p < MSPACE_CHUNK_MEM_OFFSET) {
        return Link::kOut;
    }
    return ld(p + OFF_MAGIC) == CHUNK_MAGIC ? Link::kOk : Link::kBad;
}
bool sound(const mstate *m, uintptr_t p) {
    return classify(m, p) == Link::kOk;
}

uint32_t tree_index(uint64_t s) {
    uint64_t x = s >> TREEBIN_SHIFT;
    if (x == 0) {
        return 0;
    }
    if (x > 0xFFFF) {
        return NTREEBINS - 1;
    }
    uint32_t k = 63u - static_cast<uint32_t>(__builtin_clzll(x));
    return (k << 1) + static_cast<uint32_t>((s >> (k + (TREEBIN_SHIFT - 1))) & 1);
}

uint32_t tree_shift(uint32_t i) {
    return i == NTREEBINS - 1 ? 0 : 57 - (i >> 1);
}

uintptr_t bin_slot(mstate *m, uint32_t i) {
    return reinterpret_cast<uintptr_t>(&m->treebins[i]);
}

// Last sound ring member reached from x by following bk (back = true) or fd.
uintptr_t last_sound(const mstate *m, uintptr_t x, bool back) {
    uintptr_t cur = x;
    for (int n = 0; n < kMaxWalk; ++n) {
        uintptr_t nxt = back ? bk(cur) : fd(cur);
        if (nxt == x || !sound(m, nxt)) {
            break;
        }
        cur = nxt;
    }
    return cur;
}

void make_root(mstate *m, uintptr_t x, uint32_t i) {
    m->treemap |= 1u << i;
    m->treebins[i] = x;
    set_parent(x, bin_slot(m, i));
    set_fd(x, x);
    set_bk(x, x);
}

void tree_insert(mstate *m, uintptr_t x, uint64_t s) {
    const uint32_t i = tree_index(s);
    // In a chunk of the smallest size the bin-index word is the next chunk's
    // previous-footer word, which must keep this chunk's size for a backward
    // merge; the index is always recomputed from the size anyway.
    if (s > MSPACE_CHUNK_OVERHEAD) {
        set_bin_index(x, i);
    }
    set_child(x, 0, 0);
    set_child(x, 1, 0);
    uintptr_t t = m->treebins[i];
    Link root = (m->treemap & (1u << i)) ? classify(m, t) : Link::kNull;
    if (root == Link::kOut) {
        return;  // leave the chunk out of the bins rather than write there
    }
    if (root != Link::kOk) {
        make_root(m, x, i);
        return;
    }
    uint64_t k = s << tree_shift(i);
    for (int n = 0; n < kMaxWalk; ++n) {
        if (csize(t) != s) {
            const int dir = static_cast<int>(k >> 63);
            k <<= 1;
            uintptr_t c = child(t, dir);
            Link cl = classify(m, c);
            if (cl == Link::kOk) {
                t = c;
                continue;
            }
            if (cl == Link::kOut) {
                return;
            }
            set_child(t, dir, x);  // empty or damaged link
            set_parent(x, t);
            set_fd(x, x);
            set_bk(x, x);
            return;
        }
        uintptr_t f = fd(t);
        Link fl = classify(m, f);
        if (fl == Link::kOut) {
            return;
        }
        if (fl != Link::kOk) {
            f = last_sound(m, t, true);
        }
        set_fd(t, x);
        set_bk(f, x);
        set_fd(x, f);
        set_bk(x, t);
        set_parent(x, 0);
        return;
    }
}

// Cuts child links of t that lead to damage; t itself is sound.
void cut_bad_children(const mstate *m, uintptr_t t) {
    for (int d = 0; d < 2; ++d) {
        uintptr_t c = child(t, d);
        if (c != 0 && !sound(m, c)) {
            set_child(t, d, 0);
        }
    }
}

// Unlinks x (sound) from its ring and, when it is a tree node, from its tree.
void tree_remove(mstate *m, uintptr_t x) {
    const uintptr_t xp = parent(x);
    const uintptr_t f = fd(x);
    const uintptr_t b = bk(x);
    uintptr_t r = 0;
    if (f != x || b != x) {
        const bool fok = f != x && sound(m, f);
        const bool bok = b != x && sound(m, b);
        if (fok && bok) {
            set_bk(f, b);
            set_fd(b, f);
            r = b;
        } else if (bok) {
            // The forward side is damaged: close the ring from b back to the
            // last sound member behind it.
            uintptr_t l = last_sound(m, x, true);
            set_fd(b, l);
            set_bk(l, b);
            r = b;
        } else if (fok) {
            uintptr_t l = last_sound(m, x, false);
            set_bk(f, l);
            set_fd(l, f);
            r = f;
        }
    }
    cut_bad_children(m, x);
    if (r == 0) {
        uintptr_t rp_node = x;
        int rp_dir = child(x, 1) != 0 ? 1 : 0;
        r = child(x, rp_dir);
        if (r != 0) {
            for (int n = 0; n < kMaxWalk; ++n) {
                cut_bad_children(m, r);
                int d = child(r, 1) != 0 ? 1 : (child(r, 0) != 0 ? 0 : -1);
                if (d < 0) {
                    break;
                }
                rp_node = r;
                rp_dir = d;
                r = child(r, d);
            }
            set_child(rp_node, rp_dir, 0);
        }
    }
    if (xp == 0) {
        return;  // a ring member outside the tree
    }
    const uint32_t i = tree_index(csize(x));
    if (m->treebins[i] == x) {
        m->treebins[i] = r;
        if (r == 0) {
            m->treemap &= ~(1u << i);
        }
    } else if (sound(m, xp)) {
        if (child(xp, 0) == x) {
            set_child(xp, 0, r);
        } else if (child(xp, 1) == x) {
            set_child(xp, 1, r);
        }
    }
    if (r != 0) {
        set_parent(r, xp);
        for (int d = 0; d < 2; ++d) {
            uintptr_t c = child(x, d);
            set_child(r, d, c);
            if (c != 0) {
                set_parent(c, r);
            }
        }
    }
}

void set_inuse_and_pinuse(uintptr_t p, uint64_t s) {
    set_magic(p);
    set_head(p, s | INUSE_BITS);
    set_head(p + s, head(p + s) | PINUSE_BIT);
}
void set_size_and_pinuse_of_inuse(uintptr_t p, uint64_t s) {
    set_magic(p);
    set_head(p, s | INUSE_BITS);
}
void set_size_and_pinuse_of_free(uintptr_t p, uint64_t s) {
    set_magic(p);
    set_head(p, s | PINUSE_BIT);
    set_foot(p, s);
}
void set_free_with_pinuse(uintptr_t p, uint64_t s, uintptr_t next) {
    set_head(next, head(next) & ~PINUSE_BIT);
    set_size_and_pinuse_of_free(p, s);
}

void replace_dv(mstate *m, uintptr_t r, uint64_t rsize) {
    if (m->dvsize != 0 && sound(m, m->dv)) {
        tree_insert(m, m->dv, m->dvsize);
    }
    m->dv = r;
    m->dvsize = rsize;
}

// Best fit found so far: the chunk and what it would leave over.
struct Fit {
    uintptr_t v = 0;
    uint64_t rsize = 0;
    void consider(uintptr_t t, uint64_t nb) {
        const uint64_t trem = csize(t) - nb;  // wraps for chunks below nb
        if (trem < rsize) {
            rsize = trem;
            v = t;
        }
    }
};

// Walks the bin of nb along the bits of nb. Returns the subtree that holds
// the next larger sizes (0 when none), or sets `restart` when the bin's root
// was damaged and the bin has been emptied.
uintptr_t walk_own_bin(mstate *m, uint64_t nb, Fit &fit, bool &restart) {
    const uint32_t idx = tree_index(nb);
    if ((m->treemap & (1u << idx)) == 0) {
        return 0;
    }
    uintptr_t t = m->treebins[idx];
    if (!sound(m, t)) {
        m->treebins[idx] = 0;
        m->treemap &= ~(1u << idx);
        restart = true;
        return 0;
    }
    uint64_t sizebits = nb << tree_shift(idx);
    uintptr_t rst = 0;  // the deepest right subtree not taken
    for (int n = 0; n < kMaxWalk; ++n) {
        fit.consider(t, nb);
        if (fit.rsize == 0) {
            return 0;
        }
        cut_bad_children(m, t);
        const uintptr_t rt = child(t, 1);
        t = child(t, static_cast<int>(sizebits >> 63));
        if (rt != 0 && rt != t) {
            rst = rt;
        }
        if (t == 0) {
            return rst;
        }
        sizebits <<= 1;
    }
    return 0;
}

// Root of the next non-empty bin above that of nb, or 0. A damaged root
// clears its bin's bit and sets `restart`.
uintptr_t next_bin_root(mstate *m, uint64_t nb, bool &restart) {
    const uint32_t idx = tree_index(nb);
    const uint32_t leftbits = (idx + 1 < NTREEBINS ? (~0u << (idx + 1)) : 0u) & m->treemap;
    if (leftbits == 0) {
        return 0;
    }
    const auto i = static_cast<uint32_t>(__builtin_ctz(leftbits));
    const uintptr_t t = m->treebins[i];
    if (!sound(m, t)) {
        m->treemap &= ~(1u << i);
        restart = true;
        return 0;
    }
    return t;
}

// Follows the leftmost path from t, keeping the best fit. A damaged child cuts
// its link; the search then keeps what it has, or restarts with nothing.
void walk_leftmost(mstate *m, uintptr_t t, uint64_t nb, Fit &fit, bool &restart) {
    for (int n = 0; t != 0 && n < kMaxWalk; ++n) {
        fit.consider(t, nb);
        const int d = child(t, 0) != 0 ? 0 : 1;
        const uintptr_t nxt = child(t, d);
        if (nxt != 0 && !sound(m, nxt)) {
            set_child(t, d, 0);
            restart = fit.v == 0;
            return;
        }
        t = nxt;
    }
}

// Hands out the tree chunk v for a request of nb bytes; a remainder of 256
// bytes or more becomes the designated victim.
uintptr_t take_tree_chunk(mstate *m, uintptr_t v, uint64_t nb, uint64_t rsize) {
    tree_remove(m, v);
    if (rsize >= MSPACE_MIN_SPLIT) {
        set_size_and_pinuse_of_inuse(v, nb);
        const uintptr_t r = v + nb;
        set_size_and_pinuse_of_free(r, rsize);
        replace_dv(m, r, rsize);
    } else {
        set_inuse_and_pinuse(v, rsize + nb);
    }
    return chunk2mem(v);
}

// Best-fit search of the tree bins for a chunk of nb bytes. Returns the user
// area, 0 when the tree has nothing better than the designated victim.
uintptr_t tree_malloc(mstate *m, uint64_t nb) {
    for (int attempt = 0; attempt < kMaxWalk; ++attempt) {
        Fit fit;
        fit.rsize = 0 - nb;
        bool restart = false;
        uintptr_t t = walk_own_bin(m, nb, fit, restart);
        if (!restart && t == 0 && fit.v == 0) {
            t = next_bin_root(m, nb, restart);
        }
        if (!restart) {
            walk_leftmost(m, t, nb, fit, restart);
        }
        if (restart) {
            continue;
        }
        if (fit.v == 0 || fit.rsize >= m->dvsize - nb) {
            return 0;
        }
        return take_tree_chunk(m, fit.v, nb, fit.rsize);
    }
    return 0;
}

}  // namespace

mspace create_mspace_with_base(void *base, size_t capacity, int /*locked*/) {
    const uintptr_t b = reinterpret_cast<uintptr_t>(base);
    const uintptr_t c = align_up8(b);
    // The alignment pad must fit too, and the area must not wrap: both would
    // put the top's end below its start.
    if (base == nullptr || capacity <= MSPACE_MIN_CAPACITY || capacity >= kMaxCapacity ||
        b > UINTPTR_MAX - capacity || capacity - MSPACE_MIN_CAPACITY < c - b) {
        MSPACE_REPORT("create_mspace_with_base",
                      "[BRENVO-%s]: Inval Param base(0x%p), capacity(%ld).", base,
                      static_cast<long>(capacity));
        return nullptr;
    }
    const uintptr_t end = b + capacity;
    st(c + OFF_MAGIC, 0);  // the state chunk carries no magic: it can never be freed
    set_head(c, STATE_CHUNK_SIZE | INUSE_BITS);
    auto *m = new (reinterpret_cast<void *>(chunk2mem(c))) mstate{};
    m->least_addr = b;
    m->end_addr = end;
    m->seg = msegment{b, capacity, 0, BASE_SEGMENT_FLAGS};
    const uintptr_t top = c + STATE_CHUNK_SIZE;
    // Sizes stay multiples of 8 so that every header word is aligned.
    m->topsize = (end - top - TOP_FOOT_SIZE) & SIZE_MASK;
    m->top = top;
    set_head(top, m->topsize | PINUSE_BIT);
    set_head(top + m->topsize, TOP_FOOT_SIZE);
    return m;
}

void *mspace_malloc(mspace msp, size_t n) {
    mstate *m = state(msp);
    if (m == nullptr) {
        return nullptr;
    }
    const uint64_t nb = (static_cast<uint64_t>(n) + MSPACE_CHUNK_MEM_OFFSET - 1) & SIZE_MASK;
    if (nb < n) {
        MSPACE_REPORT("mspace_malloc", "[BRENVO-%s]: The mem bytes(%lu) overflow(%lu).",
                      static_cast<unsigned long>(n), static_cast<unsigned long>(nb));
        return nullptr;
    }
    for (int attempt = 0; attempt < kMaxWalk; ++attempt) {
        if (m->treemap != 0) {
            if (uintptr_t mem = tree_malloc(m, nb)) {
                return reinterpret_cast<void *>(mem);
            }
        }
        if (m->dvsize >= nb) {
            uintptr_t p = m->dv;
            if (!sound(m, p)) {
                m->dv = 0;
                m->dvsize = 0;
                continue;
            }
            uint64_t rsize = m->dvsize - nb;
            if (rsize >= MSPACE_MIN_SPLIT) {
                uintptr_t r = p + nb;
                m->dv = r;
                m->dvsize = rsize;
                set_size_and_pinuse_of_free(r, rsize);
                set_size_and_pinuse_of_inuse(p, nb);
            } else {
                uint64_t dvs = m->dvsize;
                m->dv = 0;
                m->dvsize = 0;
                set_inuse_and_pinuse(p, dvs);
            }
            return reinterpret_cast<void *>(chunk2mem(p));
        }
        if (nb < m->topsize) {
            uintptr_t p = m->top;
            m->topsize -= nb;
            m->top = p + nb;
            set_head(m->top, m->topsize | PINUSE_BIT);
            set_size_and_pinuse_of_inuse(p, nb);
            return reinterpret_cast<void *>(chunk2mem(p));
        }
        return nullptr;
    }
    return nullptr;
}

namespace {

// Forward part of a free: p (sound, psize bytes) is not in any bin yet.
uint32_t free_forward(mstate *m, uintptr_t p, uint64_t psize) {
    const uintptr_t next = p + psize;
    const bool next_ok = next == m->top || sound(m, next);
    if (!next_ok || next <= p || !pinuse(next)) {
        // The neighbour cannot be trusted: file the chunk without touching
        // it. Only the chunk's own size word is set, to the size it is filed
        // under and without the in-use mark, so that the bins stay consistent
        // and a repeated free is refused.
        set_head(p, psize | (head(p) & PINUSE_BIT));
        tree_insert(m, p, psize);
        return 0;
    }
    if (!cinuse(next)) {
        if (next == m->top) {
            m->topsize += psize;
            m->top = p;
            set_head(p, m->topsize | PINUSE_BIT);
            if (p == m->dv) {
                m->dv = 0;
                m->dvsize = 0;
            }
            return 0;
        }
        if (next == m->dv) {
            m->dvsize += psize;
            m->dv = p;
            set_size_and_pinuse_of_free(p, m->dvsize);
            st(next + OFF_MAGIC, 0);  // absorbed
            return 0;
        }
        psize += csize(next);
        tree_remove(m, next);
        st(next + OFF_MAGIC, 0);
        set_size_and_pinuse_of_free(p, psize);
        if (p == m->dv) {
            m->dvsize = psize;
            return 0;
        }
    } else {
        set_free_with_pinuse(p, psize, next);
    }
    tree_insert(m, p, psize);
    return 0;
}

}  // namespace

uint32_t mspace_free(mspace msp, void *mem) {
    mstate *m = state(msp);
    if (mem == nullptr || m == nullptr) {
        MSPACE_REPORT("mspace_free", "[BRENVO-%s]: Inval Param mem(0x%p).", mem);
        return 1;
    }
    const uintptr_t um = reinterpret_cast<uintptr_t>(mem);
    uintptr_t p = um - MSPACE_CHUNK_MEM_OFFSET;
    // Blocks outside the mspace are never read: a foreign pointer may not
    // even be mapped.
    if (um < MSPACE_CHUNK_MEM_OFFSET || classify(m, p) == Link::kOut) {
        MSPACE_REPORT("mspace_free", "[BRENVO-%s]: The slice is damaged.");
        return 1;
    }
    const uint64_t magic = ld(p + OFF_MAGIC);
    if (magic != CHUNK_MAGIC) {
        MSPACE_REPORT("mspace_free", "[BRENVO-%s]: Mem magic(0x%lx) is not the CHUNK_MAGIC(0x%x).",
                      static_cast<unsigned long>(magic), static_cast<unsigned>(CHUNK_MAGIC));
        return 1;
    }
    if (!cinuse(p)) {
        MSPACE_REPORT("mspace_free", "[BRENVO-%s]: The slice is damaged.");
        return 1;
    }
    uint64_t psize = csize(p);
    if (psize < MSPACE_CHUNK_OVERHEAD || psize > m->end_addr - p - MSPACE_CHUNK_MEM_OFFSET) {
        MSPACE_REPORT("mspace_free", "[BRENVO-%s]: The slice is damaged.");
        return 1;
    }
    if (!pinuse(p)) {
        const uint64_t prevsize = ld(p + OFF_PREV_FOOT);
        const uintptr_t prev = p - prevsize;
        if (prevsize > p - m->least_addr) {
            MSPACE_REPORT("mspace_free", "[BRENVO-%s]: The slice is damaged.");
            return 1;
        }
        // Only a previous chunk that agrees with the footer is merged: a
        // footer that names another size is damage, not a neighbour.
        if (prevsize >= MSPACE_CHUNK_OVERHEAD && (prevsize & 7) == 0 && sound(m, prev) &&
            csize(prev) == prevsize && !cinuse(prev)) {
            st(p + OFF_MAGIC, 0);  // absorbed: a second free of p is refused
            psize += prevsize;
            if (prev != m->dv) {
                tree_remove(m, prev);
            } else {
                const uintptr_t next = p + (psize - prevsize);
                const bool next_in_use = (head(next) & INUSE_BITS) == INUSE_BITS;
                if (next_in_use || (next != m->top && !sound(m, next))) {
                    m->dvsize = psize;
                    set_free_with_pinuse(prev, psize, next);
                    return 0;
                }
            }
            p = prev;
        }
    }
    return free_forward(m, p, psize);
}

uint32_t add_segment(mspace msp, void *base, size_t size, uint32_t flags) {
    mstate *m = state(msp);
    const uintptr_t b = reinterpret_cast<uintptr_t>(base);
    if (m == nullptr || base == nullptr || (b & 7) != 0 || size < MSPACE_MIN_SEGMENT ||
        b > UINTPTR_MAX - size) {
        MSPACE_REPORT("add_segment", "[BRENVO-%s]: Inval Param base(0x%p), capacity(%ld).", base,
                      static_cast<long>(size));
        return 1;
    }
    const uintptr_t e = b + size;
    const uintptr_t rc = (e - TOP_FOOT_SIZE) & ~uintptr_t{7};
    set_magic(rc);
    set_head(rc, RECORD_CHUNK_SIZE | CINUSE_BIT);
    auto *rec = new (reinterpret_cast<void *>(chunk2mem(rc))) msegment{b, size, m->seg.next, flags};
    m->seg.next = reinterpret_cast<uintptr_t>(rec);
    for (uintptr_t w = rc + RECORD_CHUNK_SIZE + OFF_HEAD; w + 8 <= e; w += 8) {
        st(w, FENCEPOST_HEAD);
    }
    if (e > m->end_addr) {
        m->end_addr = e;
    }
    const uintptr_t q = b;  // already 8-byte aligned
    const uint64_t qsize = rc - q;
    set_size_and_pinuse_of_free(q, qsize);
    tree_insert(m, q, qsize);
    return 0;
}

size_t release_unused_segments(mspace msp, void *base) {
    mstate *m = state(msp);
    if (m == nullptr) {
        return 0;
    }
    const uintptr_t want = reinterpret_cast<uintptr_t>(base);
    msegment *pred = &m->seg;
    for (int n = 0; pred->next != 0 && n < kMaxWalk; ++n) {
        auto *sp = reinterpret_cast<msegment *>(pred->next);
        const uintptr_t q = align_up8(sp->base);
        const uintptr_t rc = mem2chunk(reinterpret_cast<uintptr_t>(sp));
        const bool wanted = want == 0 || sp->base == want;
        if (wanted && sound(m, q) && !cinuse(q) && q + csize(q) == rc) {
            if (q == m->top) {
                return 0;
            }
            if (q == m->dv) {
                m->dv = 0;
                m->dvsize = 0;
            } else {
                tree_remove(m, q);
            }
            pred->next = sp->next;
            return sp->size;
        }
        pred = sp;
    }
    return 0;
}

size_t mspace_maxsize_freechunk(mspace msp) {
    mstate *m = state(msp);
    if (m == nullptr) {
        return 0;
    }
    uint64_t best = m->topsize != 0 ? m->topsize - 1 : 0;
    if (m->dvsize > best) {
        best = m->dvsize;
    }
    const uint32_t from = tree_index(best);
    for (uint32_t i = NTREEBINS; i-- > from;) {
        if ((m->treemap & (1u << i)) == 0) {
            continue;
        }
        uintptr_t t = m->treebins[i];
        for (int n = 0; n < kMaxWalk; ++n) {
            Link l = classify(m, t);
            if (l == Link::kNull || l == Link::kOut) {
                break;
            }
            if (csize(t) > best) {
                best = csize(t);
            }
            t = child(t, 1) != 0 ? child(t, 1) : child(t, 0);
        }
        break;
    }
    best &= SIZE_MASK;
    return best < MSPACE_CHUNK_OVERHEAD ? 0 : best - MSPACE_CHUNK_OVERHEAD;
}

void mspace_lower_least_addr(mspace msp, void *addr) {
    mstate *m = state(msp);
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (m != nullptr && a < m->least_addr) {
        m->least_addr = a;
    }
}

uint64_t mspace_chunk_head_word(const void *mem) {
    return head(mem2chunk(reinterpret_cast<uintptr_t>(mem)));
}
