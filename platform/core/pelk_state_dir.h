// The state folder: every file the system keeps (keychain, user defaults,
// system VPN configurations, logs, crash reports) lives under it.
#pragma once

#include <string>

namespace pelk {

// $PELK_HOME, else $XDG_STATE_HOME/pelkclient, else ~/.local/state/pelkclient.
// Unset, empty or relative values are skipped, so nothing is ever placed
// relative to the working directory. Empty when no folder can be determined.
std::string state_dir();

// Creates path and its missing parents, each new one with mode 0700. True when
// path is a directory afterwards; false for an empty or relative path, or when a
// component exists but is not a directory, or cannot be made or reached: then
// *failed (when given) names that component and errno holds the cause.
bool make_private_dirs(const std::string &path, std::string *failed = nullptr);

}  // namespace pelk
