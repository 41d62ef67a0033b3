/*
 * Checks the compatibility calls for memory and locks, which draw on the system partition. The
 * tests read the head word in front of a block to see its owner, and those that allocate compare
 * the partition's free size with its starting value to find leaks. A lock from VOS_LockInit also
 * occupies a block there, so the lock tests use the same balance.
 */
#include "platform/core/vos_compat_mem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/tests/core/log_capture.h"
#include "platform/tests/core/platform_start.h"
#include "platform/core/vos_mempt.h"

namespace {

class CompatMem : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::test::StartMemory();
        // Taken after start-up, so that memory used by start-up itself does not count as a leak of
        // the test.
        free_at_start_ = FreeSize();
    }
    static uint64_t FreeSize() { return VOS_MemPtFreeSizeGet(g_ucSysMemPtNo.load()); }
    // Reads the 8 bytes just before the block, where the partition keeps its head word. p must be
    // a block that was handed out, as nothing is checked here; memcpy avoids reading through a
    // pointer of the wrong type.
    static uint64_t HeadWord(const void *p) {
        uint64_t w = 0;
        std::memcpy(&w, static_cast<const uint8_t *>(p) - 8, sizeof w);
        return w;
    }

    pelk::test::LogCapture log_;
    uint64_t free_at_start_ = 0;
};

TEST_F(CompatMem, ModuleIdBecomesTheOwnerHandle) {
    struct Case {
        uint32_t mid;
        uint32_t handle;
    };
    // The two 16-bit halves swap places: 0x10002 is 0x0001 and 0x0002, which gives 0x20001. The
    // block head must then carry that handle, whichever of the three allocation calls made the
    // block.
    const std::vector<Case> cases = {
        {0, 0}, {0x10002, 0x20001}, {0x5, 0x50000}, {0xFFFF0000, 0xFFFF}, {0x12345678, 0x56781234},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(VOS_ConverMIDTOHandle(c.mid), c.handle) << c.mid;
        for (int form = 0; form < 3; ++form) {
            void *p = form == 0   ? VOS_Malloc(c.mid, 24)
                      : form == 1 ? VOS_RawMalloc(c.mid, 0, 24)
                                  : VOS_Mem_Calloc(c.mid, 0, 24);
            ASSERT_NE(p, nullptr) << c.mid << " form " << form;
            EXPECT_EQ(HeadWord(p), vos_mempt_head_word(0, c.handle)) << c.mid << " form " << form;
            EXPECT_EQ(VOS_Free(p), 0u);
        }
    }
    EXPECT_EQ(FreeSize(), free_at_start_);
}

TEST_F(CompatMem, SizeZeroAndCallocClearing) {
    // Successful calls need not reset errno, so it is zeroed to prove that the next call set it.
    errno = 0;
    EXPECT_EQ(VOS_Malloc(0, 0), nullptr);
    EXPECT_EQ(errno, 22);
    EXPECT_EQ(VOS_Mem_Calloc(0, 0, 0), nullptr);
    // Dirty a block, free it, and take the same slice again through calloc.
    auto *dirty = static_cast<uint8_t *>(VOS_Malloc(0, 200));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xEE, 200);
    ASSERT_EQ(VOS_Free(dirty), 0u);
    auto *clean = static_cast<uint8_t *>(VOS_Mem_Calloc(7, 0, 200));
    ASSERT_NE(clean, nullptr);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(clean[i], 0) << i;
    }
    uint32_t refs = 0;
    EXPECT_EQ(VOS_Mem_GetRef(clean, &refs), 0u);
    EXPECT_EQ(refs, 1u);
    // The block was allocated for module 7, but the moved one carries handle 0, so the owner is
    // not inherited.
    auto *moved = static_cast<uint8_t *>(VOS_Mem_ReMalloc(clean, 20));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(HeadWord(moved), vos_mempt_head_word(0, 0)) << "reallocation is owned by handle 0";
    // Size 0 frees the block and returns null, so the free that follows must be reported as a
    // repeated one.
    EXPECT_EQ(VOS_Mem_ReMalloc(moved, 0), nullptr);
    EXPECT_EQ(VOS_Free(moved), VOS_ERRNO_MEM_REFREE) << "already freed by the reallocation";
    EXPECT_EQ(FreeSize(), free_at_start_);
}

