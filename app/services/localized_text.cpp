#include "app/services/localized_text.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "ios_layer/foundation/bundle.h"
#include "ios_layer/foundation/file_io.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/foundation/user_defaults.h"

namespace pelk::app {
namespace {

// The line (from 1) on which byte offset pos of text lies.
size_t line_of(std::string_view text, size_t pos) {
    pos = std::min(pos, text.size());
    return 1 + static_cast<size_t>(
                   std::count(text.begin(), text.begin() + static_cast<long>(pos), '\n'));
}

// Whether the table at path may be used; checked once per path, with a log
// line for a bad one.
bool table_usable(const std::string &path) {
    static std::mutex mu;
    static std::map<std::string, bool, std::less<>> checked;
    std::lock_guard<std::mutex> lock(mu);
    auto it = checked.find(path);
    if (it != checked.end()) {
        return it->second;
    }
    bool usable = true;
    ios::FileContents file = ios::read_file(path, ios::Bundle::kMaxFileSize);
    if (file.status == ios::FileContents::Status::kOk) {
        const std::string why = check_string_table(file.bytes);
        if (!why.empty()) {
            ios::foundation_log(ios::LogLevel::kError, "text table %s: %s", path.c_str(),
                                why.c_str());
            usable = false;
        }
    } else if (file.status != ios::FileContents::Status::kMissing) {
        ios::foundation_log(ios::LogLevel::kError, "text table %s: unreadable", path.c_str());
        usable = false;
    }
    checked.emplace(path, usable);
    return usable;
}

// Takes every event and keeps where the first error arose: a syntax error,
// and a number too large for a double, come with the byte they were met at.
class ErrorPosition : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t &) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string &,
                     const nlohmann::detail::exception &) override {
        failed_at = position;
        return false;
    }

    std::optional<size_t> failed_at;
};

}  // namespace

std::string check_string_table(std::string_view text) {
    ErrorPosition where;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &where) || where.failed_at) {
        const size_t at = where.failed_at && *where.failed_at > 0 ? *where.failed_at - 1 : 0;
        return "not JSON at line " + std::to_string(line_of(text, at));
    }
    const nlohmann::json table = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!table.is_object()) {
        return "not a JSON object (line 1)";
    }
    for (const auto &[key, value] : table.items()) {
        if (!value.is_string()) {
            // The parser keeps no positions: find the key's first mention.
            const std::string quoted = nlohmann::json(key).dump();
            return "the value of " + quoted + " is not text (line " +
                   std::to_string(line_of(text, text.find(quoted))) + ")";
        }
    }
    return {};
}

std::string current_language() {
    std::optional<std::string> stored =
        ios::UserDefaults::standard().string_for_key(kAppLanguageKey);
    if (stored && *stored == kLanguageChinese) {
        return std::string(kLanguageChinese);
    }
    return std::string(kLanguageEnglish);
}

std::string localized_text(std::string_view key) {
    std::shared_ptr<const ios::Bundle> lproj =
        ios::Bundle::main_bundle()->language_bundle(current_language());
    if (!lproj) {
        return std::string(key);
    }
    if (!table_usable(lproj->path() + "/" + std::string(kLocalizedTable) + ".json")) {
        return std::string(key);
    }
    return lproj->localized_string(key, {}, kLocalizedTable);
}

std::optional<std::string> localized_text_if_any(std::string_view key) {
    std::string text = localized_text(key);
    if (text == key) {
        return std::nullopt;
    }
    return text;
}

}  // namespace pelk::app
