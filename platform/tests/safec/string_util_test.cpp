// Null-tolerant string helpers and IPv4 address texts.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/safec/safec.h"

namespace {

// Reduces a comparison result to its sign: 7 gives 1 - 0 = 1 and -3 gives 0 - 1 = -1. A
// strcmp-like function promises only the sign, so tests of the exact value would depend on the
// implementation.
int sign(int v) {
    return (v > 0) - (v < 0);
}

// Pins null handling that differs by function: VOS_StrCmp is positive when exactly one side is
// null, VOS_StrICmp sorts null before text, and VOS_StrNiCmp and VOS_MemCmp give 0 for a null
// first argument.
TEST(StringUtil, Compare) {
    struct Case {
        const char *name;
        int got;
        int want_sign;
    };
    // The calls run while the table is built, before any row is checked. '[' (0x5B) and '{' (0x7B)
    // differ only in bit 0x20, as 'A' and 'a' do, so a fold that set this bit on every byte would
    // call them equal.
    const std::vector<Case> cases = {
        {"StrCmp null null", VOS_StrCmp(nullptr, nullptr), 0},
        {"StrCmp null empty", VOS_StrCmp(nullptr, ""), 1},
        {"StrCmp empty null", VOS_StrCmp("", nullptr), 1},
        {"StrCmp less", VOS_StrCmp("abc", "abd"), -1},
        {"StrNCmp prefix", VOS_StrNCmp("abcx", "abcy", 3), 0},
        {"StrNCmp null", VOS_StrNCmp("a", nullptr, 1), 1},
        {"StrICmp ABC abc", VOS_StrICmp("ABC", "abc"), 0},
        {"StrICmp abc abd", VOS_StrICmp("abc", "abd"), -1},
        {"StrICmp shorter", VOS_StrICmp("ab", "ABC"), -1},
        {"StrICmp null a", VOS_StrICmp(nullptr, "a"), -1},
        {"StrICmp null b", VOS_StrICmp("a", nullptr), 1},
        {"StrICmp both null", VOS_StrICmp(nullptr, nullptr), 0},
        {"StrICmp folds only letters", VOS_StrICmp("[", "{"), -1},
        {"StrNiCmp n 3", VOS_StrNiCmp("Hello", "HELP", 3), 0},
        {"StrNiCmp n 4", VOS_StrNiCmp("Hello", "HELP", 4), -1},
        {"StrNiCmp n 0", VOS_StrNiCmp("a", "b", 0), 0},
        {"StrNiCmp shorter", VOS_StrNiCmp("ab", "ABC", 5), -1},
        {"StrNiCmp longer", VOS_StrNiCmp("ABC", "ab", 5), 1},
        {"StrNiCmp equal", VOS_StrNiCmp("MiXeD", "mixed", 10), 0},
        {"StrNiCmp null", VOS_StrNiCmp(nullptr, "a", 3), 0},
        {"MemCmp null", VOS_MemCmp(nullptr, "a", 1), 0},
        {"MemCmp less", VOS_MemCmp("ab", "ac", 2), -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sign(c.got), c.want_sign) << c.name;
    }
}

TEST(StringUtil, CharactersAndSearch) {
    EXPECT_EQ(VOS_StrLen(nullptr), 0u);
    EXPECT_EQ(VOS_StrLen("abc"), 3u);
    EXPECT_EQ(VOS_CharIsUpper('A'), 1);
    EXPECT_EQ(VOS_CharIsUpper('Z'), 1);
    EXPECT_EQ(VOS_CharIsUpper('a'), 0);
    EXPECT_EQ(VOS_CharIsUpper(0x100 + 'A'), 1);  // low 8 bits only
    EXPECT_EQ(VOS_CharToLower('Q'), 'q');
    // '@' (0x40) lies just before 'A' (0x41), so a range check starting one too low fails here.
    EXPECT_EQ(VOS_CharToLower('@'), '@');
    // The expected value is negative: 0xC4 is 196, and as int8_t 196 - 256 = -60.
    EXPECT_EQ(VOS_CharToLower(0xC4), static_cast<int8_t>(0xC4));  // bytes above 0x7F stay

    const char *text = "a.b.c";
    EXPECT_EQ(VOS_StrChr(text, '.'), text + 1);
    EXPECT_EQ(VOS_StrChr(text, 0x100 + '.'), text + 1);
    EXPECT_EQ(VOS_StrChr(nullptr, '.'), nullptr);
    EXPECT_EQ(VOS_StrStr(text, "b.c"), text + 2);
    EXPECT_EQ(VOS_StrStr(text, nullptr), nullptr);
    EXPECT_EQ(VOS_StrStr(nullptr, "a"), nullptr);
}

TEST(StringUtil, SafeCopies) {
    char dest[8];
    // The filler shows which bytes a call left alone; comparing all 8 bytes then catches writes
    // past the limit.
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(VOS_StrNCpy_Safe(dest, 4, "abcdefghij", 10), dest);
    EXPECT_EQ(std::string(dest, 8), "abcd####");  // four characters, no terminator
    EXPECT_EQ(VOS_StrNCpy_Safe(dest, 8, "xy", 4), dest);
    // The explicit length keeps the embedded zeros; without it the expected string would end after
    // "xy". Padding stops at the count of 4, not at the size of 8.
    EXPECT_EQ(std::string(dest, 8), std::string("xy\0\0####", 8));  // padded as strncpy
    EXPECT_EQ(VOS_StrNCpy_Safe(dest, 0, "xy", 2), nullptr);
    // A null source returns dest here, whereas VOS_MemCpy_Safe returns null for one.
    EXPECT_EQ(VOS_StrNCpy_Safe(dest, 8, nullptr, 2), dest);
    EXPECT_EQ(VOS_StrNCpy_Safe(nullptr, 8, "xy", 2), nullptr);

    std::memset(dest, '#', sizeof dest);
    // The size wins over the count: 6 bytes are asked for, 3 are copied, and dest[3] keeps its
    // filler.
    EXPECT_EQ(VOS_MemCpy_Safe(dest, 3, "abcdef", 6), dest);
    EXPECT_EQ(std::string(dest, 8), "abc#####");
    EXPECT_EQ(VOS_MemCpy_Safe(dest, 8, "zz", 0), dest);
    EXPECT_EQ(std::string(dest, 8), "abc#####");
    EXPECT_EQ(VOS_MemCpy_Safe(dest, 0, "zz", 2), nullptr);
    EXPECT_EQ(VOS_MemCpy_Safe(nullptr, 8, "zz", 2), nullptr);
    EXPECT_EQ(VOS_MemCpy_Safe(dest, 8, nullptr, 2), nullptr);
}

TEST(StringUtil, AddressToText) {
    struct Case {
        uint32_t addr;
        const char *want;
    };
    // The highest byte is the first number: in 0xC0A80101, 0xC0 is 192 and 0xA8 is 168.
    const std::vector<Case> cases = {
        {0xC0A80101u, "192.168.1.1"},
        {0xFFFFFFFFu, "255.255.255.255"},
        {0u, "0.0.0.0"},
        {0x0A000001u, "10.0.0.1"},
    };
    for (const Case &c : cases) {
        char buf[17];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(VOS_IpAddrToStr(c.addr, buf), buf);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(buf[16], '#') << c.want;  // the buffer is 16 bytes
    }
    EXPECT_EQ(VOS_IpAddrToStr(1, nullptr), nullptr);
}

TEST(StringUtil, TextToAddress) {
    struct Case {
        const char *text;
        int want_ret;
        uint32_t want_addr;
    };
    // A part is limited by its value, not its digits: thirteen digits that amount to 1 pass, while
    // 256 fails.
    const std::vector<Case> cases = {
        {"192.168.1.1", 0, 0xC0A80101u},
        {"0.0.0.0", 0, 0},
        {"255.255.255.255", 0, 0xFFFFFFFFu},
        {"01.002.3.4", 0, 0x01020304u},
        {"1.2.3", -1, 0},
        {"1.2.3.4.5", -1, 0},
        {"1..2.3", -1, 0},
        {"256.1.1.1", -1, 0},
        {"1.1.1.256", -1, 0},
        {".1.2.3", -1, 0},
        {"1.2.3.", -1, 0},
        {"1.2.3.4a", -1, 0},
        {"1.2 .3.4", -1, 0},
        {"", -1, 0},
        {"0000000000001.2.3.4", 0, 0x01020304u},
    };
    for (const Case &c : cases) {
        uint32_t addr = 0xdeadbeef;
        EXPECT_EQ(VOS_StrToIpAddr(c.text, &addr), c.want_ret) << c.text;
        // After a rejected text addr is not compared, so the test leaves its content open.
        if (c.want_ret == 0) {
            EXPECT_EQ(addr, c.want_addr) << c.text;
        }
    }
    uint32_t addr = 0;
    EXPECT_EQ(VOS_StrToIpAddr(nullptr, &addr), -1);
    EXPECT_EQ(VOS_StrToIpAddr("1.2.3.4", nullptr), -1);
}

}  // namespace
