#include "ios_layer/foundation/fuzz/text_fuzz_entry.h"

#include <string_view>

#include "ios_layer/foundation/property_list.h"
#include "ios_layer/foundation/string_values.h"
#include "ios_layer/foundation/value_json.h"

namespace pelk::ios::fuzz {

Outcome one_input(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    (void)int_value(text);
    (void)integer_value(text);
    (void)bool_value(text);
    (void)double_value(text);
    (void)trim_whitespace_and_newlines(text);
    (void)property_list_from_bytes(text);

    std::optional<Value> value = value_from_json(text);
    if (!value) {
        return {false, true};
    }
    std::optional<std::string> written = value_to_json(*value);
    std::optional<Value> again = written ? value_from_json(*written) : std::nullopt;
    return {true, again && *again == *value};
}

}  // namespace pelk::ios::fuzz
