// Writes a whole buffer to a descriptor: the one loop every writer of files,
// pipes, sockets and terminals in the tree uses.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelk {

// Writes size bytes from data to fd, again after each short write and each
// interruption (EINTR). A descriptor that does not block (O_NONBLOCK belongs
// to the open file description, which a terminal or a pipe shares with
// every program that holds it, so another program may have set it) is
// waited for until it takes more, as a blocking one would be. true once all
// were written; false with errno telling why: the failed write's own error,
// or ENOSPC when a write took no byte of what was left (a file with no room
// for more). What was written before a failure stays written.
bool write_all(int fd, const void *data, size_t size);

inline bool write_all(int fd, std::string_view bytes) {
    return write_all(fd, bytes.data(), bytes.size());
}

}  // namespace pelk
