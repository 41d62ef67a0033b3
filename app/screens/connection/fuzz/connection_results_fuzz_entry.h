// One entry point for a hostile "transBridgeForUI" item as the connection
// forms read it: the stored bytes are unarchived as the app reads the item,
// and the record goes through every reader of the login and password forms
// (result code, failure row, password-age alert, tunnel-up notice,
// password-change alert, a start's failure before the login). The
// deterministic mutation test drives it with damaged copies of the seed
// corpus; the libFuzzer target with its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk::app::fuzz {

struct ConnectionResultsOutcome {
    // The item held a dictionary.
    bool record;
    // Its "result" as the forms read it.
    uint32_t code;
    // Every reader answered within its table and the alarm text is the
    // maturity text with each "0" replaced.
    bool consistent;
};

ConnectionResultsOutcome connection_results_one_input(const uint8_t *data, size_t size);

}  // namespace pelk::app::fuzz
