// The extension processes this service started, while they run, and the
// sockets they hold: what tells the engine's connections apart from every
// other program's. Neither a program's name (anyone may call a program
// anything) nor its user (the extension runs as a user who runs other
// programs too) nor its process number alone will do: a number is given
// again once its process ended and was reaped.
//
// So a process is known by the pidfd the launcher opened for it, which
// names that process and no other for as long as it is held. Its
// descriptors are read through /proc/<pid>/fd, opened by number first; the
// pidfd is then asked whether its process still lives. If it does, the
// number was still its own when the folder was opened, and an open /proc
// folder stays bound to the process it was opened for (read after that
// process ended, it shows nothing, never a later holder of the number).
// If it does not, the process holds no sockets any more.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace pelk::ios::ne {

// The inodes of the sockets process pid holds now (each descriptor's
// "socket:[N]"), pidfd naming that process; empty once it ended. nullopt,
// the reason in *why, when its descriptors cannot be read.
std::optional<std::set<uint64_t>> sockets_held(pid_t pid, int pidfd, std::string *why);

class EngineProcesses {
public:
    // A process in the list, until this goes.
    class Entry {
    public:
        Entry() = default;
        Entry(Entry &&other) noexcept;
        Entry &operator=(Entry &&other) noexcept;
        Entry(const Entry &) = delete;
        Entry &operator=(const Entry &) = delete;
        ~Entry() { reset(); }

        // Takes the process out of the list now.
        void reset();

    private:
        friend class EngineProcesses;
        Entry(EngineProcesses *list, uint64_t id) : list_(list), id_(id) {}
        EngineProcesses *list_ = nullptr;
        uint64_t id_ = 0;
    };

    // The service's one list, which the launcher fills and the move of the
    // gateway's path reads (gateway_connections.h).
    static EngineProcesses &shared();

    EngineProcesses() = default;
    EngineProcesses(const EngineProcesses &) = delete;
    EngineProcesses &operator=(const EngineProcesses &) = delete;

    // Lists process pid, named by pidfd (duplicated; the caller keeps its
    // own), until the entry goes. An entry that cannot duplicate the pidfd
    // lists nothing: the process's connections are then left to the
    // engine's keepalive.
    [[nodiscard]] Entry add(pid_t pid, int pidfd);

    // The inodes of the sockets the listed processes hold now; nullopt (the
    // reason in *why) when one's descriptors cannot be read.
    std::optional<std::set<uint64_t>> socket_inodes(std::string *why) const;

private:
    struct Process {
        uint64_t id;
        pid_t pid;
        UniqueFd pidfd;
    };

    void remove(uint64_t id);

    mutable std::mutex mutex_;
    std::vector<Process> processes_;
    uint64_t next_id_ = 1;
};

}  // namespace pelk::ios::ne
