// Batched datagram I/O on real sockets: a batch leaves whole and in order
// when the peer drains it (through full-buffer waits), a socket that never
// drains refuses the rest after the bounded wait, a datagram the kernel
// refuses is counted alone, segmented sends arrive as the same datagrams
// (also datagrams longer than the path allows, which leave fragmented), and
// reads report lengths and truncation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/tunnel/cnem/cnem_udp_io.h"
#include "platform/base/unique_fd.h"

namespace {

// Datagram `i`: its index in the first four bytes, then a pattern, `size`
// bytes in all.
std::vector<uint8_t> datagram(uint32_t i, size_t size) {
    std::vector<uint8_t> d(size);
    for (size_t k = 0; k < size; ++k) {
        d[k] = static_cast<uint8_t>(k < 4 ? i >> (8 * k) : i * 31 + k);
    }
    return d;
}

std::vector<std::vector<uint8_t>> numbered(size_t count, size_t min, size_t spread) {
    std::vector<std::vector<uint8_t>> all;
    for (size_t i = 0; i < count; ++i) {
        all.push_back(datagram(static_cast<uint32_t>(i), min + (i * 37) % spread));
    }
    return all;
}

std::vector<std::span<const uint8_t>> views(const std::vector<std::vector<uint8_t>> &all) {
    return {all.begin(), all.end()};
}

bool readable(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Reads datagrams with CNEM_UdpRecvBatch until `count` came or none comes
// for a generous while.
std::vector<std::vector<uint8_t>> read_all(int fd, size_t count) {
    std::vector<uint8_t> storage(8 * 2048);
    std::vector<std::span<uint8_t>> slots;
    for (size_t i = 0; i < 8; ++i) {
        slots.emplace_back(storage.data() + i * 2048, 2048);
    }
    std::vector<CnemUdpDatagram> got(slots.size());
    std::vector<std::vector<uint8_t>> out;
    while (out.size() < count && readable(fd, 10000)) {
        const size_t n = CNEM_UdpRecvBatch(fd, slots, got);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_FALSE(got[i].truncated);
            out.emplace_back(slots[i].begin(), slots[i].begin() + got[i].length);
        }
    }
    return out;
}

void datagram_pair(pelk::UniqueFd &a, pelk::UniqueFd &b) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
}

TEST(CnemUdpIo, BatchesLeaveWholeAndInOrderWhileThePeerDrains) {
    // Sizes around the burst, and a batch far larger than the peer's queue,
    // so that the sender waits for room more than once.
    for (const size_t count : {size_t{1}, CNEM_UDP_IO_BURST, CNEM_UDP_IO_BURST + 1, size_t{3000}}) {
        SCOPED_TRACE(count);
        pelk::UniqueFd tx;
        pelk::UniqueFd rx;
        datagram_pair(tx, rx);
        const auto all = numbered(count, 21, 1400);
        std::vector<std::vector<uint8_t>> received;
        std::thread reader([&] { received = read_all(rx.get(), count); });
        const CnemUdpSendResult r = CNEM_UdpSendBatch(tx.get(), views(all), 30000);
        reader.join();
        EXPECT_EQ(r.sent, count);
        EXPECT_EQ(r.refused, 0u);
        EXPECT_EQ(r.error, 0);
        ASSERT_EQ(received.size(), count);
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(received[i], all[i]) << "datagram " << i;
        }
    }
}

TEST(CnemUdpIo, AFullBufferThatNeverDrainsRefusesTheRestAfterTheWait) {
    for (const uint32_t wait_ms : {0u, 50u}) {
        SCOPED_TRACE(wait_ms);
        pelk::UniqueFd tx;
        pelk::UniqueFd rx;
        datagram_pair(tx, rx);
        const auto all = numbered(4000, 1000, 1);
        const CnemUdpSendResult r = CNEM_UdpSendBatch(tx.get(), views(all), wait_ms);
        EXPECT_EQ(r.sent + r.refused, all.size());
        EXPECT_GT(r.sent, 0u);
        EXPECT_GT(r.refused, 0u);
        EXPECT_EQ(r.error, EAGAIN);
        // What left are the first ones, whole and in order.
        const auto received = read_all(rx.get(), r.sent);
        ASSERT_EQ(received.size(), r.sent);
        for (size_t i = 0; i < received.size(); ++i) {
            ASSERT_EQ(received[i], all[i]) << "datagram " << i;
        }
    }
}

