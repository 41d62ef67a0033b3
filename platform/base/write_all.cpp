#include "platform/base/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace pelk {

bool write_all(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd, POLLOUT, 0};
                if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
                    return false;
                }
                // Ready, or its reader gone: the next write tells which.
                continue;
            }
            return false;
        }
        if (n == 0) {
            // errno was not set by this write: whatever it holds is stale.
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace pelk
