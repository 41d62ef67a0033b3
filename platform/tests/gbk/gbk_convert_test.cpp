// UTF-8 to UCS-2, UCS-2 to GBK and the table lookup.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gbk/vos_gbk.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Units = std::vector<uint16_t>;

// Preset for count outputs. Zero would not do, since it is a valid count: an untouched variable
// could not be told from a reported empty result.
constexpr uint32_t kUntouched = 0xDEADBEEF;
// Neither fill value occurs in an expected result below, so a stray write shows up as a changed
// element.
constexpr uint16_t kUnitFill = 0xEEEE;
constexpr uint8_t kByteFill = 0xEE;

// On a failing rc, units still lists what was converted before the stop: {0x41, 0xBF} gives rc 1
// with one unit, 0x41.
struct Utf8Case {
    std::string name;
    Bytes in;
    uint32_t capacity;  // in units
    uint32_t rc;
    Units units;
};

// Capacities follow the rule that the output must have at least as many bytes as the input: five
// input bytes need three units. In the four-byte case F0 adds nothing, 9F gives 0x1F << 6 = 0x7C0
// and 98 gives 0x18, which makes 0x07D8; the left-over 80 then causes rc 1. A sequence cut off by
// the end of input is no error, whereas a wrong byte inside one is.
TEST(Utf8ToUcs, ConvertsAndStopsAsDocumented) {
    const std::vector<Utf8Case> cases = {
        {"ascii", {0x41, 0x42}, 2, 0, {0x41, 0x42}},
        {"two-byte e-acute", {0xC3, 0xA9}, 2, 0, {0x00E9}},
        {"three-byte zhong", {0xE4, 0xB8, 0xAD}, 2, 0, {0x4E2D}},
        {"euro sign", {0xE2, 0x82, 0xAC}, 2, 0, {0x20AC}},
        {"mixed", {0x41, 0xE4, 0xB8, 0xAD, 0x42}, 3, 0, {0x41, 0x4E2D, 0x42}},
        {"embedded zero disappears", {0x41, 0x00, 0x42}, 2, 0, {0x41, 0x42}},
        {"only zeros", {0x00, 0x00}, 1, 0, {}},
        {"empty input", {}, 0, 0, {}},
        {"lone continuation", {0x80}, 1, 1, {}},
        {"continuation after text counts the text", {0x41, 0xBF}, 1, 1, {0x41}},
        {"two-byte lead without continuation", {0xC3, 0x41}, 1, 1, {}},
        {"three-byte lead, second byte bad", {0xE4, 0x41, 0xAD}, 2, 1, {}},
        {"three-byte lead, third byte bad", {0xE4, 0xB8, 0x41}, 2, 1, {}},
        {"three-byte cut short converts nothing", {0xE4, 0xB8}, 1, 0, {}},
        {"two-byte cut short", {0xC3}, 1, 0, {}},
        {"cut short after text keeps the text", {0x41, 0xE4}, 1, 0, {0x41}},
        {"overlong form passes", {0xC1, 0x81}, 1, 0, {0x0041}},
        {"surrogate value passes", {0xED, 0xA0, 0x80}, 2, 0, {0xD800}},
        // A four-byte lead takes two continuations like any wide lead; the
        // fourth byte is then a stray continuation.
        {"four-byte sequence", {0xF0, 0x9F, 0x98, 0x80}, 2, 1, {0x07D8}},
        {"output exactly full", {0xE4, 0xB8, 0xAD}, 2, 0, {0x4E2D}},
        {"output full with units to come", {0x41, 0x42, 0x43, 0x44}, 2, 1, {0x41, 0x42}},
        {"zero after full output", {0x41, 0x42, 0x00}, 2, 0, {0x41, 0x42}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Four spare units beyond the stated capacity catch an overrun inside memory the test
        // owns. They also keep data() non-null when the capacity is 0.
        Units out(c.capacity + 4, kUnitFill);
        uint32_t made = kUntouched;
        // data() of an empty vector may be null, and null input is refused, so the empty case
        // passes a valid pointer with length 0.
        const uint8_t *in = c.in.empty() ? reinterpret_cast<const uint8_t *>("") : c.in.data();
        EXPECT_EQ(
            VOS_Utf8ToUcs(in, static_cast<uint32_t>(c.in.size()), out.data(), c.capacity, &made),
            c.rc);
        // Must stop the test on a mismatch: the next line uses made as an iterator offset, and a
        // leftover 0xDEADBEEF would run far past the vector.
        ASSERT_EQ(made, c.units.size());
        EXPECT_EQ(Units(out.begin(), out.begin() + made), c.units);
        // Starting at made covers both the unused capacity and the spare units, so a failed
        // conversion may not leave half-finished units behind its count.
        for (size_t i = made; i < out.size(); ++i) {
            EXPECT_EQ(out[i], kUnitFill) << "unit " << i << " written";
        }
    }
}

// Each case spoils one argument and leaves the others valid. With three input bytes, a capacity of
// 1 unit is 2 bytes and is refused up front, not after converting one unit.
TEST(Utf8ToUcs, RefusesBadArgumentsWithoutWriting) {
    const uint8_t text[] = {0x41, 0x42, 0x43};
    uint16_t out[4] = {kUnitFill, kUnitFill, kUnitFill, kUnitFill};
    uint32_t made = kUntouched;
    struct Case {
        std::string name;
        const uint8_t *in;
        uint16_t *out;
        uint32_t capacity;
        uint32_t *made;
    };
    const std::vector<Case> cases = {
        {"null input", nullptr, out, 4, &made},
        {"null output", text, nullptr, 4, &made},
        {"null count", text, out, 4, nullptr},
        {"capacity in bytes below input length", text, out, 1, &made},
        {"no capacity", text, out, 0, &made},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VOS_Utf8ToUcs(c.in, sizeof(text), c.out, c.capacity, c.made), 1u);
        EXPECT_EQ(made, kUntouched);
        // The array is not refilled between cases, so a stray write would also show in the cases
        // after it.
        for (uint16_t u : out) {
            EXPECT_EQ(u, kUnitFill);
        }
    }
}

