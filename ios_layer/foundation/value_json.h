// Values as JSON text, for the files this layer keeps (user defaults, bundle
// info, string tables).
//
// Strings, numbers (64-bit integers), booleans, arrays and dictionaries map to
// their JSON kinds. Data, which JSON lacks, is the object {"$data": base64}. A
// dictionary whose only key is "$data" or "$dict" is written inside
// {"$dict": {...}} so that it never reads back as something else. JSON null,
// fractions and integers beyond 64 bits have no value here and make the text
// invalid, as does nesting deeper than kMaxJsonDepth.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ios_layer/foundation/value.h"

namespace pelk::ios {

// Deep enough for any settings tree, shallow enough that no reader recurses
// far on hostile input.
constexpr size_t kMaxJsonDepth = 64;

// The JSON text of value (indented when pretty). Strings that are not valid
// UTF-8 have each bad byte replaced by U+FFFD. nullopt when value nests deeper
// than kMaxJsonDepth.
std::optional<std::string> value_to_json(const Value &value, bool pretty = false);

// The value of JSON text, or nullopt with the reason in *why.
std::optional<Value> value_from_json(std::string_view text, std::string *why = nullptr);

// Reads a file holding one JSON object of at most max_size bytes. A missing
// file reads as an empty object; anything else that is not an object gives
// nullopt and the reason in *why.
std::optional<Dictionary> read_json_object_file(const std::string &path, size_t max_size,
                                                std::string *why);

}  // namespace pelk::ios
