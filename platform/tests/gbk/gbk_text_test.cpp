// UTF-8 to a new GBK text in engine memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/vos_compat_mem.h"
#include "platform/core/vos_mempt.h"
#include "platform/gbk/vos_gbk.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kUntouched = 0xDEADBEEF;

// Takes the length from the caller instead of stopping at a zero byte, so the comparison checks
// the reported count. Going through uint8_t keeps bytes such as 0xD6 from turning negative where
// char is signed.
Bytes bytes_of(const char *text, uint32_t len) {
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    return Bytes(p, p + len);
}

// Engine memory comes from the system partition; its free space tells whether
// a conversion left anything behind.
class Utf8toGBK : public ::testing::Test {
protected:
    // The partition is set up before the engine memory that draws on it. The baseline is read
    // last, so that memory taken by the set-up itself does not count as a leak.
    void SetUp() override {
        ASSERT_EQ(vosMemPtInit(nullptr), 0u);
        ASSERT_EQ(KZQ_MemInit(nullptr), 0u);
        free_before_ = free_space();
    }
    // Runs after the test body, so a result that was not freed, or a work buffer kept on an error
    // path, shows up as less free space.
    void TearDown() override { EXPECT_EQ(free_space(), free_before_) << "memory left behind"; }
    static uint64_t free_space() { return VOS_MemPtFreeSizeGet(g_ucSysMemPtNo.load()); }

private:
    uint64_t free_before_ = 0;
};

// Unlike the two converters beneath it, this call hands out no partial result: {0x41, 0xC3, 0xA5}
// fails on the last character and the converted 0x41 is dropped. Input that yields nothing, such
// as two zeros, still succeeds with an allocated empty text that the caller must free.
TEST_F(Utf8toGBK, ConvertsWholeTexts) {
    struct Case {
        std::string name;
        Bytes in;
        uint32_t rc;
        Bytes out;
    };
    const std::vector<Case> cases = {
        {"zhong", {0xE4, 0xB8, 0xAD}, 0, {0xD6, 0xD0}},
        {"A zhong B", {0x41, 0xE4, 0xB8, 0xAD, 0x42}, 0, {0x41, 0xD6, 0xD0, 0x42}},
        {"euro sign", {0xE2, 0x82, 0xAC}, 0, {0xA2, 0xE3}},
        {"e-acute", {0xC3, 0xA9}, 0, {0xA8, 0xA6}},
        {"private use", {0xEE, 0x80, 0x80}, 0, {0xAA, 0xA1}},
        {"ascii only", {0x70, 0x65, 0x6C, 0x6B}, 0, {0x70, 0x65, 0x6C, 0x6B}},
        {"embedded zero disappears", {0x41, 0x00, 0x42}, 0, {0x41, 0x42}},
        {"only zeros", {0x00, 0x00}, 0, {}},
        {"cut short converts nothing", {0xE4, 0xB8}, 0, {}},
        {"text before a cut", {0x41, 0xE4, 0xB8}, 0, {0x41}},
        {"a-ring has only a four-byte code", {0xC3, 0xA5}, 1, {}},
        {"lone 0x80", {0x80}, 1, {}},
        {"bad continuation", {0xE4, 0x41, 0x41}, 1, {}},
        {"unmapped after text", {0x41, 0xC3, 0xA5}, 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be null before the call, because a pointer that is already set is refused.
        char *out = nullptr;
        uint32_t len = kUntouched;
        ASSERT_EQ(VOS_Utf8toGBK(reinterpret_cast<const char *>(c.in.data()),
                                static_cast<uint32_t>(c.in.size()), &out, &len),
                  c.rc);
        // Failure leaves both outputs as they were, so there is nothing to free.
        if (c.rc != 0) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(len, kUntouched);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(len, c.out.size());
        EXPECT_EQ(bytes_of(out, len), c.out);
        // The terminator sits behind the counted bytes: for zhong len is 2 and out[2] is zero.
        EXPECT_EQ(out[len], '\0') << "text not terminated";
        EXPECT_EQ(VOS_Free(out), 0u);
    }
}

TEST_F(Utf8toGBK, RefusesBadArgumentsWithoutAllocating) {
    const char text[] = "A";
    char existing = 'x';
    // Stands for a text the caller still holds. The refusal must leave the pointer alone,
    // otherwise that text would be lost.
    char *set = &existing;
    char *out = nullptr;
    uint32_t len = kUntouched;
    struct Case {
        std::string name;
        const char *in;
        uint32_t in_len;
        char **out;
        uint32_t *len;
    };
    const std::vector<Case> cases = {
        {"null input", nullptr, 1, &out, &len},
        {"null out pointer", text, 1, nullptr, &len},
        {"out text already set", text, 1, &set, &len},
        {"null out count", text, 1, &out, nullptr},
        {"zero length", text, 0, &out, &len},
        // Refused before anything is read or allocated: the buffers would not
        // fit a 32-bit size.
        {"length beyond 32-bit buffers", text, 0x80000000u, &out, &len},
    };
    // The outputs are shared by the cases and checked after each one, while the fixture confirms
    // that no refused call kept memory.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VOS_Utf8toGBK(c.in, c.in_len, c.out, c.len), 1u);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(set, &existing);
        EXPECT_EQ(len, kUntouched);
    }
}

}  // namespace
