#include "app/services/result_wait.h"

#include "extension/shared/keychain_manager.h"
#include "extension/shared/write_log.h"

namespace pelk::app {
namespace {

using ext::KeyChainManager;
using ext::kTransBridgeForUIKey;

const std::string *Text(const ios::Dictionary &d, std::string_view key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.as_string();
}

bool IsResultOf(const ios::Value &v, std::string_view type) {
    const ios::Dictionary *d = v.as_dictionary();
    if (d == nullptr) {
        return false;
    }
    const std::string *source = Text(*d, "source");
    const std::string *t = Text(*d, "type");
    return source != nullptr && *source == "appex" && t != nullptr && *t == type;
}

}  // namespace

uint32_t ResultFailureCode(std::string_view type) {
    if (type == kResultLinkSel)
        return 0x10005;
    if (type == kResultAuth)
        return 0x30001;
    if (type == kResultCnem)
        return 0x70001;
    if (type == kResultModifyPassword)
        return 0x40001;
    return 0x10001;
}

std::chrono::milliseconds ResultWaitBound(std::string_view type) {
    return type == kResultModifyPassword ? std::chrono::seconds(60) : std::chrono::seconds(120);
}

uint32_t AppEXResultOutcome::result() const {
    const std::string *r = Text(record, "result");
    if (r == nullptr || r->empty() || r->size() > 10) {
        return 0;
    }
    uint64_t n = 0;
    for (char c : *r) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
}

AppEXResultWait AppEXResultWait::Arm() {
    return AppEXResultWait(KeyChainManager::getInstance().latestVersion(kTransBridgeForUIKey));
}

AppEXResultOutcome AppEXResultWait::Wait(std::string_view type,
                                         std::chrono::milliseconds bound) const {
    KeyChainManager &kc = KeyChainManager::getInstance();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    uint64_t seen = armed_;
    for (;;) {
        PELK_WRITE_LOG(ext::kLogLevelDebug, "wait for appex result");
        for (auto &[number, value] : kc.versionsAfter(kTransBridgeForUIKey, seen)) {
            seen = number;
            if (IsResultOf(value, type)) {
                return AppEXResultOutcome{*value.as_dictionary(), number, false};
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        kc.waitForVersion(kTransBridgeForUIKey, seen, left);
    }
    const uint32_t failure = ResultFailureCode(type);
    PELK_WRITE_LOG(ext::kLogLevelErr, "no %.*s result from the extension in time; taken as 0x%x",
                   static_cast<int>(type.size()), type.data(), failure);
    ios::Dictionary record{{"source", ios::Value("appex")},
                           {"type", ios::Value(std::string(type))},
                           {"result", ios::Value(std::to_string(failure))}};
    return AppEXResultOutcome{std::move(record), armed_, true};
}

}  // namespace pelk::app
