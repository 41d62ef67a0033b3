/*
 * Checks the time conversions, address and host queries, and socket wrappers of the compat layer
 * against the host's own clock and loopback sockets. The time tests join the high and low result
 * words into one millisecond count and compare it with Unix time moved eight hours ahead. The
 * socket tests stay on the local machine, and each reads VOS_GetSocketError right after the
 * failing call, before another call can replace the error.
 */
#include "platform/compat/vos_sock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t join(uint32_t high, uint32_t low) {
    return (uint64_t{high} << 32) | low;
}

TEST(EngineTime, ConvertsUtcPlusEightHours) {
    struct Case {
        const char *name;
        vos_systime gmt;
        uint64_t want_ms;
    };
    // Each expected value is the Unix time of the UTC date in milliseconds plus 28800000, which is
    // 8 x 3600 x 1000. The epoch row gives just the offset. The year 2100 row checks the century
    // rule: 2100 is not divisible by 400, so its February has 28 days.
    const std::vector<Case> cases = {
        {"epoch", {1970, 1, 1, 0, 0, 0, 0, 0}, 28800000ull},
        {"march 2017", {2017, 3, 1, 0, 0, 0, 0, 0}, 1488355200000ull},
        // 20:30 + 8 h runs past midnight without carrying into the day.
        {"new year's eve", {2016, 12, 31, 20, 30, 0, 0, 0}, 1483245000000ull},
        {"leap day", {2016, 2, 29, 12, 0, 0, 0, 0}, 1456747200000ull + 28800000ull},
        {"milliseconds", {2017, 3, 1, 0, 0, 0, 0, 123}, 1488355200123ull},
        {"year 2100 no leap", {2100, 3, 1, 0, 0, 0, 0, 0}, 4107542400000ull + 28800000ull},
    };
    for (const auto &c : cases) {
        uint32_t high = 0;
        uint32_t low = 0;
        ASSERT_EQ(vos_tm_engine_from_gmt(c.gmt, &high, &low), 0u) << c.name;
        EXPECT_EQ(join(high, low), c.want_ms) << c.name;
    }
}

// The date is packed as year, month and day in bits 16, 8 and 0. From 1 January to 1 March 2016
// there are 31 + 29 = 60 days, and taking the difference cancels any fixed offset in both results.
TEST(EngineTime, Since1970CountsTheLeapDay) {
    uint32_t h1 = 0, l1 = 0, h2 = 0, l2 = 0;
    ASSERT_EQ(VOS_SYS_Since1970((2016u << 16) | (1 << 8) | 1, 0, 0, &h1, &l1), 0u);
    ASSERT_EQ(VOS_SYS_Since1970((2016u << 16) | (3 << 8) | 1, 0, 0, &h2, &l2), 0u);
    EXPECT_EQ(join(h2, l2) - join(h1, l1), 60ull * 86400000ull);
}

TEST(EngineTime, NowIsUtcPlusEightHours) {
    uint32_t high = 0;
    uint32_t low = 0;
    ASSERT_EQ(VOS_Tm_Now(&high, &low), 0u);
    const auto utc_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Subtracted as signed numbers, since either clock reading may be the larger; unsigned
    // arithmetic would turn a small negative gap into a huge one.
    const int64_t diff = static_cast<int64_t>(join(high, low)) - (utc_ms + 28800000);
    EXPECT_LT(std::llabs(diff), 5000);
    EXPECT_EQ(VOS_Tm_Now(nullptr, &low), 1u);
    EXPECT_EQ(VOS_Tm_Now(&high, nullptr), 1u);
}

TEST(EngineTime, BootInSecSplitsSecondsAndMicroseconds) {
    // Starting at 7 makes a result that was never written fail: 7 is far below the bound on
    // seconds and is no multiple of 1000.
    uint32_t s = 7;
    uint32_t us = 7;
    ASSERT_EQ(VOS_Tm_BootInSec(&s, &us), 0u);
    // Despite the name, the seconds are of the size of Unix time and not of an uptime. The
    // microseconds move in steps of 1000, so the resolution is one millisecond.
    EXPECT_GT(s, 1700000000u);
    EXPECT_LT(us, 1000000u);
    EXPECT_EQ(us % 1000, 0u);
    EXPECT_EQ(VOS_Tm_BootInSec(nullptr, &us), 1u);
}

TEST(EngineTime, LocalTimeRecordIsZero) {
    vos_systime t;
    // Filled with a non-zero pattern first, so the zeros below must have been written by the call.
    std::memset(&t, 0xAB, sizeof t);
    ASSERT_EQ(vosTimeLmtGet(&t), 0u);
    EXPECT_EQ(t.year, 0);
    EXPECT_EQ(t.month, 0);
    EXPECT_EQ(t.millisecond, 0u);
}

