/*
 * Replays scripted allocations and frees on resource tables and compares each returned index or
 * code, and the page growth calls, with expected values. ordering_scenarios() builds the scripts
 * as lists of steps; one test runs each on a new table, while record_append() logs growth into
 * g_append_calls. The other tests check refused arguments, the table limit, data pointers and
 * refused growth. Nothing here removes a table, so expecting ids from 0, or an unused id, counts
 * on starting without tables.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/vos_rescb.h"

namespace {

// One step of a scenario: allocate (want: the index) or free (want: the code).
struct Op {
    enum Kind { kAlloc, kFree } kind;
    uint32_t index;  // for kFree
    uint32_t want;
};

void add_allocs(std::vector<Op> &ops, uint32_t first, uint32_t last) {
    for (uint32_t i = first; i <= last; ++i) {
        ops.push_back({Op::kAlloc, 0, i});
    }
}
void add_alloc(std::vector<Op> &ops, uint32_t want) {
    ops.push_back({Op::kAlloc, 0, want});
}
// A want of 0 means the free must succeed; 22 is the code of a refused one.
void add_free(std::vector<Op> &ops, uint32_t index, uint32_t want = 0) {
    ops.push_back({Op::kFree, index, want});
}

// Growth sizes in call order. Cleared before each scenario, or calls from the one before would be
// compared too.
std::vector<uint32_t> g_append_calls;
uint32_t record_append(uint32_t growth) {
    g_append_calls.push_back(growth);
    return 0;
}

struct Scenario {
    std::string name;
    uint32_t init_num;
    uint32_t growth_num;
    std::vector<Op> ops;
    std::vector<uint32_t> want_append_calls;
};

// Indexes run on across pages: with a first page of 300 and growth by 50, page 0 holds 1 to 300,
// page 1 holds 301 to 350, and page 2 starts at 351.
std::vector<Scenario> ordering_scenarios() {
    std::vector<Scenario> out;
    {
        Scenario s{"in order, then page 1 at the 301st", 300, 50, {}, {50}};
        add_allocs(s.ops, 1, 301);
        out.push_back(s);
    }
    {
        Scenario s{"freed block on page 0 waits for page 1 to fill", 300, 50, {}, {50, 50}};
        add_allocs(s.ops, 1, 301);
        // Page 1 became current with index 301, so 5 has to wait: 302 to 350 come first, then 5,
        // and only 351 causes the second growth call.
        add_free(s.ops, 5);
        add_allocs(s.ops, 302, 350);
        add_alloc(s.ops, 5);
        add_alloc(s.ops, 351);
        out.push_back(s);
    }
    {
        Scenario s{"freed blocks of the current page come back last freed first", 300, 50, {}, {}};
        add_allocs(s.ops, 1, 10);
        add_free(s.ops, 7);
        add_free(s.ops, 9);
        // Blocks not yet handed out go before freed ones, so 11 to 300 come first; then 9, freed
        // after 7, precedes it.
        add_allocs(s.ops, 11, 300);
        add_alloc(s.ops, 9);
        add_alloc(s.ops, 7);
        out.push_back(s);
    }
    {
        Scenario s{"full page 0 without growth hands out the freed block", 300, 0, {}, {}};
        add_allocs(s.ops, 1, 300);
        add_free(s.ops, 5);
        add_alloc(s.ops, 5);
        add_alloc(s.ops, VOS_RESCB_INVALID_INDEX);
        out.push_back(s);
    }
    {
        Scenario s{"growth 0 stops after the first page", 2, 0, {}, {}};
        add_allocs(s.ops, 1, 2);
        add_alloc(s.ops, VOS_RESCB_INVALID_INDEX);
        out.push_back(s);
    }
    {
        Scenario s{"31 added pages, then no more", 1, 1, {}, std::vector<uint32_t>(31, 1)};
        // One first block plus 31 pages of one block make 32 indexes, so the 33rd request fails
        // without another growth call.
        add_allocs(s.ops, 1, 32);
        add_alloc(s.ops, VOS_RESCB_INVALID_INDEX);
        out.push_back(s);
    }
    {
        Scenario s{"bad frees change nothing", 3, 2, {}, {}};
        add_allocs(s.ops, 1, 2);
        add_free(s.ops, 0, 22);
        add_free(s.ops, 4, 22);
        add_free(s.ops, 3, 22);  // never handed out
        add_free(s.ops, 2);
        add_free(s.ops, 2, 22);  // second free
        // A refused free that still put a block back would show here as a wrong order or a
        // repeated index.
        add_alloc(s.ops, 3);
        add_alloc(s.ops, 2);
        out.push_back(s);
    }
    {
        // With every page full, the first free makes its page current; a
        // later free on page 0 waits until that page is used up again.
        Scenario s{"first free on a full table decides the current page", 2, 2, {}, {2, 2}};
        // Indexes 1 and 2 lie on page 0, 3 and 4 on page 1. Freeing 3 makes page 1 current, so 3
        // comes back before 1, and 5 needs another page.
        add_allocs(s.ops, 1, 4);
        add_free(s.ops, 3);
        add_free(s.ops, 1);
        add_alloc(s.ops, 3);
        add_alloc(s.ops, 1);
        add_allocs(s.ops, 5, 6);
        out.push_back(s);
    }
    return out;
}

TEST(Rescb, AllocationAndFreeOrder) {
    for (const Scenario &s : ordering_scenarios()) {
        SCOPED_TRACE(s.name);
        g_append_calls.clear();
        uint32_t table = 0;
        ASSERT_EQ(VOS_RescbTableCreate(8, s.init_num, s.growth_num, record_append, &table), 0u);
        for (size_t step = 0; step < s.ops.size(); ++step) {
            const Op &op = s.ops[step];
            if (op.kind == Op::kAlloc) {
                void *data = nullptr;
                const uint32_t got = VOS_RescbAlloc(table, &data);
                // A wrong index ends the test here, because later steps depend on the state this
                // one leaves.
                ASSERT_EQ(got, op.want) << "alloc at step " << step;
                if (got == VOS_RESCB_INVALID_INDEX) {
                    EXPECT_EQ(errno, 12) << "step " << step;
                } else {
                    EXPECT_NE(data, nullptr) << "step " << step;
                }
            } else {
                ASSERT_EQ(VOS_RescbFree(table, op.index), op.want)
                    << "free " << op.index << " at step " << step;
            }
        }
        EXPECT_EQ(g_append_calls, s.want_append_calls);
    }
}

TEST(Rescb, CreateRefusesBadArguments) {
    struct Case {
        const char *name;
        uint32_t data_size;
        uint32_t init_num;
        bool null_out;
        uint32_t want;
    };
    // 0x10000 blocks of 0x10000 bytes come to 2^32 bytes, one more than 32 bits can hold. The last
    // case has no data, so the number alone must be refused.
    const std::vector<Case> cases = {
        {"null out id", 8, 10, true, 22},
        {"initial number 0", 8, 0, false, 22},
        {"first page beyond 32 bits", 0x10000, 0x10000, false, 22},
        {"largest initial number", 0, 0xFFFFFFFF, false, 22},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 7 so that the check below can tell whether the refusal wrote the invalid
        // index.
        uint32_t table = 7;
        EXPECT_EQ(VOS_RescbTableCreate(c.data_size, c.init_num, 1, nullptr,
                                       c.null_out ? nullptr : &table),
                  c.want);
        EXPECT_EQ(errno, static_cast<int>(c.want));
        if (!c.null_out && c.init_num != 0) {
            EXPECT_EQ(table, VOS_RESCB_INVALID_INDEX);
        }
    }
}

TEST(Rescb, ThirteenthTableIsRefusedAndOthersKeepWorking) {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < VOS_RESCB_MAX_TABLES; ++i) {
        uint32_t id = 0;
        ASSERT_EQ(VOS_RescbTableCreate(4, 2, 0, nullptr, &id), 0u) << "table " << i;
        EXPECT_EQ(id, i);
        ids.push_back(id);
    }
    uint32_t extra = 0;
    EXPECT_EQ(VOS_RescbTableCreate(4, 2, 0, nullptr, &extra), 12u);
    EXPECT_EQ(extra, VOS_RESCB_INVALID_INDEX);
    // Each table still counts from 1 by itself, so neither the other tables nor the refused
    // creation used up a block.
    for (uint32_t id : ids) {
        void *data = nullptr;
        EXPECT_EQ(VOS_RescbAlloc(id, &data), 1u) << "table " << id;
    }
}

TEST(Rescb, DataSizeZeroKeepsTheCallersPointer) {
    uint32_t table = 0;
    ASSERT_EQ(VOS_RescbTableCreate(0, 4, 0, nullptr, &table), 0u);
    int values[3] = {};
    for (int &value : values) {
        void *pointer = &value;
        // The pointer goes in as well as out: without data areas the call must leave it as the
        // caller set it.
        const uint32_t index = VOS_RescbAlloc(table, &pointer);
        EXPECT_NE(index, VOS_RESCB_INVALID_INDEX);
        EXPECT_EQ(pointer, &value);
    }
}

TEST(Rescb, DataAreasAreDistinctAndNeverMove) {
    uint32_t table = 0;
    constexpr uint32_t kSize = 24;
    ASSERT_EQ(VOS_RescbTableCreate(kSize, 3, 2, nullptr, &table), 0u);
    std::vector<unsigned char *> areas;
    // Three first blocks and two pages of two give exactly seven, so the table grows twice while
    // earlier pointers are held.
    for (uint32_t i = 1; i <= 7; ++i) {
        void *data = nullptr;
        ASSERT_EQ(VOS_RescbAlloc(table, &data), i);
        auto *area = static_cast<unsigned char *>(data);
        // Where the strictest alignment is 16, areas of 24 bytes laid end to end would put the
        // second at offset 24 and fail this check.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % alignof(std::max_align_t), 0u);
        std::memset(area, static_cast<int>(i), kSize);
        areas.push_back(area);
    }
    // Read only after all areas are filled, so overlapping areas would show the value of another
    // index.
    for (size_t i = 0; i < areas.size(); ++i) {
        for (uint32_t b = 0; b < kSize; ++b) {
            ASSERT_EQ(areas[i][b], i + 1) << "area " << i + 1 << " byte " << b;
        }
    }
    // A freed block comes back with the same data area.
    ASSERT_EQ(VOS_RescbFree(table, 7), 0u);
    void *data = nullptr;
    EXPECT_EQ(VOS_RescbAlloc(table, &data), 7u);
    EXPECT_EQ(data, areas[6]);
}

uint32_t g_refusals_left = 0;
uint32_t refuse_then_allow(uint32_t) {
    if (g_refusals_left > 0) {
        --g_refusals_left;
        return 1;
    }
    return 0;
}

TEST(Rescb, RefusedPageLeavesTheTableForALaterTry) {
    uint32_t table = 0;
    ASSERT_EQ(VOS_RescbTableCreate(8, 1, 3, refuse_then_allow, &table), 0u);
    void *data = nullptr;
    ASSERT_EQ(VOS_RescbAlloc(table, &data), 1u);
    // The first page holds one block, so the next request needs a page and meets the single
    // refusal. The one after it must grow the table and give 2, which shows that the failed try
    // used up no index.
    g_refusals_left = 1;
    EXPECT_EQ(VOS_RescbAlloc(table, &data), VOS_RESCB_INVALID_INDEX);
    EXPECT_EQ(errno, 12);
    EXPECT_EQ(VOS_RescbAlloc(table, &data), 2u);
    EXPECT_EQ(VOS_RescbFree(table, 5), 22u);  // beyond the total of 4
}

TEST(Rescb, UnknownTableOrNullDataIsRefused) {
    void *data = nullptr;
    EXPECT_EQ(VOS_RescbAlloc(VOS_RESCB_MAX_TABLES, &data), VOS_RESCB_INVALID_INDEX);
    EXPECT_EQ(errno, 22);
    EXPECT_EQ(VOS_RescbAlloc(3, &data), VOS_RESCB_INVALID_INDEX);  // never created
    EXPECT_EQ(VOS_RescbFree(3, 1), 22u);
    uint32_t table = 0;
    ASSERT_EQ(VOS_RescbTableCreate(8, 2, 0, nullptr, &table), 0u);
    EXPECT_EQ(VOS_RescbAlloc(table, nullptr), VOS_RESCB_INVALID_INDEX);
    EXPECT_EQ(VOS_RescbAlloc(table, &data), 1u);  // the refused call took nothing
}

}  // namespace
