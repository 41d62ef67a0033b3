// Creating packets, copying data in and out, and copying ranges.
#include <cstring>

#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/tests/mbuf/mbuf_test_util.h"

namespace {

using namespace mbuf_test;

TEST_F(MbufTest, CreateByCopyPlacesDataAfterTheHeadroom) {
    // The blocks field lists the data bytes expected in each block, in chain order.
    struct Case {
        uint64_t headroom;
        uint64_t length;
        std::vector<uint64_t> blocks;
        uint64_t first_headroom;
    };
    // A block has 2048 bytes and the headroom is taken from the first one only. With a headroom of
    // 32 it holds 2016 bytes, so 2048 bytes of data spill 32 into a second block; 5000 bytes
    // without headroom split into 2048 + 2048 + 904. An empty packet still has one block, and a
    // headroom of 2048 leaves the first block without data.
    const Case cases[] = {
        {32, 2048, {2016, 32}, 32},   // a full block's worth after the headroom
        {32, 100, {100}, 32},         // a received datagram
        {100, 1948, {1948}, 100},     // exactly one block
        {100, 1949, {1948, 1}, 100},  // one byte over
        {0, 0, {0}, 0},
        {0, 5000, {2048, 2048, 904}, 0},
        {2048, 10, {0, 10}, 2048},  // the data start in a second block
    };
    for (const Case &c : cases) {
        const auto data = Bytes(c.length);
        MBUF *m = MBUF_CreateByCopyBuffer(c.headroom, c.length, data.data(), MBUF_TYPE_DATA, kMid);
        ASSERT_NE(m, nullptr) << c.headroom << "+" << c.length;
        EXPECT_EQ(Lengths(m), c.blocks) << c.headroom << "+" << c.length;
        EXPECT_EQ(m->ulTotalDataLength, c.length);
        EXPECT_EQ(Headroom(m), c.first_headroom);
        EXPECT_EQ(Flat(m), data);
        EXPECT_EQ(m->pstNextMBuf, nullptr);
        EXPECT_EQ(m->stDataBlockDescriptor.ulType, MBUF_TYPE_DATA);
        for (uint8_t b : m->aucPacketInfo) {
            ASSERT_EQ(b, 0) << "packet information starts zeroed";
        }
        ExpectConsistent(m);
        EXPECT_EQ(MBUF_Destroy(m), 0u);
    }
}

TEST_F(MbufTest, CreateRefusesBadArguments) {
    const auto data = Bytes(10);
    // A headroom of 2048 is the most a block can give, as the table above shows, so 2049 is
    // refused.
    EXPECT_EQ(MBUF_CreateByCopyBuffer(2049, 10, data.data(), MBUF_TYPE_DATA, kMid), nullptr);
    EXPECT_EQ(MBUF_CreateByCopyBuffer(0, 10, nullptr, MBUF_TYPE_DATA, kMid), nullptr);
    EXPECT_EQ(log_.Count(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[65535][Create mbuf failed][reason:invalid parameter][line:"),
              2u)
        << log_.Dump();
    // A control packet must fit one block with its headroom, and 2000 + 49 is one byte over.
    EXPECT_EQ(MBUF_CreateForControlPacket(2000, 49, MBUF_TYPE_DATA, kMid), nullptr);
    EXPECT_EQ(MBUF_CreateForControlPacket(2049, 0, MBUF_TYPE_DATA, kMid), nullptr);
    // In 64 bits 100 + UINT64_MAX wraps to 99, which would look like a fit, so the size check must
    // not rest on the plain sum.
    EXPECT_EQ(MBUF_CreateForControlPacket(100, UINT64_MAX, MBUF_TYPE_DATA, kMid), nullptr);
    EXPECT_EQ(log_.Count(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[65535][Create mbuf for control packet failed][reason:invalid size of "
                         "mbuf data block]"),
              3u);
    // Destroying null is an error that is returned and logged, not a silent no-op.
    EXPECT_EQ(MBUF_Destroy(nullptr), 1u);
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[Destroy mbuf failed][reason:invalid parameter][line:"));
}

TEST_F(MbufTest, ControlPacketIsZerosAfterItsHeadroom) {
    MBUF *m = MBUF_CreateForControlPacket(100, 48, MBUF_TYPE_DATA, kMid);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Headroom(m), 100u);
    EXPECT_EQ(Flat(m), std::vector<uint8_t>(48, 0));
    EXPECT_EQ(m->ulDataBlockNumber, 1u);
    // The block has the standard size however short the packet, so there is room to grow behind
    // the 48 bytes.
    EXPECT_EQ(m->stDataBlockDescriptor.ulDataBlockLength, MBUF_DATA_BLOCK_SIZE);
    EXPECT_EQ(MBUF_Destroy(m), 0u);
}

TEST_F(MbufTest, WritesOverwriteExtendAndAppend) {
    const auto base = Bytes(3000);
    struct Case {
        const char *name;
        uint64_t offset;
        uint64_t length;
    };
    // With a headroom of 32 the 3000 bytes lie as 2016 + 984, so a write of 100 at 2000 puts 16
    // bytes in the first block and 84 in the second. An offset equal to the data length is allowed
    // and appends; 2990 + 3000 overwrites ten bytes and grows the packet to 5990.
    const Case cases[] = {
        {"inside the first block", 10, 20},        {"across the block border", 2000, 100},
        {"at the end: appends", 3000, 50},         {"from inside past the end", 2990, 3000},
        {"at 0, longer than everything", 0, 7000},
    };
    for (const Case &c : cases) {
        MBUF *m = MBUF_CreateByCopyBuffer(32, base.size(), base.data(), MBUF_TYPE_DATA, kMid);
        ASSERT_NE(m, nullptr);
        const auto data = Bytes(c.length, 99);
        ASSERT_EQ(MBUF_CopyDataFromBufferToMBuf(m, c.offset, c.length, data.data(), kMid), 0u)
            << c.name;
        auto want = base;
        // The expected data grow only when the write runs past the end. A write inside keeps the
        // length at 3000, and the bytes around it stay as they were.
        if (c.offset + c.length > want.size()) {
            want.resize(c.offset + c.length);
        }
        std::copy(data.begin(), data.end(), want.begin() + static_cast<long>(c.offset));
        EXPECT_EQ(Flat(m), want) << c.name;
        ExpectConsistent(m);
        EXPECT_EQ(MBUF_Destroy(m), 0u);
    }
}

TEST_F(MbufTest, CopyRefusesRangesBeyondTheData) {
    const auto base = Bytes(100);
    MBUF *m = MBUF_CreateByCopyBuffer(32, base.size(), base.data(), MBUF_TYPE_DATA, kMid);
    ASSERT_NE(m, nullptr);
    uint8_t out[200];
    // Writing at 101 would leave a gap after the 100 bytes; 100 is the highest offset allowed.
    EXPECT_EQ(MBUF_CopyDataFromBufferToMBuf(m, 101, 1, base.data(), kMid), 1u);
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[65535][Copy data from buffer failed][reason:invalid data length]"));
    EXPECT_EQ(MBUF_CopyDataFromBufferToMBuf(m, 0, 1, nullptr, kMid), 1u);
    EXPECT_EQ(MBUF_CopyDataFromBufferToMBuf(nullptr, 0, 1, base.data(), kMid), 1u);
    EXPECT_EQ(log_.Count(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[Copy data from buffer failed][reason:invalid parameter][line:"),
              2u);
    struct Range {
        uint64_t offset;
        uint64_t length;
    };
    // The four refusals are an offset past the end even with nothing to copy, one byte beyond the
    // end, 50 + 51 = 101, and 1 + UINT64_MAX, which wraps to 0 and would pass a check on the bare
    // sum.
    for (const Range r : {Range{101, 0}, Range{100, 1}, Range{50, 51}, Range{1, UINT64_MAX}}) {
        EXPECT_EQ(MBUF_CopyDataFromMBufToBuffer(m, r.offset, r.length, out), 1u) << r.offset;
    }
    EXPECT_EQ(MBUF_CopyDataFromMBufToBuffer(m, 0, 1, nullptr), 1u);
    // Four ranges and the null destination make five. Each refusal logs once.
    EXPECT_EQ(log_.Count(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[Copy data from mbuf failed][reason:invalid parameter][line:"),
              5u);
    EXPECT_EQ(MBUF_CopyDataFromMBufToBuffer(m, 100, 0, out), 0u) << "nothing at the end is fine";
    EXPECT_EQ(Flat(m), base) << "refusals change nothing";
    EXPECT_EQ(MBUF_Destroy(m), 0u);
}

TEST_F(MbufTest, RawCopyTakesRangeTypeAndPacketInformation) {
    const auto base = Bytes(5000);
    MBUF *m = MBUF_CreateByCopyBuffer(100, base.size(), base.data(), 7, kMid);
    ASSERT_NE(m, nullptr);
    // New packets start with zeroed information, so a non-zero pattern is needed to prove that the
    // copy took it over.
    std::memset(m->aucPacketInfo, 0xA5, sizeof m->aucPacketInfo);
    struct Case {
        uint64_t offset;
        uint64_t length;
        uint64_t headroom;
    };
    // The source's first block holds 2048 - 100 = 1948 bytes, so the range at 1940 takes 8 bytes
    // from it and 192 from the next. The last two cases are the final byte alone and an empty
    // range at the very end, which still yields a packet.
    for (const Case c :
         {Case{0, 5000, 32}, Case{1940, 200, 0}, Case{4999, 1, 2048}, Case{5000, 0, 100}}) {
        MBUF *copy = MBUF_RawCopy(m, c.offset, c.length, c.headroom, kMid);
        ASSERT_NE(copy, nullptr) << c.offset;
        EXPECT_EQ(Flat(copy),
                  std::vector<uint8_t>(base.begin() + static_cast<long>(c.offset),
                                       base.begin() + static_cast<long>(c.offset + c.length)));
        EXPECT_EQ(copy->stDataBlockDescriptor.ulType, 7u);
        EXPECT_EQ(std::memcmp(copy->aucPacketInfo, m->aucPacketInfo, sizeof m->aucPacketInfo), 0);
        // A headroom of a whole block leaves no data space in the first block, so its headroom is
        // not compared; the contents and the consistency still are.
        if (c.headroom < MBUF_DATA_BLOCK_SIZE) {
            EXPECT_EQ(Headroom(copy), c.headroom);
        }
        ExpectConsistent(copy);
        // The source is read again by the next case, so destroying a copy must leave the source's
        // blocks alone.
        EXPECT_EQ(MBUF_Destroy(copy), 0u);
    }
    // The range ends at 5001, one byte past the data; the calls after it break the headroom limit
    // and pass a null source.
    EXPECT_EQ(MBUF_RawCopy(m, 4000, 1001, 0, kMid), nullptr);
    EXPECT_EQ(MBUF_RawCopy(m, 0, 1, 2049, kMid), nullptr);
    EXPECT_EQ(MBUF_RawCopy(nullptr, 0, 0, 0, kMid), nullptr);
    EXPECT_EQ(log_.Count(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[Raw copy failed][reason:invalid parameter][line:"),
              3u);
    EXPECT_EQ(MBUF_Destroy(m), 0u);
}

}  // namespace
