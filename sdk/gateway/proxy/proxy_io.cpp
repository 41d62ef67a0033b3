/*
 * Clears engine memory before releasing it and bounds waits by a fixed end time: the wait asks the
 * deadline for the time left before every poll.
 */
#include "sdk/gateway/proxy/proxy_io.h"

#include <openssl/crypto.h>
#include <poll.h>

#include <cerrno>

#include "platform/bytes/secret_wipe.h"
#include "platform/core/vos_compat_mem.h"

namespace proxy_io {

Block::Block(size_t size) : data_(VOS_Mem_Calloc(0, 0, size)), size_(size) {}

Block::~Block() {
    if (data_ != nullptr) {
        pelk::wipe_secret(data_, size_);
        (void)VOS_Free(data_);
    }
}

int Deadline::remaining_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    // Less than one full millisecond counts as 0.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Wait wait_readable(int32_t fd, const Deadline &deadline) {
    for (;;) {
        int left = deadline.remaining_ms();
        if (left == 0) {
            return Wait::TimedOut;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, left);
        // An error or hang-up on the descriptor also ends the wait as ready; a poll that times out
        // loops back to the deadline check.
        if (n > 0) {
            return Wait::Ready;
        }
        if (n < 0 && errno != EINTR) {
            return Wait::Failed;
        }
    }
}

}  // namespace proxy_io
