#include "ios_layer/uikit/terminal/fuzz/keys_fuzz_entry.h"

#include <string>
#include <string_view>
#include <vector>

#include "ios_layer/uikit/terminal/terminal_loop.h"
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

bool Printable(const std::string &text) {
    const auto c = static_cast<unsigned char>(text[0]);
    return c >= 32 && c != 127;
}

// The keys made of chars for the view: the same text in the same order,
// control characters alone, printable ones in runs that no neighbour
// continues.
bool JoinedSoundly(const std::vector<std::string> &chars) {
    const std::vector<std::string> keys = join_text_runs(chars);
    std::string in;
    std::string out;
    for (const std::string &ch : chars)
        in += ch;
    for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].empty())
            return false;
        const bool printable = Printable(keys[k]);
        if (!printable && keys[k].size() != 1)
            return false;
        if (printable && k > 0 && Printable(keys[k - 1]))
            return false;
        out += keys[k];
    }
    return in == out;
}

}  // namespace

Outcome keys_one_input(const uint8_t *data, size_t size) {
    Utf8Keys keys;
    std::string out;
    std::vector<std::string> chars;
    for (size_t i = 0; i < size; ++i) {
        for (const std::string &ch : keys.push(data[i])) {
            if (!OneCodePoint(ch)) {
                return {false};
            }
            out += ch;
            chars.push_back(ch);
        }
        if (data[i] < 0x80 && keys.pending()) {
            return {false};
        }
    }
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    if (valid_utf8(in) == in && in != out) {
        return {false};
    }
    return {JoinedSoundly(chars)};
}

}  // namespace pelk::ui::term::fuzz
