// Waiting for the extension's results: each result the extension writes to
// "transBridgeForUI" (an AppEXResult: "source" "appex", "type", "result",
// "content") is kept as a numbered version of that item, so a wait armed
// before the request that causes a result finds it even when other results
// follow at once, and never takes a result written before its request. A
// wait returns the first later result of its type, or after its bound (or
// when the results cannot be read) the type's failure, so the screens'
// failure rows run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ios_layer/foundation/value.h"

namespace pelk::app {

// The result types the extension writes.
inline constexpr std::string_view kResultFirstConnect = "firstConnect";
inline constexpr std::string_view kResultLinkSel = "linkSel";
inline constexpr std::string_view kResultAuth = "auth";
inline constexpr std::string_view kResultCnem = "cnem";
inline constexpr std::string_view kResultModifyPassword = "modifyPassword";

// The failure code a wait of type gives when no result comes (0x10001,
// 0x10005, 0x30001, 0x70001, 0x40001; 0x10001 for another type).
uint32_t ResultFailureCode(std::string_view type);

// How long a wait of type lasts: 30 s for "auth" (the login alone: its
// connection is made within 15 s and a gateway answers it at once, so a
// longer silence is no answer), 60 s for "modifyPassword", else 120 s.
std::chrono::milliseconds ResultWaitBound(std::string_view type);

struct AppEXResultOutcome {
    // The result record; when no result came (time-out, failed read,
    // cancel) {"source": "appex", "type": type, "result": the failure code
    // as decimal text}.
    ios::Dictionary record;
    // The version the record was found at (the next stage arms there), or
    // the armed version when no result came.
    uint64_t version = 0;
    bool timed_out = false;
    // The results could not be read: at arming, or at every look until the
    // bound. Never taken for "no result yet" with everything kept counting.
    bool read_failed = false;
    // The wait ended early: its answerable check said that no result can
    // come any more.
    bool unanswerable = false;

    // "result" as a number (0 when absent or not decimal).
    uint32_t result() const;
};

// A wait for the extension's result to one request. It is armed before the
// request goes out, at the newest result then kept: only results written
// later can be the answer, whatever older ones the item's kept versions
// still hold (earlier connections, earlier logins).
class AppEXResultWait {
public:
    // Armed at the newest result now. A failed read arms nothing: the wait
    // then ends at once as read_failed.
    static AppEXResultWait Arm();
    // Armed at a known version (the one an earlier stage's result had).
    static AppEXResultWait ArmAt(uint64_t version) { return AppEXResultWait(version); }
    // Armed at the later of two marks; a failed one gives way to the other.
    static AppEXResultWait Later(const AppEXResultWait &a, const AppEXResultWait &b);

    bool ok() const { return armed_.has_value(); }
    // The armed version (0 when the read failed; see ok()).
    uint64_t armed() const { return armed_.value_or(0); }

    // Sleeps until the first "appex" result of type written after the armed
    // version, or bound passed, or cancelled (when given) is set, or
    // answerable (when given; asked at each look without a result, about
    // five times a second) says that no result can come any more. Never
    // deletes the item.
    AppEXResultOutcome Wait(std::string_view type, std::chrono::milliseconds bound,
                            const std::atomic<bool> *cancelled = nullptr,
                            const std::function<bool()> &answerable = {}) const;
    AppEXResultOutcome Wait(std::string_view type) const {
        return Wait(type, ResultWaitBound(type));
    }

private:
    explicit AppEXResultWait(std::optional<uint64_t> armed) : armed_(armed) {}
    std::optional<uint64_t> armed_;
};

}  // namespace pelk::app
