/*
 * Reads, writes and logs protocol fields described by table rows, and translates between numbers
 * and names. A row's offset and len locate the bytes relative to the payload start, and numbers
 * are big-endian on the wire. Dumping walks a row list, renders each row that has maps according
 * to its type, and gets names through constant_name_maps. The accessors know nothing of the
 * payload's real size, so callers must make sure that offset + len bytes exist before using a row.
 */
#include "sdk/ike/message/ike_field.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "platform/bytes/byte_io.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

// Handles widths of 1, 2 and 4 bytes. Bad parameters and other widths give 0, which a caller
// cannot tell from a field that really holds 0.
uint32_t field_get_num(const field *f, const uint8_t *base) {
    if (f == nullptr || base == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Get number failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 0;
    }
    pelk::ByteReader r(base + f->offset, f->len);
    switch (f->len) {
        case 1: {
            uint8_t v = 0;
            return r.read_u8(v) ? v : 0;
        }
        case 2: {
            uint16_t v = 0;
            return r.read_u16be(v) ? v : 0;
        }
        case 4: {
            uint32_t v = 0;
            return r.read_u32be(v) ? v : 0;
        }
        default:
            DDM_LOG(kIke, kError, "[%lu][Extract val failed][reason:invalid length]");
            return 0;
    }
}

// The value is cut to the field width: 0x12345 in a 2-byte field is stored as 23 45. With any
// width other than 1, 2 or 4 the buffer stays unchanged.
void field_set_num(const field *f, uint8_t *base, uint32_t value) {
    if (f == nullptr || base == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Set number failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    uint8_t *p = base + f->offset;
    switch (f->len) {
        case 1:
            p[0] = static_cast<uint8_t>(value);
            break;
        case 2:
            encode_16(p, static_cast<uint16_t>(value));
            break;
        case 4:
            encode_32(p, value);
            break;
        default:
            DDM_LOG(kIke, kError, "[%lu][Set number failed][reason:invalid length]");
            break;
    }
}

// Copies exactly f->len bytes, so out must be at least that large. A row with len 0, meaning "to
// the end of the payload", copies nothing; its data has to be handled with a length known
// elsewhere.
void field_get_raw(const field *f, const uint8_t *base, uint8_t *out) {
    if (f == nullptr || base == nullptr || out == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Get raw failed][reason:invalid parameter][line:%d]", __LINE__);
        return;
    }
    pelk::ByteReader r(base + f->offset, f->len);
    if (!r.read_bytes(out, f->len)) {
        DDM_LOG(kIke, kError, "[%lu][Get raw failed][reason:invalid length]");
    }
}

void field_set_raw(const field *f, uint8_t *base, const uint8_t *in) {
    if (f == nullptr || base == nullptr || in == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Set raw failed][reason:invalid parameter][line:%d]", __LINE__);
        return;
    }
    if (f->len != 0) {
        std::memcpy(base + f->offset, in, f->len);
    }
}

namespace {

// Returning a std::string copies the name out of the per-thread buffer that constant_name_maps
// reuses for unknown values.
std::string render_name(const field *f, uint64_t value) {
    return constant_name_maps(f->maps, value);
}

// The rendered value of a row, or false when the row gives no line.
bool render_field(const field *f, const uint8_t *base, std::string &out) {
    switch (f->type) {
        case FIELD_RAW: {
            // Raw rows are rendered only for completeness: no raw row carries
            // maps, so payload data never reaches this path.
            static const char digits[] = "0123456789abcdef";
            out = "0x";
            for (uint32_t i = 0; i < f->len; i++) {
                out += digits[base[f->offset + i] >> 4];
                out += digits[base[f->offset + i] & 0xf];
            }
            return true;
        }
        case FIELD_NUM: {
            uint32_t v = field_get_num(f, base);
            // A 4-byte number with its top bit set gives no line at all; 0x7fffffff is still
            // printed. Shorter fields are not affected.
            if (f->len == 4 && (v & 0x80000000u) != 0) {
                return false;
            }
            out = std::to_string(v);
            return true;
        }
        case FIELD_MASK: {
            uint32_t v = field_get_num(f, base);
            out = "[ ";
            // Names the set bits from lowest to highest. Each name is appended before the next
            // lookup, so several unknown bits keep their own text. The unsigned 1u keeps the shift
            // valid for bit 31.
            for (uint32_t bit = 0; bit < 32; bit++) {
                if ((v & (1u << bit)) != 0) {
                    out += render_name(f, 1u << bit);
                    out += ' ';
                }
            }
            out += "]";
            return true;
        }
        case FIELD_CONSTANT:
            out = render_name(f, field_get_num(f, base));
            return true;
        default:
            return false;
    }
}

}  // namespace

