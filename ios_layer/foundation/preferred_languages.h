// The user's preferred languages, most preferred first, in the platform's
// form ("zh-Hans-CN", "en-GB", "ja"), from the POSIX locale settings: the
// colon-separated $LANGUAGE list, then $LC_ALL, $LC_MESSAGES and $LANG. A
// locale such as "zh_CN.UTF-8" becomes "zh-Hans-CN" (zh_TW, zh_HK and zh_MO:
// "zh-Hant-.."); "C" and "POSIX" name no language. Never empty: "en" when
// nothing names one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelk::ios {

std::vector<std::string> preferred_languages();

// One POSIX locale name in the platform's form; empty for "C", "POSIX" and
// names that are no locale.
std::string language_from_locale(std::string_view locale);

}  // namespace pelk::ios
