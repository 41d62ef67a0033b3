// Table-driven access to the fields of ISAKMP headers and payloads
// (RFC 2408 section 3), and the constant maps that name protocol numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ike {

// One row of a constant map; a map ends with a row whose name is null.
struct constant_map {
    uint64_t value;
    const char *name;
    const constant_map *link;
};

enum field_kind : uint32_t {
    FIELD_RAW = 0,
    FIELD_NUM = 1,
    FIELD_MASK = 2,
    FIELD_IGNORED = 3,
    FIELD_CONSTANT = 4
};

// One field of a header or payload; a list ends with a row whose name is null.
// Offsets count from the first byte of the payload (its generic header).
struct field {
    const char *name;
    uint32_t offset;
    uint32_t len;                     // bytes; 0 means up to the end of the payload
    uint32_t type;                    // field_kind: steers the debug rendering only
    const constant_map *const *maps;  // null-terminated list, or null
};

uint32_t field_get_num(const field *f, const uint8_t *base);
void field_set_num(const field *f, uint8_t *base, uint32_t value);
void field_get_raw(const field *f, const uint8_t *base, uint8_t *out);
void field_set_raw(const field *f, uint8_t *base, const uint8_t *in);
// Logs (level 0) every row that carries constant maps; raw rows carry none,
// so payload data never reaches the log.
void field_dump_field(const field *f, const uint8_t *base);
void field_dump_payload(const field *list, const uint8_t *payload);

// Big-endian byte helpers.
uint16_t decode_16(const uint8_t *p);
uint32_t decode_32(const uint8_t *p);
void encode_16(uint8_t *p, uint16_t v);
void encode_32(uint8_t *p, uint32_t v);
// 1 when all len bytes are 0.
int zero_test(const uint8_t *p, size_t len);
// Converts hex text into buf right-aligned, leading bytes zero; 0 or -1.
int hex2raw(const char *text, uint8_t *buf, size_t len);
// Heap copy (VOS_Malloc, IKE module id) or null (logged).
char *string_dup(const char *s);
void string_free(char *s);
struct StringFreeDeleter {
    void operator()(char *s) const { string_free(s); }
};
// The owner of a string from string_dup.
using StringPtr = std::unique_ptr<char, StringFreeDeleter>;

// Constant maps.
uint64_t constant_value(const constant_map *map, const char *name);
const char *constant_lookup(const constant_map *map, uint64_t value);
// The name, or "<Unknown %ld>" in a static buffer the next call overwrites.
const char *constant_name(const constant_map *map, uint64_t value);
const char *constant_name_maps(const constant_map *const *maps, uint64_t value);

}  // namespace ike
