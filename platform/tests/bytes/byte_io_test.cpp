/*
 * Checks a bounds-checked big-endian reader and a writer that fills in length fields later. The
 * reader tests consume a message exactly and then try reads that are too long, which must fail
 * without moving the cursor. The writer tests reserve a length, append a body and then close the
 * field.
 */
#include "platform/bytes/byte_io.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteReader, ReadsBigEndianAndStopsAtTheEnd) {
    // The four reads take 1 + 2 + 3 + 4 bytes, which uses up these ten exactly.
    const uint8_t msg[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
    pelk::ByteReader r(msg, sizeof msg);
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint32_t d = 0;
    ASSERT_TRUE(r.read_u8(a));
    ASSERT_TRUE(r.read_u16be(b));
    ASSERT_TRUE(r.read_u24be(c));
    ASSERT_TRUE(r.read_u32be(d));
    EXPECT_EQ(a, 0x01);
    EXPECT_EQ(b, 0x0203);
    EXPECT_EQ(c, 0x040506u);
    EXPECT_EQ(d, 0x0708090au);
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(r.read_u8(a));
}

// A failed read must leave the cursor where it was, at every truncation.
TEST(ByteReader, FailedReadsDoNotAdvance) {
    const uint8_t msg[] = {0xff, 0xee, 0xdd};
    for (size_t len = 0; len <= sizeof msg; ++len) {
        pelk::ByteReader r(msg, len);
        uint32_t v = 0;
        EXPECT_FALSE(r.read_u32be(v)) << len;
        EXPECT_EQ(r.position(), 0u) << len;
        uint8_t out[4] = {};
        // Asking for len + 1 is always one byte too many, and at most 4, so out is large enough.
        EXPECT_EQ(r.read_bytes(out, len + 1), false) << len;
        EXPECT_EQ(r.position(), 0u) << len;
        pelk::ByteReader sub;
        EXPECT_FALSE(r.read_sub(len + 1, sub)) << len;
    }
}

TEST(ByteWriter, FillsLengthFieldsAfterTheBody) {
    pelk::ByteWriter w;
    w.u8(0x16);
    // Three bytes are reserved here and at marks their place. The body is 2 + 2 bytes, so
    // end_length writes 00 00 04, not counting the field itself.
    size_t at = w.begin_length(3);
    w.u16be(0x0101);
    w.zeros(2);
    ASSERT_TRUE(w.end_length(at, 3));
    const std::vector<uint8_t> want = {0x16, 0x00, 0x00, 0x04, 0x01, 0x01, 0x00, 0x00};
    EXPECT_EQ(w.data(), want);

    pelk::ByteWriter big;
    size_t at1 = big.begin_length(1);
    // One byte can hold at most 255, so closing the field over 256 bytes must fail rather than
    // wrap to 0.
    big.zeros(256);
    EXPECT_FALSE(big.end_length(at1, 1));
}

}  // namespace