// Rows without maps are skipped silently, whatever their type, so a FIELD_NUM row needs a map list
// to be logged even though its rendering does not use the names.
void field_dump_field(const field *f, const uint8_t *base) {
    if (f == nullptr || base == nullptr || f->maps == nullptr) {
        return;
    }
    std::string value;
    if (render_field(f, base, value)) {
        DDM_LOG(kIke, kDebug, "[%lu][Dump field][%s: %s]", f->name, value.c_str());
    }
}

void field_dump_payload(const field *list, const uint8_t *payload) {
    if (list == nullptr || payload == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Dump payload failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    // Checked once before the walk, so no strings are built when debug logging is off.
    if (DDM_Log_IsEnable(IPSC_LOG_MOD_IKE, DDM_LOG_DEBUG) == 0) {
        return;
    }
    for (const field *f = list; f->name != nullptr; f++) {
        field_dump_field(f, payload);
    }
}

uint16_t decode_16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t decode_32(const uint8_t *p) {
    // The bytes are widened to uint32_t before shifting; as a plain int, a first byte of 0x80 or
    // more would be shifted into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void encode_16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void encode_32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Returns 1 for a len of 0, since no byte differs from zero.
int zero_test(const uint8_t *p, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (p[i] != 0) {
            return 0;
        }
    }
    return 1;
}

namespace {

// Returns 0 to 15, or -1 for a character that is not a hex digit; both letter cases are accepted.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Text longer than 2 * len digits is refused, not cut. An odd number of digits is allowed, and
// there is no handling of a "0x" prefix: the x fails the digit check.
int hex2raw(const char *text, uint8_t *buf, size_t len) {
    if (text == nullptr || buf == nullptr) {
        return -1;
    }
    size_t n = std::strlen(text);
    if (n > 2 * len) {
        return -1;
    }
    // Every character is checked before the buffer changes.
    for (size_t i = 0; i < n; i++) {
        if (hex_value(text[i]) < 0) {
            return -1;
        }
    }
    // Fills from the last byte back, taking the low digit first and then the high one. "abc" with
    // len 2 gives bc in the last byte, then 0a in the first. Once the digits run out, the
    // remaining bytes become 0.
    size_t t = n;
    for (size_t b = len; b > 0; b--) {
        uint8_t v = 0;
        if (t > 0) {
            v = static_cast<uint8_t>(hex_value(text[--t]));
        }
        if (t > 0) {
            v = static_cast<uint8_t>(v | (hex_value(text[--t]) << 4));
        }
        buf[b - 1] = v;
    }
    return 0;
}

// The caller owns the copy and must release it with string_free, or hold it in a StringPtr,
// because it comes from VOS_Malloc and not from new or malloc.
char *string_dup(const char *s) {
    if (s == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Get string Dup failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return nullptr;
    }
    size_t n = std::strlen(s) + 1;
    auto *copy = static_cast<char *>(VOS_Malloc(IKE_MEM_MID, n));
    if (copy == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Get string Dup failed][reason:malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    std::memcpy(copy, s, n);
    return copy;
}

void string_free(char *s) {
    if (s != nullptr) {
        (void)VOS_Free(s);
    }
}

// Ignores letter case and returns the first match. The result 0 can mean a null argument, an
// unknown name or a row whose value is 0.
uint64_t constant_value(const constant_map *map, const char *name) {
    if (map == nullptr || name == nullptr) {
        return 0;
    }
    for (; map->name != nullptr; map++) {
        if (strcasecmp(map->name, name) == 0) {
            return map->value;
        }
    }
    return 0;
}

// Returns the table's own string, which must not be freed, or null when the value has no row.
// Callers that need printable text use constant_name instead.
const char *constant_lookup(const constant_map *map, uint64_t value) {
    if (map == nullptr) {
        return nullptr;
    }
    for (; map->name != nullptr; map++) {
        if (map->value == value) {
            return map->name;
        }
    }
    return nullptr;
}

// The unknown-value texts live per thread: the tick and receive threads may
// name values at the same time.
const char *constant_name(const constant_map *map, uint64_t value) {
    static thread_local char unknown[32];
    const char *name = constant_lookup(map, value);
    if (name != nullptr) {
        return name;
    }
    // The cast to long shows negative script steps as such: a stored -9 prints as "<Unknown -9>".
    // The longest 64-bit number still fits in the 32 bytes.
    std::snprintf(unknown, sizeof(unknown), "<Unknown %ld>", static_cast<long>(value));
    return unknown;
}

// Searches the maps in list order, so an earlier map wins for a shared value. A null or empty list
// goes straight to the unknown text. Its buffer is separate from the one in constant_name, but two
// unknown results from this function on one thread share it, so copy the first before asking for
// the second.
const char *constant_name_maps(const constant_map *const *maps, uint64_t value) {
    static thread_local char unknown[32];
    for (; maps != nullptr && *maps != nullptr; maps++) {
        const char *name = constant_lookup(*maps, value);
        if (name != nullptr) {
            return name;
        }
    }
    std::snprintf(unknown, sizeof(unknown), "<Unknown %ld>", static_cast<long>(value));
    return unknown;
}

}  // namespace ike