TEST_F(CompatMem, CopySafeAndCompare) {
    const char src[] = "0123456789";
    struct Case {
        const char *name;
        bool dest;
        size_t dest_size;
        bool source;
        size_t length;
        int32_t result;
        const char *expected;
    };
    // A length of 0 succeeds even with a null destination, while a null pointer or a destination
    // size of 0 gives -1 when there are bytes to copy. A copy too long for the destination is cut
    // and still returns 0; the terminator after "0123" comes from the zeroed buf.
    const std::vector<Case> cases = {
        {"fits", true, 16, true, 10, 0, "0123456789"},
        {"truncated to the destination", true, 4, true, 10, 0, "0123"},
        {"length 0 with null destination", false, 0, true, 0, 0, ""},
        {"null destination", false, 16, true, 3, -1, ""},
        {"null source", true, 16, false, 3, -1, ""},
        {"destination size 0", true, 0, true, 3, -1, ""},
    };
    for (const auto &c : cases) {
        char buf[16] = {};
        EXPECT_EQ(VOS_Mem_Copy_Safe(c.dest ? buf : nullptr, c.dest_size, c.source ? src : nullptr,
                                    c.length),
                  c.result)
            << c.name;
        EXPECT_STREQ(buf, c.expected) << c.name;
    }
    // The return value tells whether the arguments were accepted, and the comparison result goes
    // to out. 99 is a marker that must survive the refused calls further down.
    int32_t out = 99;
    EXPECT_EQ(VOS_Mem_Cmp("abc", "abd", 3, &out), 0);
    EXPECT_LT(out, 0);
    EXPECT_EQ(VOS_Mem_Cmp("abc", "abd", 2, &out), 0);
    EXPECT_EQ(out, 0);
    out = 99;
    EXPECT_EQ(VOS_Mem_Cmp(nullptr, "abd", 2, &out), -1);
    EXPECT_EQ(VOS_Mem_Cmp("abc", nullptr, 2, &out), -1);
    EXPECT_EQ(out, 99);
    EXPECT_EQ(VOS_Mem_Cmp("abc", "abc", 2, nullptr), -1);
}

// The free size is compared once, after all 10000 cycles, so a block lost in even one of them
// shows up.
TEST_F(CompatMem, LockCyclesLeaveThePartitionAsItWas) {
    for (int i = 0; i < 10000; ++i) {
        void *lock = VOS_LockInit();
        ASSERT_NE(lock, nullptr) << i;
        ASSERT_EQ(VOS_Lock(lock), 0u) << i;
        ASSERT_EQ(VOS_UnLock(lock), 0u) << i;
        ASSERT_EQ(VOS_LockDestroy(lock), 0u) << i;
    }
    EXPECT_EQ(FreeSize(), free_at_start_);
}

// ThreadSanitizer reports the deliberate misuse itself: the case is not
// built there (a skipped test would fail the run).
#if !defined(PELK_TSAN)
TEST_F(CompatMem, LockIsNotRecursive) {
    void *lock = VOS_LockInit();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(VOS_LockLock(lock), 0u);
    EXPECT_EQ(VOS_LockLock(lock), static_cast<uint32_t>(EDEADLK)) << "second take by the holder";
    // A held lock is not destroyed and its block stays allocated.
    const uint64_t free_with_lock = FreeSize();
    EXPECT_EQ(VOS_LockDestroy(lock), 14u);
    EXPECT_EQ(FreeSize(), free_with_lock);
    EXPECT_EQ(VOS_LockUnLock(lock), 0u);
    EXPECT_EQ(VOS_LockUnLock(lock), static_cast<uint32_t>(EPERM));
    EXPECT_EQ(VOS_LockDestroy(lock), 0u);
    EXPECT_EQ(FreeSize(), free_at_start_);
}
#endif

TEST_F(CompatMem, LockExcludesOtherThreads) {
    void *lock = VOS_LockInit();
    ASSERT_NE(lock, nullptr);
    // Guarded by the lock alone: 4 threads times 5000 rounds must give 20000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                ASSERT_EQ(VOS_Lock(lock), 0u);
                ++counter;
                ASSERT_EQ(VOS_UnLock(lock), 0u);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(counter, 20000);
    EXPECT_EQ(VOS_LockDestroy(lock), 0u);
    EXPECT_EQ(FreeSize(), free_at_start_);
}

}  // namespace
