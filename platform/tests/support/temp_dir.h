// Private temporary folders for the tests: each is made under $TMPDIR (else
// /tmp) and removed with everything in it when its owner ends, so that a
// test run leaves nothing behind.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace pelk_test {

class TempDir {
public:
    // `prefix` names the folder ("pelk-log" makes $TMPDIR/pelk-log-XXXXXX).
    explicit TempDir(const std::string &prefix = "pelk") : owner_(getpid()) {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) {
            base = "/tmp";
        }
        std::string pattern = (base / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        // A forked child that exits normally must not take its parent's
        // folder with it.
        if (!path_.empty() && getpid() == owner_) {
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
            // A thread of the engine may still add a log line while the
            // process ends: a second pass removes what it wrote meanwhile.
            for (int pass = 0; pass < 2 && std::filesystem::exists(path_, ec); ++pass) {
                std::filesystem::remove_all(path_, ec);
            }
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Empty when the folder could not be made.
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
    pid_t owner_;
};

// A state folder for the whole process: made on the first call (whose
// prefix names it), removed when the process exits. For tests whose engine
// keeps the folder in use (logs, tasks that outlive a test) until exit.
inline const std::string &ProcessStateFolder(const std::string &prefix = "pelk") {
    static const TempDir folder(prefix);
    return folder.path();
}

// Points PELK_HOME at the process's state folder; false when it could not
// be made.
inline bool UseProcessStateFolder(const std::string &prefix = "pelk") {
    const std::string &path = ProcessStateFolder(prefix);
    return !path.empty() && setenv("PELK_HOME", path.c_str(), 1) == 0;
}

}  // namespace pelk_test
