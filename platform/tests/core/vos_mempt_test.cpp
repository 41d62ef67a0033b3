/*
 * Checks the partition allocator: allocation, free, reallocation, lookups, creation of partitions
 * and registration of algorithms. A block carries an 8-byte head word with its partition and owner
 * handle, and a free finds the partition through it. The fixture records the free size of the
 * system partition, which the tests use to show that nothing leaked. Partitions last for the whole
 * process, so tests that need partition 1, 3 or 5 to be absent must run before CreateRefusals when
 * they share a process with it, as they do in the order here.
 */
#include "platform/core/vos_mempt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/core/log_capture.h"
#include "platform/tests/core/platform_start.h"

namespace {

class MemPt : public ::testing::Test {
protected:
    void SetUp() override {
        // Start-up comes first, because it creates the partition whose number and free size are
        // read next.
        pelk::test::StartMemory();
        sys_ = g_ucSysMemPtNo.load();
        free_at_start_ = VOS_MemPtFreeSizeGet(sys_);
    }
    uint64_t FreeSize() const { return VOS_MemPtFreeSizeGet(sys_); }

    pelk::test::LogCapture log_;
    uint8_t sys_ = 0;
    uint64_t free_at_start_ = 0;
};

TEST_F(MemPt, SystemPartitionAfterStartUp) {
    EXPECT_EQ(sys_, 0);
    EXPECT_EQ(g_ucExtMemPtNo.load(), 0);
    // 0x55 is neither outcome: a hit writes 0 and an unknown name writes 0xFF, so a failed lookup
    // shows in the number as well as in the return value.
    uint8_t n = 0x55;
    EXPECT_EQ(VOS_MemPtNoGet("SYSPT", &n), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(VOS_MemPtNoGet("EXTPT", &n), 0xFFFFFFFFu);
    EXPECT_EQ(n, 0xFF);
    EXPECT_EQ(VOS_MemPtNoGet(nullptr, &n), 22u);
    EXPECT_EQ(VOS_MemPtNoGet("SYSPT", nullptr), 22u);
    // The partition holds 5 MiB, of which its own bookkeeping has to take less than 64 KiB.
    EXPECT_GT(free_at_start_, 5u * 1024 * 1024 - 64 * 1024);
    EXPECT_LE(free_at_start_, 5u * 1024 * 1024);
    // A second start-up cannot create "SYSPT" again.
    EXPECT_EQ(vosMemPtInit(nullptr), VOS_ERRNO_MEMPT_EXIST);
    EXPECT_TRUE(log_.contains("Partition(SYSPT) already exists."));
    EXPECT_TRUE(log_.contains("Create system partion fail."));
}

TEST_F(MemPt, AllocRefusesBadArguments) {
    struct Case {
        const char *name;
        bool with_source;
        uint8_t number;
        uint64_t size;
        const char *message;
    };
    // Partition numbers run from 0 to 7, so 8 is out of range while 1 is valid but absent, and the
    // messages differ. The last size is 2^64 - 4: adding just the 8-byte head would wrap it to 4,
    // and a tiny block could pass for a huge one.
    const std::vector<Case> cases = {
        {"size 0", false, 0, 0, "[BRENVO-VOS_MemAlloc]:Invalid param ucPtNo(0) or uvSize(0)."},
        {"partition 8", false, 8, 16, "Invalid param ucPtNo(8) or uvSize(16)."},
        {"partition 1 absent", false, 1, 16,
         "[BRENVO-VOS_MemAlloc]: MemPt(1) is not installed or PT may be damaged."},
        {"partition 1 absent, _F", true, 1, 16,
         "[BRENVO-VOS_MemAlloc_F]: MemPt(1) is not installed."},
        {"size wraps", false, 0, ~uint64_t{0} - 3, "is too big."},
    };
    for (const auto &c : cases) {
        // Cleared for each case, so that a message left by an earlier one cannot satisfy the
        // check.
        log_.clear();
        errno = 0;
        void *p = c.with_source ? VOS_MemAlloc_F(0, c.number, c.size, "f.c", 1)
                                : VOS_MemAlloc(0, c.number, c.size);
        EXPECT_EQ(p, nullptr) << c.name;
        EXPECT_EQ(errno, 22) << c.name;
        EXPECT_TRUE(log_.contains(c.message)) << c.name;
    }
    EXPECT_EQ(FreeSize(), free_at_start_);
}

TEST_F(MemPt, BlocksCarryTheirPartitionHeadWord) {
    struct Case {
        uint32_t handle;
        uint64_t size;
    };
    // The head keeps the low 16 bits of the handle, shifted left by 12. Handle 101 gives
    // 0xB006500D, 0x20001 loses its upper half and gives 0xB000100D, and 0xFFFF gives 0xBFFFF00D.
    const std::vector<Case> cases = {{0, 1}, {101, 24}, {0x20001, 1000}, {0xFFFF, 5000}};
    for (const auto &c : cases) {
        auto *p = static_cast<uint8_t *>(VOS_MemAlloc(c.handle, sys_, c.size));
        ASSERT_NE(p, nullptr) << c.handle;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << c.handle;
        uint64_t head = 0;
        std::memcpy(&head, p - 8, sizeof head);
        EXPECT_EQ(head, vos_mempt_head_word(sys_, c.handle)) << c.handle;
        // Spells the layout out in numbers, so that a wrong vos_mempt_head_word cannot confirm
        // itself. The constant has no partition bits set and therefore relies on sys_ being 0.
        EXPECT_EQ(head, 0xB000000Du | ((c.handle & 0xFFFFu) << 12)) << c.handle;
        // Writes every byte asked for. In a block that is too short, this would run into whatever
        // follows it.
        std::memset(p, 0x5A, c.size);
        EXPECT_EQ(VOS_MemFree(0, p), 0u) << c.handle;
    }
    EXPECT_EQ(FreeSize(), free_at_start_);
}

#ifndef PELK_DLM_HOST_HEAP
TEST_F(MemPt, UsableSizesFollowTheSliceClasses) {
    struct Case {
        uint64_t size;
        uint64_t usable_min;
        uint64_t usable_max;
    };
    // A request grows by the 8-byte partition head and the 16-byte DLM head. 1000 + 8 + 16 is
    // exactly 1024 and fills its slice, so 1001 no longer fits and becomes a big block, for which
    // the table gives a range instead of one size.
    const std::vector<Case> cases = {
        {1, 8, 8},           // 9 bytes asked of DLM: a 32-byte slice
        {8, 8, 8},           // 16 + 16 head = 32
        {1000, 1000, 1000},  // a 1024-byte slice
        {1001, 1001, 1100},  // a big block
    };
    for (const auto &c : cases) {
        void *p = VOS_MemAlloc(0, sys_, c.size);
        ASSERT_NE(p, nullptr) << c.size;
        const uint64_t usable = VOS_MemUsedSliceSizeGet(sys_, p);
        EXPECT_GE(usable, c.usable_min) << c.size;
        EXPECT_LE(usable, c.usable_max) << c.size;
        EXPECT_EQ(VOS_MemFree(0, p), 0u);
    }
    // Partition 1 does not exist here, so the answer is the error value and not a size.
    EXPECT_EQ(VOS_MemUsedSliceSizeGet(1, &cases), VOS_MEMPT_ERR_SIZE);
}
#endif

TEST_F(MemPt, FreeRefusesWhatItNeverHandedOut) {
    // Laid out like memory around a block, where the word before the tested address is taken as
    // the head. &fake[1] has 0x1234 before it, which lacks the head pattern, and &fake[3] has
    // 0xB00000FD, the pattern with 15 in the partition bits.
    alignas(8) uint64_t fake[4] = {0x1234, 0x5678, 0xB00000FD, 0};
    struct Case {
        const char *name;
        void *address;
        uint32_t result;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"null", nullptr, 22, "The Param pAddr is null."},
        {"no head before it", &fake[1], 22, "Inval Param pAddr"},
        {"head of partition 15", &fake[3], 22, "Inval Param pAddr"},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(VOS_MemFree(0, c.address), c.result) << c.name;
        EXPECT_EQ(errno, 22) << c.name;
        EXPECT_TRUE(log_.contains(c.message)) << c.name;
    }
    // A partition head naming a partition that does not exist.
    fake[2] = vos_mempt_head_word(5, 0);
    EXPECT_EQ(VOS_MemFree(0, &fake[3]), 22u);
    EXPECT_TRUE(log_.contains("the MemPtNo(5) is not install."));
    EXPECT_EQ(fake[0], 0x1234u);
    EXPECT_EQ(FreeSize(), free_at_start_);
}

TEST_F(MemPt, SecondFreeIsReported) {
    for (bool with_source : {false, true}) {
        // The block is freed twice with no allocation from the partition in between. A new request
        // might receive the same block, and the second free would then succeed.
        void *p = VOS_MemAlloc(101, sys_, 40);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(VOS_MemFree(0, p), 0u);
        // The baseline for the second free, which must not credit the same block again.
        const uint64_t free_after_first = FreeSize();
        errno = 0;
        const uint32_t rc = with_source ? VOS_MemFree_F(0, p, "f.c", 3) : VOS_MemFree(0, p);
        EXPECT_EQ(rc, VOS_ERRNO_MEM_REFREE) << with_source;
        EXPECT_EQ(static_cast<uint32_t>(errno), VOS_ERRNO_MEM_REFREE_NO) << with_source;
        EXPECT_EQ(FreeSize(), free_after_first) << with_source;
    }
    EXPECT_TRUE(log_.contains("[BRENVO-VOS_MemFree]:pAddress("));
    EXPECT_TRUE(log_.contains("repeatly free memory."));
    // The report names the owner given at allocation, 101, and not the 0 passed to the free. No
    // name is registered for 101, hence the null.
    EXPECT_TRUE(
        log_.contains("handle = 101, Handle Name = null, Ptno = 0,Refree File[line] = null[0]"));
    EXPECT_TRUE(log_.contains("Last free File[line] = null[0], Refree File[line] = null[0]"));
    EXPECT_EQ(FreeSize(), free_at_start_);
}

TEST_F(MemPt, ExhaustionFailsCleanlyAndSmallBlocksStillFit) {
    std::vector<void *> blocks;
    errno = 0;
    // 80 blocks of 64 KiB would fill 5 MiB to the last byte, and heads and bookkeeping lower that
    // number. The limit of 200 ends the loop if allocation does not fail at all, and the lower
    // bound of 60 catches a partition that gives up too early.
    for (;;) {
        void *p = VOS_MemAlloc(5, sys_, 64 * 1024);
        if (p == nullptr) {
            break;
        }
        blocks.push_back(p);
        ASSERT_LT(blocks.size(), 200u) << "5 MiB hold fewer than 200 blocks of 64 KiB";
    }
    EXPECT_GT(blocks.size(), 60u);
    EXPECT_EQ(static_cast<uint32_t>(errno), VOS_ERRNO_MEM_ALLOC_FAIL);
    EXPECT_TRUE(log_.contains("2 [BRENVO-VOS_MemAlloc]:alloc size(65536) failed info."));
    EXPECT_TRUE(log_.contains("PtNo=0,PtName=SYSPT,PtTotalSize="));
    EXPECT_TRUE(log_.contains("AppendSwitch=0,AppendNum=0,AppendedSize=0"));
    EXPECT_TRUE(log_.contains("Handle=5,HandleName=vos.pid.reserve5$,AllocFile[Line]=null[0]"));
    // The failed large request must leave the partition usable: 100 bytes still fit into what the
    // 64 KiB blocks left over.
    void *small = VOS_MemAlloc(0, sys_, 100);
    EXPECT_NE(small, nullptr);
    EXPECT_EQ(VOS_MemFree(0, small), 0u);
    for (void *p : blocks) {
        ASSERT_EQ(VOS_MemFree(0, p), 0u);
    }
    EXPECT_EQ(FreeSize(), free_at_start_);
}

// A log hook that breaks the rule and allocates while the partition reports a
// failure is refused instead of deadlocking or recursing.
std::atomic<int> g_nested_calls{0};
std::atomic<bool> g_nested_got_block{false};
// Leaves its findings in globals, because a hook is a plain function without a context argument. A
// block it does receive is freed again, so the free size stays balanced and the flag alone reports
// the broken rule.
void AllocatingHook(uint32_t, uint16_t, uint16_t, const char *, uint16_t, const char *, ...) {
    ++g_nested_calls;
    void *p = VOS_MemAlloc(0, 0, 16);
    if (p != nullptr) {
        g_nested_got_block = true;
        (void)VOS_MemFree(0, p);
    }
}

TEST_F(MemPt, CallbackThatAllocatesDuringAReportIsRefused) {
    // Replaces the hook set by log_ and keeps it, so it can be put back right after the failing
    // call. Later reports then reach the capture again.
    const osal_log_write_fn capture = m_pfOsalLogWriteHook.exchange(&AllocatingHook);
    // 6 MiB cannot fit into the 5 MiB partition, so this call is certain to fail and to report
    // through the hook.
    EXPECT_EQ(VOS_MemAlloc(0, sys_, 6 * 1024 * 1024), nullptr);
    m_pfOsalLogWriteHook.store(capture);
    // The count must be one: if the refused request inside the hook were reported through the hook
    // as well, it would call itself again.
    EXPECT_EQ(g_nested_calls.load(), 1);
    EXPECT_FALSE(g_nested_got_block.load());
    // Shows that the partition takes requests again once the report is over.
    void *p = VOS_MemAlloc(0, sys_, 16);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(VOS_MemFree(0, p), 0u);
    EXPECT_EQ(FreeSize(), free_at_start_);
}

TEST_F(MemPt, ReAllocMovesAndCopies) {
    EXPECT_EQ(VOS_MemReAlloc(0, sys_, nullptr, 0), nullptr) << "null and 0 is an allocation of 0";
    auto *p = static_cast<uint8_t *>(VOS_MemReAlloc(0, sys_, nullptr, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) {
        p[i] = static_cast<uint8_t>(i);
    }
    struct Case {
        uint64_t size;
        uint64_t kept;
    };
    // Growth keeps what the old block could hold; shrinking keeps the new size.
    const std::vector<Case> cases = {{16, 16}, {2000, 16}, {40, 16}};
    for (const auto &c : cases) {
        auto *q = static_cast<uint8_t *>(VOS_MemReAlloc(0, sys_, p, c.size));
        ASSERT_NE(q, nullptr) << c.size;
        EXPECT_NE(q, p) << "a block always moves";
        for (uint64_t i = 0; i < c.kept; ++i) {
            ASSERT_EQ(q[i], static_cast<uint8_t>(i)) << c.size << " at " << i;
        }
        // The reallocation has released the old block, so from here on the new pointer is the one
        // to use.
        p = q;
    }
    // Size 0 frees the block and returns null, which the free size on the next line confirms.
    EXPECT_EQ(VOS_MemReAlloc(0, sys_, p, 0), nullptr);
    EXPECT_EQ(FreeSize(), free_at_start_);
    // Two words, so that the 8 bytes read before &outside[1] lie within the array. They are zero
    // and therefore no head.
    alignas(8) uint64_t outside[2] = {};
    EXPECT_EQ(VOS_MemReAlloc(0, sys_, &outside[1], 10), nullptr);
    EXPECT_TRUE(log_.contains("is not in any PtNo"));
}

TEST_F(MemPt, ReferenceCountsAndLookups) {
    void *p = VOS_MemAlloc(0, sys_, 10);
    ASSERT_NE(p, nullptr);
    uint32_t count = 0;
    EXPECT_EQ(VOS_MemRefGet(p, &count), 0u);
    EXPECT_EQ(count, 1u);
    uint8_t n = 0xAA;
    EXPECT_EQ(VOS_MemPtFind(p, &n, VOS_MEMPT_NONE), 0u);
    EXPECT_EQ(n, sys_);
    EXPECT_EQ(VOS_MemPtFind(p, &n, sys_), 0u) << "with the partition's lock held by the caller";
    // A stack address lies outside partition memory, so both the lookup and the reference count
    // refuse it.
    int local = 0;
    EXPECT_EQ(VOS_MemPtFind(&local, &n, VOS_MEMPT_NONE), 22u);
    EXPECT_EQ(VOS_MemPtFind(nullptr, &n, VOS_MEMPT_NONE), 22u);
    EXPECT_EQ(VOS_MemRefGet(&local, &count), 22u);
    EXPECT_TRUE(log_.contains("is damaged."));
    EXPECT_EQ(VOS_MemRefGet(p, nullptr), 22u);
    EXPECT_EQ(VOS_MemFree(0, p), 0u);
    // 8 is out of range, while 3 is in range but not created. Both give the same error value, so
    // the log text is what tells them apart.
    EXPECT_EQ(VOS_MemPtFreeSizeGet(8), VOS_MEMPT_ERR_SIZE);
    EXPECT_EQ(VOS_MemPtFreeSizeGet(3), VOS_MEMPT_ERR_SIZE);
    EXPECT_TRUE(log_.contains("The Param ucPtNo(8) >= MaxPtNo(8)."));
    EXPECT_TRUE(log_.contains("MemPtNo(3) is not created!"));
}

TEST_F(MemPt, CreateRefusals) {
    // Caller memory for partitions of their own: kept alive for the process,
    // since partitions are never deleted.
    static std::vector<std::unique_ptr<uint64_t[]>> arenas;
    const uint64_t arena_size = 64 * 1024;
    auto arena = [&] {
        // Allocated as uint64_t to get 8-byte alignment; 64 KiB are 8192 elements.
        arenas.emplace_back(new uint64_t[arena_size / 8]);
        return static_cast<void *>(arenas.back().get());
    };
    uint8_t n = 0;
    // Kept in a variable, since the overlap case further down needs an address inside this arena.
    void *first = arena();
    ASSERT_EQ(VOS_MemPtCreateEx("PT1", "DLM", nullptr, first, arena_size, &n), 0u);
    EXPECT_EQ(n, 1);
    void *p = VOS_MemAlloc(0, n, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(VOS_MemFree(0, p), 0u);

    struct Case {
        const char *name;
        const char *pt;
        const char *algo;
        void *start;
        uint64_t size;
        bool null_out;
        uint32_t result;
    };
    // Apart from the first row, the sizes are exactly the 32 KiB minimum, so the size check passes
    // and another rule causes the refusal. The overlap row starts 1000 bytes into the arena of PT1
    // and ends at 33768, well inside its 65536 bytes.
    const std::vector<Case> cases = {
        {"below 32 KiB", "SMALL", "DLM", nullptr, 32767, false, VOS_ERRNO_MEMPT_TOO_SMALL},
        {"name taken", "SYSPT", "DLM", nullptr, 32768, false, VOS_ERRNO_MEMPT_EXIST},
        {"first 15 characters taken", "PT1", "DLM", arena(), 32768, false, VOS_ERRNO_MEMPT_EXIST},
        {"overlap", "OVER", "DLM", static_cast<uint8_t *>(first) + 1000, 32768, false,
         VOS_ERRNO_MEMPT_OVERLAP},
        {"unknown algorithm", "NOALGO", "XYZ", nullptr, 32768, false, VOS_ERRNO_MEMALGO_NOT_REG},
        {"null name", nullptr, "DLM", nullptr, 32768, false, VOS_ERRNO_MEMPT_PARAM},
        {"null algorithm", "X", nullptr, nullptr, 32768, false, VOS_ERRNO_MEMPT_PARAM},
        {"null out", "X", "DLM", nullptr, 32768, true, VOS_ERRNO_MEMPT_PARAM},
    };
    for (const auto &c : cases) {
        uint8_t out = 0x42;
        EXPECT_EQ(
            VOS_MemPtCreateEx(c.pt, c.algo, nullptr, c.start, c.size, c.null_out ? nullptr : &out),
            c.result)
            << c.name;
    }
    EXPECT_TRUE(log_.contains("Inval Param uvSize(32767) < 32k."));
    EXPECT_TRUE(log_.contains("memory overlap."));
    EXPECT_TRUE(log_.contains("Algo(XYZ) is not registered."));
    // Partitions 2 to 7, then no control block is left.
    for (int i = 2; i < 8; ++i) {
        const std::string name = "PT" + std::to_string(i);
        ASSERT_EQ(VOS_MemPtCreateEx(name.c_str(), "DLM", nullptr, arena(), arena_size, &n), 0u)
            << i;
        // The numbers continue from 1 without a gap, so the refused calls above used up no control
        // block.
        EXPECT_EQ(n, i);
    }
    EXPECT_EQ(VOS_MemPtCreateEx("PT8", "DLM", nullptr, arena(), arena_size, &n),
              VOS_ERRNO_MEMPT_NO_FREE_CB);
    EXPECT_EQ(n, 0xFF);
    EXPECT_TRUE(log_.contains("No free PtCB m_ucMaxPtNum(8)."));
    // Blocks of another partition are freed into it, found by their head word.
    void *q = VOS_MemAlloc(0, 7, 200);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(VOS_MemPtFind(q, &n, VOS_MEMPT_NONE), 0u);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(VOS_MemFree(0, q), 0u);
}

TEST_F(MemPt, AlgorithmRegistry) {
    EXPECT_EQ(VOS_MemAlgoReg("DLM", &g_stDlmAlgo), VOS_ERRNO_MEMALGO_EXIST);
    // Unlike VOS_MemAlgoReg, this call accepts a name that is already there, so it can be
    // repeated.
    EXPECT_EQ(vosMemPtAlgoReg("key", "DLM"), 0u) << "already registered counts as success";
    // A copy of the working table with one entry removed, so that the missing Alloc is the sole
    // reason for the refusal.
    vos_memalgo_ops no_alloc = g_stDlmAlgo;
    no_alloc.pfnAlloc = nullptr;
    struct Case {
        const char *name;
        const char *algo;
        const vos_memalgo_ops *ops;
        uint32_t result;
    };
    const std::vector<Case> cases = {
        {"null name", nullptr, &g_stDlmAlgo, VOS_ERRNO_MEMPT_PARAM},
        {"null table", "A", nullptr, VOS_ERRNO_MEMPT_PARAM},
        {"no Alloc", "NOALLOC", &no_alloc, VOS_ERRNO_MEMALGO_NO_BASE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(VOS_MemAlgoReg(c.algo, c.ops), c.result) << c.name;
    }
    // "DLM" holds one entry; nine more fit, the next does not.
    for (int i = 0; i < 9; ++i) {
        // One table may be registered under several names. The refused calls above took no entry,
        // so 1 + 9 names fill a pool of 10.
        ASSERT_EQ(VOS_MemAlgoReg(("ALGO" + std::to_string(i)).c_str(), &g_stDlmAlgo), 0u) << i;
    }
    EXPECT_EQ(VOS_MemAlgoReg("ONE.TOO.MANY", &g_stDlmAlgo), VOS_ERRNO_MEMALGO_FULL);
    EXPECT_TRUE(log_.contains("Algo(ONE.TOO.MANY) pool has been full."));
}

TEST_F(MemPt, ConcurrentAllocAndFree) {
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            std::vector<void *> mine;
            for (int i = 0; i < 2000; ++i) {
                // Sizes run from 1 to 3000 and differ between threads: round 100 of thread 2 asks
                // for 1 + 3722 % 3000 = 723 bytes.
                const uint64_t size = 1 + static_cast<uint64_t>((i * 37 + t * 11) % 3000);
                void *p = VOS_MemAlloc(static_cast<uint32_t>(t), sys_, size);
                if (p != nullptr) {
                    // Fills the whole block, so that overlapping or short blocks would have their
                    // heads overwritten and make a free fail.
                    std::memset(p, t, size);
                    mine.push_back(p);
                }
                // A thread holds at most 21 blocks, so six threads stay within 6 * 21 * 3000 =
                // 378000 bytes, far from exhausting 5 MiB. The oldest block goes first, which
                // keeps frees and allocations interleaved across different sizes.
                if (mine.size() > 20) {
                    EXPECT_EQ(VOS_MemFree(0, mine.front()), 0u);
                    mine.erase(mine.begin());
                }
            }
            // Returns the rest before the thread ends, because the final balance covers the blocks
            // of all threads.
            for (void *p : mine) {
                EXPECT_EQ(VOS_MemFree(0, p), 0u);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(FreeSize(), free_at_start_);
}

}  // namespace
