// Codes and destination contents of the bounded memory and string primitives,
// and the reports of their wrappers.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/safec/safec.h"

namespace {

using namespace pelk::safec;
using namespace std::string_view_literals;

// The destination starts 16 bytes into the arena. With a capacity of 8 that leaves 16 bytes below
// and 40 above, enough for every source shift in the table and for stray writes on either side to
// show.
constexpr size_t kArena = 64;
constexpr size_t kDestAt = 16;

// The destination's state after a call.
enum class After { kUntouched, kCopied, kCleared };

// kInArena takes the source from the destination's own buffer, which is how the overlap cases are
// made.
enum class Src { kSeparate, kNull, kInArena };

struct MemCase {
    const char *name;
    bool move;  // memmove_s instead of memcpy_s
    size_t destMax;
    bool null_dest;
    Src src;
    ptrdiff_t src_shift;  // for kInArena: source = dest + shift
    size_t count;
    int want;
    // Picks how the expected arena is built; the return code alone does not say whether bytes were
    // copied, cleared or left.
    After after;
};

// Neighbouring bytes differ, so a copy that lands one byte off changes the result. Offset 16 holds
// 'q', for example.
std::vector<char> pattern() {
    std::vector<char> a(kArena);
    for (size_t i = 0; i < kArena; ++i) {
        a[i] = static_cast<char>('a' + i % 26);
    }
    return a;
}

TEST(BoundedMem, CopyAndMove) {
    // Digits and capitals do not occur in the arena's pattern, so copied bytes stand out. The
    // largest count used, 9, stays inside this text even if a primitive were to read it all.
    static const char kSource[] = "0123456789ABCDEFGHIJ";
    // Three rules show in this table. The codes with Reset go with a cleared destination, while
    // plain kErrRange and kErrInvalid leave it alone. A null source is an error even for count 0.
    // Overlap is judged by count and not by capacity: a source 4 bytes away with count 4 only
    // touches the destination and is copied, although the capacity is 8.
    const std::vector<MemCase> cases = {
        {"copy fits", false, 8, false, Src::kSeparate, 0, 8, kOk, After::kCopied},
        {"copy count 9 into 8", false, 8, false, Src::kSeparate, 0, 9, kErrRangeReset,
         After::kCleared},
        {"copy capacity 0", false, 0, false, Src::kSeparate, 0, 0, kErrRange, After::kUntouched},
        {"copy capacity too large", false, kMaxSize + 1, false, Src::kSeparate, 0, 4, kErrRange,
         After::kUntouched},
        {"copy null dest", false, 8, true, Src::kSeparate, 0, 4, kErrInvalid, After::kUntouched},
        {"copy null src", false, 8, false, Src::kNull, 0, 4, kErrInvalidReset, After::kCleared},
        {"copy null src count 0", false, 8, false, Src::kNull, 0, 0, kErrInvalidReset,
         After::kCleared},
        {"copy count 0", false, 8, false, Src::kSeparate, 0, 0, kOk, After::kUntouched},
        {"copy onto itself", false, 8, false, Src::kInArena, 0, 8, kOk, After::kUntouched},
        {"copy src 2 above", false, 8, false, Src::kInArena, 2, 4, kErrOverlapReset,
         After::kCleared},
        {"copy src 2 below", false, 8, false, Src::kInArena, -2, 4, kErrOverlapReset,
         After::kCleared},
        {"copy adjacent above", false, 8, false, Src::kInArena, 4, 4, kOk, After::kCopied},
        {"copy adjacent below", false, 8, false, Src::kInArena, -4, 4, kOk, After::kCopied},
        {"move src 2 above", true, 8, false, Src::kInArena, 2, 4, kOk, After::kCopied},
        {"move src 2 below", true, 8, false, Src::kInArena, -2, 6, kOk, After::kCopied},
        {"move count 9 into 8", true, 8, false, Src::kSeparate, 0, 9, kErrRangeReset,
         After::kCleared},
        {"move capacity 0", true, 0, false, Src::kSeparate, 0, 0, kErrRange, After::kUntouched},
        {"move null dest", true, 8, true, Src::kSeparate, 0, 4, kErrInvalid, After::kUntouched},
        {"move null src", true, 8, false, Src::kNull, 0, 4, kErrInvalidReset, After::kCleared},
    };
    for (const MemCase &c : cases) {
        std::vector<char> arena = pattern();
        char *dest = c.null_dest ? nullptr : arena.data() + kDestAt;
        const char *src = c.src == Src::kSeparate ? kSource
                          : c.src == Src::kNull   ? nullptr
                                                  : arena.data() + kDestAt + c.src_shift;
        // The expected bytes are built in a second arena with the standard library, so they do not
        // depend on the call under test.
        std::vector<char> want = pattern();
        if (c.after == After::kCopied) {
            const char *from =
                c.src == Src::kSeparate ? kSource : want.data() + kDestAt + c.src_shift;
            // Must be memmove, because the expected copy may overlap too: for "move src 2 below",
            // bytes 14 to 19 go to 16 to 21, giving "opqrst".
            std::memmove(want.data() + kDestAt, from, c.count);
        } else if (c.after == After::kCleared) {
            // The whole capacity is cleared, not count bytes. For count 9 into 8, bytes 16 to 23
            // become zero and byte 24 keeps its 'y'.
            std::memset(want.data() + kDestAt, 0, c.destMax);
        }
        const int ret = c.move ? memmove_s(dest, c.destMax, src, c.count)
                               : memcpy_s(dest, c.destMax, src, c.count);
        EXPECT_EQ(ret, c.want) << c.name;
        // Comparing all 64 bytes also catches writes outside the destination.
        EXPECT_EQ(arena, want) << c.name;
    }
}

TEST(BoundedMem, Set) {
    struct SetCase {
        const char *name;
        size_t destMax;
        bool null_dest;
        size_t count;
        int want;
        // Bytes expected to hold the fill value, counted from the destination's start; 0 means
        // nothing was written.
        size_t filled;
    };
    // Unlike the copies, an overlong count does not clear: 10 into 4 fills all 4 bytes with the
    // value and still returns kErrRangeReset.
    const std::vector<SetCase> cases = {
        {"fits", 8, false, 5, kOk, 5},
        {"count 10 into 4", 4, false, 10, kErrRangeReset, 4},
        {"count 0", 8, false, 0, kOk, 0},
        {"capacity 0", 0, false, 0, kErrRange, 0},
        {"capacity too large", kMaxSize + 1, false, 1, kErrRange, 0},
        {"null dest", 8, true, 1, kErrInvalid, 0},
    };
    for (const SetCase &c : cases) {
        std::vector<char> arena = pattern();
        std::vector<char> want = pattern();
        std::memset(want.data() + kDestAt, 0x5a, c.filled);
        char *dest = c.null_dest ? nullptr : arena.data() + kDestAt;
        EXPECT_EQ(memset_s(dest, c.destMax, 0x15a, c.count), c.want) << c.name;  // low byte used
        EXPECT_EQ(arena, want) << c.name;
    }
}

// String cases run in a 32-byte buffer holding `initial`; the source is a
// separate text, null, or a position inside the same buffer.
struct StrCase {
    const char *name;
    // May exceed the real 32-byte buffer, as in the "capacity too large" cases; those must be
    // refused before anything is written.
    size_t destMax;
    std::string_view initial;  // may hold zero bytes
    // Above zero where the source has to lie below the destination in the same buffer.
    size_t dest_at;
    Src src;
    const char *src_text;  // kSeparate: the text; kInArena: ignored
    size_t src_at;         // kInArena: offset of the source in the buffer
    size_t count;          // strncpy_s only
    int want;
    const char *want_dest;
};

// Runs each case in a fresh buffer and checks code, resulting text and the bytes past the
// capacity. The callable takes a count even for functions without one, so a single driver serves
// strcpy_s, strncpy_s and strcat_s.
template <typename Fn>
void run_str_cases(const std::vector<StrCase> &cases, Fn call) {
    for (const StrCase &c : cases) {
        char buf[32];
        // '#' occurs in no case's text, so a byte that still holds it counts as never written.
        std::memset(buf, '#', sizeof buf);
        // Copied by size and not as a C string, so that an initial text with a zero byte inside
        // arrives whole; the terminator is then added by hand.
        std::memcpy(buf, c.initial.data(), c.initial.size());
        buf[c.initial.size()] = '\0';
        char *dest = buf + c.dest_at;
        const char *src = c.src == Src::kSeparate ? c.src_text
                          : c.src == Src::kNull   ? nullptr
                                                  : buf + c.src_at;
        EXPECT_EQ(call(dest, c.destMax, src, c.count), c.want) << c.name;
        EXPECT_STREQ(dest, c.want_dest) << c.name;
        // Starts at the first byte past the capacity. The second condition skips capacities that
        // the buffer does not really have, where no such byte exists. Bytes within the initial
        // text are accepted by position; their values are not compared.
        for (size_t i = c.dest_at + c.destMax; i < sizeof buf && c.destMax < sizeof buf; ++i) {
            if (buf[i] == '#') {
                continue;
            }
            // Beyond the capacity only the initial text may remain.
            EXPECT_LT(i, c.initial.size() + 1) << c.name << ": byte " << i << " written";
        }
    }
}

// The capacity has to include the terminator: "abcde" fits into 6 and fails with 5. Overlap covers
// the source up to its terminator: with the source at offset 2 of "abcdef", bytes 2 to 6 are read
// while 0 to 4 would be written, so the call fails and the destination becomes empty.
TEST(BoundedString, Copy) {
    const std::vector<StrCase> cases = {
        {"fits", 6, "", 0, Src::kSeparate, "abcde", 0, 0, kOk, "abcde"},
        {"5 letters into 5", 5, "old", 0, Src::kSeparate, "abcde", 0, 0, kErrRangeReset, ""},
        {"empty source", 1, "old", 0, Src::kSeparate, "", 0, 0, kOk, ""},
        {"long source", 20, "", 0, Src::kSeparate, "0123456789abcdefg", 0, 0, kOk,
         "0123456789abcdefg"},
        {"capacity 0", 0, "old", 0, Src::kSeparate, "a", 0, 0, kErrRange, "old"},
        {"capacity too large", kMaxSize + 1, "old", 0, Src::kSeparate, "a", 0, 0, kErrRange, "old"},
        {"null source", 8, "old", 0, Src::kNull, nullptr, 0, 0, kErrInvalidReset, ""},
        {"onto itself", 8, "abc", 0, Src::kInArena, nullptr, 0, 0, kOk, "abc"},
        {"source above in range", 16, "abcdef", 0, Src::kInArena, nullptr, 2, 0, kErrOverlapReset,
         ""},
        {"source below in range", 16, "abcdef", 2, Src::kInArena, nullptr, 0, 0, kErrOverlapReset,
         ""},
    };
    run_str_cases(cases,
                  [](char *d, size_t m, const char *s, size_t) { return strcpy_s(d, m, s); });
}

// The count limits the letters taken and the terminator comes on top, so 3 letters need a capacity
// of 4. A source that ends sooner ends the copy. Overlap follows the bytes really used: source
// offset 3 with count 2 writes 0 to 2 and reads 3 to 4, which passes, while offset 2 with count 3
// writes 0 to 3 and reads 2 to 4, which fails. A count above kMaxSize clears the destination, but
// a capacity above it does not.
TEST(BoundedString, CopyCounted) {
    const std::vector<StrCase> cases = {
        {"abc of abcdef into 4", 4, "", 0, Src::kSeparate, "abcdef", 0, 3, kOk, "abc"},
        {"abc of abcdef into 3", 3, "old", 0, Src::kSeparate, "abcdef", 0, 3, kErrRangeReset, ""},
        {"count 0", 4, "old", 0, Src::kSeparate, "abcdef", 0, 0, kOk, ""},
        {"count above the source", 8, "", 0, Src::kSeparate, "ab", 0, 6, kOk, "ab"},
        {"count too large", 8, "old", 0, Src::kSeparate, "ab", 0, kMaxSize + 1, kErrRangeReset, ""},
        {"capacity 0", 0, "old", 0, Src::kSeparate, "ab", 0, 1, kErrRange, "old"},
        {"null source", 8, "old", 0, Src::kNull, nullptr, 0, 1, kErrInvalidReset, ""},
        {"cut in place", 8, "abcdef", 0, Src::kInArena, nullptr, 0, 2, kOk, "ab"},
        {"source above in range", 16, "abcdef", 0, Src::kInArena, nullptr, 2, 3, kErrOverlapReset,
         ""},
        {"source above out of range", 16, "abcdef", 0, Src::kInArena, nullptr, 3, 2, kOk, "de"},
    };
    run_str_cases(cases,
                  [](char *d, size_t m, const char *s, size_t n) { return strncpy_s(d, m, s, n); });
}

// The capacity covers old text, new text and terminator: 4 + 3 + 1 fills 8 exactly, and one more
// letter fails. A source at the destination's terminator counts as overlap although it is empty,
// since appending starts on that byte. A source below the destination is accepted when it ends
// before it: in "ab\0dxy" the source stops at offset 2 and the destination begins at 4.
TEST(BoundedString, Concatenate) {
    const std::vector<StrCase> cases = {
        {"three more letters", 8, "abcd", 0, Src::kSeparate, "efg", 0, 0, kOk, "abcdefg"},
        {"four more letters", 8, "abcd", 0, Src::kSeparate, "efgh", 0, 0, kErrRangeReset, ""},
        {"empty source", 8, "abcd", 0, Src::kSeparate, "", 0, 0, kOk, "abcd"},
        {"onto empty", 8, "", 0, Src::kSeparate, "xy", 0, 0, kOk, "xy"},
        {"capacity 0", 0, "ab", 0, Src::kSeparate, "c", 0, 0, kErrRange, "ab"},
        {"null source", 8, "ab", 0, Src::kNull, nullptr, 0, 0, kErrInvalidReset, ""},
        {"source inside the destination", 16, "abcdef", 0, Src::kInArena, nullptr, 2, 0,
         kErrOverlapReset, ""},
        {"source at the terminator", 16, "abc", 0, Src::kInArena, nullptr, 3, 0, kErrOverlapReset,
         ""},
        {"source below reaching dest", 16, "abcdxy", 4, Src::kInArena, nullptr, 0, 0,
         kErrOverlapReset, ""},
        {"source below before dest", 16, "ab\0dxy"sv, 4, Src::kInArena, nullptr, 0, 0, kOk, "xyab"},
    };
    run_str_cases(cases,
                  [](char *d, size_t m, const char *s, size_t) { return strcat_s(d, m, s); });
}

TEST(BoundedString, UnterminatedInput) {
    // Has no terminator, so each call below must stop by its capacity or count and not by finding
    // a zero byte.
    const char raw[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    char dest[8] = "old";
    EXPECT_EQ(strcpy_s(dest, sizeof dest, raw), kErrRangeReset);
    EXPECT_STREQ(dest, "");
    EXPECT_EQ(strncpy_s(dest, sizeof dest, raw, 4), kOk);
    EXPECT_STREQ(dest, "abcd");
    // Eight letters need nine bytes, so a count equal to the capacity fails when the source does
    // not end sooner.
    EXPECT_EQ(strncpy_s(dest, sizeof dest, raw, 8), kErrRangeReset);
    EXPECT_STREQ(dest, "");

    char full[8];
    std::memcpy(full, raw, sizeof full);  // destination without a terminator
    // No terminator within the capacity makes the destination itself invalid, which has its own
    // code, distinct from the lack of room tested below.
    EXPECT_EQ(strcat_s(full, sizeof full, "x"), kErrInvalidReset);
    EXPECT_EQ(full[0], '\0');
    char room[6] = "ab";
    EXPECT_EQ(strcat_s(room, sizeof room, raw), kErrRangeReset);
    EXPECT_STREQ(room, "");
}

TEST(BoundedString, Tokens) {
    // A writable array and not a literal, because tokenizing puts terminators into the text.
    // Leading separators are skipped and a run of them counts as one, so this text gives "a", then
    // "b", with no empty token between.
    char text[] = "  a,, b ";
    char *ctx = nullptr;
    char *t = strtok_s(text, " ,", &ctx);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "a");
    t = strtok_s(nullptr, " ,", &ctx);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "b");
    EXPECT_EQ(strtok_s(nullptr, " ,", &ctx), nullptr);
    // Asking again after the end must stay at the end.
    EXPECT_EQ(strtok_s(nullptr, " ,", &ctx), nullptr);

