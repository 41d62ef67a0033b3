// Helpers of the packet-buffer tests: engine memory, a log recorder, and
// views of a packet's chain.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"

namespace mbuf_test {

inline constexpr uint32_t kMid = 300;

// n bytes of a pattern; the vector always owns storage, so that data() is
// never null, even for n = 0.
inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> out(n);
    out.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return out;
}

// The data lengths of the chain, block by block.
inline std::vector<uint64_t> Lengths(const MBUF *m) {
    std::vector<uint64_t> out;
    for (const MBUF_DataBlockDescriptor *d = &m->stDataBlockDescriptor; d != nullptr;
         d = d->pstNextDataBlockDescriptor) {
        out.push_back(d->ulDataLength);
    }
    return out;
}

inline std::vector<uint8_t> Flat(const MBUF *m) {
    std::vector<uint8_t> out(m->ulTotalDataLength + 1);  // never a null buffer
    EXPECT_EQ(MBUF_CopyDataFromMBufToBuffer(m, 0, m->ulTotalDataLength, out.data()), 0u);
    out.pop_back();
    return out;
}

// Free space in front of the first data byte.
inline uint64_t Headroom(const MBUF *m) {
    return static_cast<uint64_t>(m->stDataBlockDescriptor.pucData -
                                 m->stDataBlockDescriptor.pucDataBlock);
}

inline void ExpectConsistent(const MBUF *m) {
    const auto lengths = Lengths(m);
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), uint64_t{0}), m->ulTotalDataLength);
    EXPECT_EQ(lengths.size(), m->ulDataBlockNumber);
}

// True when the platform counts references of engine blocks. The host-heap
// debug allocator (PELK_DLM_HOST_HEAP) hands out blocks outside the
// partitions, whose count cannot be read: every block then counts as shared
// and chains take other shapes, though never other bytes.
inline bool BlocksCarryRefCounts() {
    pelk::ipsc::StartMemoryForTest();
    void *probe = VOS_Malloc(kMid, 16);
    uint32_t count = 0;
    const bool counted = probe != nullptr && VOS_Mem_GetRef(probe, &count) == 0 && count == 1;
    (void)VOS_Free(probe);
    return counted;
}

class MbufTest : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        if (ChecksShapes() && !BlocksCarryRefCounts()) {
            GTEST_SKIP() << "blocks carry no reference count here: chain shapes differ";
        }
        free_before_ = pelk::ipsc::EngineMemoryFree();
    }
    // Whether the test checks block layouts, not only bytes.
    virtual bool ChecksShapes() const { return true; }
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "engine memory not returned";
        }
    }
    pelk::ipsc::LogRecorder log_;

private:
    uint64_t free_before_ = 0;
};

}  // namespace mbuf_test
