#include "ios_layer/foundation/preferred_languages.h"

#include <algorithm>
#include <cstdlib>

namespace pelk::ios {
namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_alnum(char c) {
    return is_alpha(c) || (c >= '0' && c <= '9');
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    return std::all_of(s.begin(), s.end(), pred);
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The script Chinese is written in for a region: traditional characters in
// Taiwan, Hong Kong and Macao, simplified ones elsewhere.
std::string_view chinese_script(std::string_view region) {
    return region == "TW" || region == "HK" || region == "MO" ? "Hant" : "Hans";
}

const char *env(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

}  // namespace

std::string language_from_locale(std::string_view locale) {
    // language[_territory][.codeset][@modifier]; the platform's own form
    // with "-" is taken as it is.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") {
        return {};
    }
    std::string_view lang = locale.substr(0, locale.find_first_of("_-"));
    std::string_view rest = lang.size() < locale.size() ? locale.substr(lang.size() + 1) : "";
    if (lang.size() < 2 || lang.size() > 3 || !all_of(lang, is_alpha)) {
        return {};
    }
    std::string out;
    for (char c : lang) {
        out += lower(c);
    }
    if (!rest.empty() &&
        !all_of(rest, [](char c) { return is_alnum(c) || c == '-' || c == '_'; })) {
        return {};
    }
    std::string tail;
    for (char c : rest) {
        tail += c == '_' ? '-' : c;
    }
    // A bare territory ("CN", "419") is upper-cased; Chinese gets its script.
    const bool territory_only =
        !tail.empty() && tail.find('-') == std::string::npos && tail.size() <= 3;
    if (territory_only) {
        std::transform(tail.begin(), tail.end(), tail.begin(), upper);
    }
    if (out == "zh" && (tail.empty() || territory_only)) {
        out += "-";
        out += chinese_script(tail);
    }
    if (!tail.empty()) {
        out += "-" + tail;
    }
    return out;
}

std::vector<std::string> preferred_languages() {
    std::vector<std::string> out;
    auto add = [&](std::string_view locale) {
        std::string lang = language_from_locale(locale);
        if (!lang.empty() && std::find(out.begin(), out.end(), lang) == out.end()) {
            out.push_back(std::move(lang));
        }
    };
    // LC_ALL overrides the others; LANGUAGE is a list of fallbacks that
    // gettext consults first unless the locale is "C".
    const char *lc_all = env("LC_ALL");
    const char *primary = lc_all != nullptr ? lc_all : env("LC_MESSAGES");
    if (primary == nullptr) {
        primary = env("LANG");
    }
    if (const char *list = env("LANGUAGE");
        list != nullptr && (primary == nullptr || !language_from_locale(primary).empty())) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            add(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    if (primary != nullptr) {
        add(primary);
    }
    if (out.empty()) {
        out.push_back("en");
    }
    return out;
}

}  // namespace pelk::ios
