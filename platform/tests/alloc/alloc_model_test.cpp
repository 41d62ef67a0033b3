// Seeded random runs against a simple reference model: the live blocks with
// their sizes and fill bytes. Every block must be disjoint from every other,
// keep its contents until freed, and the heap must come back to its start.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "platform/tests/alloc/arena.h"
#include "platform/alloc/vos_dlm.h"
#include "platform/alloc/vos_mspace.h"

namespace {

constexpr int kOps = 100000;

// The mspace test records the whole usable area as size, the DLM test only the bytes it asked for.
struct Block {
    uint64_t size;  // bytes the block may hold
    uint8_t fill;
};

// Keeps live blocks ordered by start address. As recorded blocks never overlap, comparing a new
// one with its two neighbours is enough to check it against all of them.
class Model {
public:
    // Checks that [p, p + n) overlaps no live block, then records it.
    void add(void *p, uint64_t n, uint8_t fill) {
        const auto a = reinterpret_cast<uintptr_t>(p);
        auto next = live_.lower_bound(a);
        if (next != live_.end()) {
            // An empty block counts as one byte, so that two live blocks can never share an
            // address.
            ASSERT_GE(next->first, a + (n ? n : 1)) << "overlaps the block after it";
        }
        if (next != live_.begin()) {
            auto prev = std::prev(next);
            ASSERT_LE(prev->first + prev->second.size, a) << "overlaps the block before it";
        }
        for_each_checked_byte(a, n, [fill](uint8_t &byte) { byte = fill; });
        live_[a] = {n, fill};
    }
    // Checks the contents of a random live block and forgets it.
    std::pair<void *, Block> take(std::mt19937_64 &rng) {
        // Needs at least one live block, because the remainder by size() is undefined for 0;
        // callers test empty() first.
        auto it = live_.begin();
        std::advance(it, static_cast<long>(rng() % live_.size()));
        const auto a = it->first;
        const Block b = it->second;
        // Gathers the result over all checked bytes, so a damaged block gives one failure and not
        // one for each byte.
        bool intact = true;
        for_each_checked_byte(a, b.size, [&](uint8_t &byte) { intact = intact && byte == b.fill; });
        // EXPECT is needed here because ASSERT macros return without a value and this function
        // returns a pair.
        EXPECT_TRUE(intact) << "block " << a << " of " << b.size << " bytes changed";
        live_.erase(it);
        return {reinterpret_cast<void *>(a), b};
    }
    bool empty() const { return live_.empty(); }
    size_t count() const { return live_.size(); }
    bool is_live(void *p) const { return live_.count(reinterpret_cast<uintptr_t>(p)) != 0; }

private:
    // The first and the last bytes of a block: where a neighbour's header or
    // an overlapping block would show, at a fraction of the cost of all bytes.
    template <typename F>
    static void for_each_checked_byte(uintptr_t a, uint64_t n, F f) {
        constexpr uint64_t kEdge = 256;
        auto *bytes = reinterpret_cast<uint8_t *>(a);
        for (uint64_t i = 0; i < n; ++i) {
            // Blocks up to 512 bytes are visited in full. For n = 1000 the index runs from 0 to
            // 255, then jumps to 744 and goes on to 999. Filling and checking use the same n, so
            // they visit the same bytes.
            if (i == kEdge && n > 2 * kEdge) {
                i = n - kEdge;
            }
            f(bytes[i]);
        }
    }
    std::map<uintptr_t, Block> live_;
};

// Of ten draws, about one is below 16 bytes and may be 0, one lies from 16000 to 65999, two from
// 1000 to 4999, and six below 1100.
uint64_t random_size(std::mt19937_64 &rng) {
    switch (rng() % 10) {
        case 0:
            return rng() % 16;
        case 1:
            return 16000 + rng() % 50000;
        case 2:
        case 3:
            return 1000 + rng() % 4000;
        default:
            return rng() % 1100;
    }
}

TEST(AllocModel, MspaceRandomOperations) {
    // Fixed seeds make a failing run repeatable.
    for (uint64_t seed : {1u, 0xC0FFEEu}) {
        std::mt19937_64 rng(seed);
        Arena arena(8 << 20);
        mspace m = create_mspace_with_base(arena.data(), arena.size(), 0);
        // The largest free chunk of the untouched heap is the baseline: it can only return to this
        // size at the end if the freed blocks were merged again.
        const size_t initial = mspace_maxsize_freechunk(m);
        Model model;
        std::vector<void *> stale;
        // An ASSERT inside Model::add leaves only that method, so HasFailure is what stops the
        // run.
        for (int op = 0; op < kOps && !HasFailure(); ++op) {
            const uint64_t r = rng() % 100;
            // About 55% of the steps allocate, 40% free a live block and 5% free a stale pointer.
            // An empty model always allocates, which keeps take() valid.
            if (r < 55 || model.empty()) {
                const uint64_t n = random_size(rng);
                void *p = mspace_malloc(m, n);
                // A full heap is a legal outcome, and later frees make room again.
                if (p == nullptr) {
                    continue;
                }
                // Clears the low three bits of the head word and takes off 64 bytes that are not
                // the caller's: a head word of 0x143 gives 320 - 64 = 256 usable bytes.
                const uint64_t usable = (mspace_chunk_head_word(p) & ~uint64_t{7}) - 64;
                ASSERT_GE(usable, n) << "op " << op;
                ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
                // The whole usable area is the caller's to write.
                model.add(p, usable, static_cast<uint8_t>(rng()));
            } else if (r < 95) {
                auto [p, b] = model.take(rng);
                ASSERT_EQ(mspace_free(m, p), 0u) << "op " << op;
                stale.push_back(p);
            } else if (!stale.empty()) {
                void *p = stale[rng() % stale.size()];
                // The heap may have handed this address out again since it was freed; freeing it
                // now would release a block the model still holds.
                if (model.is_live(p)) {
                    continue;
                }
                const size_t before = mspace_maxsize_freechunk(m);
                // A second free must be refused with 1 and must leave the largest free chunk as it
                // was.
                ASSERT_EQ(mspace_free(m, p), 1u) << "op " << op << ": stale pointer accepted";
                ASSERT_EQ(mspace_maxsize_freechunk(m), before);
            }
        }
        while (!model.empty() && !HasFailure()) {
            auto [p, b] = model.take(rng);
            ASSERT_EQ(mspace_free(m, p), 0u);
        }
        EXPECT_EQ(mspace_maxsize_freechunk(m), initial) << "seed " << seed;
    }
}

TEST(AllocModel, DlmRandomOperations) {
    for (uint64_t seed : {7u, 0xBADC0DEu}) {
        std::mt19937_64 rng(seed);
        Arena arena(8 << 20);
        void *region = DLM_Format(arena.data(), arena.size(), nullptr);
        ASSERT_NE(region, nullptr);
        uint64_t usable0 = 0, free0 = 0;
        DLM_GetPtSize(region, &usable0, &free0);
        Model model;
        std::map<void *, uint64_t> granted;
        uint64_t granted_sum = 0;
        for (int op = 0; op < kOps && !HasFailure(); ++op) {
            const uint64_t r = rng() % 100;
            if (r < 55 || model.empty()) {
                uint64_t size = random_size(rng);
                // DLM_Alloc gets size by address and may change it, so the request is kept in n
                // for the check below, while the value left in size is booked as granted.
                const uint64_t n = size;
                void *p = DLM_Alloc(region, &size);
                if (p == nullptr) {
                    continue;
                }
                const int64_t usable = DLM_GetSliceSize(p);
                ASSERT_GE(usable, static_cast<int64_t>(n)) << "op " << op;
                model.add(p, n, static_cast<uint8_t>(rng()));
                granted[p] = size;
                granted_sum += size;
            } else {
                auto [p, b] = model.take(rng);
                // The top 3% of draws take a second reference first. The first free must then
                // answer 1 and leave the block allocated, and the free below releases it with 0.
                if (r >= 97) {
                    // A shared block: the first free only drops a reference.
                    ASSERT_EQ(DLM_IncRef(p), 0u);
                    ASSERT_EQ(DLM_Free(region, p, nullptr), 1u);
                }
                uint64_t size = 0;
                ASSERT_EQ(DLM_Free(region, p, &size), 0u) << "op " << op;
                // The size reported on release must match the one booked at allocation, otherwise
                // granted_sum would drift from the region's own count.
                ASSERT_EQ(size, granted[p]);
                granted_sum -= size;
                granted.erase(p);
#ifndef PELK_DLM_HOST_HEAP
                // A repeated free of the released block must answer 2. Nothing was allocated in
                // between, so p cannot belong to a new block.
                if (r >= 95) {
                    ASSERT_EQ(DLM_Free(region, p, &size), 2u) << "op " << op;
                }
#endif
            }
            uint64_t usable = 0, free = 0;
            DLM_GetPtSize(region, &usable, &free);
            // The books are compared after each completed step, so a mismatch is caught at the
            // operation that caused it. A refused allocation skips this through continue.
            ASSERT_EQ(free, usable - granted_sum) << "op " << op;
        }
        uint64_t bytes = 0;
        uint32_t count = 0;
        DLM_MemPtGetUsedBlock(region, &bytes, &count);
        // Compared while blocks are still live, since the count would tell little after the heap
        // is emptied.
        EXPECT_EQ(count, model.count());
        while (!model.empty() && !HasFailure()) {
            auto [p, b] = model.take(rng);
            ASSERT_EQ(DLM_Free(region, p, nullptr), 0u);
        }
        // With all blocks returned, both figures must match those taken right after formatting; a
        // lower free value would mean lost memory.
        uint64_t usable = 0, free = 0;
        DLM_GetPtSize(region, &usable, &free);
        EXPECT_EQ(usable, usable0) << "seed " << seed;
        EXPECT_EQ(free, free0) << "seed " << seed;
    }
}

}  // namespace
