/*
 * Writes and walks ISAKMP data attributes, whose 4-byte head is a type followed by a length or a
 * short value. The top bit of the type picks the form: set means the second half holds the value
 * itself, clear means it counts the bytes that follow. The setters return the position after what
 * they wrote, so calls can be chained, while attribute_map hands each attribute to a callback with
 * that bit removed.
 */
#include "sdk/ike/message/ike_attribute.h"

#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

const field isakmp_attr_fld[] = {
    {"TYPE", 0, 2, FIELD_NUM, nullptr},
    {"LENGTH_VALUE", 2, 2, FIELD_NUM, nullptr},
    {"VALUE", 4, 0, FIELD_RAW, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

namespace {
constexpr uint16_t ATTR_BASIC = 0x8000;
}

uint8_t *attribute_set_basic(uint8_t *buf, uint16_t type, uint16_t value) {
    field_set_num(&isakmp_attr_fld[0], buf, static_cast<uint16_t>(type | ATTR_BASIC));
    field_set_num(&isakmp_attr_fld[1], buf, value);
    return buf + 4;
}

// The buffer needs room for 4 + len bytes. A len of 0 writes just the head and leaves value
// unread.
uint8_t *attribute_set_var(uint8_t *buf, uint16_t type, const uint8_t *value, uint16_t len) {
    field_set_num(&isakmp_attr_fld[0], buf, static_cast<uint16_t>(type & ~ATTR_BASIC));
    field_set_num(&isakmp_attr_fld[1], buf, len);
    if (len != 0) {
        std::memcpy(buf + 4, value, len);
    }
    return buf + 4 + len;
}

int attribute_set_constant(uint16_t value, const constant_map * /*map*/, uint16_t type,
                           uint8_t **pos) {
    if (value != 0 && pos != nullptr && *pos != nullptr) {
        *pos = attribute_set_basic(*pos, type, value);
    }
    return 0;
}

int attribute_map(const uint8_t *buf, uint32_t len, attribute_cb cb, void *ctx) {
    if (buf == nullptr && len != 0) {
        DDM_LOG(kIke, kError, "[%lu][Map attribute failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    pelk::ByteReader r(buf, len);
    while (!r.empty()) {
        uint16_t type = 0;
        uint16_t lv = 0;
        if (!r.read_u16be(type) || !r.read_u16be(lv)) {
            DDM_LOG(kIke, kError, "[%lu][Map attribute failed][reason:invalid parameter][line:%d]",
                    __LINE__);
            return -1;
        }
        // A basic value is the two bytes just read, so the pointer steps back over them: 80 0B 00
        // 01 reaches the callback as type 11, len 2 and the bytes 00 01, still big-endian.
        const uint8_t *value = r.cursor() - 2;
        uint16_t vlen = 2;
        if ((type & ATTR_BASIC) == 0) {
            value = r.cursor();
            vlen = lv;
            if (!r.skip(vlen)) {
                DDM_LOG(kIke, kError, "[%lu][Map attribute failed][reason:invalid length]");
                return -1;
            }
        }
        // A non-zero result ends the walk at once. Earlier attributes have already been delivered,
        // so ctx may be partly filled when -1 is returned.
        if (cb != nullptr && cb(static_cast<uint16_t>(type & ~ATTR_BASIC), value, vlen, ctx) != 0) {
            DDM_LOG(kIke, kError, "[%lu][Map attribute failed][reason:invalid parameter][line:%d]",
                    __LINE__);
            return -1;
        }
    }
    return 0;
}

}  // namespace ike
