// Property lists read from files (the contents of dictionaryWithContentsOfFile
// and arrayWithContentsOfFile): XML property lists, as libplist reads them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ios_layer/foundation/value.h"

namespace pelk::ios {

// Resource property lists are small; anything larger is refused.
inline constexpr size_t kMaxPropertyListSize = 1 << 20;

// The value of a property list: dictionaries, arrays, strings, integers
// (signed 64-bit), booleans and data. Nothing, with *error set, for bytes
// that are no property list or hold a kind this layer has no value for
// (reals, dates, identifiers); integers are read as signed 64-bit.
std::optional<Value> property_list_from_bytes(std::string_view bytes, std::string *error = nullptr);

// The same for the file at path (at most kMaxPropertyListSize bytes).
std::optional<Value> property_list_from_file(const std::string &path, std::string *error = nullptr);

}  // namespace pelk::ios
