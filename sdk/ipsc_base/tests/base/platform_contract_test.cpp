// The runtime platform's services as the L2TP/IPsec path relies on them:
// memory with reference counts, the bounded memory and string functions,
// addresses, the spl lock, error-checking locks and the semaphores that serve
// as locks. A change of the platform that breaks an assumption of the path
// fails here, not deep inside an exchange.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/compat/vos_kzq.h"
#include "platform/compat/vos_sock.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/safec/safec.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

namespace {

class PlatformContract : public ::testing::Test {
protected:
    // Runs before each test, so starting the platform has to bear being repeated within one
    // process.
    void SetUp() override { pelk::ipsc::StartPlatformForTest(); }
};

TEST_F(PlatformContract, BlocksCarryAReferenceCount) {
#ifdef PELK_DLM_HOST_HEAP
    // The skip returns from the test body, so in this build nothing below it runs.
    GTEST_SKIP() << "host-heap debug blocks lie outside the partitions: no reference count";
#endif
    void *block = VOS_Malloc(0x2010002, 2048);
    ASSERT_NE(block, nullptr);
    uint32_t count = 0;
    ASSERT_EQ(VOS_Mem_GetRef(block, &count), 0u);
    EXPECT_EQ(count, 1u) << "a fresh block has one holder";
    ASSERT_EQ(pelk::ipsc::ShareBlockForTest(block), 0u);
    ASSERT_EQ(VOS_Mem_GetRef(block, &count), 0u);
    EXPECT_EQ(count, 2u);
    // Measured while two holders exist: the first free only lowers the count and must leave this
    // figure alone, and the second gives the memory back and must raise it.
    const uint64_t before = pelk::ipsc::EngineMemoryFree();
    EXPECT_EQ(VOS_Free(block), 0u) << "the first holder lets go";
    ASSERT_EQ(VOS_Mem_GetRef(block, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), before) << "the block stays while shared";
    EXPECT_EQ(VOS_Free(block), 0u);
    EXPECT_GT(pelk::ipsc::EngineMemoryFree(), before);

    uint8_t on_stack[64] = {};
    // Pointing 16 bytes into the array keeps the bytes just before the pointer inside it, should
    // the lookup read there for a block header.
    EXPECT_NE(VOS_Mem_GetRef(on_stack + 16, &count), 0u) << "not a platform block";
}

TEST_F(PlatformContract, RawAndResizedBlocks) {
    auto *raw = static_cast<uint8_t *>(VOS_RawMalloc(0x2010000, 0, 5000));
    ASSERT_NE(raw, nullptr);
    std::memset(raw, 0x5A, 5000);
    EXPECT_EQ(VOS_Free(raw), 0u);
#ifdef PELK_DLM_HOST_HEAP
    // Placed after the raw block, so that part is still checked in a host-heap build.
    GTEST_SKIP() << "host-heap debug blocks lie outside the partitions: no resize";
#endif

    auto *block = static_cast<uint8_t *>(VOS_Malloc(0, 16));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 16; ++i) {
        block[i] = static_cast<uint8_t>(i);
    }
    // The resize may move the block, so from here on only the returned pointer is used and freed.
    auto *grown = static_cast<uint8_t *>(VOS_Mem_ReMalloc(block, 4000));
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(grown[i], i) << "contents kept";
    }
    EXPECT_EQ(VOS_Free(grown), 0u);
}

