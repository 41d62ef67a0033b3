// Text lookup, used by every screen: the text of a key in the table
// "ASLocalized" of the language the user chose. The language is the
// user-defaults value "appLanguage" when it is "en" or "zh-Hans", and "en"
// otherwise: a stored value only ever selects one of the two tables and never
// becomes part of a path. A key the table lacks gives the key itself; so does
// every key of a table that cannot be read as JSON (reported once, with its
// file and line).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelk::app {

inline constexpr std::string_view kAppLanguageKey = "appLanguage";
inline constexpr std::string_view kLanguageEnglish = "en";
inline constexpr std::string_view kLanguageChinese = "zh-Hans";
inline constexpr std::string_view kLocalizedTable = "ASLocalized";

// "en" or "zh-Hans", read from the user defaults at each call.
std::string current_language();

// The text of key in the current language.
std::string localized_text(std::string_view key);
// The same, or nothing when the table lacks the key: the terminal's lookup,
// which keeps its own words for keys the app has no text for.
std::optional<std::string> localized_text_if_any(std::string_view key);

// Checks the JSON text of a string table: empty when it is a JSON object
// whose values are all text, else the reason with the line it arises on.
std::string check_string_table(std::string_view text);

}  // namespace pelk::app
