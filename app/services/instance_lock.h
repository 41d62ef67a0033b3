// One app per state folder. The app keeps state for the whole process that a
// second copy on the same folder would share without knowing: the extension
// hands its results through one keychain item and waits for credentials in
// another, and the app that started a connection answers its login form and
// its alerts (a second copy would take the first one's results, and its
// Cancel would stop the first one's tunnel). So the app holds an exclusive
// lock on a file in its container for as long as it runs, and a second start
// on the same folder is refused with the first one's process id.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace pelk::app {

// The lock file in the app's container.
inline constexpr const char *kInstanceLockFile = "pelkclient.lock";

class InstanceLock {
public:
    // Takes the lock on the file at path (made 0600 when missing, never
    // through a link) and writes this process's id into it. Nothing when
    // another holds it (*holder: the id it wrote, 0 when unreadable) or the
    // file cannot be had (*why says why; *holder 0).
    static std::optional<InstanceLock> acquire(const std::string &path, pid_t *holder,
                                               std::string *why);

    InstanceLock(InstanceLock &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    InstanceLock &operator=(InstanceLock &&other) noexcept;
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;
    // Ends the lock (and so the process's claim on the folder).
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace pelk::app
