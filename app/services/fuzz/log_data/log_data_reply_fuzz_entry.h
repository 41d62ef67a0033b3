// One entry point for a hostile log reply from the extension: the bytes are
// read as the log collection reads each LogDataReply. The deterministic
// mutation test drives it with damaged copies of the seed corpus; the
// libFuzzer target drives it with its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk::app::fuzz {

struct LogDataReplyOutcome {
    // The reply gave a file.
    bool accepted;
    // A file taken has a plain name, and its reply written anew reads back
    // as the same file.
    bool consistent;
};

LogDataReplyOutcome log_data_reply_one_input(const uint8_t *data, size_t size);

}  // namespace pelk::app::fuzz
