#include "ios_layer/uikit/terminal/fuzz/keys_fuzz_entry.h"

#include <string>
#include <string_view>

#include "ios_layer/uikit/terminal/utf8_keys.h"
#include "ios_layer/uikit/unicode_text.h"

namespace pelk::ui::term::fuzz {
namespace {

// text holds exactly one code point, well formed.
bool OneCodePoint(const std::string &text) {
    if (text.empty() || text.size() > 4 || valid_utf8(text) != text) {
        return false;
    }
    return to_utf16(text).size() == (text.size() == 4 ? 2u : 1u);
}

}  // namespace

Outcome keys_one_input(const uint8_t *data, size_t size) {
    Utf8Keys keys;
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        for (const std::string &ch : keys.push(data[i])) {
            if (!OneCodePoint(ch)) {
                return {false};
            }
            out += ch;
        }
        if (data[i] < 0x80 && keys.pending()) {
            return {false};
        }
    }
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    if (valid_utf8(in) == in && in != out) {
        return {false};
    }
    return {true};
}

}  // namespace pelk::ui::term::fuzz
