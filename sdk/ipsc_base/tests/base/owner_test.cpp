// The owners of VOS_Malloc blocks: a secret's owner gives its block back on
// every path (scope end, reset, none after a hand-over), and the hand-held
// free of a record's secret clears the record's pointer, so that a second
// free of the same record frees nothing twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/base/ipsc_owner.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

namespace {

constexpr uint32_t kMid = 0x1600000;

uint8_t *Block(size_t size) {
    auto *p = static_cast<uint8_t *>(VOS_Malloc(kMid, size));
    if (p != nullptr) {
        std::memset(p, 0x5a, size);
    }
    return p;
}

class Owners : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        free_before_ = pelk::ipsc::EngineMemoryFree();
    }
    void TearDown() override {
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "memory leaked";
    }
    uint64_t free_before_ = 0;
};

TEST_F(Owners, SecretOwnerFreesOnEveryPathButAHandOver) {
    { ipsc::VosSecret scoped(Block(32), 32); }
    {
        ipsc::VosSecret replaced(Block(16), 16);
        replaced.reset(Block(48), 48);  // the first block goes now
        replaced.reset(nullptr, 0);
        EXPECT_EQ(replaced.get(), nullptr);
    }
    { ipsc::VosSecret empty(nullptr, 0); }
    uint8_t *kept = nullptr;
    {
        ipsc::VosSecret handed(Block(20), 20);
        kept = static_cast<uint8_t *>(handed.release());
        EXPECT_EQ(handed.get(), nullptr);
    }
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept[19], 0x5a) << "a handed-over block stays as it was";
    ipsc::free_secret(kept, 20);
}

TEST_F(Owners, FreeSecretClearsTheRecordsPointer) {
    struct Record {
        uint8_t *key;
        size_t key_len;
    } r{Block(24), 24};
    ipsc::free_secret(r.key, r.key_len);
    EXPECT_EQ(r.key, nullptr);
    ipsc::free_secret(r.key, r.key_len);  // again: nothing to free
    EXPECT_EQ(r.key, nullptr);
}

}  // namespace
