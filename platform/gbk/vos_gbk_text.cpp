// Whole-text conversion of UTF-8 into a new GBK text in engine memory.
#include <cstdint>

#include "platform/core/vos_compat_mem.h"
#include "platform/safec/safec.h"
#include "platform/gbk/vos_gbk.h"

namespace {

// Conversion buffers are general-purpose engine memory.
constexpr uint32_t kGbkModuleId = 0;
// The UCS-2 buffer takes two bytes per input byte and the GBK buffer at most
// as many plus a terminator; both sizes must stay within 32 bits.
constexpr uint32_t kMaxInputBytes = (UINT32_MAX - 1) / 2;

// A cleared block from VOS_Malloc, returned with VOS_Free unless released.
class EngineBlock {
public:
    explicit EngineBlock(uint32_t size) : block_(VOS_Malloc(kGbkModuleId, size)) {
        if (block_ != nullptr) {
            (void)VOS_memset_s(block_, size, 0, size);
        }
    }
    ~EngineBlock() {
        if (block_ != nullptr) {
            (void)VOS_Free(block_);
        }
    }
    EngineBlock(const EngineBlock &) = delete;
    EngineBlock &operator=(const EngineBlock &) = delete;

    void *get() const { return block_; }
    void *release() {
        void *block = block_;
        block_ = nullptr;
        return block;
    }

private:
    void *block_;
};

}  // namespace

uint32_t VOS_Utf8toGBK(const char *utf8, uint32_t len, char **out, uint32_t *out_len) {
    if (utf8 == nullptr || out == nullptr || *out != nullptr || out_len == nullptr || len == 0 ||
        len > kMaxInputBytes) {
        return 1;
    }
    // One unit per input byte is always enough: no sequence makes more units
    // than it has bytes.
    EngineBlock ucs(len * 2);
    if (ucs.get() == nullptr) {
        return 1;
    }
    auto *units = static_cast<uint16_t *>(ucs.get());
    uint32_t count = 0;
    if (VOS_Utf8ToUcs(reinterpret_cast<const uint8_t *>(utf8), len, units, len, &count) != 0) {
        return 1;
    }
    // Two bytes per unit at most, and one spare cleared byte that terminates the text.
    const uint32_t text_size = count * 2 + 1;
    EngineBlock gbk(text_size);
    if (gbk.get() == nullptr) {
        return 1;
    }
    uint32_t written = 0;
    if (VOS_Unicode2GBK(units, count * 2, static_cast<uint8_t *>(gbk.get()), text_size - 1,
                        &written) != 0) {
        return 1;
    }
    *out = static_cast<char *>(gbk.release());
    *out_len = written;
    return 0;
}
