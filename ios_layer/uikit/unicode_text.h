// Text as the toolkit's text classes see it: UTF-8 in std::string, ranges in
// UTF-16 code units (the units a text field's delegate is asked with), and
// composed character sequences (extended grapheme clusters, from ICU's
// character break iterator), so that no cut or deletion splits a character
// a person sees as one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::ui {

// A range of UTF-16 code units.
struct TextRange {
    size_t location = 0;
    size_t length = 0;
    size_t end() const { return location + length; }
    friend bool operator==(const TextRange &, const TextRange &) = default;
};

// Conversions; bytes that are not UTF-8 and lone surrogates become U+FFFD.
std::u16string to_utf16(std::string_view utf8);
std::string to_utf8(std::u16string_view utf16);
// UTF-8 text with every invalid byte replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

size_t utf16_length(std::string_view utf8);

// The composed character sequences of text, in order; together they cover
// the whole text.
std::vector<TextRange> composed_character_ranges(std::u16string_view text);
std::vector<std::string> composed_character_sequences(std::string_view utf8);
size_t composed_character_count(std::string_view utf8);

// The composed sequence that holds the UTF-16 unit at index (index below the
// text's length).
TextRange composed_range_at(std::u16string_view text, size_t index);

// The longest prefix of whole composed sequences whose UTF-8 length is at
// most max_bytes.
std::string prefix_of_whole_characters(std::string_view utf8, size_t max_bytes);

// The first count composed sequences of text (all of it when it has fewer).
std::string first_characters(std::string_view utf8, size_t count);

// text with the UTF-16 range replaced; nullopt when the range reaches past
// the end of the text.
std::optional<std::string> replace_range(std::string_view utf8, TextRange range,
                                         std::string_view replacement);

// True for characters drawn two columns wide (East Asian wide and fullwidth).
bool is_wide_character(char32_t c);
// The first code point of a UTF-8 sequence (U+FFFD when invalid or empty).
char32_t first_code_point(std::string_view utf8);

}  // namespace pelk::ui