// As with Utf8Case, out holds the bytes produced before a failure, and written has to match its
// length even when rc is 1.
struct GbkCase {
    std::string name;
    Units in;
    // Kept apart from in so that an odd size can be passed: 3 bytes hold one whole unit, and the
    // second unit is then ignored without an error.
    uint32_t in_bytes;  // byte size handed over, normally in.size() * 2
    uint32_t out_size;
    uint32_t rc;
    Bytes out;
};

// Conversion ends at the first unit that has no two-byte code or does not fit. Two zhong units
// into three bytes write D6 D0, find one byte left for a two-byte code and return 1 with a count
// of 2; no half character is written.
TEST(Unicode2GBK, ConvertsWithinTheBuffer) {
    const std::vector<GbkCase> cases = {
        {"A zhong B", {0x41, 0x4E2D, 0x42}, 6, 8, 0, {0x41, 0xD6, 0xD0, 0x42}},
        {"euro sign", {0x20AC}, 2, 2, 0, {0xA2, 0xE3}},
        {"e-acute", {0x00E9}, 2, 2, 0, {0xA8, 0xA6}},
        {"ascii edges", {0x00, 0x7F}, 4, 2, 0, {0x00, 0x7F}},
        {"ideographic space", {0x3000}, 2, 2, 0, {0xA1, 0xA1}},
        {"no units", {}, 0, 4, 0, {}},
        {"odd last byte is not a unit", {0x41, 0x42}, 3, 4, 0, {0x41}},
        {"a-ring has only a four-byte code", {0x41, 0x00E5, 0x42}, 6, 8, 1, {0x41}},
        {"lone surrogate", {0xD800}, 2, 4, 1, {}},
        {"U+0080 has no two-byte code", {0x0080}, 2, 4, 1, {}},
        {"two units into three bytes", {0x4E2D, 0x4E2D}, 4, 3, 1, {0xD6, 0xD0}},
        {"two-byte unit into one byte", {0x4E2D}, 2, 1, 1, {}},
        {"ascii after a full buffer", {0x4E2D, 0x41}, 4, 2, 1, {0xD6, 0xD0}},
        {"zero-size buffer", {0x41}, 2, 0, 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The eight extra bytes serve as overrun guard and give the zero-size case a non-null
        // pointer, so that it tests the size and not the null check.
        Bytes out(c.out_size + 8, kByteFill);
        uint32_t written = kUntouched;
        const uint16_t empty = 0;
        const uint16_t *in = c.in.empty() ? &empty : c.in.data();
        EXPECT_EQ(VOS_Unicode2GBK(in, c.in_bytes, out.data(), c.out_size, &written), c.rc);
        // Fatal on mismatch because written bounds the range built on the next line.
        ASSERT_EQ(written, c.out.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + written), c.out);
        for (size_t i = written; i < out.size(); ++i) {
            EXPECT_EQ(out[i], kByteFill) << "byte " << i << " written";
        }
    }
}

