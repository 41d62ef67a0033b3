// The gateway's batched UDP reader: every datagram handed on alone, with
// its sender, whether the kernel handed it over alone or joined into a run
// (UDP_GRO) after a segmented send.
#include "tools/gateway/lib/udp_reader.h"
#include "platform/base/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelk::gw {
namespace {

// Sends datagrams between two loopback sockets and checks that UdpReader::drain gives them to its
// callback one at a time, in order and unchanged. Each socket is bound to port 0 and asked for its
// address afterwards, so the kernel picks a free port and the test knows both ends. The first test
// sends singly or as segmented runs and repeats drain until everything has arrived; the second
// sends singly and checks how the budget limits one call.
sockaddr_in bound(int fd) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    return sa;
}

// Datagram i: `size` bytes of the value i, so a misplaced cut shows.
std::vector<uint8_t> datagram(size_t i, size_t size) {
    // Counts from 1, so the first datagram is not all zeros and cannot pass for an unwritten
    // buffer. The cast keeps the low byte, so values repeat after 256 datagrams.
    return std::vector<uint8_t>(size, static_cast<uint8_t>(i + 1));
}

// Sends the datagrams as one segmented send when `segment` is non-zero
// (all but the last of that size), else one by one.
void send_all(int fd, const sockaddr_in &to, const std::vector<std::vector<uint8_t>> &all,
              uint16_t segment) {
    if (segment == 0) {
        for (const auto &d : all) {
            ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                               sizeof to),
                      static_cast<ssize_t>(d.size()));
        }
        return;
    }
    // The kernel cuts this buffer again at every `segment` bytes: 1000 + 1000 + 1000 + 37 bytes
    // with segment 1000 leave as four datagrams. A shorter one anywhere but last would move all
    // later cuts.
    std::vector<uint8_t> joined;
    for (const auto &d : all) {
        joined.insert(joined.end(), d.begin(), d.end());
    }
    // Aligned because the bytes are accessed as a cmsghdr below, and sized with CMSG_SPACE, which
    // counts the header and padding as well as the value.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    iovec iov{joined.data(), joined.size()};
    msghdr m{};
    // msg_name is not const in msghdr, but sendmsg only reads the address.
    m.msg_name = const_cast<sockaddr_in *>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    // Has to be set before CMSG_FIRSTHDR, which returns null when the length is too small for a
    // header.
    m.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof segment);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    // One call must take the whole run. A failed assertion leaves only this helper, and the caller
    // goes on to find datagrams missing.
    ASSERT_EQ(::sendmsg(fd, &m, 0), static_cast<ssize_t>(joined.size())) << std::strerror(errno);
}

struct Case {
    const char *name;
    std::vector<size_t> sizes;
    uint16_t segment;  // 0: one send per datagram
};

TEST(UdpReader, HandsOnEveryDatagramAloneWithItsSender) {
    const std::vector<Case> cases = {
        {"one datagram", {1472}, 0},
        {"datagrams sent one by one", {100, 1472, 64, 1}, 0},
        {"a run of one size", std::vector<size_t>(20, 1472), 1472},
        {"a run with a shorter last", {1000, 1000, 1000, 37}, 1000},
        {"more than one read of runs", std::vector<size_t>(40, 1200), 1200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Non-blocking, so that reading an empty socket returns instead of hanging the test.
        UniqueFd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
        UniqueFd tx(::socket(AF_INET, SOCK_DGRAM, 0));
        ASSERT_GE(rx.get(), 0);
        ASSERT_GE(tx.get(), 0);
        const sockaddr_in to = bound(rx.get());
        const sockaddr_in from = bound(tx.get());
        // Comes before the first send, so that whatever it sets on the socket holds for all the
        // datagrams.
        UdpReader::prepare(rx.get());
        std::vector<std::vector<uint8_t>> sent;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            sent.push_back(datagram(i, c.sizes[i]));
        }
        // A run over 64 segments is more than one send.
        for (size_t at = 0; at < sent.size(); at += 16) {
            // Parts of 16 also keep a joined send within one UDP payload: 16 x 1472 = 23552 bytes,
            // where 64 x 1472 = 94208 would be over the 65507 limit. Twenty datagrams go as 16 and
            // 4.
            std::vector<std::vector<uint8_t>> part(
                sent.begin() + static_cast<long>(at),
                sent.begin() + static_cast<long>(std::min(at + 16, sent.size())));
            send_all(tx.get(), to, part, c.segment);
        }
        std::vector<std::vector<uint8_t>> got;
        UdpReader reader;
        // One drain may find only part of the datagrams, so it is repeated with a pause of 1 ms.
        // The limit of 1000 tries turns a lost datagram into a failed comparison instead of an
        // endless loop.
        for (int tries = 0; got.size() < sent.size() && tries < 1000; ++tries) {
            reader.drain(rx.get(), 64, [&](const sockaddr_in &peer, std::span<const uint8_t> d) {
                EXPECT_EQ(peer.sin_port, from.sin_port);
                EXPECT_EQ(peer.sin_addr.s_addr, from.sin_addr.s_addr);
                // Copied, since the bytes are compared only after the reader has moved on.
                got.emplace_back(d.begin(), d.end());
            });
            if (got.size() < sent.size()) {
                ::usleep(1000);
            }
        }
        // Compares number, order, sizes and contents at once, so a run handed on uncut or cut in
        // the wrong place fails here.
        EXPECT_EQ(got, sent);
    }
}

TEST(UdpReader, StopsAtItsBudgetAndLeavesTheRestForTheNextCall) {
    UniqueFd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    UniqueFd tx(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(rx.get(), 0);
    ASSERT_GE(tx.get(), 0);
    const sockaddr_in to = bound(rx.get());
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < 3 * UdpReader::kMessages; ++i) {
        // Every datagram has its own length, 10, 11, 12 and so on, so a lost or swapped one shows
        // by size as well.
        sent.push_back(datagram(i, 10 + i));
    }
    // Each drain below runs once without a retry, so the test relies on loopback having queued
    // everything when the sends return.
    send_all(tx.get(), to, sent, 0);
    UdpReader reader;
    std::vector<std::vector<uint8_t>> got;
    const auto keep = [&](const sockaddr_in &, std::span<const uint8_t> d) {
        got.emplace_back(d.begin(), d.end());
    };
    // The budget is checked per read of up to kMessages datagrams.
    EXPECT_EQ(reader.drain(rx.get(), 1, keep), UdpReader::kMessages);
    // A large budget goes on past one read and takes the two thirds that the first call left in
    // the socket.
    EXPECT_EQ(reader.drain(rx.get(), 1000, keep), 2 * UdpReader::kMessages);
    // An empty socket gives 0 at once, without calling back.
    EXPECT_EQ(reader.drain(rx.get(), 1000, keep), 0u);
    EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace pelk::gw
