// Private temporary folders: a fresh folder (mode 0700, as mkdtemp makes
// it) whose name no other process can have taken.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace pelk {

// Makes "<base>/<prefix>-XXXXXX" with the X's replaced; base defaults to
// the system's temporary folder ($TMPDIR, else /tmp). The new folder's
// path, or "" when it could not be made (errno tells why).
inline std::string make_temp_folder(const std::string &prefix, const std::string &base = "") {
    std::filesystem::path where = base;
    if (where.empty()) {
        std::error_code ec;
        where = std::filesystem::temp_directory_path(ec);
        if (ec) {
            where = "/tmp";
        }
    }
    std::string pattern = (where / (prefix + "-XXXXXX")).string();
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

}  // namespace pelk
