#include "app/services/fuzz/log_data/log_data_reply_fuzz_entry.h"

#include <nlohmann/json.hpp>

#include "app/services/log_data_reply.h"

namespace pelk::app::fuzz {

LogDataReplyOutcome log_data_reply_one_input(const uint8_t *data, size_t size) {
    std::string why;
    const std::optional<LogDataReplyFile> file =
        readLogDataReply(std::span<const uint8_t>(data, size), &why);
    if (!file) {
        return {false, !why.empty()};
    }
    if (!isPlainFileName(file->name)) {
        return {true, false};
    }
    const std::string again = nlohmann::json{{file->name, file->text}}.dump(2);
    const std::optional<LogDataReplyFile> reread = readLogDataReply(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(again.data()), again.size()),
        &why);
    return {true, reread && reread->name == file->name && reread->text == file->text};
}

}  // namespace pelk::app::fuzz
