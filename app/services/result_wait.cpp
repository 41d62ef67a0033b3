/*
 * Turns the numbered versions of the extension's results item into one answer per request, or into
 * a made-up failure record of the same shape. A caller arms first, sends its request, then calls
 * Wait, which reads the versions after the armed one in order and sleeps between looks. Wait
 * leaves the armed version as it is and keeps its progress in a local, so one armed wait can serve
 * several calls.
 */
#include "app/services/result_wait.h"

#include "extension/shared/keychain_manager.h"
#include "extension/shared/login_results.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/thread_pool.h"

namespace pelk::app {
namespace {

using ext::KeyChainManager;
using ext::kTransBridgeForUIKey;

// How often a wait looks whether it was cancelled, and reads again after a
// failed read.
constexpr std::chrono::milliseconds kCancelCheck{200};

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
        return ext::kLoginConnectionFailed;
    if (type == kResultCnem)
        return 0x70001;
    if (type == kResultModifyPassword)
        return 0x40001;
    return 0x10001;
}

std::chrono::milliseconds ResultWaitBound(std::string_view type) {
    if (type == kResultAuth) {
        return std::chrono::seconds(30);
    }
    return type == kResultModifyPassword ? std::chrono::seconds(60) : std::chrono::seconds(120);
}

// Ten digits are let through because UINT32_MAX (4294967295) has ten, and ten digits cannot
// overflow the 64-bit sum. "65537" gives 0x10001; "4294967296" passes the length check but gives 0
// at the end, as do a sign or a space.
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
    const std::optional<uint64_t> latest =
        KeyChainManager::getInstance().latestVersion(kTransBridgeForUIKey);
    if (!latest) {
        PELK_WRITE_LOG(ext::kLogLevelErr, "the newest appex result cannot be read : not armed");
    }
    return AppEXResultWait(latest);
}

// With equal marks a is returned. When neither is armed the result is b, itself unarmed, so the
// caller still has to look at ok().
AppEXResultWait AppEXResultWait::Later(const AppEXResultWait &a, const AppEXResultWait &b) {
    if (!a.ok()) {
        return b;
    }
    if (!b.ok()) {
        return a;
    }
    return a.armed() >= b.armed() ? a : b;
}

AppEXResultOutcome AppEXResultWait::Wait(std::string_view type, std::chrono::milliseconds bound,
                                         const std::atomic<bool> *cancelled,
                                         const std::function<bool()> &answerable) const {
    KeyChainManager &kc = KeyChainManager::getInstance();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto isCancelled = [cancelled] { return cancelled != nullptr && cancelled->load(); };
    // Each look overwrites this, so a failed read followed by a good one is not reported. An
    // unarmed wait skips the loop and keeps the true set here.
    bool readFailed = !armed_.has_value();
    bool unanswerable = false;
    uint64_t seen = armed_.value_or(0);
    // One line a wait: the loop below looks again five times a second.
    PELK_WRITE_LOG(ext::kLogLevelDebug, "wait for appex result");
    while (armed_) {
        std::optional<std::vector<std::pair<uint64_t, ios::Value>>> versions =
            kc.versionsAfter(kTransBridgeForUIKey, seen);
        readFailed = !versions.has_value();
        // Versions are numbered without gaps: with seen at 5 and a first kept version of 8,
        // results 6 and 7 are gone.
        if (versions && !versions->empty() && versions->front().first > seen + 1) {
            // More results came than are kept: the first ones after the
            // request are gone; what is left is still newer than it.
            PELK_WRITE_LOG(ext::kLogLevelWarn,
                           "appex results %llu to %llu were replaced before they were read",
                           static_cast<unsigned long long>(seen + 1),
                           static_cast<unsigned long long>(versions->front().first - 1));
        }
        for (auto &[number, value] :
             versions.value_or(std::vector<std::pair<uint64_t, ios::Value>>{})) {
            // Moved on for results of other types too, so the next look does not read them again.
            seen = number;
            if (IsResultOf(value, type)) {
                // The dereference relies on IsResultOf, which is true only for a dictionary.
                return AppEXResultOutcome{*value.as_dictionary(), number, false, false};
            }
        }
        // Time and cancellation are checked after the read, so a result already there is returned
        // even with a zero bound or a set cancel flag.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || isCancelled()) {
            break;
        }
        if (answerable && !answerable()) {
            unanswerable = true;
            break;
        }
        // The worker only sleeps here: the pool may run other work meanwhile.
        ios::BlockingScope blocking;
        // The sleep is cut to the time left: with 50 ms to go it lasts at most 50 ms, not 200.
        kc.waitForVersion(kTransBridgeForUIKey, seen, std::min(left, kCancelCheck));
    }
    const uint32_t failure = ResultFailureCode(type);
    if (readFailed) {
        PELK_WRITE_LOG(ext::kLogLevelErr, "the %.*s result cannot be read; taken as 0x%x",
                       static_cast<int>(type.size()), type.data(), failure);
    } else if (unanswerable) {
        PELK_WRITE_LOG(ext::kLogLevelErr, "no %.*s result can come any more; taken as 0x%x",
                       static_cast<int>(type.size()), type.data(), failure);
    } else if (!isCancelled()) {
        PELK_WRITE_LOG(ext::kLogLevelErr,
                       "no %.*s result from the extension in time; taken as 0x%x",
                       static_cast<int>(type.size()), type.data(), failure);
    }
    ios::Dictionary record{{"source", ios::Value("appex")},
                           {"type", ios::Value(std::string(type))},
                           {"result", ios::Value(std::to_string(failure))}};
    // The version stays the armed one although later results were read, so a wait armed there sees
    // them again. A cancelled wait also comes back with timed_out set, but without a log line.
    AppEXResultOutcome outcome{std::move(record), armed(), !readFailed && !unanswerable,
                               readFailed};
    outcome.unanswerable = unanswerable;
    return outcome;
}

}  // namespace pelk::app
