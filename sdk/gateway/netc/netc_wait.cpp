#include "sdk/gateway/netc/netc_wait.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "platform/compat/vos_sock.h"

int32_t netc_wait_fd(int32_t fd, int16_t events, uint32_t ms) {
    if (fd < 0) {
        return -1;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Rounded up: a wait of 1 ms must not become a poll that returns at
        // once, nor one that ends before its deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        int timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        struct pollfd pfd = {fd, events, 0};
        int rc = poll(&pfd, 1, timeout);
        if (rc > 0) {
            return pfd.revents;
        }
        if (rc == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int32_t netc_pending_error(int32_t fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (VOS_Getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return -1;
    }
    return err;
}
