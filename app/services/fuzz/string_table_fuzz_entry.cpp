#include "app/services/fuzz/string_table_fuzz_entry.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/services/localized_text.h"

namespace pelk::app::fuzz {

Outcome one_table(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::string why = check_string_table(text);
    const nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    bool all_text = parsed.is_object();
    if (all_text) {
        for (const auto &item : parsed.items()) {
            all_text = all_text && item.value().is_string();
        }
    }
    bool consistent = why.empty() == all_text;
    if (!why.empty()) {
        // "... line N ..." with 1 <= N <= the number of lines.
        const size_t at = why.rfind("line ");
        const size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        const unsigned long n = at == std::string::npos ? 0 : std::stoul(why.substr(at + 5));
        consistent = consistent && n >= 1 && n <= lines;
    }
    return Outcome{why.empty(), consistent};
}

}  // namespace pelk::app::fuzz
