/*
 * Checks the mspace allocator through its public calls: where blocks land, how large their chunks
 * are, and what is refused. A block follows a 64-byte chunk head, and requests grow by that
 * amount. Several tests keep a small block in use as a guard, so that a freed chunk does not run
 * into the top, the unallocated rest at the end. After the last free they compare the largest free
 * chunk with the value read at creation; equality means that the pieces have merged into the top
 * again. Segments are added and released separately at the end.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/tests/alloc/arena.h"
#include "platform/alloc/vos_mspace.h"

namespace {

// Offsets from a block (user area) back to its chunk's words.
constexpr ptrdiff_t kMagicOff = -64;

// Chunk sizes are multiples of 8, which leaves the low three bits of the head word for flags; they
// are masked off here.
uint64_t chunk_size(const void *mem) {
    return mspace_chunk_head_word(mem) & ~uint64_t{7};
}
uintptr_t A(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

// initial_max is read before the first allocation and serves as the mark of an empty space.
struct Space {
    explicit Space(size_t cap = 64 * 1024) : arena(cap) {
        msp = create_mspace_with_base(arena.data(), cap, 0);
        initial_max = mspace_maxsize_freechunk(msp);
    }
    Arena arena;
    mspace msp;
    size_t initial_max;
};

TEST(MspaceCreate, CapacityLimits) {
    struct Case {
        const char *name;
        size_t capacity;
        bool ok;
    };
    // The last two sizes are far larger than the arena, so they have to be refused by arithmetic
    // before memory is touched. SIZE_MAX - 5192 is below the fixed limit, but base plus capacity
    // still passes 2^64.
    const std::vector<Case> cases = {
        {"zero", 0, false},
        {"1096 leaves no top", 1096, false},
        {"1097 is the smallest", 1097, true},
        {"4096", 4096, true},
        {"2^64 - 5192", SIZE_MAX - 5191, false},
        {"just below the limit still wraps the address space", SIZE_MAX - 5192, false},
    };
    Arena arena(8192);
    for (const auto &c : cases) {
        clear_error();
        mspace m = create_mspace_with_base(arena.data(), c.capacity, 1);
        EXPECT_EQ(m != nullptr, c.ok) << c.name;
        EXPECT_EQ(last_error(), c.ok ? 0u : 1u) << c.name;
    }
    clear_error();
    EXPECT_EQ(create_mspace_with_base(nullptr, 4096, 0), nullptr);
    EXPECT_EQ(last_error(), 1u);
}

TEST(MspaceCreate, UnalignedBaseKeepsChunksAligned) {
    Arena arena(8192);
    for (int off = 1; off < 8; ++off) {
        mspace m = create_mspace_with_base(arena.bytes() + off, 4096, 0);
        ASSERT_NE(m, nullptr) << off;
        void *p = mspace_malloc(m, 100);
        ASSERT_NE(p, nullptr) << off;
        EXPECT_EQ(A(p) % 8, 0u) << off;
        EXPECT_EQ(mspace_free(m, p), 0u) << off;
    }
    // The alignment pad counts against the capacity.
    EXPECT_EQ(create_mspace_with_base(arena.bytes() + 1, 1097, 0), nullptr);
}

TEST(MspaceMalloc, ChunkSizesAndTopOrder) {
    struct Case {
        size_t request;
        uint64_t chunk;
    };
    // The chunk is the request plus 64, rounded up to 8: 9 gives 73 and then 80, 100 gives 164 and
    // then 168. Even an empty request takes 64 bytes.
    const std::vector<Case> cases = {{0, 64}, {1, 72}, {8, 72}, {9, 80}, {100, 168}, {1000, 1064}};
    Space s;
    uintptr_t expect_next = 0;
    for (const auto &c : cases) {
        void *p = mspace_malloc(s.msp, c.request);
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ(chunk_size(p), c.chunk) << c.request;
        EXPECT_EQ(mspace_chunk_head_word(p) & 3, 3u) << c.request;
        EXPECT_EQ(word_at(p, kMagicOff), CHUNK_MAGIC) << c.request;
        if (expect_next != 0) {
            EXPECT_EQ(A(p), expect_next) << "top hands out in address order, " << c.request;
        }
        expect_next = A(p) + c.chunk;
    }
}

TEST(MspaceMalloc, OverflowAndNoRoom) {
    Space s(4096);
    struct Case {
        const char *name;
        size_t request;
        vos_errcode err;
    };
    // Head and rounding add up to 71: 2^64 - 71 wraps to 0 and is an error, while 2^64 - 72
    // becomes 2^64 - 1, rounds down to 2^64 - 8 and merely finds no room. Lack of room returns
    // null and leaves errno alone.
    const std::vector<Case> cases = {
        {"2^64 - 71 wraps", SIZE_MAX - 70, 1},
        {"max wraps", SIZE_MAX, 1},
        {"2^64 - 72 fits no room, silently", SIZE_MAX - 71, 0},
        {"larger than the top", 4096, 0},
    };
    for (const auto &c : cases) {
        clear_error();
        EXPECT_EQ(mspace_malloc(s.msp, c.request), nullptr) << c.name;
        EXPECT_EQ(last_error(), c.err) << c.name;
    }
    // The top must stay strictly larger than the chunk taken from it.
    const size_t max = mspace_maxsize_freechunk(s.msp);
    // max is given in user bytes, so 8 more is the next larger chunk, which the top can no longer
    // exceed.
    EXPECT_EQ(mspace_malloc(s.msp, max + 8), nullptr);
    void *p = mspace_malloc(s.msp, max);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mspace_maxsize_freechunk(s.msp), 0u);
    EXPECT_EQ(mspace_free(s.msp, p), 0u);
    EXPECT_EQ(mspace_maxsize_freechunk(s.msp), s.initial_max);
}

TEST(MspaceFree, MergesWithNeighboursAndTop) {
    struct Case {
        size_t a, b;
    };
    // Includes the smallest chunk, whose last header word is its footer.
    const std::vector<Case> cases = {{200, 300}, {0, 100}, {100, 0}, {0, 0}, {5000, 7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << "+" << c.b);
        Space s;
        void *a = mspace_malloc(s.msp, c.a);
        void *b = mspace_malloc(s.msp, c.b);
        // Without this block in use, b would merge into the top and the test could not see a and b
        // join each other.
        void *guard = mspace_malloc(s.msp, 8);
        const uint64_t sa = chunk_size(a), sb = chunk_size(b);
        EXPECT_EQ(mspace_free(s.msp, a), 0u);
        EXPECT_EQ(mspace_free(s.msp, b), 0u);
        // One free chunk of the combined size: a request of exactly that size is
        // served at a's address.
        void *ab = mspace_malloc(s.msp, sa + sb - 64);
        // For 0 and 100 the chunks are 64 + 168 = 232 bytes, and a request of 232 - 64 = 168 needs
        // exactly that. Had they not merged, neither could hold it and the block would come from
        // elsewhere.
        EXPECT_EQ(ab, a);
        EXPECT_EQ(chunk_size(ab), sa + sb);
        EXPECT_EQ(mspace_free(s.msp, ab), 0u);
        EXPECT_EQ(mspace_free(s.msp, guard), 0u);
        EXPECT_EQ(mspace_maxsize_freechunk(s.msp), s.initial_max)
            << "everything merged into the top";
    }
}

TEST(MspaceMalloc, SplitKeepsRemaindersOf256AndMore) {
    struct Case {
        const char *name;
        uint64_t remainder;
        bool split;
    };
    // The freed chunk has 2000 + 64 = 2064 bytes. Taking 1816 would leave 248, so the block keeps
    // all 2064; taking 1808 leaves 256, which is split off as the victim, the remainder that small
    // requests try next.
    const std::vector<Case> cases = {
        {"248 stays in the chunk", 248, false},
        {"256 becomes the victim", 256, true},
        {"1000 becomes the victim", 1000, true},
    };
    for (const auto &c : cases) {
        Space s;
        void *x = mspace_malloc(s.msp, 2000);
        void *guard = mspace_malloc(s.msp, 8);
        const uint64_t sx = chunk_size(x);
        ASSERT_EQ(mspace_free(s.msp, x), 0u);
        const uint64_t want = sx - c.remainder;
        void *p = mspace_malloc(s.msp, want - 64);
        ASSERT_EQ(p, x) << c.name;
        EXPECT_EQ(chunk_size(p), c.split ? want : sx) << c.name;
        if (c.split) {
            // The next request that fits comes from the victim right behind.
            void *q = mspace_malloc(s.msp, 0);
            EXPECT_EQ(A(q), A(p) + want) << c.name;
            mspace_free(s.msp, q);
        }
        EXPECT_EQ(mspace_free(s.msp, p), 0u) << c.name;
        EXPECT_EQ(mspace_free(s.msp, guard), 0u) << c.name;
        EXPECT_EQ(mspace_maxsize_freechunk(s.msp), s.initial_max) << c.name;
    }
}

TEST(MspaceMalloc, BestFitFromTrees) {
    Space s(256 * 1024);
    std::vector<void *> blocks, guards;
    // The chunks are 5064, 3064, 9064, 3168 and 20064 bytes, freed in an order that is not sorted,
    // so taking the first fit would fail the checks below.
    const std::vector<size_t> sizes = {5000, 3000, 9000, 3100, 20000};
    for (size_t n : sizes) {
        blocks.push_back(mspace_malloc(s.msp, n));
        guards.push_back(mspace_malloc(s.msp, 8));
    }
    for (void *b : blocks) {
        ASSERT_EQ(mspace_free(s.msp, b), 0u);
    }
    struct Case {
        size_t request;
        size_t from;
    };
    // Each request takes the smallest free chunk that holds it.
    const std::vector<Case> cases = {{3050, 3}, {2900, 1}, {8000, 2}, {4000, 0}};
    // The order matters because chunks are used up. 3050 needs 3120 and takes 3168; 2900 needs
    // 2968 and takes 3064; 8000 needs 8064 and splits 9064, leaving 1000, too small for the 4064
    // of the last request, which takes 5064.
    for (const auto &c : cases) {
        EXPECT_EQ(mspace_malloc(s.msp, c.request), blocks[c.from]) << c.request;
    }
}

TEST(MspaceFree, RefusesBadPointersAndChangesNothing) {
    Space s;
    void *a = mspace_malloc(s.msp, 100);
    void *b = mspace_malloc(s.msp, 100);
    void *c = mspace_malloc(s.msp, 100);
    ASSERT_EQ(mspace_free(s.msp, b), 0u);
    const size_t max_before = mspace_maxsize_freechunk(s.msp);
    // &foreign[20] has 160 bytes of the array in front of it, so reading a 64-byte head there
    // stays inside the array.
    uint64_t foreign[32] = {};
    struct Case {
        const char *name;
        void *p;
    };
    const std::vector<Case> cases = {
        {"null", nullptr},
        {"already free", b},
        {"inside a block", static_cast<char *>(a) + 8},
        {"foreign memory", &foreign[20]},
        {"the state chunk", s.msp},
        {"unaligned", static_cast<char *>(a) + 3},
    };
    for (const auto &cs : cases) {
        clear_error();
        EXPECT_EQ(mspace_free(s.msp, cs.p), 1u) << cs.name;
        EXPECT_EQ(last_error(), 1u) << cs.name;
        EXPECT_EQ(mspace_maxsize_freechunk(s.msp), max_before) << cs.name;
    }
    // A block absorbed by its free neighbour cannot be freed again either.
    ASSERT_EQ(mspace_free(s.msp, c), 0u);
    // c lay between the free b and the top, so freeing it joined all three and c no longer starts
    // a chunk of its own. The old pointer must still be recognised as free.
    EXPECT_EQ(mspace_free(s.msp, c), 1u);
    ASSERT_EQ(mspace_free(s.msp, a), 0u);
    EXPECT_EQ(mspace_free(s.msp, a), 1u);
    EXPECT_EQ(mspace_maxsize_freechunk(s.msp), s.initial_max);
}

TEST(MspaceFree, OverwrittenMagicIsRefused) {
    Space s;
    void *a = mspace_malloc(s.msp, 100);
    void *guard = mspace_malloc(s.msp, 100);
    const size_t max_before = mspace_maxsize_freechunk(s.msp);
    // Only the magic changes, so the refusal rests on that word; with it restored the same block
    // is freed normally.
    put_word(a, kMagicOff, 0x4141414141414141);
    clear_error();
    EXPECT_EQ(mspace_free(s.msp, a), 1u);
    EXPECT_EQ(last_error(), 1u);
    EXPECT_EQ(mspace_maxsize_freechunk(s.msp), max_before);
    put_word(a, kMagicOff, CHUNK_MAGIC);
    EXPECT_EQ(mspace_free(s.msp, a), 0u);
    EXPECT_EQ(mspace_free(s.msp, guard), 0u);
    EXPECT_EQ(mspace_maxsize_freechunk(s.msp), s.initial_max);
}

TEST(MspaceSegments, AddAndRelease) {
    Space s(8192);
    Arena seg(16384);
    const size_t z = 16384;
    // The second buffer may lie below the first in memory, so the lowest address is adjusted
    // before the segment is added.
    mspace_lower_least_addr(s.msp, seg.data());
    ASSERT_EQ(add_segment(s.msp, seg.data(), z, 0), 0u);
    // One free chunk from the segment start up to its record chunk.
    const size_t free_chunk = (z - 128) & ~size_t{7};
    // 16384 - 128 = 16256, less the 64-byte head, is 16192 bytes. The 8192-byte space cannot offer
    // that, so the figure must come from the segment.
    EXPECT_GE(mspace_maxsize_freechunk(s.msp), free_chunk - 64);

    void *big = mspace_malloc(s.msp, 12000);
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(seg.contains(big));
    // The result is the number of bytes released, 0 for none. A segment goes only when it is named
    // by its start address and has no block in use.
    EXPECT_EQ(release_unused_segments(s.msp, seg.data()), 0u) << "a block is still in use";
    EXPECT_EQ(release_unused_segments(s.msp, nullptr), 0u);
    ASSERT_EQ(mspace_free(s.msp, big), 0u);
    Arena other(64);
    EXPECT_EQ(release_unused_segments(s.msp, other.data()), 0u) << "no segment starts there";
    EXPECT_EQ(release_unused_segments(s.msp, seg.data()), z);
    EXPECT_EQ(release_unused_segments(s.msp, seg.data()), 0u) << "released once";
    // Each chunk takes 40 + 64 = 104 bytes, so 100 of them exceed the 8192-byte space. The loop
    // therefore runs until null, and space left over from the segment would be noticed.
    for (int i = 0; i < 100; ++i) {
        void *p = mspace_malloc(s.msp, 40);
        if (p == nullptr) {
            break;
        }
        EXPECT_FALSE(seg.contains(p));
    }
}

TEST(MspaceSegments, RefusesSegmentsTooSmall) {
    Space s(8192);
    Arena seg(4096);
    clear_error();
    EXPECT_EQ(add_segment(s.msp, seg.data(), MSPACE_MIN_SEGMENT - 8, 0), 1u);
    EXPECT_EQ(last_error(), 1u);
    EXPECT_EQ(add_segment(s.msp, seg.bytes() + 4, 1024, 0), 1u) << "unaligned";
    mspace_lower_least_addr(s.msp, seg.data());
    // The smallest accepted segment is released at its full size, its own bookkeeping included.
    EXPECT_EQ(add_segment(s.msp, seg.data(), MSPACE_MIN_SEGMENT, 0), 0u);
    EXPECT_EQ(release_unused_segments(s.msp, seg.data()), MSPACE_MIN_SEGMENT);
}

}  // namespace
