// Reading the extension's answers to the log fetch (LogDataReply): UTF-8
// JSON text of one object with exactly one member, a log file's name and
// that file's whole text. The answer comes from another process and is read
// as hostile: its size is bounded before it is parsed, anything nested or of
// another kind is refused without building a value, and the name must be a
// plain file name, since it becomes a file in the app's container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelk::app {

// The extension sends files of at most 2 MiB, escaped into JSON at up to six
// bytes a byte; the service's channel carries at most 16 MiB a message.
inline constexpr size_t kMaxLogDataReplySize = 16 * 1024 * 1024;
// The longest file name the file systems we write to take (NAME_MAX).
inline constexpr size_t kMaxLogFileNameSize = 255;

struct LogDataReplyFile {
    std::string name;
    std::string text;
};

// True for a name that stays one entry of the folder it is written to: not
// empty, not "." or "..", no "/" and no NUL, at most kMaxLogFileNameSize.
bool isPlainFileName(std::string_view name);

// The file of one reply, or nothing with the reason in *why (never text of
// the reply itself).
std::optional<LogDataReplyFile> readLogDataReply(std::span<const uint8_t> reply, std::string *why);

}  // namespace pelk::app
