/*
 * Finds the state folder from the environment, with the user database as a fallback for the home
 * directory, and creates a folder path one component at a time. Making the folder is a separate
 * call, so looking it up changes nothing on disk.
 */
#include "platform/core/pelk_state_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace pelk {
namespace {

constexpr const char *kAppFolder = "pelkclient";
constexpr mode_t kPrivateDirMode = 0700;

// An environment value that may serve as a folder: set and absolute.
std::string AbsoluteEnv(const char *name) {
    const char *value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return {};
    }
    return value;
}

std::string HomeDir() {
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty()) {
        return home;
    }
    // The host may answer -1 when it has no fixed limit; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd *found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return {};
    }
    return found->pw_dir;
}

}  // namespace

std::string state_dir() {
    std::string dir = AbsoluteEnv("PELK_HOME");
    if (!dir.empty()) {
        return dir;
    }
    dir = AbsoluteEnv("XDG_STATE_HOME");
    if (!dir.empty()) {
        return dir + "/" + kAppFolder;
    }
    dir = HomeDir();
    if (!dir.empty()) {
        return dir + "/.local/state/" + kAppFolder;
    }
    return {};
}

bool make_private_dirs(const std::string &path, std::string *failed) {
    auto fail = [&](const std::string &at, int error) {
        if (failed != nullptr) {
            *failed = at;
        }
        errno = error;
        return false;
    };
    if (path.empty() || path[0] != '/') {
        return fail(path, EINVAL);
    }
    // Each prefix ends before a slash and the last one is the whole path: /a/b gives /a, then
    // /a/b.
    for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        const std::string prefix = path.substr(0, pos);
        // A prefix that ends in a slash comes from the root or from doubled or trailing slashes,
        // and needs no folder of its own.
        if (!prefix.empty() && prefix.back() != '/' &&
            mkdir(prefix.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
            return fail(prefix, errno);
        }
        if (pos == std::string::npos) {
            break;
        }
    }
    // mkdir gives EEXIST for a plain file too, so this check decides whether the path really is a
    // directory.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return fail(path, errno);
    }
    return S_ISDIR(st.st_mode) || fail(path, ENOTDIR);
}

}  // namespace pelk
