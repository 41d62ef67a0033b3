// Waiting on one descriptor with a deadline. poll() is used rather than
// select(): a descriptor number of FD_SETSIZE or more must not write past an
// fd_set.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>

// How often a connect or handshake with a give-up flag (option 16) looks at
// the flag while it waits.
inline constexpr std::chrono::milliseconds kNetcGiveUpCheck{100};

// Events that happened (POLLIN, POLLOUT, POLLERR, POLLHUP), 0 when `ms` passed
// without any, -1 when the wait failed. Interrupted waits resume with the
// time that is left.
int32_t netc_wait_fd(int32_t fd, int16_t events, uint32_t ms);

// The pending error of a connect that a wait reported finished (0 when it
// connected); -1 when it cannot be read.
int32_t netc_pending_error(int32_t fd);
