/*
 * Maps a deliverable's name to its private folder under the state folder, making the folder on
 * request. The path functions go through container_folder, which checks the name, finds the state
 * folder and makes the directories, stopping at the first failure. One overload hands the reason
 * to its caller, the other logs it. The process's own name sits in a slot behind a mutex, and the
 * overloads without arguments read it through deliverable_name().
 */
#include "ios_layer/foundation/container.h"

#include <errno.h>

#include <cstring>
#include <mutex>

#include "ios_layer/foundation/foundation_log.h"
#include "platform/core/pelk_state_dir.h"

namespace pelk::ios {
namespace {

constexpr size_t kMaxNameLen = 255;

std::mutex &name_mu() {
    static std::mutex mu;
    return mu;
}

std::string &name_slot() {
    static std::string name;
    return name;
}

// The name becomes one path component, so a slash or ".." must not lead out of its folder, and a
// NUL would cut the path short as a C string.
bool valid_name(std::string_view name) {
    return !name.empty() && name.size() <= kMaxNameLen && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// <container of deliverable>[/sub], made; empty with the reason in *why.
std::string container_folder(std::string_view deliverable, std::string_view sub, std::string *why) {
    if (!valid_name(deliverable)) {
        *why = "invalid deliverable name (" + std::to_string(deliverable.size()) + " bytes)";
        return {};
    }
    const std::string state = pelk::state_dir();
    if (state.empty()) {
        *why = "no state folder (set PELK_HOME, XDG_STATE_HOME or HOME)";
        return {};
    }
    // State folder "/s", deliverable "PelkClient" and sub "Library" give
    // "/s/containers/PelkClient/Library".
    std::string path = state + "/containers/" + std::string(deliverable);
    if (!sub.empty()) {
        path += "/";
        path += sub;
    }
    std::string failed;
    if (!pelk::make_private_dirs(path, &failed)) {
        // What to do: the folder is someone else's, or no folder at all.
        *why = "the state folder " + state + " cannot be used: cannot make or reach " + failed +
               ": " + std::strerror(errno) + " (set PELK_HOME to a folder of this user's own)";
        return {};
    }
    return path;
}

std::string container_folder(std::string_view deliverable, std::string_view sub) {
    std::string why;
    std::string path = container_folder(deliverable, sub, &why);
    if (path.empty()) {
        foundation_log(LogLevel::kError, "container: %s", why.c_str());
    }
    return path;
}

}  // namespace

bool set_deliverable_name(std::string_view name) {
    if (!valid_name(name)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(name_mu());
    name_slot() = name;
    return true;
}

std::string deliverable_name() {
    {
        // The name is copied while the lock is held, so a later set_deliverable_name cannot change
        // it under the caller.
        std::lock_guard<std::mutex> lock(name_mu());
        if (!name_slot().empty()) {
            return name_slot();
        }
    }
    return program_invocation_short_name;
}

std::string container_path(std::string_view deliverable) {
    return container_folder(deliverable, {});
}

std::string container_path() {
    return container_path(deliverable_name());
}

std::string documents_path(std::string_view deliverable) {
    return container_folder(deliverable, "Documents");
}

std::string documents_path() {
    return documents_path(deliverable_name());
}

std::string library_path(std::string_view deliverable) {
    return container_folder(deliverable, "Library");
}

std::string library_path() {
    return library_path(deliverable_name());
}

// Takes the same steps as container_path but does not log, so asking also makes the folder when
// that is possible.
std::string container_problem(std::string_view deliverable) {
    std::string why;
    return container_folder(deliverable, {}, &why).empty() ? why : std::string();
}

std::string container_problem() {
    return container_problem(deliverable_name());
}

}  // namespace pelk::ios