    char last[] = "x;yz";
    ctx = nullptr;
    EXPECT_STREQ(strtok_s(last, ";", &ctx), "x");
    EXPECT_STREQ(strtok_s(nullptr, ";", &ctx), "yz");
    EXPECT_EQ(*ctx, '\0');  // the saved position is the terminator

    char any[] = "a";
    ctx = nullptr;
    // A null context, null separators, and a null text with no saved position each give null. The
    // last call then still finds the token at the start of the array, so the failed calls did not
    // damage it.
    EXPECT_EQ(strtok_s(any, ";", nullptr), nullptr);
    EXPECT_EQ(strtok_s(any, nullptr, &ctx), nullptr);
    EXPECT_EQ(strtok_s(nullptr, ";", &ctx), nullptr);
    EXPECT_EQ(VOS_strtok_s(any, ";", &ctx), any);
}

// ---- Wrappers and their reports --------------------------------------------

struct Report {
    const void *func;
    uint32_t code;
    // An owned copy of the text, so a report does not rely on the wrapper's message buffer after
    // the hook returns.
    std::string msg;
    uint32_t len;
};
// Global because the hook is a plain function pointer and can carry no state of its own.
std::vector<Report> g_reports;

void record(const void *func, uint32_t code, const char *msg, uint32_t len) {
    g_reports.push_back({func, code, msg, len});
}

