// Damage in the free structures is cut off and skipped, never followed.
#include <gtest/gtest.h>

#include <set>

#include "platform/tests/alloc/arena.h"
#include "platform/alloc/vos_mspace.h"

namespace {

constexpr ptrdiff_t kMagicOff = -64;

struct Space {
    explicit Space(size_t cap = 256 * 1024) : arena(cap) {
        msp = create_mspace_with_base(arena.data(), cap, 0);
    }
    Arena arena;
    mspace msp;
};

// Frees `count` blocks of `size` bytes, each kept apart by an in-use guard,
// so that they sit in the tree bins as separate free chunks.
std::vector<void *> free_chunks(Space &s, size_t size, int count) {
    std::vector<void *> blocks;
    for (int i = 0; i < count; ++i) {
        blocks.push_back(mspace_malloc(s.msp, size));
        mspace_malloc(s.msp, 8);
    }
    for (void *b : blocks) {
        EXPECT_EQ(mspace_free(s.msp, b), 0u);
    }
    return blocks;
}

TEST(MspaceDamage, DamagedTreeChunksAreNeverHandedOut) {
    struct Case {
        const char *name;
        size_t size;
        int count;
        int damaged;  // index of the chunk whose magic is overwritten
    };
    const std::vector<Case> cases = {
        {"only chunk of its bin", 3000, 1, 0},
        {"root of a ring", 3000, 4, 0},
        {"ring member", 3000, 4, 2},
        {"last ring member", 3000, 4, 3},
        {"small bin", 100, 3, 1},
        {"large bin", 100000, 2, 1},
    };
    for (const auto &c : cases) {
        Space s(1 << 20);
        auto blocks = free_chunks(s, c.size, c.count);
        put_word(blocks[c.damaged], kMagicOff, 0);
        std::set<void *> got;
        for (int i = 0; i < c.count + 2; ++i) {
            void *p = mspace_malloc(s.msp, c.size);
            ASSERT_NE(p, nullptr) << c.name;
            EXPECT_NE(p, blocks[c.damaged]) << c.name;
            got.insert(p);
        }
        EXPECT_EQ(got.size(), static_cast<size_t>(c.count + 2)) << c.name << ": no block twice";
    }
}

TEST(MspaceDamage, DamagedVictimIsForgotten) {
    Space s;
    void *x = mspace_malloc(s.msp, 4000);
    mspace_malloc(s.msp, 8);
    ASSERT_EQ(mspace_free(s.msp, x), 0u);
    void *p = mspace_malloc(s.msp, 1000);  // split: the rest becomes the victim
    ASSERT_EQ(p, x);
    const auto victim = reinterpret_cast<uintptr_t>(p) + 1064;
    put_word(reinterpret_cast<void *>(victim + 72), kMagicOff, 0);
    void *q = mspace_malloc(s.msp, 500);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(reinterpret_cast<uintptr_t>(q), victim + 72);
}

TEST(MspaceDamage, FreeBesideDamagedNeighbour) {
    Space s;
    void *a = mspace_malloc(s.msp, 500);
    void *b = mspace_malloc(s.msp, 500);
    mspace_malloc(s.msp, 8);
    ASSERT_EQ(mspace_free(s.msp, b), 0u);
    put_word(b, kMagicOff, 0);  // the free neighbour after a is damaged
    EXPECT_EQ(mspace_free(s.msp, a), 0u);
    EXPECT_EQ(mspace_free(s.msp, a), 1u) << "a repeated free is still refused";
    // a is reusable on its own; b never comes back.
    void *p = mspace_malloc(s.msp, 500);
    EXPECT_EQ(p, a);
    for (int i = 0; i < 20; ++i) {
        EXPECT_NE(mspace_malloc(s.msp, 500), b);
    }
}

TEST(MspaceDamage, MergedChunkBesideDamagedNeighbourStaysUsable) {
    Space s;
    void *a = mspace_malloc(s.msp, 500);
    void *b = mspace_malloc(s.msp, 500);
    void *c = mspace_malloc(s.msp, 500);
    mspace_malloc(s.msp, 8);
    ASSERT_EQ(mspace_free(s.msp, a), 0u);
    ASSERT_EQ(mspace_free(s.msp, c), 0u);
    put_word(c, kMagicOff, 0);
    // b merges backward with a; its forward neighbour c is damaged.
    EXPECT_EQ(mspace_free(s.msp, b), 0u);
    EXPECT_EQ(mspace_free(s.msp, b), 1u);
    void *ab = mspace_malloc(s.msp, 2 * 564 - 64);
    EXPECT_EQ(ab, a) << "the merged chunk is filed under its merged size";
    EXPECT_EQ(mspace_free(s.msp, ab), 0u);
}

TEST(MspaceDamage, DamagedPreviousIsNotMerged) {
    Space s;
    void *a = mspace_malloc(s.msp, 500);
    void *b = mspace_malloc(s.msp, 500);
    mspace_malloc(s.msp, 8);
    ASSERT_EQ(mspace_free(s.msp, a), 0u);
    put_word(a, kMagicOff, 0);
    EXPECT_EQ(mspace_free(s.msp, b), 0u);
    void *p = mspace_malloc(s.msp, 500);
    EXPECT_EQ(p, b);
    EXPECT_NE(mspace_malloc(s.msp, 500), a);
}

}  // namespace
