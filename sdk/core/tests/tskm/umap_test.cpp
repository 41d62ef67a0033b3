/*
 * Checks umap, an array of equally sized slots that grows on demand: the capacity chosen at the
 * start, growth that keeps old slots and clears new ones, and the release of stored pointers. Each
 * test takes its own map through umap_init, perhaps umap_make_space, and umap_uninit. Growing can
 * move the array, so slot pointers are fetched again from map.array afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sdk/core/tests/tskm/tskm_test_util.h"
#include "sdk/core/tskm/umap.h"
#include "platform/core/vos_compat_mem.h"

namespace {

class UmapTest : public ::testing::Test {
protected:
    // The platform is enough here, as the maps need its memory calls but no task manager.
    void SetUp() override { tskm_test::StartPlatform(); }
};

// Tests slots from up to but not including to, so equal bounds give true. With 8-byte slots, 16 to
// 32 covers bytes 128 to 255.
bool AllZero(const umap &map, uint32_t from, uint32_t to) {
    const auto *bytes = static_cast<const unsigned char *>(map.array);
    for (size_t i = size_t{from} * map.element_size; i < size_t{to} * map.element_size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST_F(UmapTest, InitRoundsUpToAPowerOfTwoFromSixteen) {
    struct Case {
        uint32_t n;
        uint32_t element_size;
        uint32_t capacity;
    };
    // The capacity is the smallest power of two above n, and at least 16: 15 gives 16, but 16
    // already gives 32, so index n itself always fits.
    const std::vector<Case> cases = {
        {1, sizeof(void *), 16},
        {14, sizeof(void *), 16},
        {15, sizeof(void *), 16},
        {16, sizeof(void *), 32},
        {23, sizeof(void *), 32},
        {31, 24, 32},
        {32, 24, 64},
        {100, 1, 128},
    };
    for (const Case &c : cases) {
        umap map{};
        ASSERT_EQ(umap_init(&map, c.n, c.element_size), 0) << "n=" << c.n;
        EXPECT_EQ(map.capacity, c.capacity) << "n=" << c.n;
        EXPECT_EQ(map.element_size, c.element_size) << "n=" << c.n;
        EXPECT_TRUE(AllZero(map, 0, map.capacity)) << "n=" << c.n;
        umap_uninit(&map, nullptr);
        EXPECT_EQ(map.array, nullptr);
        EXPECT_EQ(map.capacity, 0u);
    }
}

TEST_F(UmapTest, InitRefusesMissingMapZeroSlotsAndZeroSize) {
    umap map{};
    EXPECT_EQ(umap_init(nullptr, 14, 8), -1);
    EXPECT_EQ(umap_init(&map, 0, 8), -1);
    EXPECT_EQ(umap_init(&map, 14, 0), -1);
    EXPECT_EQ(map.array, nullptr);
}

TEST_F(UmapTest, MakeSpaceGrowsOnlyPastTheCapacity) {
    struct Case {
        const char *name;
        uint32_t index;
        int32_t result;
        uint32_t capacity;
    };
    // An index that already fits also returns -1, with nothing changed. 100 goes to 128 in one
    // step, while 0x80000000 would need 2^32 slots, which 32 bits cannot hold.
    const std::vector<Case> cases = {
        {"inside", 15, -1, 16},
        {"zero", 0, -1, 16},
        {"at capacity", 16, 0, 32},
        {"far", 100, 0, 128},
        {"no power of two left", 0x80000000u, -1, 16},
        {"largest", 0xFFFFFFFFu, -1, 16},
    };
    for (const Case &c : cases) {
        umap map{};
        ASSERT_EQ(umap_init(&map, 14, sizeof(void *)), 0);
        void **slots = static_cast<void **>(map.array);
        int marker = 0;
        slots[3] = &marker;
        slots[15] = &marker;
        const void *before = map.array;
        EXPECT_EQ(umap_make_space(&map, c.index), c.result) << c.name;
        EXPECT_EQ(map.capacity, c.capacity) << c.name;
        slots = static_cast<void **>(map.array);
        EXPECT_EQ(slots[3], &marker) << c.name << ": kept";
        EXPECT_EQ(slots[15], &marker) << c.name << ": kept";
        EXPECT_TRUE(AllZero(map, 16, map.capacity)) << c.name << ": new slots cleared";
        if (c.result != 0) {
            EXPECT_EQ(map.array, before) << c.name << ": unchanged";
        }
        // The markers point at a local variable, so they are taken out before umap_uninit can
        // treat them as blocks to free.
        slots[3] = nullptr;
        slots[15] = nullptr;
        umap_uninit(&map, nullptr);
    }
    EXPECT_EQ(umap_make_space(nullptr, 20), -1);
}

TEST_F(UmapTest, WideSlotsKeepTheirBytesWhenTheMapGrows) {
    umap map{};
    ASSERT_EQ(umap_init(&map, 16, 24), 0);
    ASSERT_EQ(map.capacity, 32u);
    auto *bytes = static_cast<unsigned char *>(map.array);
    for (size_t i = 0; i < 32 * 24; ++i) {
        // Slot 0 starts with 1 and slot 1 with 24 * 7 + 1 = 169, so a copy made with the wrong
        // slot width shows up.
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    ASSERT_EQ(umap_make_space(&map, 40), 0);
    ASSERT_EQ(map.capacity, 64u);
    bytes = static_cast<unsigned char *>(map.array);
    for (size_t i = 0; i < 32 * 24; ++i) {
        ASSERT_EQ(bytes[i], static_cast<unsigned char>(i * 7 + 1)) << "byte " << i;
    }
    EXPECT_TRUE(AllZero(map, 32, 64));
    umap_uninit(&map, nullptr);
}

std::vector<void *> g_freed;
void RecordAndFree(void *block) {
    g_freed.push_back(block);
    (void)VOS_Free(block);
}

TEST_F(UmapTest, UninitFreesEveryStoredPointerThenTheArray) {
    umap map{};
    ASSERT_EQ(umap_init(&map, 14, sizeof(void *)), 0);
    void **slots = static_cast<void **>(map.array);
    void *first = VOS_Malloc(0, 8);
    void *last = VOS_Malloc(0, 8);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    slots[0] = first;
    // The first and last of the 16 slots are used, so a walk that stops early would miss one.
    slots[15] = last;
    void *array = map.array;
    g_freed.clear();
    umap_uninit(&map, RecordAndFree);
    // The callback gets the stored pointers in slot order and the array last, and the 14 empty
    // slots never reach it.
    EXPECT_EQ(g_freed, (std::vector<void *>{first, last, array}));
    EXPECT_EQ(map.array, nullptr);
    EXPECT_EQ(map.capacity, 0u);

    g_freed.clear();
    umap_uninit(&map, RecordAndFree);
    umap_uninit(nullptr, RecordAndFree);
    EXPECT_TRUE(g_freed.empty()) << "an empty map frees nothing";
}

}  // namespace
