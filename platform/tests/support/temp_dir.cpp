#include "platform/tests/support/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/base/temp_folder.h"

namespace pelk_test {

TempDir::TempDir(const std::string &prefix, const std::string &base)
    : path_(pelk::make_temp_folder(prefix, base)), owner_(getpid()) {}

TempDir::~TempDir() {
    // A forked child that exits normally must not take its parent's
    // folder with it.
    if (path_.empty() || getpid() != owner_) {
        return;
    }
    std::error_code ec;
    // Folders a test made unreadable or unwritable are opened again first.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    // A thread of the engine may still add a log line while the process
    // ends: a second pass removes what it wrote meanwhile.
    for (int pass = 0; pass < 2 && std::filesystem::exists(path_, ec); ++pass) {
        std::filesystem::remove_all(path_, ec);
    }
}

const std::string &ProcessStateFolder(const std::string &prefix) {
    static const TempDir folder(prefix);
    return folder.path();
}

bool UseProcessStateFolder(const std::string &prefix) {
    const std::string &path = ProcessStateFolder(prefix);
    return !path.empty() && setenv("PELK_HOME", path.c_str(), 1) == 0;
}

std::string AllFileBytes(const std::string &folder) {
    std::string all;
    for (const auto &e : std::filesystem::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
    }
    return all;
}

}  // namespace pelk_test