TEST(CnemUdpIo, ADatagramTheKernelRefusesIsCountedAloneAndTheRestGoOn) {
    // A loopback port with nothing behind it answers every datagram with an
    // ICMP port unreachable, which the connected socket reports on a later
    // send (RFC 1122 section 4.1.3.3).
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    {
        pelk::UniqueFd hole(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::bind(hole.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        ASSERT_EQ(::getsockname(hole.get(), reinterpret_cast<sockaddr *>(&sa), &len), 0);
    }
    pelk::UniqueFd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(tx.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    const std::vector<uint8_t> prime = datagram(0, 100);
    ASSERT_EQ(::send(tx.get(), prime.data(), prime.size(), 0), static_cast<ssize_t>(prime.size()));
    pollfd p = {tx.get(), 0, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the port unreachable came back";
    ASSERT_NE(p.revents & POLLERR, 0);

    const auto all = numbered(10, 100, 50);
    const CnemUdpSendResult r = CNEM_UdpSendBatch(tx.get(), views(all), 1000);
    EXPECT_EQ(r.sent + r.refused, all.size());
    EXPECT_GE(r.refused, 1u) << "the pending error refuses the first datagram";
    EXPECT_GE(r.sent, 1u) << "the ones after it still go";
    EXPECT_EQ(r.error, ECONNREFUSED);
}

TEST(CnemUdpIo, ASocketThatTakesNothingRefusesTheWholeBatchAtOnce) {
    pelk::UniqueFd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));  // never connected
    const auto all = numbered(100, 100, 50);
    const CnemUdpSendResult r = CNEM_UdpSendBatch(tx.get(), views(all), 1000);
    EXPECT_EQ(r.sent, 0u);
    EXPECT_EQ(r.refused, all.size());
    EXPECT_EQ(r.error, EDESTADDRREQ);
    const CnemUdpSendResult none = CNEM_UdpSendBatch(tx.get(), {}, 1000);
    EXPECT_EQ(none.sent + none.refused, 0u);
}

TEST(CnemUdpIo, SegmentedSendsArriveAsTheSameDatagramsInOrder) {
    // Runs of one size with a shorter tail, runs longer than one send
    // takes, and datagrams of sizes of their own between them.
    std::vector<size_t> sizes;
    for (const auto &[size, count] : std::vector<std::pair<size_t, size_t>>{
             {1472, 50}, {700, 1}, {1000, 70}, {999, 1}, {64, 3}, {1472, 2}, {20, 1}}) {
        sizes.insert(sizes.end(), count, size);
    }
    std::vector<std::vector<uint8_t>> all;
    for (size_t i = 0; i < sizes.size(); ++i) {
        all.push_back(datagram(static_cast<uint32_t>(i), sizes[i]));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    pelk::UniqueFd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    CNEM_UdpSocketBuffers(rx.get());
    ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(::getsockname(rx.get(), reinterpret_cast<sockaddr *>(&sa), &len), 0);
    pelk::UniqueFd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(tx.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);

    std::vector<std::vector<uint8_t>> received;
    std::thread reader([&] { received = read_all(rx.get(), all.size()); });
    bool segment = true;
    const CnemUdpSendResult r = CNEM_UdpSendBatch(tx.get(), views(all), 10000, &segment);
    reader.join();
    EXPECT_TRUE(segment) << "loopback takes segmented sends";
    EXPECT_EQ(r.sent, all.size());
    EXPECT_EQ(r.refused, 0u);
    ASSERT_EQ(received.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(received[i], all[i]) << "datagram " << i;
    }
}

// A receiving socket on the loopback and a sending socket connected to it.
void loopback_pair(pelk::UniqueFd &tx, pelk::UniqueFd &rx) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    rx.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    CNEM_UdpSocketBuffers(rx.get());
    ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(::getsockname(rx.get(), reinterpret_cast<sockaddr *>(&sa), &len), 0);
    tx.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(tx.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
}

// A burst the gateway sends while the reader is off its core, as on a
// loaded machine of two cores: 2,500 full-size datagrams (3.5 MB, 12 ms of
// a 2.4 Gbit/s download) wait whole in the receive buffer until the reader
// comes back. Each one lost would be a segment the inner stream resends.
TEST(CnemUdpIo, ABurstWaitsWholeForALateReader) {
    pelk::UniqueFd tx;
    pelk::UniqueFd rx;
    ASSERT_NO_FATAL_FAILURE(loopback_pair(tx, rx));
    constexpr size_t kBurst = 2500;
    std::vector<std::vector<uint8_t>> all;
    for (size_t i = 0; i < kBurst; ++i) {
        all.push_back(datagram(static_cast<uint32_t>(i), 1400));
    }
    bool segment = true;
    const CnemUdpSendResult r = CNEM_UdpSendBatch(tx.get(), views(all), 10000, &segment);
    ASSERT_EQ(r.sent, kBurst);
    // Only now the reader comes: what the buffer could not hold is gone.
    const std::vector<std::vector<uint8_t>> received = read_all(rx.get(), kBurst);
    ASSERT_EQ(received.size(), kBurst);
    for (size_t i = 0; i < kBurst; ++i) {
        ASSERT_EQ(received[i], all[i]) << "datagram " << i;
    }
}

// Runs `body` on a thread of its own in a new network namespace whose
// loopback is up with the given MTU; the namespace ends with its sockets.
// Empty when it ran, else why it could not (not root).
std::string in_namespace_with_loopback_mtu(int mtu, const std::function<void()> &body) {
    std::string why;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        pelk::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        ifr.ifr_mtu = mtu;
        ASSERT_EQ(::ioctl(s.get(), SIOCSIFMTU, &ifr), 0) << std::strerror(errno);
        ASSERT_EQ(::ioctl(s.get(), SIOCGIFFLAGS, &ifr), 0) << std::strerror(errno);
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ASSERT_EQ(::ioctl(s.get(), SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
        body();
    });
    t.join();
    return why;
}

TEST(CnemUdpIo, DatagramsLongerThanThePathLeaveWholeWhileShorterOnesAreStillSegmented) {
    // Runs of datagrams longer than one IPv4 packet of the path can carry
    // (a tunnel whose device keeps 1,500-byte packets on a smaller link):
    // the kernel refuses a segmented send of them whole, so each must leave
    // on its own and arrive fragmented. Runs that fit, up to the exact
    // limit, stay segmented.
    struct Case {
        int mtu;
        std::vector<std::pair<size_t, size_t>> runs;  // size, count
    };
    const std::vector<Case> cases = {
        {1400, {{1472, 50}, {1000, 20}, {1372, 10}, {1373, 10}, {1472, 3}, {100, 1}}},
        {1280, {{1472, 64}, {1252, 30}, {1253, 30}, {1400, 2}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.mtu);
        std::vector<std::vector<uint8_t>> all;
        for (const auto &[size, count] : k.runs) {
            for (size_t i = 0; i < count; ++i) {
                all.push_back(datagram(static_cast<uint32_t>(all.size()), size));
            }
        }
        const std::string why = in_namespace_with_loopback_mtu(k.mtu, [&] {
            pelk::UniqueFd tx;
            pelk::UniqueFd rx;
            ASSERT_NO_FATAL_FAILURE(loopback_pair(tx, rx));
            std::vector<std::vector<uint8_t>> received;
            std::thread reader([&] { received = read_all(rx.get(), all.size()); });
            bool segment = true;
            const CnemUdpSendResult r = CNEM_UdpSendBatch(tx.get(), views(all), 10000, &segment);
            reader.join();
            EXPECT_TRUE(segment) << "datagrams that fit are still segmented";
            EXPECT_EQ(r.sent, all.size());
            EXPECT_EQ(r.refused, 0u);
            EXPECT_EQ(r.error, 0);
            ASSERT_EQ(received.size(), all.size());
            for (size_t i = 0; i < all.size(); ++i) {
                ASSERT_EQ(received[i], all[i]) << "datagram " << i;
            }
        });
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
}

TEST(CnemUdpIo, ReadsReportLengthsTruncationAndStopWhenNothingWaits) {
    pelk::UniqueFd tx;
    pelk::UniqueFd rx;
    datagram_pair(tx, rx);
    constexpr size_t kSlot = 1000;
    std::vector<uint8_t> storage(3 * kSlot);
    const std::vector<std::span<uint8_t>> slots = {{storage.data(), kSlot},
                                                   {storage.data() + kSlot, kSlot},
                                                   {storage.data() + 2 * kSlot, kSlot}};
    std::vector<CnemUdpDatagram> got(slots.size());
    EXPECT_EQ(CNEM_UdpRecvBatch(rx.get(), slots, got), 0u) << "nothing waits";

    struct Case {
        size_t size;
        size_t length;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {1, 1, false}, {kSlot, kSlot, false}, {kSlot + 1, kSlot, true}, {500, 500, false}};
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < cases.size(); ++i) {
        sent.push_back(datagram(static_cast<uint32_t>(i), cases[i].size));
        ASSERT_EQ(::send(tx.get(), sent.back().data(), sent.back().size(), 0),
                  static_cast<ssize_t>(sent.back().size()));
    }
    // Three slots: the first call takes three, the next the fourth.
    size_t next = 0;
    for (const size_t expected : {size_t{3}, size_t{1}, size_t{0}}) {
        const size_t n = CNEM_UdpRecvBatch(rx.get(), slots, got);
        ASSERT_EQ(n, expected);
        for (size_t i = 0; i < n; ++i, ++next) {
            SCOPED_TRACE(next);
            EXPECT_EQ(got[i].length, cases[next].length);
            EXPECT_EQ(got[i].truncated, cases[next].truncated);
            EXPECT_TRUE(
                std::equal(slots[i].begin(), slots[i].begin() + got[i].length, sent[next].begin()));
        }
    }
    EXPECT_EQ(CNEM_UdpRecvBatch(rx.get(), {}, got), 0u) << "no slots, nothing read";
}

}  // namespace
