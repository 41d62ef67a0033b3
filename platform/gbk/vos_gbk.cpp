// UTF-8 to UCS-2 and UCS-2 to GBK conversion over the two-byte GB 18030 table.
#include "platform/gbk/vos_gbk.h"

#include <span>

#include "platform/bytes/byte_io.h"

namespace {

constexpr uint8_t kAsciiLimit = 0x80;
constexpr uint8_t kContinuationMask = 0xC0;  // 10xxxxxx
constexpr uint8_t kContinuationTag = 0x80;
constexpr uint8_t kTwoByteMask = 0xE0;  // 110xxxxx
constexpr uint8_t kTwoByteTag = 0xC0;
constexpr uint8_t kPayloadMask = 0x3F;

bool is_continuation(uint8_t b) {
    return (b & kContinuationMask) == kContinuationTag;
}

enum class Step { kUnit, kSkip, kEnd, kBad };

// Reads one UTF-8 sequence into *unit. Lead bytes 1110xxxx and above all take
// two continuation bytes: the result is UCS-2, so there are no four-byte forms,
// and a wider lead byte simply yields a 16-bit value. Overlong forms and
// surrogate values pass; the GBK table has no row for either anyway.
Step read_sequence(pelk::ByteReader &in, uint16_t *unit) {
    uint8_t lead = 0;
    if (!in.read_u8(lead)) {
        return Step::kEnd;
    }
    if (lead == 0) {
        return Step::kSkip;
    }
    if (lead < kAsciiLimit) {
        *unit = lead;
        return Step::kUnit;
    }
    if (is_continuation(lead)) {
        return Step::kBad;
    }
    const size_t extra = (lead & kTwoByteMask) == kTwoByteTag ? 1 : 2;
    uint8_t cont[2] = {0, 0};
    if (!in.read_bytes(cont, extra)) {
        // The text was cut inside a character: keep what came before it.
        return Step::kEnd;
    }
    if (!is_continuation(cont[0]) || (extra == 2 && !is_continuation(cont[1]))) {
        return Step::kBad;
    }
    if (extra == 1) {
        *unit = static_cast<uint16_t>(((lead & 0x1F) << 6) | (cont[0] & kPayloadMask));
    } else {
        *unit = static_cast<uint16_t>(((lead & 0x0F) << 12) | ((cont[0] & kPayloadMask) << 6) |
                                      (cont[1] & kPayloadMask));
    }
    return Step::kUnit;
}

}  // namespace

uint32_t VOS_Utf8ToUcs(const uint8_t *utf8, uint32_t len, uint16_t *ucs, uint32_t ucs_units,
                       uint32_t *out_units) {
    if (utf8 == nullptr || ucs == nullptr || out_units == nullptr) {
        return 1;
    }
    if (uint64_t{ucs_units} * 2 < len) {
        return 1;
    }
    pelk::ByteReader in(utf8, len);
    uint32_t made = 0;
    uint32_t rc = 0;
    for (bool more = true; more;) {
        uint16_t unit = 0;
        switch (read_sequence(in, &unit)) {
            case Step::kSkip:
                break;
            case Step::kEnd:
                more = false;
                break;
            case Step::kBad:
                rc = 1;
                more = false;
                break;
            case Step::kUnit:
                if (made == ucs_units) {
                    // Reporting success here would hand back a silently shortened text.
                    rc = 1;
                    more = false;
                    break;
                }
                ucs[made++] = unit;
                break;
        }
    }
    *out_units = made;
    return rc;
}

uint32_t VOS_Unicode2GBK(const uint16_t *ucs, uint32_t ucs_bytes, uint8_t *gbk, uint32_t gbk_size,
                         uint32_t *out_len) {
    if (ucs == nullptr || gbk == nullptr || out_len == nullptr) {
        return 1;
    }
    const std::span<const uint16_t> units(ucs, ucs_bytes / 2);
    uint32_t pos = 0;
    uint32_t rc = 0;
    for (uint16_t unit : units) {
        if (unit < kAsciiLimit) {
            if (gbk_size - pos < 1) {
                rc = 1;
                break;
            }
            gbk[pos++] = static_cast<uint8_t>(unit);
            continue;
        }
        const uint16_t code = VOS_GetGBKByUnicode(unit);
        if (code == 0 || gbk_size - pos < 2) {
            rc = 1;
            break;
        }
        gbk[pos++] = static_cast<uint8_t>(code >> 8);
        gbk[pos++] = static_cast<uint8_t>(code & 0xFF);
    }
    *out_len = pos;
    return rc;
}

uint16_t VOS_GetGBKByUnicode(uint16_t ucs) {
    if (ucs < g_unicode2gbkTable[0].ucs) {
        return 0;
    }
    int32_t low = 0;
    int32_t high = static_cast<int32_t>(VOS_UNICODE2GBK_ROWS) - 1;
    while (low <= high) {
        const int32_t mid = (low + high) / 2;
        const vos_unicode_gbk &row = g_unicode2gbkTable[mid];
        if (row.ucs == ucs) {
            return row.gbk;
        }
        if (row.ucs < ucs) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    return 0;
}
