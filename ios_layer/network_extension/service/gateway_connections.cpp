/*
 * Lists the host's IPv4 TCP sockets over a netlink socket-diagnostics dump, picks those whose
 * peer, local address, device binding and inode match, and asks the kernel to destroy them one by
 * one. The dump is read to its end before the first destroy goes out, because both use the same
 * netlink socket and their replies would otherwise mix. Helpers report failure through errno or an
 * errno value, which the public functions turn into text in *why.
 */
#include "ios_layer/network_extension/service/gateway_connections.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "ios_layer/network_extension/service/engine_processes.h"
#include "platform/base/unique_fd.h"

namespace pelk::ios::ne {
namespace {

// Connections that carry or are about to carry the engine's frames.
constexpr uint32_t kStates =
    (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_SENT) | (1u << TCP_CLOSE_WAIT);
constexpr size_t kReceiveSize = 32 * 1024;

// Sent as one block of bytes: the 16-byte header is followed directly by the 56-byte body, 72
// bytes in all, with no padding between them.
struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// Serves both uses: with a zero id and NLM_F_DUMP it asks for the sockets in kStates, with an id
// taken from the dump it names one socket.
Request request_for(uint16_t type, uint16_t flags, const inet_diag_sockid &id) {
    Request r{};
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = type;
    r.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    r.body.sdiag_family = AF_INET;
    r.body.sdiag_protocol = IPPROTO_TCP;
    r.body.idiag_states = kStates;
    r.body.id = id;
    return r;
}

// A port id of zero in the address means the kernel. A send of fewer bytes than the whole request
// counts as a failure.
bool send_request(int fd, const Request &r) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, &r, sizeof r, 0, reinterpret_cast<const sockaddr *>(&kernel),
                    sizeof kernel) == static_cast<ssize_t>(sizeof r);
}

// The connections the dump names that are to end; false (errno set) when
// the dump cannot be read.
bool left_behind(int fd, uint32_t remote_be, uint32_t source_be, const std::set<uint64_t> &engine,
                 std::vector<inet_diag_sockid> *out) {
    // Zero ports put no limit on the dump, so the choice by address, device and inode is made
    // below.
    inet_diag_sockid any{};
    if (!send_request(fd, request_for(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, any))) {
        return false;
    }
    std::array<char, kReceiveSize> buf;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            // recv sets no errno when it returns 0, and the caller builds its message from errno.
            errno = EPROTO;
            return false;
        }
        const size_t got = static_cast<size_t>(n);
        // One datagram can hold several messages. at never passes got, so the unsigned difference
        // cannot wrap.
        for (size_t at = 0; got - at >= sizeof(nlmsghdr);) {
            nlmsghdr h{};
            std::memcpy(&h, buf.data() + at, sizeof h);
            if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > got - at) {
                errno = EPROTO;
                return false;
            }
            const char *body = buf.data() + at + NLMSG_HDRLEN;
            const size_t size = h.nlmsg_len - NLMSG_HDRLEN;
            // Messages start at multiples of 4, but the last may lack its padding: with 70 bytes
            // left and a length of 70, the aligned step of 72 is cut to 70 and the walk ends.
            at += std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), got - at);
            // The only successful way out: a datagram that ends without this message is followed
            // by another recv.
            if (h.nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (h.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr e{};
                std::memcpy(&e, body, std::min(size, sizeof e));
                // The kernel sends errors negated, so -EPERM becomes EPERM. A zero is an
                // acknowledgement, which a dump does not expect here.
                errno = e.error != 0 ? -e.error : EPROTO;
                return false;
            }
            // Checked for its whole size before a field is read.
            inet_diag_msg m{};
            if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || size < sizeof m) {
                continue;
            }
            std::memcpy(&m, body, sizeof m);
            // Both addresses are in network order, as the caller converted them. A nonzero
            // idiag_if means the socket is bound to a device.
            if (m.idiag_family == AF_INET && m.id.idiag_dst[0] == remote_be &&
                m.id.idiag_src[0] != source_be && m.id.idiag_if == 0 &&
                engine.count(m.idiag_inode) != 0) {
                out->push_back(m.id);
            }
        }
    }
}

// 0 once the kernel ended the connection or it was gone already; else an
// errno value. The request names the socket's cookie from the dump, so a
// socket opened since with the same addresses and ports is not taken for
// it.
int destroy(int fd, const inet_diag_sockid &id) {
    // With NLM_F_ACK the kernel answers success too, as an NLMSG_ERROR message whose error is 0,
    // so each request has a reply to wait for.
    if (!send_request(fd, request_for(SOCK_DESTROY, NLM_F_ACK, id))) {
        return errno;
    }
    std::array<char, 1024> buf;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
        return errno;
    }
    const auto *h = reinterpret_cast<const nlmsghdr *>(buf.data());
    nlmsgerr e{};
    // The length, 36 bytes at least, is tested first, so the type is not read from a reply too
    // short to hold it.
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof e)) || h->nlmsg_type != NLMSG_ERROR) {
        return EPROTO;
    }
    std::memcpy(&e, NLMSG_DATA(h), sizeof e);
    // ENOENT means the connection went away between the dump and this request, which is the result
    // wanted.
    return e.error == 0 || e.error == -ENOENT ? 0 : -e.error;
}

}  // namespace

int end_connections_left_behind(uint32_t remote, uint32_t source,
                                const std::set<uint64_t> &engine_sockets, std::string *why) {
    // No socket could match an empty set, so no netlink socket is opened.
    if (engine_sockets.empty()) {
        return 0;
    }
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) {
        *why = std::string("socket diagnostics: ") + std::strerror(errno);
        return -1;
    }
    std::vector<inet_diag_sockid> ids;
    if (!left_behind(fd.get(), htonl(remote), htonl(source), engine_sockets, &ids)) {
        *why = std::string("the connections could not be read: ") + std::strerror(errno);
        return -1;
    }
    int ended = 0;
    for (const inet_diag_sockid &id : ids) {
        if (const int err = destroy(fd.get(), id); err != 0) {
            *why = std::string("a connection could not be ended: ") + std::strerror(err);
            // Stops at the first failure. Connections destroyed before it stay ended, though their
            // number is not returned.
            return -1;
        }
        ++ended;
    }
    return ended;
}

int end_connections_left_behind(uint32_t remote, uint32_t source, std::string *why) {
    std::string unread;
    const std::optional<std::set<uint64_t>> engine =
        EngineProcesses::shared().socket_inodes(&unread);
    // No value means the sockets could not be listed, which is an error; an empty set is a valid
    // answer and gives 0.
    if (!engine) {
        *why = "the extension's connections could not be told apart: " + unread;
        return -1;
    }
    return end_connections_left_behind(remote, source, *engine, why);
}

}  // namespace pelk::ios::ne
