// The extension as a process of its own: forked, moved into a session of
// its own, given the configured user's identity (when the service runs as
// root) and a small fixed environment, and executed from an absolute path
// with its channel on descriptor 3 and its standard output and error on
// one pipe to the service (passed on within a bound, its last line kept for
// the report of its end).
//
// Run as another user, the program must be one that user can neither read
// nor change: the kernel then makes the process undumpable from its exec
// on, so that the user can neither attach to it, nor read its memory, nor
// take its channel before it has locked itself. The very file checked is
// the one executed (by descriptor).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "ios_layer/network_extension/service/extension_output.h"
#include "ios_layer/network_extension/service/output_queue.h"
#include "ios_layer/network_extension/service/service_platform.h"

namespace pelk::ios::ne {

struct LaunchSpec {
    std::string program;
    uid_t uid = 0;
    gid_t gid = 0;
    // Handed on as PELK_HOME, so that the extension's files lie under the
    // same state folder as the app's.
    std::string state_dir;
    // Where the extension's standard output and error are passed on, through
    // a queue (output_queue.h): the process's standard error's own, else one
    // of the launcher's, which must end before the descriptor is closed.
    int output_to = 2;
};

class LinuxProviderLauncher final : public ProviderLauncher {
public:
    explicit LinuxProviderLauncher(LaunchSpec how);
    std::unique_ptr<ProviderProcess> launch(UniqueFd channel, std::string *why) override;

private:
    LaunchSpec spec_;
    // Shared with the processes, which may outlive the launcher.
    std::shared_ptr<OutputQueue> output_to_;
};

// True when path is an absolute path to a regular file that uid:gid (the
// identity the extension runs with, without supplementary groups) may
// execute, every folder on the way searchable by it. The modes are read,
// not access() asked: the service (root) passes every access() check.
bool is_runnable_program(const std::string &path, uid_t uid, gid_t gid, std::string *why);

// True when the program at path neither belongs to uid nor can be read by
// uid:gid (the identity the extension runs with); else the reason, naming
// the path, the user and the fix.
bool is_unreadable_program(const std::string &path, uid_t uid, gid_t gid, std::string *why);

// The check at the service's start, as root, of the program it will run as
// uid:gid (gid: the user's primary group): true when nobody but root can
// replace the program or make it readable, and the user cannot read it by
// any means. Every folder on its path, from / down (a link followed only
// from a folder that passed, so that only root placed it), must belong to
// root and be writable by neither group nor others, sticky or not; the file
// must be a regular file of root's that neither group nor others may write;
// and the kernel, asked as the user (with and without the user's
// supplementary groups), must refuse to let it read the file, which counts
// access lists too. Else false, with the path, the user and the fix in *why.
bool is_safe_program(const std::string &path, uid_t uid, gid_t gid, std::string *why);

}  // namespace pelk::ios::ne
