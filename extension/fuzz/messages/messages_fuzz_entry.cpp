#include "extension/fuzz/messages/messages_fuzz_entry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "extension/provider_message_reader.h"
#include "extension/shared/write_log.h"

namespace pelk::ext::messages_fuzz {
namespace {

using Json = nlohmann::json;

// A field holds its text, one zero, and zeros to its end.
template <size_t N>
std::optional<std::string_view> field_text(const char (&field)[N]) {
    std::optional<std::string_view> text = ssl_record_text(field);
    if (!text) {
        return std::nullopt;
    }
    for (size_t i = text->size(); i < N; ++i) {
        if (field[i] != 0) {
            return std::nullopt;
        }
    }
    return text;
}

// What the field must hold for member key of object: its text when it is
// text, cut at 127 bytes before a character that would not fit; else empty.
std::string expected_field(const Json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return {};
    }
    const std::string &text = it->get_ref<const std::string &>();
    const std::string until_zero(text.c_str());  // the record's text ends at a zero
    if (text.size() <= SSL_PASSWORD_SIZE - 1) {
        return until_zero;
    }
    const std::string cut = text.substr(0, utf8_cut(text.data(), SSL_PASSWORD_SIZE - 1));
    return std::string(cut.c_str());
}

long expected_content(const Json &object) {
    auto it = object.find("content");
    if (it == object.end()) {
        return 0;
    }
    if (it->is_boolean()) {
        return it->get<bool>() ? 1 : 0;
    }
    if (it->is_number_unsigned()) {
        const uint64_t n = it->get<uint64_t>();
        return n > static_cast<uint64_t>(std::numeric_limits<long>::max())
                   ? std::numeric_limits<long>::max()
                   : static_cast<long>(n);
    }
    if (it->is_number_integer()) {
        return static_cast<long>(it->get<int64_t>());
    }
    if (it->is_number_float()) {
        const double d = std::trunc(it->get<double>());
        if (d >= 9223372036854775808.0) {
            return std::numeric_limits<long>::max();
        }
        if (d < -9223372036854775808.0) {
            return std::numeric_limits<long>::min();
        }
        return static_cast<long>(d);
    }
    if (it->is_string()) {
        return integer_of_text(it->get_ref<const std::string &>());
    }
    return 0;
}

// Nesting of j, walked without recursion: the text may nest as deep as its
// length allows.
size_t depth_of(const Json &j) {
    size_t deepest = 0;
    std::vector<std::pair<const Json *, size_t>> open{{&j, 0}};
    while (!open.empty()) {
        auto [value, depth] = open.back();
        open.pop_back();
        if (!value->is_structured()) {
            continue;
        }
        deepest = std::max(deepest, depth + 1);
        for (const Json &child : *value) {
            open.emplace_back(&child, depth + 1);
        }
    }
    return deepest;
}

bool all_zero(const SslModifyPwdInfo &info) {
    static const SslModifyPwdInfo zero{};
    return std::memcmp(&info, &zero, sizeof info) == 0;
}

}  // namespace

bool provider_message_input(std::span<const uint8_t> body) {
    const ProviderMessage m = read_provider_message(body);
    const std::optional<std::string_view> old_text = field_text(m.passwords.oldPassword);
    const std::optional<std::string_view> new_text = field_text(m.passwords.newPassword);
    if (!old_text || !new_text) {
        return false;
    }
    if (m.why.empty() != (m.action != ProviderAction::kNone)) {
        return false;
    }
    if (m.action != ProviderAction::kModifyPassword && !all_zero(m.passwords)) {
        return false;
    }
    if (m.action != ProviderAction::kLogLevel && m.content != 0) {
        return false;
    }
    if (m.action != ProviderAction::kUnknown && m.unknown_action_size != 0) {
        return false;
    }

    // The same text through the library's own tree.
    const Json j = body.size() <= kMaxProviderMessageSize
                       ? Json::parse(body.begin(), body.end(), nullptr, false)
                       : Json(Json::value_t::discarded);
    const bool object = j.is_object();
    const Json *action = nullptr;
    if (object) {
        auto it = j.find("action");
        if (it != j.end() && it->is_string()) {
            action = &*it;
        }
    }
    if (action == nullptr || depth_of(j) > kMaxProviderMessageNesting) {
        return m.action == ProviderAction::kNone;
    }
    const std::string &name = action->get_ref<const std::string &>();
    switch (m.action) {
        case ProviderAction::kNone:
            return false;
        case ProviderAction::kUnknown:
            return name != kActionGetLogData && name != kActionClickButton &&
                   name != kActionLogLevel && name != kActionModifyPassword &&
                   m.unknown_action_size == name.size();
        case ProviderAction::kLogLevel:
            return name == kActionLogLevel && m.content == expected_content(j);
        case ProviderAction::kModifyPassword:
            return name == kActionModifyPassword && *old_text == expected_field(j, "oldPassword") &&
                   *new_text == expected_field(j, "newPassword");
        case ProviderAction::kGetLogData:
        case ProviderAction::kClickButton:
            return name == provider_action_name(m.action);
    }
    return false;
}

std::vector<Seed> good_messages() {
    auto pretty = [](const Json &j) { return j.dump(2); };
    return {
        {"click_button", pretty({{"action", "clickButton"}})},
        {"get_log_data", pretty({{"action", "getLogData"}})},
        {"log_level_number", pretty({{"action", "logLevel"}, {"content", 4}})},
        {"log_level_text", pretty({{"action", "logLevel"}, {"content", "3"}})},
        {"modify_password", pretty({{"action", "modifyPassword"},
                                    {"oldPassword", "Old-p4ss"},
                                    {"newPassword", "N\u00e9w-p4ss\u4e2d"}})},
        {"unknown_action", pretty({{"action", "restart"}, {"content", {1, 2}}})},
    };
}

}  // namespace pelk::ext::messages_fuzz
