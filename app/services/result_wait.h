// Waiting for the extension's results: each result the extension writes to
// "transBridgeForUI" (an AppEXResult: "source" "appex", "type", "result",
// "content") is kept as a numbered version of that item, so a wait armed
// before the request that causes a result finds it even when other results
// follow at once. A wait returns the first later result of its type, or
// after its bound the type's failure, so the screens' failure rows run.
#pragma once

#include <chrono>
#include <cstdint>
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

// How long a wait of type lasts: 60 s for "modifyPassword", else 120 s.
std::chrono::milliseconds ResultWaitBound(std::string_view type);

struct AppEXResultOutcome {
    // The result record; after a time-out {"source": "appex", "type": type,
    // "result": the failure code as decimal text}.
    ios::Dictionary record;
    // The version the record was found at (the next stage arms there), or
    // the armed version after a time-out.
    uint64_t version = 0;
    bool timed_out = false;

    // "result" as a number (0 when absent or not decimal).
    uint32_t result() const;
};

class AppEXResultWait {
public:
    // Armed at the newest result now: only results written later count.
    static AppEXResultWait Arm();
    // Armed at a known version (the one an earlier stage's result had).
    static AppEXResultWait ArmAt(uint64_t version) { return AppEXResultWait(version); }

    uint64_t armed() const { return armed_; }

    // Sleeps until the first "appex" result of type written after the armed
    // version, or bound passed. Never deletes the item.
    AppEXResultOutcome Wait(std::string_view type, std::chrono::milliseconds bound) const;
    AppEXResultOutcome Wait(std::string_view type) const {
        return Wait(type, ResultWaitBound(type));
    }

private:
    explicit AppEXResultWait(uint64_t armed) : armed_(armed) {}
    uint64_t armed_;
};

}  // namespace pelk::app
