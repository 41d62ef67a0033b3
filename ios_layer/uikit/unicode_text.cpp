/*
 * Converts text between UTF-8 and UTF-16 and cuts it only between whole characters. The UTF-8
 * functions decode to UTF-16 first, find ranges there with an ICU break iterator, and encode the
 * pieces again. Ranges therefore refer to the converted text, in which malformed bytes have
 * already become U+FFFD. No state is kept between calls.
 */
#include "ios_layer/uikit/unicode_text.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <memory>

namespace pelk::ui {
namespace {

struct BreakCloser {
    void operator()(UBreakIterator *it) const { ubrk_close(it); }
};
using BreakIterator = std::unique_ptr<UBreakIterator, BreakCloser>;

// A character break iterator over text; nullptr only when ICU cannot make
// one (no data), in which case every code point counts as one character.
BreakIterator character_breaks(std::u16string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // The iterator keeps a pointer to the text instead of copying it, so the caller's buffer must
    // outlive it.
    BreakIterator it(ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar *>(text.data()),
                               static_cast<int32_t>(text.size()), &status));
    if (U_FAILURE(status)) {
        return nullptr;
    }
    return it;
}

// Code-point ranges, for the case without break data.
std::vector<TextRange> code_point_ranges(std::u16string_view text) {
    std::vector<TextRange> out;
    size_t i = 0;
    while (i < text.size()) {
        // A lone surrogate forms a range of one unit, so the loop moves on whatever the input.
        // D83D DE00 0041 gives {0,2} and {2,1}.
        size_t n =
            (U16_IS_LEAD(text[i]) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) ? 2 : 1;
        out.push_back({i, n});
        i += n;
    }
    return out;
}

}  // namespace

std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input: one to three bytes give at most one unit, and four bytes give two.
    out.reserve(utf8.size());
    const auto *s = reinterpret_cast<const uint8_t *>(utf8.data());
    const auto n = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    while (i < n) {
        UChar32 c;
        // U8_NEXT moves i by at least one byte and sets c negative on an ill-formed sequence, so
        // bad input cannot stall the loop.
        U8_NEXT(s, i, n, c);
        if (c < 0) {
            c = 0xFFFD;
        }
        if (c <= 0xFFFF) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // Code points above U+FFFF need a surrogate pair: U+1F600 becomes D83D DE00.
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    }
    return out;
}

std::string to_utf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    size_t i = 0;
    while (i < utf16.size()) {
        UChar32 c = utf16[i++];
        // i already points past the first unit, so utf16[i] is the possible trail; it is consumed
        // only when the two form a pair.
        if (U16_IS_LEAD(c) && i < utf16.size() && U16_IS_TRAIL(utf16[i])) {
            c = U16_GET_SUPPLEMENTARY(c, utf16[i]);
            ++i;
        } else if (U16_IS_SURROGATE(c)) {
            c = 0xFFFD;
        }
        uint8_t buf[U8_MAX_LENGTH];
        int32_t len = 0;
        // The unsafe macro checks neither room nor validity. Both hold here: surrogates were
        // replaced above, and buf has room for the longest sequence.
        U8_APPEND_UNSAFE(buf, len, c);
        out.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(len));
    }
    return out;
}

std::string valid_utf8(std::string_view text) {
    return to_utf8(to_utf16(text));
}

size_t utf16_length(std::string_view utf8) {
    return to_utf16(utf8).size();
}

std::vector<TextRange> composed_character_ranges(std::u16string_view text) {
    if (text.empty()) {
        return {};
    }
    BreakIterator it = character_breaks(text);
    if (!it) {
        return code_point_ranges(text);
    }
    std::vector<TextRange> out;
    // Each boundary ends one range and starts the next, so there are no gaps. For e, U+0301, x the
    // boundaries 0, 2, 3 give {0,2} and {2,1}.
    int32_t start = ubrk_first(it.get());
    for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; end = ubrk_next(it.get())) {
        out.push_back({static_cast<size_t>(start), static_cast<size_t>(end - start)});
        start = end;
    }
    return out;
}

std::vector<std::string> composed_character_sequences(std::string_view utf8) {
    const std::u16string text = to_utf16(utf8);
    std::vector<std::string> out;
    for (const TextRange &r : composed_character_ranges(text)) {
        out.push_back(to_utf8(std::u16string_view(text).substr(r.location, r.length)));
    }
    return out;
}

size_t composed_character_count(std::string_view utf8) {
    return composed_character_ranges(to_utf16(utf8)).size();
}

TextRange composed_range_at(std::u16string_view text, size_t index) {
    for (const TextRange &r : composed_character_ranges(text)) {
        // Ranges are contiguous and ascending, so the first one ending after index contains it. An
        // index at or past the end falls through to an empty range there.
        if (index < r.end()) {
            return r;
        }
    }
    return {text.size(), 0};
}

std::string prefix_of_whole_characters(std::string_view utf8, size_t max_bytes) {
    std::string out;
    for (const std::string &piece : composed_character_sequences(utf8)) {
        // Stops at the first piece that does not fit, even if a later one would, so the result
        // stays a prefix. With "aé" and max_bytes 2, 1 + 2 exceeds 2 and only "a" remains.
        if (out.size() + piece.size() > max_bytes) {
            break;
        }
        out += piece;
    }
    return out;
}

std::string first_characters(std::string_view utf8, size_t count) {
    std::string out;
    size_t n = 0;
    for (const std::string &piece : composed_character_sequences(utf8)) {
        // n counts the pieces already taken, so a count of 0 stops before anything is appended.
        if (n++ == count) {
            break;
        }
        out += piece;
    }
    return out;
}

std::optional<std::string> replace_range(std::string_view utf8, TextRange range,
                                         std::string_view replacement) {
    std::u16string text = to_utf16(utf8);
    // Testing location first keeps the subtraction from wrapping, while location + length could
    // overflow. A zero-length range at the very end passes and appends.
    if (range.location > text.size() || range.length > text.size() - range.location) {
        return std::nullopt;
    }
    text.replace(range.location, range.length, to_utf16(replacement));
    return to_utf8(text);
}

bool is_wide_character(char32_t c) {
    const int32_t width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH;
}

char32_t first_code_point(std::string_view utf8) {
    if (utf8.empty()) {
        return 0xFFFD;
    }
    const auto *s = reinterpret_cast<const uint8_t *>(utf8.data());
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, static_cast<int32_t>(utf8.size()), c);
    return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

}  // namespace pelk::ui
