/*
 * Exercises the DLM allocator on memory that the tests own, checking return codes, errno and the
 * region's usable and free counters. Tests that allocate go through Region, which formats an Arena
 * and keeps the first counter readings as a baseline; once blocks are freed, the counters are
 * expected to be back at it. Errno is cleared ahead of calls whose error is checked, because a
 * value left by an earlier call would pass for a new one. Tests that rely on slices and pages
 * inside the region skip themselves when PELK_DLM_HOST_HEAP is defined, and DlmHostHeap is built
 * only then.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/tests/alloc/arena.h"
#include "platform/alloc/vos_dlm.h"

namespace {

#ifdef PELK_DLM_HOST_HEAP
// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// ahead of the first allocation.
#define SKIP_IN_HOST_HEAP_MODE() GTEST_SKIP() << "blocks come from the host heap in this build"
#else
#define SKIP_IN_HOST_HEAP_MODE() (void)0
#endif

constexpr uint64_t kPageHead = sizeof(dlm_page);

// A formatted region together with its memory. usable0 and free0 are read before the first
// allocation, so a later reading equal to them shows that nothing is still taken.
struct Region {
    explicit Region(size_t bytes = 1 << 20, const uint32_t *config = nullptr) : arena(bytes) {
        region = DLM_Format(arena.data(), bytes, config);
        DLM_GetPtSize(region, &usable0, &free0);
    }
    uint64_t free_now() const {
        uint64_t u = 0, f = 0;
        DLM_GetPtSize(region, &u, &f);
        return f;
    }
    uint64_t usable_now() const {
        uint64_t u = 0, f = 0;
        DLM_GetPtSize(region, &u, &f);
        return u;
    }
    // DLM_Alloc uses its size argument both ways: the request goes in, and the granted size, heads
    // included, comes out.
    void *alloc(uint64_t n, uint64_t *granted = nullptr) {
        uint64_t size = n;
        void *p = DLM_Alloc(region, &size);
        if (granted != nullptr) {
            *granted = size;
        }
        return p;
    }
    // Passes on the code of DLM_Free: 0 for a released block, 1 while references remain, 2 for a
    // block that was already free, otherwise an error.
    uint32_t free(void *p) {
        uint64_t size = 0;
        return DLM_Free(region, p, &size);
    }
    Arena arena;
    void *region;
    uint64_t usable0 = 0, free0 = 0;
};

TEST(DlmTables, SizeClasses) {
    for (uint32_t i = 0; i < 513; ++i) {
        // The index is a size in units of 8 bytes, so 513 entries cover 0 to 4096 bytes. The class
        // must hold that size and the class below must be too small for it.
        const uint32_t t = m_ucSizetoType[i];
        ASSERT_LT(t, DLM_TYPE_NUM);
        EXPECT_GE(m_usTypetoSize[t], 8 * i) << i;
        if (t > 0) {
            EXPECT_LT(m_usTypetoSize[t - 1], 8 * i) << "smallest class for " << i;
        }
    }
    for (uint32_t t = 35; t < DLM_TYPE_NUM; ++t) {
        // From class 35 on, n slices share 8192 bytes and n falls by one per class: class 53 has n
        // = 8 and 1024 bytes, class 52 has n = 9 and 910 rounded down to 904.
        const uint32_t n = 26 - (t - 35);
        EXPECT_EQ(m_usTypetoSize[t], 8192 / n / 8 * 8) << t;
    }
    EXPECT_EQ(DLM_TypeNumGet(), 60u);
    EXPECT_EQ(DLM_MemSliceByTypeGet(0), 24u);
    EXPECT_EQ(DLM_MemSliceByTypeGet(53), 1024u);
    // 60 is one past the last class and yields the largest slice size.
    EXPECT_EQ(DLM_MemSliceByTypeGet(60), 4096u);
    char buf[32];
    EXPECT_EQ(DLM_SliceHeadAdd(buf), buf + 16);
}

TEST(DlmAlgoTable, SlotsInOrder) {
    // Reading the struct as a flat array of function pointers pins the position of each member:
    // one that is inserted or moved shifts the slots and fails here.
    auto slots = reinterpret_cast<void (*const *)()>(&g_stDlmAlgo);
    for (size_t i = 0; i < VOS_MEMALGO_SLOTS; ++i) {
        const bool empty = i == 3 || i == 6 || i == 10 || i >= 21;
        EXPECT_EQ(slots[i] == nullptr, empty) << "slot " << i;
    }
    EXPECT_EQ(g_stDlmAlgo.pfnFormat, &DLM_Format);
    EXPECT_EQ(g_stDlmAlgo.pfnAlloc, &DLM_Alloc);
    EXPECT_EQ(g_stDlmAlgo.pfnFree, &DLM_Free);
    EXPECT_EQ(g_stDlmAlgo.pfnGetSliceSize, &DLM_GetSliceSize);
}

TEST(DlmFormat, MinimumSizeAndConfiguration) {
    struct Case {
        const char *name;
        uint64_t size;
        std::vector<uint32_t> config;
        bool ok;
        uint16_t page, largest;
    };
    // A region needs its largest slice plus 3556 bytes: 1024 + 3556 = 4580 is accepted, 4572 is
    // not. config[1] is the page size and config[2] the largest slice; 12000 and 300 are not
    // taken, and 8192 and 1024 apply instead.
    const std::vector<Case> cases = {
        {"one below the minimum", 1024 + 3556 - 8, {}, false, 0, 0},
        {"minimum", 1024 + 3556, {}, true, 8192, 1024},
        {"odd sizes fall back", 65536, {0, 12000, 300}, true, 8192, 1024},
        {"16 KiB pages, 4096 slices", 65536, {0, 16384, 4096}, true, 16384, 4096},
        {"256 slices lower the minimum", 256 + 3556, {0, 8192, 256}, true, 8192, 256},
        {"4096 slices raise it", 4096 + 3556 - 8, {0, 8192, 4096}, false, 0, 0},
    };
    for (const auto &c : cases) {
        Arena arena(c.size);
        clear_error();
        void *r = DLM_Format(arena.data(), c.size, c.config.empty() ? nullptr : c.config.data());
        ASSERT_EQ(r != nullptr, c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(last_error(), 22u) << c.name;
            continue;
        }
        auto *h = static_cast<dlm_region_head *>(r);
        EXPECT_EQ(h->magic, DLM_REGION_MAGIC) << c.name;
        EXPECT_EQ(h->page_size, c.page) << c.name;
        EXPECT_EQ(h->largest_slice, c.largest) << c.name;
        uint64_t usable = 0, free = 0;
        EXPECT_EQ(DLM_GetPtSize(r, &usable, &free), 0u);
        // Only the region head is deducted so far; page heads are charged when pages are opened.
        EXPECT_EQ(usable, c.size - sizeof(dlm_region_head)) << c.name;
        EXPECT_EQ(free, usable) << c.name;
    }
}

TEST(DlmAlloc, SizeClassOrBigBlock) {
    SKIP_IN_HOST_HEAP_MODE();
    struct Case {
        uint64_t request;
        uint32_t type;  // 60 for a big block
        uint64_t granted;
        int64_t usable;
    };
    // A request grows by a 16-byte head and is rounded up to a class: 9 + 16 = 25 gives 32, and
    // 1008 + 16 = 1024 just fits class 53. Beyond that it becomes a big block with 64 more bytes:
    // 1009 + 16 = 1025, rounded to 1032, plus 64 is 1096, of which 1096 - 80 = 1016 are usable.
    const std::vector<Case> cases = {
        {0, 0, 24, 8},          {8, 0, 24, 8},          {9, 1, 32, 16},
        {1000, 53, 1024, 1008}, {1008, 53, 1024, 1008}, {1009, 60, 1096, 1016},
        {5000, 60, 5080, 5000},
    };
    Region r;
    for (const auto &c : cases) {
        uint64_t granted = 0;
        void *p = r.alloc(c.request, &granted);
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << c.request;
        EXPECT_EQ(granted, c.granted) << c.request;
        uint32_t type = 0;
        uint64_t size = 0;
        EXPECT_EQ(DLM_MemGetTypeAndSize(p, &type, &size), 0u) << c.request;
        EXPECT_EQ(type, c.type) << c.request;
        EXPECT_EQ(size, c.granted) << c.request;
        EXPECT_EQ(DLM_GetSliceSize(p), c.usable) << c.request;
        uint32_t ref = 0;
        EXPECT_EQ(DLM_GetRef(p, &ref), 0u);
        EXPECT_EQ(ref, 1u) << c.request;
        std::memset(p, 0xA5, static_cast<size_t>(c.usable));
    }
    uint32_t type = 0;
    // The size passed here already includes the head, so 1024 is the last slice size and 1032 the
    // first for a big block.
    DLM_MemTypeBySizeGet(r.region, 1024, &type);
    EXPECT_EQ(type, 53u);
    DLM_MemTypeBySizeGet(r.region, 1032, &type);
    EXPECT_EQ(type, 60u);
}

TEST(DlmAlloc, RequestSizesThatWrap) {
    Region r;
    // Adding the 16-byte head wraps for these: UINT64_MAX - 15 becomes 0 and UINT64_MAX becomes
    // 15. They must be refused, not served as tiny blocks.
    const std::vector<uint64_t> sizes = {UINT64_MAX, UINT64_MAX - 7, UINT64_MAX - 15};
    for (uint64_t n : sizes) {
        clear_error();
        EXPECT_EQ(r.alloc(n), nullptr) << n;
        EXPECT_EQ(last_error(), 22u) << n;
    }
    EXPECT_EQ(r.free_now(), r.free0);
}

TEST(DlmPages, SlicesPerPage) {
    SKIP_IN_HOST_HEAP_MODE();
    struct Case {
        uint64_t request;
        uint32_t type;
        uint32_t slices;
    };
    // The slice count is 8192 divided by the slice size: 8 + 16 = 24 gives 341, 100 + 16 rounds to
    // 120 and gives 68, 880 + 16 rounds to 904 and gives 9.
    const std::vector<Case> cases = {{8, 0, 341}, {1000, 53, 8}, {100, 12, 68}, {880, 52, 9}};
    for (const auto &c : cases) {
        Region r;
        void *p = r.alloc(c.request);
        ASSERT_NE(p, nullptr);
        uint32_t total = 0, free = 0;
        DLM_MemPtFreeNumbyTypeGet(r.region, c.type, &total, &free);
        EXPECT_EQ(total, c.slices) << c.request;
        EXPECT_EQ(free, c.slices - 1) << c.request;
        const uint64_t s = m_usTypetoSize[c.type];
        EXPECT_EQ(r.usable_now(), r.usable0 - kPageHead) << c.request;
        // The unused slices of an open page still count as free, so only the page head and the one
        // slice are missing.
        EXPECT_EQ(r.free_now(), r.free0 - kPageHead - s) << c.request;
        // Freeing the only used slice gives the page back at once.
        EXPECT_EQ(r.free(p), 0u);
        EXPECT_EQ(r.usable_now(), r.usable0) << c.request;
        EXPECT_EQ(r.free_now(), r.free0) << c.request;
        DLM_MemPtFreeNumbyTypeGet(r.region, c.type, &total, &free);
        EXPECT_EQ(total, 0u) << c.request;
    }
    Region r;
    uint32_t total = 0, free = 0;
    // 60 names no slice class, so both outputs are set to all ones.
    DLM_MemPtFreeNumbyTypeGet(r.region, 60, &total, &free);
    EXPECT_EQ(total, 0xFFFFFFFFu);
    EXPECT_EQ(free, 0xFFFFFFFFu);
}

TEST(DlmPages, FullPageLeavesListAndComesBackToFront) {
    SKIP_IN_HOST_HEAP_MODE();
    Region r;
    std::vector<void *> page1;
    for (int i = 0; i < 8; ++i) {
        page1.push_back(r.alloc(1000));
    }
    uint32_t total = 0, free = 0;
    DLM_MemPtFreeNumbyTypeGet(r.region, 53, &total, &free);
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(free, 0u);
    void *first_of_page2 = r.alloc(1000);
    DLM_MemPtFreeNumbyTypeGet(r.region, 53, &total, &free);
    EXPECT_EQ(total, 16u) << "a full page makes the next request open a new page";
    // Freeing a slice of the full page puts that page first again.
    ASSERT_EQ(r.free(page1[3]), 0u);
    // This fills page 1 again, so the request after it moves on to page 2 and gets the second
    // slice there, 1024 bytes behind the first.
    EXPECT_EQ(r.alloc(1000), page1[3]);
    void *next = r.alloc(1000);
    EXPECT_NE(next, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(next) - reinterpret_cast<uintptr_t>(first_of_page2),
              1024u);
}

TEST(DlmFree, RepeatedFreeAndReferenceCounts) {
    Region r;
    // 8 is small enough for a slice and 2000 is not, so both kinds of block go through the same
    // counting.
    for (uint64_t n : {8u, 2000u}) {
        void *p = r.alloc(n);
        const uint64_t free_in_use = r.free_now();
        EXPECT_EQ(DLM_IncRef(p), 0u) << n;
        uint32_t ref = 0;
        DLM_GetRef(p, &ref);
        EXPECT_EQ(ref, 2u) << n;
        // A free takes away one reference; the memory counts as used until the last one is gone.
        EXPECT_EQ(r.free(p), 1u) << "still referenced, " << n;
        EXPECT_EQ(r.free_now(), free_in_use) << n;
        uint64_t size = 12345;
        EXPECT_EQ(DLM_Free(r.region, p, &size), 0u) << n;
        EXPECT_GT(size, n) << n;
        EXPECT_EQ(r.free_now(), r.free0) << n;
#ifndef PELK_DLM_HOST_HEAP
        // The head word stays readable in the region: a second free is seen.
        EXPECT_EQ(r.free(p), 2u) << n;
        EXPECT_EQ(r.free_now(), r.free0) << n;
        clear_error();
        EXPECT_EQ(DLM_IncRef(p), DLM_ERR_REF_ZERO) << n;
        EXPECT_EQ(last_error(), DLM_ERR_REF_ZERO);
#endif
    }
    void *p = r.alloc(64);
    // The count starts at 1, so 254 increments bring it to its limit of 255. One more is refused
    // and leaves the count as it was.
    for (int i = 1; i < 255; ++i) {
        ASSERT_EQ(DLM_IncRef(p), 0u);
    }
    EXPECT_EQ(DLM_IncRef(p), DLM_ERR_REF_OVERLOAD);
    uint32_t ref = 0;
    DLM_GetRef(p, &ref);
    EXPECT_EQ(ref, 255u);
    for (int i = 1; i < 255; ++i) {
        ASSERT_EQ(r.free(p), 1u);
    }
    EXPECT_EQ(r.free(p), 0u);
    EXPECT_EQ(r.free_now(), r.free0);
}

#ifdef PELK_DLM_HOST_HEAP
// Blocks lie outside the arena in this build, yet the region's counters still move by the granted
// size. The usable size equals the request to the byte: 1009 stays 1009 and is not rounded to
// 1016.
TEST(DlmHostHeap, BlocksComeFromTheHostWithExactSizes) {
    Region r;
    for (uint64_t n : {1u, 8u, 1000u, 1009u, 70000u}) {
        uint64_t granted = n;
        void *p = DLM_Alloc(r.region, &granted);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_FALSE(r.arena.contains(p)) << n;
        EXPECT_EQ(DLM_GetSliceSize(p), static_cast<int64_t>(n)) << n;
        EXPECT_EQ(r.free_now(), r.free0 - granted) << n;
        uint64_t size = 0;
        EXPECT_EQ(DLM_Free(r.region, p, &size), 0u) << n;
        EXPECT_EQ(size, granted) << n;
        EXPECT_EQ(r.free_now(), r.free0) << n;
    }
}
#endif

TEST(DlmFree, RefusesForeignAndDamagedBlocks) {
    SKIP_IN_HOST_HEAP_MODE();
    Region r;
    void *slice = r.alloc(100);
    void *big = r.alloc(3000);
    const uint64_t free_before = r.free_now();
    // A block's head word is looked for 16 bytes in front of it: &foreign[2] therefore has
    // foreign[0] as its head, and &foreign[4], used at the end, has the zero in foreign[2].
    uint64_t foreign[8] = {0xB010000D, 0, 0, 0};
    struct Case {
        const char *name;
        void *block;
        vos_errcode want;
    };
    std::vector<Case> cases = {
        {"null", nullptr, DLM_ERR_SLICE_DAMAGED},
        {"outside the region", &foreign[2], DLM_ERR_SLICE_DAMAGED},
        {"middle of a slice", static_cast<char *>(slice) + 40, DLM_ERR_SLICE_DAMAGED},
        {"region head", static_cast<char *>(r.region) + 16, DLM_ERR_SLICE_DAMAGED},
    };
    for (const auto &c : cases) {
        clear_error();
        // 7 is a marker: a refused free must leave the caller's size unwritten.
        uint64_t size = 7;
        EXPECT_EQ(DLM_Free(r.region, c.block, &size), c.want) << c.name;
        EXPECT_EQ(last_error(), c.want) << c.name;
        EXPECT_EQ(size, 7u) << c.name;
        EXPECT_EQ(r.free_now(), free_before) << c.name;
    }
    // A head word that was overwritten.
    const uint64_t saved = word_at(slice, -16);
    put_word(slice, -16, 0x4141414141414141);
    EXPECT_EQ(r.free(slice), DLM_ERR_SLICE_DAMAGED);
    put_word(slice, -16, saved);
    // A slice head whose page is not there.
    put_word(slice, -16, saved + (8 << 4));
    // From bit 4 up the head word holds the distance back to the page in units of 8 bytes. Adding
    // 8 makes it point 64 bytes before the real page head, where no page begins.
    EXPECT_EQ(r.free(slice), DLM_ERR_PAGE_DAMAGED);
    put_word(slice, -16, saved);
    // A slice head forged inside a block's data names a page but no slice.
    void *data = r.alloc(200);
    // data + 40 lies 56 bytes, or 7 units, behind the real head at data - 16, so the forged word
    // leads to the right page. The block that belongs to this head starts 16 bytes later, at data
    // + 56.
    put_word(data, 40, word_at(data, -16) + (7 << 4));  // distance of data + 40 in its page
    EXPECT_EQ(r.free(static_cast<char *>(data) + 56), DLM_ERR_SLICE_DAMAGED);
    EXPECT_EQ(r.free(data), 0u);
    // A big block whose chunk the segment allocator refuses keeps its count.
    const uint64_t magic = word_at(big, -16 - 64);
    put_word(big, -16 - 64, 0);
    const vos_errcode rc = r.free(big);
    // 0, 1 and 2 are the outcomes of an intact block, so a failed release must return something
    // else. The count has to be 1 again as well, or the free after the repair would not release
    // the block.
    EXPECT_NE(rc, 0u);
    EXPECT_NE(rc, 1u);
    EXPECT_NE(rc, 2u);
    uint32_t ref = 0;
    DLM_GetRef(big, &ref);
    EXPECT_EQ(ref, 1u);
    put_word(big, -16 - 64, magic);
    EXPECT_EQ(r.free_now(), free_before);
    EXPECT_EQ(r.free(big), 0u);
    EXPECT_EQ(r.free(slice), 0u);
    EXPECT_EQ(r.free_now(), r.free0);

    clear_error();
    uint32_t type = 0;
    uint64_t size = 0;
    EXPECT_EQ(DLM_MemGetTypeAndSize(&foreign[4], &type, &size), DLM_ERR_NO_HEAD);
    EXPECT_EQ(type, 0xFFFFFFFFu);
    EXPECT_EQ(size, UINT64_MAX);
    EXPECT_EQ(DLM_GetRef(&foreign[4], &ref), 22u);
    EXPECT_EQ(DLM_IncRef(&foreign[4]), 22u);
    EXPECT_EQ(DLM_GetSliceSize(&foreign[4]), -1);
}

TEST(DlmDamage, DamagedPageIsSetAside) {
    SKIP_IN_HOST_HEAP_MODE();
    Region r;
    // Two pages of class 53 with free slices: fill page 1, open page 2, then
    // free one slice of page 1 so that it is first in the list again.
    std::vector<void *> page1;
    for (int i = 0; i < 8; ++i) {
        page1.push_back(r.alloc(1000));
    }
    void *in_page2 = r.alloc(1000);
    ASSERT_EQ(r.free(page1[0]), 0u);
    // The first slice follows the page head directly, so stepping back over the slice head and the
    // page head finds it.
    auto *page1_head = reinterpret_cast<dlm_page *>(static_cast<char *>(page1[0]) - 16 - kPageHead);
    ASSERT_EQ(page1_head->magic, DLM_PAGE_MAGIC);
    page1_head->magic = 0;
    clear_error();
    void *p = r.alloc(1000);
    ASSERT_NE(p, nullptr);
    // Errno reports the damaged page even though the allocation succeeds, so a set errno alone
    // does not mean that a request failed.
    EXPECT_EQ(last_error(), DLM_ERR_PAGE_DAMAGED);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), reinterpret_cast<uintptr_t>(in_page2) + 1024)
        << "served from the next intact page";

    // A damaged free list moves its page to the quarantine.
    Region q;
    void *a = q.alloc(8);
    void *b = q.alloc(8);
    ASSERT_EQ(q.free(b), 0u);
    put_word(b, -16, 0);  // b is the page's first free slice now
    clear_error();
    void *c = q.alloc(8);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(last_error(), DLM_ERR_SLICE_DAMAGED);
    EXPECT_NE(c, b);
    auto *qh = static_cast<dlm_region_head *>(q.region);
    // An empty list head points to itself; another value shows that the page was filed here.
    EXPECT_NE(qh->classes[DLM_QUARANTINE_TYPE].next, reinterpret_cast<uintptr_t>(&qh->classes[60]));
    EXPECT_EQ(q.free(a), 0u);
}

TEST(DlmQueries, UsageAndMaxUsable) {
    SKIP_IN_HOST_HEAP_MODE();
    Region r(64 * 1024);
    EXPECT_EQ(DLM_MaxUsableSizeGet(nullptr), 0u);
    const uint64_t max0 = DLM_MaxUsableSizeGet(r.region);
    EXPECT_GT(max0, 1024u);
    // Taking the largest block leaves too little for a page and its head, so even 16 bytes fail
    // afterwards.
    void *big = r.alloc(max0);
    ASSERT_NE(big, nullptr) << "the reported size can be had";
    EXPECT_EQ(r.alloc(16), nullptr) << "no room for a page";
    ASSERT_EQ(r.free(big), 0u);
    void *s1 = r.alloc(8);
    void *s2 = r.alloc(100);
    void *b1 = r.alloc(2000);
    uint64_t bytes = 0;
    uint32_t count = 0;
    DLM_MemPtGetUsedBlock(r.region, &bytes, &count);
    EXPECT_EQ(count, 3u);
    // Granted sizes are counted: 8 + 16 = 24, 100 + 16 rounded to 120, and 2000 + 16 + 64 = 2080.
    EXPECT_EQ(bytes, 24u + 120u + 2080u);
    // The call adds to the values it finds, hence the 10s. usage[1] gains the slices of open pages
    // plus the big blocks, usage[2] the blocks in use.
    uint32_t usage[3] = {0, 10, 10};
    DLM_MemGetUsageInfo(r.region, usage);
    EXPECT_EQ(usage[1], 10u + 341u + 68u + 1u);
    EXPECT_EQ(usage[2], 10u + 3u);
    DLM_MemPtGetUsedBlock(nullptr, &bytes, &count);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(count, 0u);
    for (void *p : {s1, s2, b1}) {
        EXPECT_EQ(r.free(p), 0u);
    }
    EXPECT_EQ(r.free_now(), r.free0);
}

TEST(DlmPieces, AppendAndUnAppend) {
    SKIP_IN_HOST_HEAP_MODE();
    Region r(8192);
    Arena piece(64 * 1024);
    clear_error();
    EXPECT_EQ(DLM_Append(r.region, piece.data(), 1024 + 156 - 8), 22u);
    EXPECT_EQ(last_error(), 22u);
    ASSERT_EQ(DLM_Append(r.region, piece.data(), piece.size()), 0u);
    EXPECT_EQ(r.usable_now(), r.usable0 + piece.size() - 24);
    // 30000 bytes cannot fit into the 8192-byte region, so the block must come from the piece and
    // keeps it from being removed.
    void *p = r.alloc(30000);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(piece.contains(p));
    EXPECT_EQ(DLM_UnAppend(r.region, piece.data()), 22u) << "a block is still in use";
    EXPECT_EQ(r.free(p), 0u);
    EXPECT_EQ(DLM_UnAppend(r.region, nullptr), 22u);
    EXPECT_EQ(DLM_UnAppend(r.region, piece.data()), 0u);
    EXPECT_EQ(r.usable_now(), r.usable0);
    EXPECT_EQ(r.free_now(), r.free0);
    EXPECT_EQ(r.alloc(30000), nullptr);
    EXPECT_EQ(DLM_UnAppend(r.region, piece.data()), 22u) << "already removed";
}

}  // namespace
