// Reading numbers and truth values out of text the way the platform's string
// class does, for values that travel as text (profile fields, result codes,
// user-defaults entries): the longest numeric prefix counts, anything else
// gives 0, and nothing ever fails.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelk::ios {

// True for the platform's whitespace-and-newline set: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool is_whitespace_or_newline(char32_t c);

// text without whitespace and newlines (the set above, UTF-8 encoded) at
// either end. Bytes that are not valid UTF-8 are kept.
std::string_view trim_whitespace_and_newlines(std::string_view text);

// Leading whitespace, an optional sign, decimal digits up to the first
// non-digit. No digits give 0; values beyond the type saturate at its limits.
// " 12ab" -> 12, "x" -> 0, "-0042" -> -42, "99999999999" -> INT32_MAX.
int32_t int_value(std::string_view text);
int64_t integer_value(std::string_view text);
int64_t long_long_value(std::string_view text);

// Leading whitespace, an optional sign and leading zeros are skipped; then
// true when the next character is Y, y, T, t or a digit 1-9.
// "Yes" -> true, " +01" -> true, "0" -> false, "no" -> false.
bool bool_value(std::string_view text);

// Leading whitespace, then the longest decimal floating-point prefix
// ([+-] digits [. digits] [e|E [+-] digits], at least one digit), read in the
// C locale. No number gives 0.0; too large a value gives +-HUGE_VAL. Hex
// forms, "inf" and "nan" are not numbers here.
double double_value(std::string_view text);
float float_value(std::string_view text);

}  // namespace pelk::ios