class WrapperReports : public ::testing::Test {
protected:
    void SetUp() override {
        // Reports outlive a test, so they are dropped before the hook is set and each test sees
        // only its own.
        g_reports.clear();
        m_pfnSafeFuncErrnoProcHook = &record;
    }
    // Unhooked again so that later tests, WrapperNoHook among them, run without a hook.
    void TearDown() override { m_pfnSafeFuncErrnoProcHook = nullptr; }
};

// Gives a pointer as the wrappers' messages show it: 16 upper-case hex digits padded with zeros.
// 0x1A2B becomes 0000000000001A2B, and null becomes 16 zeros. The cast needs an unsigned long as
// wide as a pointer.
std::string ptr_text(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016lX",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

// Turns a wrapper's address into the type the hook receives, so that the two can be compared.
const void *fn(auto *f) {
    return reinterpret_cast<const void *>(f);
}

TEST_F(WrapperReports, EachFailureIsReportedWithItsWrapperAndCode) {
    char buf[4] = "abc";
    const char *src = "toolong";
    struct WrapCase {
        const char *name;
        int ret;
        int want;
        const void *func;
        std::string msg;
    };
    // The wrappers run while this list is being built. Braced initializers are evaluated from left
    // to right, so the reports arrive in the order of the cases, and the loop below pairs them by
    // index. The calls share buf, so a new case must fail whatever the earlier ones left in it.
    const std::vector<WrapCase> cases = {
        {"memcpy", VOS_memcpy_s(buf, 4, src, 5), kErrRangeReset, fn(&VOS_memcpy_s),
         "[Brenvo-VOS_memcpy_s]: input invalid: dest: " + ptr_text(buf) +
             ", destMax: 4, src: " + ptr_text(src) + ", count: 5!\n"},
        {"memmove", VOS_memmove_s(nullptr, 4, src, 1), kErrInvalid, fn(&VOS_memmove_s),
         "[Brenvo-VOS_memmove_s]: input invalid: dest: 0000000000000000, destMax: 4, src: " +
             ptr_text(src) + ", count: 1!\n"},
        {"memset", VOS_memset_s(buf, 0, -3, 1), kErrRange, fn(&VOS_memset_s),
         "[Brenvo-VOS_memset_s]: input invalid: dest: " + ptr_text(buf) +
             ", destMax: 0, c: -3, count: 1!\n"},
        {"strcpy", VOS_strcpy_s(buf, 4, src), kErrRangeReset, fn(&VOS_strcpy_s),
         "[Brenvo-VOS_strcpy_s]: input invalid: strDest: " + ptr_text(buf) +
             ", destMax: 4, strSrc: " + ptr_text(src) + "!\n"},
        {"strncpy", VOS_strncpy_s(buf, 4, nullptr, 2), kErrInvalidReset, fn(&VOS_strncpy_s),
         "[Brenvo-VOS_strncpy_s]: input invalid: strDest: " + ptr_text(buf) +
             ", destMax: 4, strSrc: 0000000000000000, count: 2!\n"},
        {"strcat", VOS_strcat_s(buf, 4, src), kErrRangeReset, fn(&VOS_strcat_s),
         "[Brenvo-VOS_strcat_s]: input invalid: strDest: " + ptr_text(buf) +
             ", destMax: 4, strSrc: " + ptr_text(src) + "!\n"},
        {"sprintf", VOS_sprintf_s(buf, 4, "%s", src), -1, fn(&VOS_sprintf_s),
         "[Brenvo-VOS_sprintf_s]: input invalid: strDest: " + ptr_text(buf) + ", destMax: 4!\n"},
        {"snprintf", VOS_snprintf_s(buf, 4, 2, "%s", src), -1, fn(&VOS_snprintf_s),
         "[Brenvo-VOS_snprintf_s]: input invalid: strDest: " + ptr_text(buf) +
             ", destMax: 4, count: 2!\n"},
    };
    // Exactly one report for each failing call; it has to stop the test here because the loop
    // indexes both lists together.
    ASSERT_EQ(g_reports.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const WrapCase &c = cases[i];
        EXPECT_EQ(c.ret, c.want) << c.name;
        EXPECT_EQ(g_reports[i].func, c.func) << c.name;
        // The hook's code is unsigned, so the -1 of the two formatting wrappers arrives as
        // 0xFFFFFFFF.
        EXPECT_EQ(g_reports[i].code, static_cast<uint32_t>(c.want)) << c.name;
        EXPECT_EQ(g_reports[i].msg, c.msg) << c.name;
        // The reported length leaves out the terminator.
        EXPECT_EQ(g_reports[i].len, c.msg.size()) << c.name;
    }
}

TEST_F(WrapperReports, SuccessAndTokensReportNothing) {
    char buf[8];
    EXPECT_EQ(VOS_memset_s(buf, sizeof buf, 0, sizeof buf), kOk);
    EXPECT_EQ(VOS_strcpy_s(buf, sizeof buf, "abc"), kOk);
    EXPECT_EQ(VOS_strcat_s(buf, sizeof buf, "de"), kOk);
    // On success the formatting wrapper returns the number of characters written, here 2 for "12",
    // and not kOk.
    EXPECT_EQ(VOS_sprintf_s(buf, sizeof buf, "%d", 12), 2);
    char *ctx = nullptr;
    // This call fails, but the token wrapper does not report failures.
    EXPECT_EQ(VOS_strtok_s(nullptr, ",", &ctx), nullptr);
    EXPECT_TRUE(g_reports.empty());
}

// Each wrapper gives its primitive's code and leaves the same bytes, over
// inputs that reach every code.
TEST_F(WrapperReports, WrappersMatchTheirPrimitives) {
    using MemFn = int (*)(void *, size_t, const void *, size_t);
    using StrFn = int (*)(char *, size_t, const char *, size_t);
    struct Input {
        size_t destMax;
        bool null_dest;
        int src;  // 0 separate, 1 null, 2 overlapping (dest + 2)
        // Reused by functions with different needs: bytes for the memory calls, letters for
        // strncpy_s, fill length for memset_s, and ignored by strcpy_s and strcat_s.
        size_t count;
    };
    // The same input can reach different codes. With capacity 3, strcpy_s has no room for "xyz"
    // and its terminator, while strcat_s finds no terminator in the first 3 bytes of its
    // destination. The two overlapping inputs differ only in count: 4 bytes from dest + 2 overlap,
    // 1 byte does not.
    const std::vector<Input> inputs = {
        {8, false, 0, 4}, {8, false, 0, 9}, {0, false, 0, 1}, {kMaxSize + 1, false, 0, 1},
        {8, true, 0, 4},  {8, false, 1, 4}, {8, false, 2, 4}, {8, false, 2, 1},
        {8, false, 0, 0}, {3, false, 0, 2},
    };
    const std::vector<std::pair<MemFn, MemFn>> mem = {{&memcpy_s, &VOS_memcpy_s},
                                                      {&memmove_s, &VOS_memmove_s}};
    // The lambdas bring functions with other parameters to one signature, dropping the count or
    // the source they do not take. They capture nothing, so they convert to plain function
    // pointers.
    const std::vector<std::pair<StrFn, StrFn>> str = {
        {[](char *d, size_t m, const char *s, size_t) { return strcpy_s(d, m, s); },
         [](char *d, size_t m, const char *s, size_t) { return VOS_strcpy_s(d, m, s); }},
        {&strncpy_s, &VOS_strncpy_s},
        {[](char *d, size_t m, const char *s, size_t) { return strcat_s(d, m, s); },
         [](char *d, size_t m, const char *s, size_t) { return VOS_strcat_s(d, m, s); }},
        {[](char *d, size_t m, const char *, size_t n) { return memset_s(d, m, 'z', n); },
         [](char *d, size_t m, const char *, size_t n) { return VOS_memset_s(d, m, 'z', n); }},
    };
    // Starts from a fresh buffer at each call, so the primitive and its wrapper see equal contents
    // and one call's result cannot affect the next.
    auto run = [](const Input &in, auto call) {
        char buf[16] = "abcdefghijklmno";
        char *dest = in.null_dest ? nullptr : buf;
        const char *src = in.src == 0 ? "xyz" : in.src == 1 ? nullptr : buf + 2;
        const int ret = call(dest, in.destMax, src, in.count);
        // Built with an explicit length, so bytes behind a zero are compared too; a plain C string
        // would end at the first cleared byte.
        return std::make_pair(ret, std::string(buf, sizeof buf));
    };
    for (size_t i = 0; i < inputs.size(); ++i) {
        for (size_t k = 0; k < mem.size(); ++k) {
            EXPECT_EQ(run(inputs[i], mem[k].first), run(inputs[i], mem[k].second))
                << "memory pair " << k << ", input " << i;
        }
        for (size_t k = 0; k < str.size(); ++k) {
            EXPECT_EQ(run(inputs[i], str[k].first), run(inputs[i], str[k].second))
                << "string pair " << k << ", input " << i;
        }
    }
}

// Without a hook a failing wrapper still returns its primitive's code.
TEST(WrapperNoHook, ReturnsThePrimitivesCode) {
    char buf[4] = "abc";
    EXPECT_EQ(VOS_memcpy_s(buf, 4, "toolong", 5), kErrRangeReset);
    // All four bytes must be zero, not just the first, so the comparison is by length.
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
    // Three letters and the terminator fill the buffer exactly, which shows that a success also
    // passes through unchanged.
    EXPECT_EQ(VOS_strncpy_s(buf, 4, "abcdef", 3), kOk);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(VOS_memmove_s(buf, 0, "x", 1), kErrRange);
}

}  // namespace
