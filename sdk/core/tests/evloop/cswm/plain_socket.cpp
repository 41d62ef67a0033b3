#include "sdk/core/tests/evloop/cswm/plain_socket.h"

#include <sys/socket.h>

#include <cstring>

#include "platform/base/vos_atomic.h"

namespace {

int plain_fd(const cswm_channel *channel) {
    return static_cast<int>(VOS_AtomicGet(channel->chid) & CSWM_CHID_INDEX_MASK);
}

int32_t plain_recv(cswm_channel *channel, void *buffer, uint32_t size) {
    const ssize_t n = ::recv(plain_fd(channel), buffer, size, 0);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t plain_send(cswm_channel *channel, const void *data, uint32_t length) {
    const ssize_t n = ::send(plain_fd(channel), data, length, MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

}  // namespace

void plain_socket_install() {
    (void)cswm_io_set(CSWM_KIND_SOCKET, plain_recv, plain_send);
}

void plain_socket_init(PlainSocket *sock, int fd) {
    std::memset(static_cast<void *>(sock), 0, sizeof *sock);
    sock->head.kind = CSWM_KIND_SOCKET;
    sock->head.chid = static_cast<uint32_t>(fd);
}
