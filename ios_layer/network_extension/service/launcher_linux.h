// The extension as a process of its own: forked, moved into a session of
// its own, given the configured user's identity (when the service runs as
// root) and a small fixed environment, and executed from an absolute path
// with its channel on descriptor 3.
#pragma once

#include <sys/types.h>

#include <string>

#include "ios_layer/network_extension/service/service_platform.h"

namespace pelk::ios::ne {

struct LaunchSpec {
    std::string program;
    uid_t uid = 0;
    gid_t gid = 0;
    // Handed on as PELK_HOME, so that the extension's files lie under the
    // same state folder as the app's.
    std::string state_dir;
};

class LinuxProviderLauncher final : public ProviderLauncher {
public:
    explicit LinuxProviderLauncher(LaunchSpec how) : spec_(std::move(how)) {}
    std::unique_ptr<ProviderProcess> launch(UniqueFd channel, std::string *why) override;

private:
    LaunchSpec spec_;
};

// True when path is an absolute path to a regular file the service may run.
bool is_runnable_program(const std::string &path, std::string *why);

}  // namespace pelk::ios::ne
