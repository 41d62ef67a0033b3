// The log folder as the log fetch hands it to the app: the files found by a
// walk of the folder, each read whole and sent as one reply
//
//   {
//     "<name relative to the log folder>": "<the file's text>"
//   }
//
// (`LogDataReply`: UTF-8 JSON text, pretty-printed, of one object with one
// member).
//
// Only regular files travel. The walk and every later open go through the
// folder one name at a time without following a symbolic link, so a link
// planted in the folder (or a file swapped for one after the walk) never
// hands the app a file from elsewhere; devices and pipes are never opened
// for reading. Files are read as bytes: a byte sequence that is not UTF-8
// becomes U+FFFD, so a damaged file still travels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ios_layer/foundation/value.h"

namespace pelk::ext {

// The log folder holds the live log, its 19 backups and the crash reports,
// one level deep; the walk goes no deeper than this below it.
inline constexpr size_t kMaxLogWalkDepth = 8;
// More files than the folder ever holds; a walk stops taking names here, so
// that a flooded folder cannot grow the queue without bound.
inline constexpr size_t kMaxLogWalkFiles = 4096;
// Log files stay near 1 MiB (the app's limit and one line); a reply carries
// the text escaped into JSON, up to six bytes per byte, and the channel to
// the app takes at most 16 MiB per message. A larger file is not sent.
inline constexpr size_t kMaxLogFileBytes = 2 * 1024 * 1024;

// The regular files below folder, as names relative to it ("a.log",
// "sub/b.log"), in the file system's order: each folder's entries as they
// are listed, a subfolder's files at the subfolder's place. Empty when the
// folder is missing, unreadable or a symbolic link.
std::vector<std::string> walk_log_folder(const std::string &folder);

// The bytes of the regular file at name below folder; nullopt with the
// reason in *why when it is gone, is no regular file, is reached through a
// symbolic link, cannot be read, or is larger than kMaxLogFileBytes.
std::optional<std::vector<uint8_t>> read_log_file(const std::string &folder,
                                                  const std::string &name, std::string *why);

// The bytes as UTF-8 text: every byte that does not begin a well-formed
// character (overlong forms, surrogates and values past U+10FFFF included)
// becomes U+FFFD and the decoding goes on with the next byte.
std::string lossy_utf8(std::span<const uint8_t> bytes);

// The LogDataReply {name: text} for one file.
ios::Data log_data_reply(const std::string &name, const std::string &text);

}  // namespace pelk::ext
