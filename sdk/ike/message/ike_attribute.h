// ISAKMP data attributes (RFC 2408 section 3.3): basic (TLV with bit 15 of
// the type set, the value in the length field) and variable forms.
#pragma once

#include <cstdint>

#include "sdk/ike/message/ike_field.h"

namespace ike {

extern const field isakmp_attr_fld[];

uint8_t *attribute_set_basic(uint8_t *buf, uint16_t type, uint16_t value);
uint8_t *attribute_set_var(uint8_t *buf, uint16_t type, const uint8_t *value, uint16_t len);
// Writes a basic attribute at *pos and advances it when value is not 0.
int attribute_set_constant(uint16_t value, const constant_map *map, uint16_t type, uint8_t **pos);

using attribute_cb = int (*)(uint16_t type, const uint8_t *value, uint16_t len, void *ctx);
// Calls cb for every attribute of buf[0..len); 0 when the walk ends exactly
// at len, -1 on a truncated attribute or a non-zero callback result.
int attribute_map(const uint8_t *buf, uint32_t len, attribute_cb cb, void *ctx);

}  // namespace ike
