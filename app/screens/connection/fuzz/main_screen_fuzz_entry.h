// One entry point for the hostile input the main screen reads: the bytes
// of a "transBridgeForUI" item (unarchived as the app reads it) going
// through the result readers of the waiters (the refused certificate's
// cause included) and of the connected monitor
// and the reader of a notification's row, and the same bytes taken as the
// network probe's page setting. The deterministic mutation test drives it
// with damaged copies of the good inputs; the libFuzzer target with its
// corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/screens/connection/connect_result_alerts.h"

namespace pelk::app::main_screen_fuzz {

inline constexpr std::string_view kTarget = "app_main_screen_results_fuzzer";

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};

// The records the extension writes and the suites script, as keyed
// archives, and two probe pages as text.
std::vector<Seed> good_inputs();

struct Outcome {
    // The item held a dictionary.
    bool record = false;
    // Where the waiter's first look and the monitor take it.
    std::optional<ResultRow> firstConnect;
    std::optional<ResultRow> event;
    // The failed first connect's own text key ("" when it has none).
    std::string failureKey;
    // The bytes read as a probe page.
    bool page = false;
    // Every reader answered within its table.
    bool consistent = false;
};

Outcome one_input(const uint8_t *data, size_t size);

}  // namespace pelk::app::main_screen_fuzz
