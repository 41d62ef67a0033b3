// Whole-file reads with a size bound and atomic replacement, for the small
// files this layer and the deliverables keep (user defaults, tables, items).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace pelk::ios {

struct FileContents {
    enum class Status { kOk, kMissing, kTooLarge, kError };
    Status status = Status::kError;
    std::string bytes;
    int error = 0;  // errno of a failed call (kError)
};

// The whole file when it exists and holds at most max_size bytes.
FileContents read_file(const std::string &path, size_t max_size);

// Replaces path with bytes so that a reader sees either the old or the new
// file whole, also after a crash: a temporary file beside it (mode), written
// and synced, renamed over path, and the folder synced. The folder must
// exist. False, with errno set, when any step fails; the old file then stays.
bool write_file_atomically(const std::string &path, std::string_view bytes, mode_t mode = 0600);

// The folder part of path ("/a/b" for "/a/b/c"; "/" for "/c").
std::string parent_folder(const std::string &path);

}  // namespace pelk::ios