TEST(Unicode2GBK, RefusesNullPointers) {
    const uint16_t in[] = {0x41};
    uint8_t out[4] = {kByteFill, kByteFill, kByteFill, kByteFill};
    uint32_t written = kUntouched;
    EXPECT_EQ(VOS_Unicode2GBK(nullptr, 2, out, 4, &written), 1u);
    EXPECT_EQ(VOS_Unicode2GBK(in, 2, nullptr, 4, &written), 1u);
    EXPECT_EQ(VOS_Unicode2GBK(in, 2, out, 4, nullptr), 1u);
    // This covers the first two calls; the third was given no count to write to.
    EXPECT_EQ(written, kUntouched);
    EXPECT_EQ(out[0], kByteFill);
}

// A result of 0 means that there is no two-byte code. ASCII gives 0 here too, although
// VOS_Unicode2GBK turns 0x41 into one byte, so a caller must deal with ASCII apart from the
// lookup.
TEST(GBKTable, LooksUpKnownRows) {
    struct Case {
        uint16_t ucs;
        uint16_t gbk;
    };
    const std::vector<Case> cases = {
        {0x00A4, 0xA1E8},
        {0x00B7, 0xA1A4},
        {0x00E9, 0xA8A6},
        {0x01F9, 0xA8BF},
        {0x20AC, 0xA2E3},
        {0x2FF0, 0xA98A},
        {0x2FFB, 0xA995},
        {0x3000, 0xA1A1},
        {0x303E, 0xA989},
        {0x4E02, 0x8140},
        {0x4E2D, 0xD6D0},
        {0x554A, 0xB0A1},
        {0xE000, 0xAAA1},
        {0xE5E5, 0xA3A0},
        {0xE7C7, 0xA8BC},
        {0xE81E, 0xFE59},
        {0xFA29, 0xFE4F},
        {0xFFE5, 0xA3A4},
        // No two-byte code: below the first row, four-byte codes, beyond the last row.
        {0x0000, 0},
        {0x0041, 0},
        {0x0080, 0},
        {0x00A3, 0},
        {0x00E5, 0},
        {0x1E3F, 0},
        {0xD800, 0},
        {0xFFE6, 0},
        {0xFFFF, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "U+" << std::hex << c.ucs);
        EXPECT_EQ(VOS_GetGBKByUnicode(c.ucs), c.gbk);
    }
}

// Walks the 16-bit range and the table side by side: row moves on when its code comes up, and the
// codes between two rows must look up as 0. A row that is out of order or duplicated is never met,
// so row sticks there and the final count falls short.
TEST(GBKTable, EveryRowIsFoundAndNothingBetweenRows) {
    ASSERT_EQ(g_unicode2gbkTable[0].ucs, 0x00A4);
    ASSERT_EQ(g_unicode2gbkTable[VOS_UNICODE2GBK_ROWS - 1].ucs, 0xFFE5);
    size_t misses = 0;
    size_t row = 0;
    // The counter is wider than the codes; a 16-bit one would wrap from 0xFFFF to 0 and the loop
    // would not end.
    for (uint32_t ucs = 0; ucs <= 0xFFFF; ++ucs) {
        // The bound is tested first because row equals the row count once 0xFFE5 has passed, and
        // the remaining codes must not read beyond the table.
        const bool in_table = row < VOS_UNICODE2GBK_ROWS && g_unicode2gbkTable[row].ucs == ucs;
        const uint16_t want = in_table ? g_unicode2gbkTable[row].gbk : 0;
        if (in_table) {
            ++row;
        }
        if (VOS_GetGBKByUnicode(static_cast<uint16_t>(ucs)) != want) {
            ADD_FAILURE() << "U+" << std::hex << ucs << " looked up wrongly";
            // Ten reports are enough to show a pattern; a broken search could otherwise print
            // thousands.
            if (++misses == 10) {
                break;
            }
        }
    }
    EXPECT_EQ(row, VOS_UNICODE2GBK_ROWS) << "rows out of order";
}

}  // namespace
