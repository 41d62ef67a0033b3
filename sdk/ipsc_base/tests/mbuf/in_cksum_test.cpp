// The Internet checksum over packet buffers: RFC 1071's example over every
// split, odd lengths across blocks, and a header that checks out.
#include <gtest/gtest.h>

#include <cstring>

#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsc_base/tests/mbuf/mbuf_test_util.h"

namespace {

using namespace mbuf_test;

// Checksums depend on bytes only.
class CksumTest : public MbufTest {
protected:
    bool ChecksShapes() const override { return false; }
};

// Big enough for any piece below, even from an odd start.
constexpr uint64_t kPieceBlock = 8192;

// Builds a packet whose blocks hold the given pieces of data, in order; the
// first piece must fit one standard block.
MBUF *Pieces(const std::vector<uint8_t> &data, const std::vector<size_t> &cuts) {
    MBUF *m = MBUF_CreateForControlPacket(0, 0, MBUF_TYPE_DATA, kMid);
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : data.size();
        if (i > 0) {
            // A new block for every piece after the first.
            MBUF_DataBlockDescriptor *d = MBUF_CreateDBDescriptorAndDB(kPieceBlock, 1, kMid);
            d->pucData = d->pucDataBlock + (i % 2);  // odd start addresses too
            MBUF_DataBlockDescriptor *last = &m->stDataBlockDescriptor;
            while (last->pstNextDataBlockDescriptor != nullptr) {
                last = last->pstNextDataBlockDescriptor;
            }
            last->pstNextDataBlockDescriptor = d;
            ++m->ulDataBlockNumber;
            std::memcpy(d->pucData, data.data() + from, to - from);
            d->ulDataLength = to - from;
        } else {
            std::memcpy(m->stDataBlockDescriptor.pucData, data.data(), to);
            m->stDataBlockDescriptor.ulDataLength = to;
        }
        m->ulTotalDataLength += to - from;
        from = to;
    }
    return m;
}

std::vector<uint8_t> StoredBytes(uint16_t sum) {
    std::vector<uint8_t> out(2);
    std::memcpy(out.data(), &sum, 2);
    return out;
}

TEST_F(CksumTest, Rfc1071ExampleOverEverySplit) {
    const std::vector<uint8_t> data = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    const std::vector<uint8_t> want = {0x22, 0x0D};
    EXPECT_EQ(StoredBytes(IN_CksumBuffer(data.data(), data.size())), want);
    // Every way of cutting the eight bytes into up to three blocks.
    for (size_t a = 0; a <= data.size(); ++a) {
        for (size_t b = a; b <= data.size(); ++b) {
            MBUF *m = Pieces(data, {a, b});
            ASSERT_EQ(Flat(m), data);
            EXPECT_EQ(StoredBytes(IN_Cksum(m, data.size())), want) << a << "," << b;
            EXPECT_EQ(MBUF_Destroy(m), 0u);
        }
    }
}

TEST_F(CksumTest, OddLengthsAcrossBlocksEqualTheContiguousSum) {
    const auto data = Bytes(4099, 3);
    for (size_t len : {size_t{1}, size_t{3}, size_t{2047}, size_t{2049}, size_t{4099}}) {
        for (size_t cut : {size_t{1}, size_t{7}, size_t{1023}, size_t{2047}}) {
            MBUF *m = Pieces(data, {cut, cut + 1, cut + 4});
            EXPECT_EQ(IN_Cksum(m, len), IN_CksumBuffer(data.data(), len)) << len << "@" << cut;
            EXPECT_EQ(MBUF_Destroy(m), 0u);
        }
    }
}

TEST_F(CksumTest, HeaderWithItsChecksumChecksOut) {
    // IPv4 header, checksum field (bytes 10-11) zero.
    std::vector<uint8_t> header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                   0x00, 0x00, 0xC6, 0x12, 0x00, 0x01, 0xC6, 0x12, 0x00, 0xC7};
    MBUF *m = MBUF_CreateByCopyBuffer(100, header.size(), header.data(), MBUF_TYPE_DATA, kMid);
    const uint16_t sum = IN_Cksum(m, header.size());
    std::memcpy(m->stDataBlockDescriptor.pucData + 10, &sum, 2);
    std::memcpy(header.data() + 10, &sum, 2);
    EXPECT_EQ(header[10], 0xAD);  // worked out by hand for this header
    EXPECT_EQ(header[11], 0x8D);
    EXPECT_EQ(IN_Cksum(m, header.size()), 0u);
    EXPECT_EQ(MBUF_Destroy(m), 0u);
}

TEST_F(CksumTest, ChecksumRefusesLengthsBeyondThePacket) {
    const auto data = Bytes(10);
    MBUF *m = MBUF_CreateByCopyBuffer(0, data.size(), data.data(), MBUF_TYPE_DATA, kMid);
    EXPECT_EQ(IN_Cksum(m, 11), 0u);
    EXPECT_EQ(IN_Cksum(nullptr, 0), 0u);
    EXPECT_EQ(log_.Count(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[Compute checksum failed][reason:invalid parameter][line:"),
              2u);
    EXPECT_EQ(IN_Cksum(m, 0), 0xFFFFu) << "nothing summed: the complement of 0";
    EXPECT_EQ(MBUF_Destroy(m), 0u);
}

}  // namespace