TEST(HostQueries, InetTextConversions) {
    char buf[VOS_INET_NTOA_BUFLEN];
    // With no zero byte in the buffer beforehand, the string comparison passes only if the call
    // writes the terminator itself. This address is also the longest text, 15 characters.
    std::memset(buf, 'x', sizeof buf);
    VOS_inet_ntoa(0xFFFFFFFFu, buf);
    EXPECT_STREQ(buf, "255.255.255.255");
    // The address is taken in network byte order, hence htonl: the bytes C6, 12, 00, 01 print as
    // 198, 18, 0 and 1.
    VOS_inet_ntoa(htonl(0xC6120001u), buf);
    EXPECT_STREQ(buf, "198.18.0.1");
    VOS_inet_ntoa(0, nullptr);  // must not crash

    EXPECT_EQ(VOS_inet_addr(nullptr), 0u);
    EXPECT_EQ(VOS_inet_addr("198.18.0.1"), htonl(0xC6120001u));
    EXPECT_EQ(VOS_inet_addr("not an address"), 0xFFFFFFFFu);
}

TEST(HostQueries, OsTypeIsWrittenWithoutTerminator) {
    char buf[256];
    // The zeroed buffer supplies the terminator that the call leaves out; without it, building the
    // string would read on past the name.
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(VOS_Get_OSType(buf, sizeof buf), 0u);
    EXPECT_EQ(std::string(buf), "IOS64");
    EXPECT_EQ(VOS_Get_OSType(nullptr, 256), 1u);
    EXPECT_EQ(VOS_Get_OSType(buf, 0), 1u);
    // Four bytes cannot hold the five characters of the name. The call still returns 0 but leaves
    // only zeros, so a caller cannot tell from the result that the name did not fit.
    char small[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(VOS_Get_OSType(small, sizeof small), 0u);
    EXPECT_EQ(std::string(small, sizeof small), std::string(4, '\0'));
}

TEST(HostQueries, ConcurrentLookupsAgree) {
    constexpr int kThreads = 16;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock; the elements are read only after the joins.
    std::vector<std::string> answers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &answers] {
            for (int round = 0; round < 20; ++round) {
                struct hostent *h = VOS_Gethostbyname("localhost", nullptr);
                if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) {
                    answers[i] = "failed";
                    return;
                }
                char text[VOS_INET_NTOA_BUFLEN];
                uint32_t a;
                // The address list holds char pointers with no promise of alignment, so the four
                // bytes are copied out. They are already in network order, as VOS_inet_ntoa
                // expects.
                std::memcpy(&a, h->h_addr_list[0], sizeof a);
                VOS_inet_ntoa(a, text);
                answers[i] = text;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(answers[i], "127.0.0.1") << "thread " << i;
    }
    EXPECT_EQ(VOS_Gethostbyname(nullptr, nullptr), nullptr);
}

// Holds one UDP socket bound to loopback. The port is left 0, so the system picks a free one, and
// as nothing sends to it, a receive finds no data.
class UdpPair : public ::testing::Test {
protected:
    void SetUp() override {
        fd_ = VOS_Socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(VOS_Bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, and then fd_ may still hold no socket.
        if (fd_ >= 0) {
            EXPECT_EQ(VOS_CloseSocket(fd_), 0);
        }
    }
    int32_t fd_ = -1;
};

TEST_F(UdpPair, ReceiveTimeoutIsTheHostOption) {
    // 2500 ms must reach the host split into 2 seconds and 500000 microseconds.
    ASSERT_EQ(VOS_RcvTimeout_Set(fd_, 2500), 0);
    timeval tv = {};
    socklen_t len = sizeof tv;
    ASSERT_EQ(VOS_Getsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);

    ASSERT_EQ(VOS_RcvTimeout_Set(fd_, 300), 0);
    char buf[16];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VOS_Recv(fd_, buf, sizeof buf, 0), -1);
    const int err = VOS_GetSocketError();
    EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << err;
    // Generous bound: the point is that the limit applies at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// No receive follows the switch back to blocking mode: with no data and no time limit it would
// wait forever.
TEST_F(UdpPair, BlockingFlagsRoundTrip) {
    ASSERT_EQ(VOS_SetNonBlocking(fd_), 0);
    char buf[4];
    EXPECT_EQ(VOS_Recv(fd_, buf, sizeof buf, 0), -1);
    EXPECT_TRUE(VOS_GetSocketError() == EAGAIN);
    ASSERT_EQ(VOS_SetBlocking(fd_), 0);
    EXPECT_EQ(VOS_SetBlocking(-1), -1);
    EXPECT_EQ(VOS_SetNonBlocking(-1), -1);
}

TEST(Sockets, ConnectToAClosedPortReportsItsOwnError) {
    int32_t listener = VOS_Socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(VOS_Bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // Fills in the port the system chose at bind, which the connect below needs. The bound socket
    // stays open until the end so that nobody else can take the port.
    ASSERT_EQ(VOS_Getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
    // Bound but not listening: the port refuses.
    int32_t fd = VOS_Socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(VOS_Connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), -1);
    EXPECT_EQ(VOS_GetSocketError(), ECONNREFUSED);
    VOS_CloseSocket(fd);
    VOS_CloseSocket(listener);
}

// A send to a peer that closed must fail with EPIPE, not end the process.
TEST(Sockets, SendToAClosedPeerDoesNotRaiseSigpipe) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    const char msg[] = "x";
    // The flags are 0, so the test itself does nothing to hold the signal back.
    EXPECT_EQ(VOS_Send(sv[0], msg, 1, 0), -1);
    EXPECT_EQ(VOS_GetSocketError(), EPIPE);
    close(sv[0]);
}

}  // namespace
