// Cutting, appending, pulling up, prepending and compressing, with the
// refusals that must leave a packet as it was.
#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/tests/mbuf/mbuf_test_util.h"

namespace {

using namespace mbuf_test;

// Builds the bytes expected after a cut. The vector comes in by value, so the caller's data stays
// whole for the next case. The range must lie inside the vector: {1, 2, 3, 4} without offset 1,
// length 2 gives {1, 4}.
std::vector<uint8_t> Without(std::vector<uint8_t> v, uint64_t offset, uint64_t length) {
    v.erase(v.begin() + static_cast<long>(offset), v.begin() + static_cast<long>(offset + length));
    return v;
}

// 2016 + 2048 + 936 bytes over three blocks.
MBUF *ThreeBlocks(const std::vector<uint8_t> &data) {
    // The first argument reserves 32 bytes of headroom, so the first block takes 2048 - 32 = 2016
    // bytes. The sizes noted above hold for 5000 bytes of data; tests that list block lengths rely
    // on that size.
    return MBUF_CreateByCopyBuffer(32, data.size(), data.data(), MBUF_TYPE_DATA, kMid);
}

// Checks which blocks survive a cut from the front as well as which bytes do, then that a refused
// length leaves the packet alone.
TEST_F(MbufTest, CutAndFreeHeadFreesTheBlocksItEmpties) {
    const auto data = Bytes(5000);
    struct Case {
        uint64_t length;
        std::vector<uint64_t> blocks;
    };
    // The lengths sit on both sides of the block borders. 2017 empties the 2016-byte block and
    // takes 1 byte of the next, leaving 2047; 4064 is 2016 + 2048, so the third block becomes the
    // head. At 5000 one block of length 0 stays, because the first descriptor is a member of the
    // packet itself.
    const Case cases[] = {
        {0, {2016, 2048, 936}},
        {16, {2000, 2048, 936}},
        {2016, {2048, 936}},  // the whole first block: the second moves into the head
        {2017, {2047, 936}},
        {4064, {936}},
        {5000, {0}},
    };
    for (const Case &c : cases) {
        // A cut changes the packet, so each case starts from a new one.
        MBUF *m = ThreeBlocks(data);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(Lengths(m), (std::vector<uint64_t>{2016, 2048, 936}));
        ASSERT_EQ(MBUF_CutAndFreeHead(m, c.length), 0u) << c.length;
        EXPECT_EQ(Lengths(m), c.blocks) << c.length;
        EXPECT_EQ(Flat(m), Without(data, 0, c.length));
        ExpectConsistent(m);
        EXPECT_EQ(MBUF_Destroy(m), 0u);
    }
    // 5001 is one byte more than the packet holds. It is refused as a whole instead of being
    // clipped to 5000, which the comparison with data below confirms.
    MBUF *m = ThreeBlocks(data);
    EXPECT_EQ(MBUF_CutAndFreeHead(m, 5001), 1u);
    EXPECT_EQ(MBUF_CutAndFreeHead(nullptr, 0), 1u);
    EXPECT_EQ(log_.Count(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[Cut mbuf head failed][reason:invalid parameter][line:"),
              2u);
    EXPECT_EQ(Flat(m), data);
    EXPECT_EQ(MBUF_Destroy(m), 0u);
}

// Compares bytes and the packet's own totals, not block lengths, so how the chain is laid out
// after a cut in the middle is left open.
TEST_F(MbufTest, CutPartKeepsTheBytesAroundTheCut) {
    const auto data = Bytes(5000);
    struct Case {
        uint64_t offset;
        uint64_t length;
    };
    // With borders at 2016 and 4064, offset 2000 has 16 bytes left in its block. A cut of 100
    // there takes 16 bytes from the first block and 84 from the second. The cut 100+4800 ends at
    // 4900: it takes 1916 bytes, the whole second block and 836 of the third, whose last 100 bytes
    // remain.
    const Case cases[] = {
        {10, 20},     // inside one block: the rest moves down
        {0, 20},      // at a block's start
        {2000, 16},   // up to the block's end
        {2000, 100},  // across a border
        {100, 4800},  // across three blocks
        {0, 5000},    // everything
        {4999, 1},    // the last byte
        {1234, 0},    // nothing
    };
    for (const Case &c : cases) {
        MBUF *m = ThreeBlocks(data);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(MBUF_CutPart(m, c.offset, c.length), 0u) << c.offset << "+" << c.length;
        EXPECT_EQ(Flat(m), Without(data, c.offset, c.length)) << c.offset << "+" << c.length;
        ExpectConsistent(m);
        EXPECT_EQ(MBUF_Destroy(m), 0u);
    }
    MBUF *m = ThreeBlocks(data);
    // 4990 + 11 is 5001, one past the end.
    EXPECT_EQ(MBUF_CutPart(m, 4990, 11), 1u);
    // An offset behind the end is refused even when there is nothing to cut, unlike the accepted
    // 1234+0 above.
    EXPECT_EQ(MBUF_CutPart(m, 5001, 0), 1u);
    // 1 + UINT64_MAX wraps to 0, so a check that just compares the sum with the total would let
    // this through.
    EXPECT_EQ(MBUF_CutPart(m, 1, UINT64_MAX), 1u);
    EXPECT_EQ(MBUF_CutPart(nullptr, 0, 1), 1u);
    EXPECT_EQ(log_.Count(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[Cut mbuf part failed][reason:invalid parameter][line:"),
              4u);
    EXPECT_EQ(Flat(m), data);
    EXPECT_EQ(MBUF_Destroy(m), 0u);
}

TEST_F(MbufTest, CutTailFreesTheBlocksAfterTheNewEnd) {
    const auto data = Bytes(5000);
    struct Case {
        uint64_t length;
        std::vector<uint64_t> blocks;
    };
    // 936 is exactly the third block, which is then freed; 937 also takes the last byte of the
    // second.
    const Case cases[] = {
        {0, {2016, 2048, 936}},
        {936, {2016, 2048}},
        {937, {2016, 2047}},
        {5000, {0}},  // one empty first block is left
    };
    for (const Case &c : cases) {
        MBUF *m = ThreeBlocks(data);
        ASSERT_EQ(MBUF_CutTail(m, c.length), 0u) << c.length;
        EXPECT_EQ(Lengths(m), c.blocks) << c.length;
        EXPECT_EQ(Flat(m),
                  std::vector<uint8_t>(data.begin(), data.end() - static_cast<long>(c.length)));
        ExpectConsistent(m);
        EXPECT_EQ(MBUF_Destroy(m), 0u);
    }
    MBUF *m = ThreeBlocks(data);
    // The two refusals log different lines: a length above the total is reported as an invalid
    // mbuf length, a null packet as an invalid parameter.
    EXPECT_EQ(MBUF_CutTail(m, 5001), 1u);
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[65535][Cut mbuf tail failed][reason:invalid mbuf length]"));
    EXPECT_EQ(MBUF_CutTail(nullptr, 0), 1u);
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[Cut mbuf tail failed][reason:invalid parameter][line:"));
    EXPECT_EQ(Flat(m), data);
    EXPECT_EQ(MBUF_Destroy(m), 0u);
}

// Follows one packet through a chain of appends, so each expectation builds on the calls before
// it. Without headroom the 2000 bytes leave 48 free in the first block.
TEST_F(MbufTest, AppendUsesTheLastBlockUntilItIsFull) {
    const auto data = Bytes(2000);
    MBUF *m = MBUF_CreateByCopyBuffer(0, data.size(), data.data(), MBUF_TYPE_DATA, kMid);
    ASSERT_NE(m, nullptr);
    // Taken before the first append, as the address where the free space of the first block
    // begins.
    uint8_t *end = m->stDataBlockDescriptor.pucData + 2000;
    EXPECT_EQ(MBUF_AppendMemorySpace(m, 0, kMid), end) << "length 0 only gives the data end";
    EXPECT_EQ(m->ulTotalDataLength, 2000u);
    uint8_t *space = MBUF_AppendMemorySpace(m, 48, kMid);
    EXPECT_EQ(space, end) << "48 bytes still fit the block";
    // The appended space already counts as packet data when the call returns; filling it is left
    // to the caller.
    std::memset(space, 0xEE, 48);
    uint8_t *next = MBUF_AppendMemorySpace(m, 1, kMid);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Lengths(m), (std::vector<uint64_t>{2048, 1})) << "a full block gets a successor";
    EXPECT_EQ(*next, 0) << "a new block's space is zeros";
    // An append must be contiguous, so it can't exceed one block of 2048 bytes. The lengths
    // checked after the next append show that this refusal added nothing.
    EXPECT_EQ(MBUF_AppendMemorySpace(m, 2049, kMid), nullptr);
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[Append memory space failed][reason:invalid parameter][line:"));
    // The second block holds 1 byte, so 2047 more fill it exactly and no third block is needed.
    EXPECT_EQ(MBUF_AppendMemorySpace(m, 2047, kMid), next + 1) << "the rest of the new block";
    EXPECT_EQ(Lengths(m), (std::vector<uint64_t>{2048, 2048}));
    ASSERT_NE(MBUF_AppendMemorySpace(m, 2048, kMid), nullptr);
    EXPECT_EQ(Lengths(m), (std::vector<uint64_t>{2048, 2048, 2048}));
    ExpectConsistent(m);
    EXPECT_EQ(MBUF_Destroy(m), 0u);
}

TEST_F(MbufTest, PullUpMakesTheHeadContiguous) {
    const auto data = Bytes(5000);
    // 1 and 2016 bytes are contiguous from the start, while 2017 needs one byte of the second
    // block. 2048 is a whole block and can't fit behind 32 bytes of headroom, so the data has to
    // move to the block's start.
    for (uint64_t length : {uint64_t{1}, uint64_t{2016}, uint64_t{2017}, uint64_t{2048}}) {
        MBUF *m = ThreeBlocks(data);
        ASSERT_EQ(MBUF_PullUp(m, length, kMid), 0u) << length;
        // At least the requested length has to be contiguous; pulling up more is allowed.
        EXPECT_GE(m->stDataBlockDescriptor.ulDataLength, length);
        EXPECT_EQ(std::memcmp(m->stDataBlockDescriptor.pucData, data.data(), length), 0);
        EXPECT_EQ(Flat(m), data) << length;
        ExpectConsistent(m);
        EXPECT_EQ(MBUF_Destroy(m), 0u);
    }
    // Refused lengths leave the packet exactly as it was, without a log line.
    const auto small = Bytes(100);
    MBUF *m = MBUF_CreateByCopyBuffer(32, small.size(), small.data(), MBUF_TYPE_DATA, kMid);
    log_.Clear();
    // 101 is more than the packet holds, and 2049 is also more than one block can hold.
    for (uint64_t length : {uint64_t{101}, uint64_t{2049}}) {
        EXPECT_EQ(MBUF_PullUp(m, length, kMid), 1u);
        EXPECT_EQ(Lengths(m), (std::vector<uint64_t>{100}));
        EXPECT_EQ(Headroom(m), 32u);
        EXPECT_EQ(Flat(m), small);
    }
    EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();
    // Placed after the log check, so the test doesn't settle whether a null packet is logged.
    EXPECT_EQ(MBUF_PullUp(nullptr, 1, kMid), 1u);
    EXPECT_EQ(MBUF_Destroy(m), 0u);
}

TEST_F(MbufTest, PrependPutsZerosInFront) {
    const auto data = Bytes(100);
    MBUF *m = MBUF_CreateByCopyBuffer(0, data.size(), data.data(), MBUF_TYPE_DATA, kMid);
    ASSERT_EQ(MBUF_PrependDataBlock(m, 0, kMid), 0u);
    EXPECT_EQ(m->ulDataBlockNumber, 1u) << "length 0 changes nothing";
    // With no headroom to use, the 28 bytes come in a new first block instead of in front of the
    // old data.
    ASSERT_EQ(MBUF_PrependDataBlock(m, 28, kMid), 0u);
    EXPECT_EQ(Lengths(m), (std::vector<uint64_t>{28, 100}));
    EXPECT_EQ(Headroom(m), MBUF_DATA_BLOCK_SIZE - 28) << "the header ends at the block's end";
    auto want = std::vector<uint8_t>(28, 0);
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(Flat(m), want);
    EXPECT_EQ(MBUF_PrependDataBlock(m, 2049, kMid), 1u);
    EXPECT_EQ(MBUF_PrependDataBlock(nullptr, 1, kMid), 1u);
    EXPECT_EQ(log_.Count(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[Prepend data block failed][reason:invalid parameter][line:"),
              2u);
    EXPECT_EQ(Flat(m), want);
    EXPECT_EQ(MBUF_Destroy(m), 0u);
}

TEST_F(MbufTest, CompressToOneBufferSizedByTheTotal) {
    struct Case {
        uint64_t length;
        uint64_t block_size;
    };
    // The lengths straddle both size steps: up to 2048 bytes take a 2048-byte buffer, up to 4096 a
    // 4096-byte one, and anything larger a buffer of exactly its own size, as 4097 shows.
    for (const Case c : {Case{0, 2048}, Case{2048, 2048}, Case{2049, 4096}, Case{3000, 4096},
                         Case{4096, 4096}, Case{4097, 4097}, Case{9000, 9000}}) {
        const auto data = Bytes(c.length);
        MBUF *m = MBUF_CreateByCopyBuffer(32, data.size(), data.data(), MBUF_TYPE_DATA, kMid);
        // With headroom, 2048 bytes are spread over two blocks (2016 + 32). They fit one 2048-byte
        // buffer because compressing gives the headroom up.
        ASSERT_EQ(MBUF_Compress(m, 1, kMid), 0u) << c.length;
        EXPECT_EQ(m->ulDataBlockNumber, 1u);
        EXPECT_EQ(m->stDataBlockDescriptor.ulDataBlockLength, c.block_size) << c.length;
        EXPECT_EQ(Headroom(m), 0u) << "the headroom is gone";
        EXPECT_EQ(m->stDataBlockDescriptor.pstNextDataBlockDescriptor, nullptr);
        EXPECT_EQ(Flat(m), data);
        EXPECT_EQ(MBUF_Destroy(m), 0u);
    }
}

TEST_F(MbufTest, CompressKeepsTheFirstBlocksAndMergesTheRest) {
    const auto data = Bytes(9000);  // 2016, 2048, 2048, 2048, 840
    struct Case {
        uint64_t count;
        std::vector<uint64_t> blocks;
        uint64_t merged_size;
    };
    // A count of n keeps the first n - 1 blocks and merges the others into the nth. For 3, 9000 -
    // 2016 - 2048 leaves 4936 bytes, above 4096, so the buffer has that exact size; for 4, the
    // remaining 2888 bytes go into a 4096-byte buffer.
    const Case cases[] = {
        {2, {2016, 6984}, 6984},  // more than a big block: exactly the rest, raw memory
        {3, {2016, 2048, 4936}, 4936},
        {4, {2016, 2048, 2048, 2888}, 4096},
        {5, {2016, 2048, 2048, 2048, 840}, 2048},
    };
    for (const Case &c : cases) {
        MBUF *m = MBUF_CreateByCopyBuffer(32, data.size(), data.data(), MBUF_TYPE_DATA, kMid);
        ASSERT_EQ(m->ulDataBlockNumber, 5u);
        ASSERT_EQ(MBUF_Compress(m, c.count, kMid), 0u) << c.count;
        EXPECT_EQ(Lengths(m), c.blocks) << c.count;
        // The merged block is the last of the chain. Its capacity is checked here, since Lengths
        // reports data lengths.
        const MBUF_DataBlockDescriptor *last = &m->stDataBlockDescriptor;
        while (last->pstNextDataBlockDescriptor != nullptr) {
            last = last->pstNextDataBlockDescriptor;
        }
        EXPECT_EQ(last->ulDataBlockLength, c.merged_size) << c.count;
        EXPECT_EQ(Flat(m), data);
        ExpectConsistent(m);
        EXPECT_EQ(MBUF_Destroy(m), 0u);
    }
    MBUF *m = MBUF_CreateByCopyBuffer(32, data.size(), data.data(), MBUF_TYPE_DATA, kMid);
    EXPECT_EQ(MBUF_Compress(m, 0, kMid), 1u);
    EXPECT_EQ(MBUF_Compress(m, 6, kMid), 1u) << "more blocks than the packet has";
    EXPECT_EQ(MBUF_Compress(nullptr, 1, kMid), 1u);
    EXPECT_EQ(log_.Count(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                         "[Compress mbuf failed][reason:invalid parameter][line:"),
              3u);
    EXPECT_EQ(Lengths(m), (std::vector<uint64_t>{2016, 2048, 2048, 2048, 840}));
    EXPECT_EQ(MBUF_Destroy(m), 0u);
}

// A block another packet also holds is never written past its data end and
// never has data moved inside it.
TEST_F(MbufTest, SharedBlocksAreNeverWrittenBeyondTheirData) {
    const auto data = Bytes(100);
    MBUF *m = MBUF_CreateByCopyBuffer(32, data.size(), data.data(), MBUF_TYPE_DATA, kMid);
    uint8_t *block = m->stDataBlockDescriptor.pucDataBlock;
    ASSERT_FALSE(MBUF_IsSharedBlock(&m->stDataBlockDescriptor));
    // Stands in for a second packet holding the block. From here on the test owns a reference that
    // it has to give back itself.
    ASSERT_EQ(pelk::ipsc::ShareBlockForTest(block), 0u);
    ASSERT_TRUE(MBUF_IsSharedBlock(&m->stDataBlockDescriptor));
    // Copies the whole block, headroom and unused tail included, so a write anywhere in it shows
    // up.
    const std::vector<uint8_t> before(block, block + MBUF_DATA_BLOCK_SIZE);

    // The block still has 2048 - 32 - 100 = 1916 bytes free, but using them would write into
    // memory the other holder sees.
    uint8_t *space = MBUF_AppendMemorySpace(m, 10, kMid);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(m->ulDataBlockNumber, 2u) << "room in a shared block is not used";
    std::memset(space, 0x77, 10);
    const auto more = Bytes(20, 50);
    // Offset 110 is the current end (100 + 10), so this copy extends the packet by 20 bytes.
    ASSERT_EQ(MBUF_CopyDataFromBufferToMBuf(m, 110, 20, more.data(), kMid), 0u);
    // Closing the gap by moving bytes 15 to 99 down would change the shared block, so the cut has
    // to be made without that move.
    ASSERT_EQ(MBUF_CutPart(m, 10, 5), 0u) << "cut inside the shared block";
    auto want = data;
    want.insert(want.end(), 10, 0x77);
    want.insert(want.end(), more.begin(), more.end());
    want = Without(want, 10, 5);
    EXPECT_EQ(Flat(m), want);
    EXPECT_EQ(std::vector<uint8_t>(block, block + MBUF_DATA_BLOCK_SIZE), before)
        << "the shared block is as the other holder left it";
    ExpectConsistent(m);
    EXPECT_EQ(MBUF_Destroy(m), 0u);
    uint32_t count = 0;
    EXPECT_EQ(VOS_Mem_GetRef(block, &count), 0u);
    EXPECT_EQ(count, 1u) << "destroying the packet lets go of its reference only";
    // Gives back the reference taken by ShareBlockForTest; otherwise the fixture's check of free
    // engine memory would fail.
    EXPECT_EQ(VOS_Free(block), 0u);
}

}  // namespace