TEST_F(PlatformContract, BoundedCopyCodesAndClearing) {
    // A false dest or source stands for a null pointer, and cleared tells whether the destination
    // must read as zeros after the call.
    struct Case {
        const char *name;
        bool dest;
        size_t dest_size;
        bool source;
        size_t count;
        bool overlap;
        int rc;
        bool cleared;
    };
    // A missing destination or a bad destination size (0, or above 2^31 - 1) fails without
    // clearing, as there is no usable range to clear. The last three rows have a usable
    // destination, which is wiped so that no stale bytes pass for a copy; there 150 is 22 + 128
    // and 162 is 34 + 128.
    const Case cases[] = {
        {"fits", true, 8, true, 8, false, 0, false},
        {"no destination", false, 8, true, 4, false, 22, false},
        {"destination size 0", true, 0, true, 4, false, 34, false},
        {"destination size above 2^31", true, 0x80000000u, true, 4, false, 34, false},
        {"no source", true, 8, false, 4, false, 150, true},
        {"count above the destination", true, 8, true, 9, false, 162, true},
        {"overlapping", true, 8, true, 8, true, 182, true},
    };
    for (const Case &c : cases) {
        uint8_t buf[24];
        std::memset(buf, 0xAA, sizeof buf);
        uint8_t src[16];
        std::memset(src, 0x11, sizeof src);
        uint8_t *dest = c.dest ? buf : nullptr;
        // The overlapping source covers buf[4] to buf[11] against a destination of buf[0] to
        // buf[7]; the 24-byte buffer has room for both.
        const void *from = c.overlap ? static_cast<const void *>(buf + 4)
                                     : (c.source ? static_cast<const void *>(src) : nullptr);
        EXPECT_EQ(VOS_memcpy_s(dest, c.dest_size, from, c.count), c.rc) << c.name;
        // The buffer was filled with 0xAA, so zeros here can only come from the call.
        if (c.cleared) {
            for (size_t i = 0; i < c.dest_size; ++i) {
                ASSERT_EQ(buf[i], 0) << c.name << ": destination cleared to its size";
            }
        }
    }
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Six bytes move down by two and the tail stays, leaving 3 4 5 6 7 8 7 8.
    EXPECT_EQ(VOS_memmove_s(buf, sizeof buf, buf + 2, 6), 0) << "memmove takes overlaps";
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[5], 8);
    EXPECT_NE(VOS_memset_s(buf, sizeof buf, 0, 9), 0);
    EXPECT_EQ(VOS_memset_s(buf, sizeof buf, 0x7F, 8), 0);
    EXPECT_EQ(buf[7], 0x7F);

    uint8_t small[4] = {};
    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    // Unlike VOS_memcpy_s above, a count beyond the destination is no error here: four of the six
    // bytes are copied and the result is still 0, so a caller can't learn of the cut from it.
    EXPECT_EQ(VOS_Mem_Copy_Safe(small, sizeof small, six, 6), 0) << "copies what fits";
    EXPECT_EQ(small[3], 4);
    // Null pointers pass when both sizes are 0; with a real count, a null destination or a size of
    // 0 gives -1.
    EXPECT_EQ(VOS_Mem_Copy_Safe(nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(VOS_Mem_Copy_Safe(nullptr, 4, six, 4), -1);
    EXPECT_EQ(VOS_Mem_Copy_Safe(small, 0, six, 4), -1);

    // A null operand yields the same 0 as equal memory, so callers have to test for null
    // themselves. VOS_Mem_Cmp keeps the two apart: it returns an error and leaves the outcome
    // untouched.
    EXPECT_EQ(VOS_MemCmp(nullptr, six, 6), 0);
    int32_t outcome = 77;
    EXPECT_NE(VOS_Mem_Cmp(nullptr, six, 6, &outcome), 0);
    EXPECT_EQ(outcome, 77) << "nothing written";
    EXPECT_EQ(VOS_Mem_Cmp(six, six, 6, &outcome), 0);
    EXPECT_EQ(outcome, 0);
}

TEST_F(PlatformContract, BoundedStringsEmptyTheDestinationOnFailure) {
    char field[8];
    std::strcpy(field, "old");
    EXPECT_NE(VOS_strcpy_s(field, sizeof field, "too long a host"), 0);
    EXPECT_STREQ(field, "") << "a name that does not fit ends up empty";
    // Seven characters and the terminator fill the eight bytes exactly; one more would fail.
    EXPECT_EQ(VOS_strcpy_s(field, sizeof field, "1234567"), 0);
    EXPECT_STREQ(field, "1234567");
    EXPECT_EQ(VOS_strncpy_s(field, sizeof field, "abcdefgh", 3), 0);
    EXPECT_STREQ(field, "abc");
    // Taking all eight characters needs nine bytes with the terminator. The call fails and empties
    // the field instead of cutting the text.
    EXPECT_NE(VOS_strncpy_s(field, sizeof field, "abcdefgh", 8), 0);
    EXPECT_STREQ(field, "");
    std::strcpy(field, "ab");
    EXPECT_EQ(VOS_strcat_s(field, sizeof field, "cd"), 0);
    EXPECT_STREQ(field, "abcd");
    // The joined text would need 8 + 1 bytes. The failure also wipes the "abcd" that was there
    // before.
    EXPECT_NE(VOS_strcat_s(field, sizeof field, "efgh"), 0);
    EXPECT_STREQ(field, "");
    EXPECT_EQ(VOS_sprintf_s(field, sizeof field, "%u", 1234567u), 7);
    EXPECT_EQ(VOS_sprintf_s(field, sizeof field, "%u", 12345678u), -1);
    EXPECT_STREQ(field, "");
    // The -1 here reports a cut and the shortened text stays, whereas VOS_sprintf_s empties the
    // field on -1. The return value alone doesn't tell which has happened.
    EXPECT_EQ(VOS_snprintf_s(field, sizeof field, 3, "%s", "abcdef"), -1);
    EXPECT_STREQ(field, "abc") << "cut at the count";

    EXPECT_EQ(VOS_StrLen(nullptr), 0u);
    EXPECT_EQ(VOS_StrICmp("L2TP", "l2tp"), 0);
    EXPECT_NE(VOS_StrICmp(nullptr, "x"), 0);
    EXPECT_EQ(VOS_StrNiCmp("CHAP-MD5", "chap-sha", 5), 0);
    // With a null argument the bounded compare says equal, while VOS_StrICmp above says different.
    EXPECT_EQ(VOS_StrNiCmp(nullptr, "x", 1), 0);
}

TEST_F(PlatformContract, AddressTexts) {
    // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
    char text[16];
    EXPECT_STREQ(VOS_IpAddrToStr(0xC6120001u, text), "198.18.0.1");
    struct Case {
        const char *text;
        int rc;
        uint32_t address;
    };
    const Case cases[] = {
        {"198.18.0.1", 0, 0xC6120001u}, {"255.255.255.255", 0, 0xFFFFFFFFu},
        {"198.18.0.256", -1, 0},        {"198.18.0", -1, 0},
        {".198.18.0.1", -1, 0},         {"198.18.0.1.", -1, 0},
        {"198.18.0.x", -1, 0},
    };
    for (const Case &c : cases) {
        uint32_t address = 0;
        EXPECT_EQ(VOS_StrToIpAddr(c.text, &address), c.rc) << c.text;
        // The output is compared only on success; what a refused text leaves in it is not part of
        // the contract.
        if (c.rc == 0) {
            EXPECT_EQ(address, c.address) << c.text;
        }
    }
    EXPECT_EQ(VOS_inet_addr("198.18.0.1"), htonl(0xC6120001u));
    EXPECT_EQ(VOS_inet_addr("not an address"), 0xFFFFFFFFu);
    EXPECT_EQ(VOS_inet_addr(nullptr), 0u);
}

TEST_F(PlatformContract, SplNestsOneLevelAndOnlyTheOutermostReleases) {
    // Both levels start at 9, so the 1 and the 0 below must have been written by the calls.
    uint32_t outer = 9;
    uint32_t inner = 9;
    ASSERT_EQ(VOS_SplImp(&outer), 0u);
    ASSERT_EQ(VOS_SplImp(&inner), 0u);
    EXPECT_EQ(outer, 1u);
    EXPECT_EQ(inner, 0u);
    std::atomic<bool> taken{false};
    std::thread other([&] {
        uint32_t level = 0;
        (void)VOS_SplImp(&level);
        taken = true;
        (void)VOS_SplX(level);
    });
    EXPECT_EQ(VOS_SplX(inner), 0u);  // inner release: still held
    EXPECT_FALSE(taken.load());
    // Each level goes back to its own release, inner first. The outer release has to come before
    // the join, since the other thread can't finish while the lock is held.
    EXPECT_EQ(VOS_SplX(outer), 0u);
    other.join();
    EXPECT_TRUE(taken.load());
    EXPECT_NE(VOS_SplImp(nullptr), 0u);
}

TEST_F(PlatformContract, LockRefusesASecondTakeByItsHolder) {
    void *lock = VOS_LockInit();
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(VOS_LockLock(lock), 0u);
    EXPECT_NE(VOS_LockLock(lock), 0u) << "an error at once, not a deadlock";
    EXPECT_EQ(VOS_LockUnLock(lock), 0u);
    EXPECT_EQ(VOS_LockDestroy(lock), 0u);
}

TEST_F(PlatformContract, SemaphoreServesAsALock) {
    vos_sm_id id = 0;
    ASSERT_EQ(VOS_Sm_Create("SMMA", 1, 2, &id), 0u);
    ASSERT_EQ(VOS_Sm_P(id, VOS_KZQ_FLAG_WAIT, 0), 0u);
    // Without the wait flag the call returns at once. With the flag, a timeout of 0 means no
    // limit, as the waiter below relies on.
    EXPECT_NE(VOS_Sm_P(id, 0, 0), 0u) << "a try while held fails";
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        EXPECT_EQ(VOS_Sm_P(id, VOS_KZQ_FLAG_WAIT, 0), 0u);  // waits without limit
        entered = true;
        EXPECT_EQ(VOS_Sm_V(id), 0u);
    });
    EXPECT_FALSE(entered.load());
    // Must precede the join: the waiter blocks until this release, so joining first would hang the
    // test. The delete follows only when both threads are done with the semaphore.
    ASSERT_EQ(VOS_Sm_V(id), 0u);
    waiter.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(VOS_Sm_Delete(id), 0u);
    // The id is checked before any waiting, so even a call with the wait flag returns.
    EXPECT_EQ(VOS_Sm_P(100000, VOS_KZQ_FLAG_WAIT, 0), 22u) << "id beyond the table";
}

}  // namespace
