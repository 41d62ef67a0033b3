// JSON bodies of the service's messages and files, read from peers that are
// not trusted: the parse is bounded in depth before any tree is built, and
// members are read by kind, so that a member of the wrong kind reads as
// absent rather than throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ios_layer/foundation/value.h"

namespace pelk::ios::ne {

using Json = nlohmann::json;

// Deep enough for a settings object or a provider configuration, shallow
// enough that no reader of a tree recurses far.
constexpr size_t kMaxJsonNesting = 32;

// The object of text; nullopt (the reason in *why) for anything that is not
// one JSON object, or nests deeper than max_nesting.
std::optional<Json> parse_json_object(std::string_view text, std::string *why = nullptr,
                                      size_t max_nesting = kMaxJsonNesting);

// Compact text of j. Strings that are not valid UTF-8 have each bad byte
// replaced, so that writing never fails.
std::string dump_json(const Json &j);

// Members of object by kind: nullptr when absent or of another kind.
const std::string *json_string(const Json &object, std::string_view key);
const Json *json_array(const Json &object, std::string_view key);
const Json *json_object(const Json &object, std::string_view key);
std::optional<int64_t> json_integer(const Json &object, std::string_view key);
std::optional<bool> json_bool(const Json &object, std::string_view key);

// A foundation dictionary as a JSON object and back (data travels as
// {"$data": base64}, see ios_layer/foundation/value_json.h).
std::optional<Json> dictionary_to_json(const Dictionary &dict);
std::optional<Dictionary> dictionary_from_json(const Json &object, std::string *why = nullptr);

}  // namespace pelk::ios::ne
