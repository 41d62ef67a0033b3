// Makes the extension's results unreadable for as long as it lives: the
// folder of their keychain group becomes group-writable, which the store
// refuses for reads and writes alike (also for root).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "extension/shared/keychain_manager.h"

namespace pelk::app::test {

class UnreadableResults {
public:
    UnreadableResults() {
        const char *home = getenv("PELK_HOME");
        const std::optional<std::string> group =
            ext::KeyChainManager::getInstance().groupName(ext::kTransBridgeForUIKey);
        if (home != nullptr && group) {
            folder_ = std::string(home) + "/keychain/" + *group;
            made_ = ::chmod(folder_.c_str(), 0770) == 0;
        }
    }
    ~UnreadableResults() {
        if (made_) {
            ::chmod(folder_.c_str(), 0700);
        }
    }
    UnreadableResults(const UnreadableResults &) = delete;
    UnreadableResults &operator=(const UnreadableResults &) = delete;

    // The folder exists and was made unreadable.
    bool made() const { return made_; }

private:
    std::string folder_;
    bool made_ = false;
};

}  // namespace pelk::app::test
