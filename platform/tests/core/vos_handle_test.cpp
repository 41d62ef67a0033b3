/*
 * Checks the registry that maps names to handle numbers and back, along with module registration
 * and the name hash. Numbers 0 to 100 belong to fixed names and new names count up from 101, so
 * the tests can expect exact numbers. Those expectations need a registry that holds nothing beyond
 * the fixed names when the test begins. The log capture lets the tests compare error texts as well
 * as codes.
 */
#include "platform/core/vos_handle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/core/log_capture.h"

namespace {

class Handles : public ::testing::Test {
protected:
    // Start-up has to succeed even if it already ran in this process, since it is called before
    // each test of the fixture.
    void SetUp() override { ASSERT_EQ(vosHandleInit(nullptr), 0u); }
    pelk::test::LogCapture log_;
};

TEST_F(Handles, FixedNamesAfterStartUp) {
    struct Case {
        const char *name;
        uint32_t result;
        uint32_t handle;
    };
    // 0xDEAD marks an out value that the call left alone, as it must for an unknown name.
    // "vos.pid.reserve7" fails because the closing dollar sign belongs to the name, and
    // "vos.pid.reserve100$" because the numbered names stop at 99.
    const std::vector<Case> cases = {
        {"vos.sys", 0, 0},
        {"vos.pid.reserve1$", 0, 1},
        {"vos.pid.reserve7$", 0, 7},
        {"vos.pid.reserve99$", 0, 99},
        {"vos.handle.invalid", 0, 100},
        {"vos.pid.reserve7", 22, 0xDEAD},
        {"vos.pid.reserve100$", 22, 0xDEAD},
        {"", 22, 0xDEAD},
    };
    for (const auto &c : cases) {
        uint32_t h = 0xDEAD;
        EXPECT_EQ(VOS_HandleGetByName(c.name, &h), c.result) << c.name;
        EXPECT_EQ(h, c.handle) << c.name;
    }
    EXPECT_EQ(vosHandleInvalid(), 100u);
    EXPECT_TRUE(
        log_.contains("2 [BRENVO-VOS_HandleGetByName]:Handle "
                      "name(vos.pid.reserve7) has not been registered."));
    // A second start-up changes nothing.
    EXPECT_EQ(vosHandleInit(nullptr), 0u);
    uint32_t h = 0;
    // The first number after the fixed range shows that neither the failed lookups nor the second
    // start-up used one up.
    ASSERT_EQ(VOS_HandleInitialize("first.new", &h), 0u);
    EXPECT_EQ(h, 101u);
}

TEST_F(Handles, RegisterAndLookUp) {
    char name[VOS_HANDLE_NAME_LEN];
    EXPECT_EQ(VOS_HandleNameGet(101, name), 22u) << "nothing beyond the fixed names yet";
    uint32_t h = 0;
    ASSERT_EQ(VOS_HandleInitialize("mod.a", &h), 0u);
    EXPECT_EQ(h, 101u);
    ASSERT_EQ(VOS_HandleInitialize("mod.b", &h), 0u);
    EXPECT_EQ(h, 102u);

    // The refusal appears in the return value and in errno, so errno is reset first to prove that
    // this call set it.
    errno = 0;
    EXPECT_EQ(VOS_HandleInitialize("vos.sys", &h), VOS_ERRNO_HANDLE_EXIST);
    EXPECT_EQ(static_cast<uint32_t>(errno), VOS_ERRNO_HANDLE_EXIST);
    EXPECT_EQ(h, 102u) << "out value untouched";
    EXPECT_TRUE(log_.contains("Handle name(vos.sys) has been registered."));

    struct Case {
        uint32_t handle;
        uint32_t result;
        std::string name;
    };
    // The low 16 bits pick the entry: 0x10005 is read as 5. 103 is one past the last registered
    // number, and 0xFFFFFFFF cut to 0xFFFF lies beyond it too.
    const std::vector<Case> cases = {
        {0, 0, "vos.sys"}, {5, 0, "vos.pid.reserve5$"}, {0x10000 + 5, 0, "vos.pid.reserve5$"},
        {101, 0, "mod.a"}, {102, 0, "mod.b"},           {103, 22, ""},
        {0xFFFF, 22, ""},  {0xFFFFFFFF, 22, ""},
    };
    for (const auto &c : cases) {
        char out[VOS_HANDLE_NAME_LEN] = "";
        EXPECT_EQ(VOS_HandleNameGet(c.handle, out), c.result) << c.handle;
        if (c.result == 0) {
            EXPECT_EQ(std::string(out), c.name) << c.handle;
        }
    }
    EXPECT_TRUE(log_.contains("MaxHandleNum(102), invalid handle(103)."));
}

TEST_F(Handles, NamesMatchOnTheirFirst31Characters) {
    // 31 characters are the longest part of a name that is kept. The first registration passes 32
    // and is stored as 31 letters n, so the Y variant and the bare base both collide with it.
    const std::string base(31, 'n');
    uint32_t h = 0;
    ASSERT_EQ(VOS_HandleInitialize((base + "X").c_str(), &h), 0u);
    const uint32_t first = h;
    EXPECT_EQ(VOS_HandleInitialize((base + "Y").c_str(), &h), VOS_ERRNO_HANDLE_EXIST);
    EXPECT_EQ(VOS_HandleInitialize(base.c_str(), &h), VOS_ERRNO_HANDLE_EXIST);
    for (const std::string &probe : {base, base + "Y", base + "ZZZZZZZZZZ"}) {
        uint32_t found = 0;
        ASSERT_EQ(VOS_HandleGetByName(probe.c_str(), &found), 0u) << probe;
        EXPECT_EQ(found, first) << probe;
    }
    char out[VOS_HANDLE_NAME_LEN];
    ASSERT_EQ(VOS_HandleNameGet(first, out), 0u);
    EXPECT_EQ(std::string(out), base);
    // A shorter name is a different name and not a prefix match, so 30 letters find nothing.
    EXPECT_NE(VOS_HandleGetByName(std::string(30, 'n').c_str(), &h), 0u) << "30 characters differ";
}

TEST_F(Handles, NullArgumentsAreRefused) {
    uint32_t h = 0;
    struct Case {
        const char *what;
        uint32_t result;
        const char *message;
    };
    // The calls run while the table is being filled, and the loop then checks the stored results.
    // The log is not cleared between them, so each expected message names the function or
    // parameter that tells its case apart.
    const std::vector<Case> cases = {
        {"init name", VOS_HandleInitialize(nullptr, &h),
         "VOS_HandleInitialize]: The parameters(pName)"},
        {"init out", VOS_HandleInitialize("x", nullptr),
         "VOS_HandleInitialize]: The parameters(pHandle)"},
        {"get name", VOS_HandleGetByName(nullptr, &h),
         "VOS_HandleGetByName]: The parameters(pscName)"},
        {"get out", VOS_HandleGetByName("vos.sys", nullptr), "The parameters(puiHandle)"},
        {"name out", VOS_HandleNameGet(0, nullptr), "VOS_HandleNameGet]: The parameters(scName)"},
        {"mod name", VOS_HandleModReg(nullptr, &h), "VOS_HandleModReg]: The parameters(scName)"},
        {"mod out", VOS_HandleModReg("m", nullptr), "The parameters(puiIndex)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.result, 22u) << c.what;
        EXPECT_TRUE(log_.contains(c.message)) << c.what;
    }
    ASSERT_EQ(VOS_HandleInitialize("after.nulls", &h), 0u);
    EXPECT_EQ(h, 101u) << "refused calls took no number";
}

TEST_F(Handles, ModuleRegistration) {
    uint32_t index = 0;
    // Module indexes start at 1, and these eight fill the table for the refusals below.
    for (uint32_t i = 1; i <= 8; ++i) {
        ASSERT_EQ(VOS_HandleModReg(("module" + std::to_string(i)).c_str(), &index), 0u) << i;
        EXPECT_EQ(index, i);
    }
    struct Case {
        const char *name;
        uint32_t result;
        uint32_t err;
    };
    // With the table full, a known name is still reported as a duplicate, so that check comes
    // before the one for space. The duplicate returns 0xFFFFFFFF with errno 22, the ninth module
    // returns 12, and both set index to 0xFFFFFFFF.
    const std::vector<Case> cases = {
        {"module3", 0xFFFFFFFF, 22},
        {"module9", 12, 12},
    };
    for (const auto &c : cases) {
        index = 0;
        errno = 0;
        EXPECT_EQ(VOS_HandleModReg(c.name, &index), c.result) << c.name;
        EXPECT_EQ(index, 0xFFFFFFFFu) << c.name;
        EXPECT_EQ(static_cast<uint32_t>(errno), c.err) << c.name;
    }
    EXPECT_TRUE(log_.contains("HANDLE_MAX_MODREG = 8, cur Reg mod num is full."));
}

TEST_F(Handles, ArrayGrowsAndKeepsEarlierHandles) {
    EXPECT_EQ(vosHandleArraySlots(), 1024u);
    uint32_t h = 0;
    // Registers 101 to 1022, during which the array keeps its 1024 slots. Number 1023 then doubles
    // it to 2048, before an index of 1024 is needed.
    for (uint32_t n = 101; n < 1023; ++n) {
        ASSERT_EQ(VOS_HandleInitialize(("g" + std::to_string(n)).c_str(), &h), 0u);
        ASSERT_EQ(h, n);
    }
    EXPECT_EQ(vosHandleArraySlots(), 1024u);
    ASSERT_EQ(VOS_HandleInitialize("g1023", &h), 0u);
    EXPECT_EQ(h, 1023u);
    EXPECT_EQ(vosHandleArraySlots(), 2048u);
    // Samples fixed names, early and late entries and the one that caused the growth. Each goes
    // from number to name and back, which shows that growing kept both directions intact.
    for (uint32_t n : {0u, 7u, 100u, 101u, 555u, 1022u, 1023u}) {
        char out[VOS_HANDLE_NAME_LEN];
        ASSERT_EQ(VOS_HandleNameGet(n, out), 0u) << n;
        uint32_t back = 0;
        ASSERT_EQ(VOS_HandleGetByName(out, &back), 0u) << n;
        EXPECT_EQ(back, n);
    }
}

TEST_F(Handles, NumbersRunOutAt0xFFFE) {
    uint32_t h = 0;
    // Takes every number left, 65434 of them from 101 to 65534, so that the next request finds
    // none.
    for (uint32_t n = 101; n <= VOS_HANDLE_MAX_VALID; ++n) {
        ASSERT_EQ(VOS_HandleInitialize(("x" + std::to_string(n)).c_str(), &h), 0u) << n;
        ASSERT_EQ(h, n);
    }
    EXPECT_EQ(VOS_HandleInitialize("one.too.many", &h), VOS_ERRNO_HANDLE_NO_FREE);
    EXPECT_TRUE(log_.contains("vosHandleUpdateNextHandleNum fail."));
    char out[VOS_HANDLE_NAME_LEN];
    ASSERT_EQ(VOS_HandleNameGet(VOS_HANDLE_MAX_VALID, out), 0u);
    EXPECT_EQ(std::string(out), "x65534");
}

TEST(HandleHash, ElfHashOverSignedBytes) {
    struct Case {
        std::string name;
        uint32_t hash;
    };
    // Each step shifts the hash left by 4 and adds the byte, so "AB" is 65 * 16 + 66 = 1106. The
    // byte 0xff counts as -1, which gives 0xFFFFFFFF; its top four bits are folded in as 0xF0 and
    // then cleared, leaving 0x0FFFFF0F.
    const std::vector<Case> cases = {
        {"", 0},
        {"A", 65},
        {"AB", 65 * 16 + 66},
        {"\xff", 0x0FFFFF0F},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vosHandleHashKeyGet(c.name.c_str(), c.name.size()), c.hash) << c.name;
    }
    // Only the first 32 bytes count.
    const std::string long_name(40, 'q');
    EXPECT_EQ(vosHandleHashKeyGet(long_name.c_str(), 40),
              vosHandleHashKeyGet(long_name.c_str(), 32));
    // The 32nd byte still changes the hash, which rules out an earlier cut.
    EXPECT_NE(vosHandleHashKeyGet(long_name.c_str(), 31),
              vosHandleHashKeyGet(long_name.c_str(), 32));
}

TEST_F(Handles, ConcurrentRegistrationGivesDistinctNumbers) {
    constexpr int kThreads = 8;
    constexpr int kNames = 100;
    // Sized before the threads start, and each thread appends to its own inner vector, so no lock
    // is needed.
    std::vector<std::vector<uint32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &got] {
            for (int i = 0; i < kNames; ++i) {
                uint32_t h = 0;
                const std::string name = "t" + std::to_string(t) + "." + std::to_string(i);
                if (VOS_HandleInitialize(name.c_str(), &h) == 0) {
                    got[t].push_back(h);
                }
                // The lookup is here to read the registry while other threads register. Its result
                // does not matter.
                char out[VOS_HANDLE_NAME_LEN];
                (void)VOS_HandleNameGet(h, out);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    // The set drops duplicates, so 800 entries mean 800 different numbers. With 101 as the
    // smallest and 900 as the largest, there are no gaps either.
    std::set<uint32_t> all;
    for (const auto &v : got) {
        EXPECT_EQ(v.size(), static_cast<size_t>(kNames));
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kNames));
    EXPECT_EQ(*all.begin(), 101u);
    EXPECT_EQ(*all.rbegin(), static_cast<uint32_t>(100 + kThreads * kNames));
}

}  // namespace
