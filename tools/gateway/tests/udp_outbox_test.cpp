// The gateway's UDP outbox: datagrams gathered during one read of the TUN
// device leave in order, each to its own receiver and socket, with their
// own bytes, and one the kernel refuses does not hold back the others.
#include "tools/gateway/lib/udp_outbox.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelk::gw {
namespace {

struct Socket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    Socket() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof address;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len), 0);
    }
    ~Socket() { ::close(fd); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // The next datagram and its sender's port, waiting up to 5 s.
    std::pair<std::vector<uint8_t>, uint16_t> receive() const {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) {
            return {};
        }
        std::vector<uint8_t> b(70000);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, b.data(), b.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &len);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return {b, ntohs(from.sin_port)};
    }
    bool empty() const {
        pollfd p = {fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
};

void add(UdpOutbox &box, const Socket &from, const Socket &to, std::vector<uint8_t> bytes) {
    box.next() = std::move(bytes);
    box.commit(from.fd, to.address);
}

TEST(UdpOutbox, HoldsUntilFlushThenSendsInOrderToEachReceiver) {
    Socket s1;
    Socket s2;
    Socket a;
    Socket b;
    UdpOutbox box;
    struct Sent {
        const Socket *from;
        const Socket *to;
        std::vector<uint8_t> bytes;
    };
    // A long datagram before a short one in a kept buffer, runs on one
    // socket and a change of socket between them.
    const std::vector<Sent> sent = {
        {&s1, &a, std::vector<uint8_t>(1400, 0x11)},
        {&s1, &b, {0x22, 0x23}},
        {&s1, &a, {0x33}},
        {&s2, &a, std::vector<uint8_t>(900, 0x44)},
        {&s2, &b, {0x55, 0x56, 0x57}},
        {&s1, &b, {0x66}},
    };
    for (const Sent &s : sent) {
        add(box, *s.from, *s.to, s.bytes);
    }
    EXPECT_EQ(box.size(), sent.size());
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(box.flush(), sent.size());
    EXPECT_EQ(box.size(), 0u);
    for (const Sent &s : sent) {
        const auto [bytes, port] = s.to->receive();
        EXPECT_EQ(bytes, s.bytes);
        EXPECT_EQ(port, ntohs(s.from->address.sin_port));
    }
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(b.empty());
    // The buffers are kept: a short datagram after a long one is itself only.
    add(box, s1, a, {0x77});
    EXPECT_EQ(box.flush(), 1u);
    EXPECT_EQ(a.receive().first, std::vector<uint8_t>{0x77});
    EXPECT_EQ(box.flush(), 0u);
}

TEST(UdpOutbox, AFullOutboxSendsBeforeTakingMore) {
    Socket s;
    Socket r;
    UdpOutbox box;
    const size_t count = UdpOutbox::kCapacity * 2 + 3;
    for (size_t i = 0; i < count; ++i) {
        add(box, s, r, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
        EXPECT_LE(box.size(), UdpOutbox::kCapacity);
    }
    EXPECT_EQ(box.size(), count - 2 * UdpOutbox::kCapacity);
    box.flush();
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(r.receive().first,
                  (std::vector<uint8_t>{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}))
            << i;
    }
}

TEST(UdpOutbox, ARefusedDatagramIsDroppedAlone) {
    Socket s;
    Socket r;
    UdpOutbox box;
    add(box, s, r, {0x01});
    // Longer than any UDP datagram: the kernel refuses it (EMSGSIZE).
    add(box, s, r, std::vector<uint8_t>(70000, 0x02));
    add(box, s, r, {0x03});
    EXPECT_EQ(box.flush(), 2u);
    EXPECT_EQ(r.receive().first, std::vector<uint8_t>{0x01});
    EXPECT_EQ(r.receive().first, std::vector<uint8_t>{0x03});
    EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace pelk::gw
