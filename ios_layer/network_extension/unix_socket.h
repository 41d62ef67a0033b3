// Descriptors and Unix stream sockets of the app, the service and the
// extension: an owning descriptor, whole-buffer sends that may carry
// descriptors (SCM_RIGHTS), receives that collect the descriptors that came
// along, the peer's credentials (SO_PEERCRED), and where the service's
// socket lives.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/unique_fd.h"

namespace pelk::ios::ne {

using pelk::UniqueFd;

// The service's socket in the runtime folder.
inline constexpr const char *kServiceSocketName = "pelkvpnd.sock";

// $PELK_RUNTIME_DIR when set to an absolute path, else <state folder>/run;
// empty when neither can be had.
std::string runtime_dir();

// Connects a stream socket (close-on-exec) to the socket at path. Paths
// longer than a socket address holds go through the folder's descriptor.
// Invalid with errno set on failure.
UniqueFd connect_unix(const std::string &path);

// Sends all of bytes, with fds (if any) attached to the first byte. Blocks
// on a blocking socket; on a non-blocking one returns the number of bytes
// sent so far (fds go with the first successful send). -1 with errno on
// failure. Never raises SIGPIPE.
ssize_t send_with_fds(int socket, std::span<const uint8_t> bytes, std::span<const int> fds);

// Receives up to size bytes; descriptors that came along are appended to
// *fds (close-on-exec). 0 at end of stream, -1 with errno on failure. A
// receive whose descriptors did not all fit fails with EMSGSIZE.
ssize_t recv_with_fds(int socket, uint8_t *buf, size_t size, std::vector<UniqueFd> *fds);

struct PeerCredentials {
    pid_t pid;
    uid_t uid;
    gid_t gid;
};
std::optional<PeerCredentials> peer_credentials(int socket);

// Sets O_NONBLOCK; false with errno on failure.
bool set_nonblocking(int fd);

}  // namespace pelk::ios::ne
