#include "platform/fuzz/gbk/gbk_fuzz.h"

#include <cstring>
#include <vector>

#include "platform/core/vos_compat_mem.h"
#include "platform/core/vos_mempt.h"
#include "platform/fuzz/kit/fuzz_check.h"
#include "platform/gbk/vos_gbk.h"

namespace gbk_fuzz {

namespace {

constexpr size_t kGuard = 16;
constexpr uint16_t kGuardUnit = 0xA5A5;
constexpr uint8_t kGuardByte = 0xA5;

bool is_ascii_without_zero(const uint8_t *data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 || data[i] >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

int utf8_text(const uint8_t *data, size_t size) {
    static const bool memory = [] {
        (void)vosMemPtInit(nullptr);
        (void)KZQ_MemInit(nullptr);
        return true;
    }();
    (void)memory;
    // Texts of certificates: far below this; longer ones add nothing.
    if (size > 4096) {
        return 0;
    }
    const auto len = static_cast<uint32_t>(size);

    // UTF-8 to UCS-2 with one unit per input byte, the most any text needs.
    std::vector<uint16_t> ucs(size + kGuard, kGuardUnit);
    uint32_t units = 0;
    const uint32_t to_ucs = VOS_Utf8ToUcs(data, len, ucs.data(), len, &units);
    PELK_FUZZ_CHECK(units <= size);
    for (size_t i = size; i < ucs.size(); ++i) {
        PELK_FUZZ_CHECK(ucs[i] == kGuardUnit);
    }

    // UCS-2 to GBK into room the input's length picks: sometimes enough,
    // sometimes cut.
    const uint32_t room = units * 2 - (size % 3 == 0 && units > 0 ? 1 : 0);
    std::vector<uint8_t> gbk(room + kGuard, kGuardByte);
    uint32_t written = 0;
    const uint32_t to_gbk = VOS_Unicode2GBK(ucs.data(), units * 2, gbk.data(), room, &written);
    PELK_FUZZ_CHECK(written <= room);
    for (size_t i = room; i < gbk.size(); ++i) {
        PELK_FUZZ_CHECK(gbk[i] == kGuardByte);
    }

    char *text = nullptr;
    uint32_t text_len = 0;
    const uint32_t whole =
        VOS_Utf8toGBK(reinterpret_cast<const char *>(data), len, &text, &text_len);
    if (whole != 0) {
        PELK_FUZZ_CHECK(text == nullptr);
        return 0;
    }
    PELK_FUZZ_CHECK(text != nullptr && to_ucs == 0);
    PELK_FUZZ_CHECK(text_len <= units * 2 && text[text_len] == '\0');
    if (is_ascii_without_zero(data, size)) {
        PELK_FUZZ_CHECK(text_len == size && std::memcmp(text, data, size) == 0);
        // One byte per ASCII unit always fits the room.
        PELK_FUZZ_CHECK(to_gbk == 0 && written == size && std::memcmp(gbk.data(), data, size) == 0);
    }
    (void)VOS_Free(text);
    return 1;
}

}  // namespace gbk_fuzz
