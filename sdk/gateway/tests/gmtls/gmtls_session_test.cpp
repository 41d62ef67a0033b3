// Sessions over non-blocking socket pairs: the OpenSSL-like results
// (want-read, want-write, zero return), data both ways, and a server on its
// own thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/x509_vfy.h>

#include <thread>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_session.h"
#include "sdk/gateway/tests/gmtls/test_pair.h"

namespace pelk::gmtls {
namespace {

const test::Pki &shared_pki() {
    static const test::Pki p = test::make_pki();
    return p;
}

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        for (int fd : fds) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    ~SocketPair() {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void close_one(int i) {
        close(fds[i]);
        fds[i] = -1;
    }
};

// Runs both handshakes in turn on one thread until both are done or one fails.
void handshake_both(Session &c, Session &s, int &rc_client, int &rc_server) {
    rc_client = rc_server = -1;
    for (int i = 0; i < 50 && (rc_client != 1 || rc_server != 1); ++i) {
        if (rc_client != 1) {
            rc_client = c.handshake();
            if (rc_client != 1 && c.last_error() != kErrorWantRead &&
                c.last_error() != kErrorWantWrite) {
                return;
            }
        }
        if (rc_server != 1) {
            rc_server = s.handshake();
            if (rc_server != 1 && s.last_error() != kErrorWantRead &&
                s.last_error() != kErrorWantWrite) {
                return;
            }
        }
    }
}

TEST(GmtlsSession, HandshakeAndDataOnOneThread) {
    const auto &pki = shared_pki();
    SocketPair sp;
    auto c = Session::create(test::client_context(pki), sp.fds[0]);
    auto s = Session::create(test::server_context(test::credentials_of(pki)), sp.fds[1]);
    ASSERT_TRUE(c && s);

    // Nothing from the server yet: the client asks to wait for readability.
    EXPECT_EQ(c->handshake(), -1);
    EXPECT_EQ(c->last_error(), kErrorWantRead);

    int rc = 0, rs = 0;
    handshake_both(*c, *s, rc, rs);
    ASSERT_EQ(rc, 1) << c->connection().failure();
    ASSERT_EQ(rs, 1) << s->connection().failure();
    EXPECT_EQ(c->verify_result(), X509_V_OK);

    // 40 bytes decrypted into a 100-byte buffer with nothing more pending.
    std::vector<uint8_t> forty(40, 'x');
    ASSERT_EQ(s->write(forty.data(), forty.size()), 40);
    uint8_t buf[100];
    EXPECT_EQ(c->read(buf, sizeof buf), 40);
    EXPECT_EQ(c->pending(), 0u);
    EXPECT_EQ(c->read(buf, sizeof buf), -1);
    EXPECT_EQ(c->last_error(), kErrorWantRead);

    // A read smaller than the record leaves the rest pending.
    ASSERT_EQ(c->write("0123456789", 10), 10);
    EXPECT_EQ(s->read(buf, 4), 4);
    EXPECT_EQ(s->pending(), 6u);
    EXPECT_EQ(s->read(buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, buf + 6), "456789");

    // Two records arrive in one socket read: once the first is read, the
    // second shows as pending although the socket has nothing more.
    ASSERT_EQ(s->write("abc", 3), 3);
    ASSERT_EQ(s->write("defg", 4), 4);
    EXPECT_EQ(c->read(buf, sizeof buf), 3);
    EXPECT_EQ(c->pending(), 4u);
    EXPECT_EQ(c->read(buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, buf + 4), "defg");
    EXPECT_EQ(c->pending(), 0u);
}

// A write larger than the socket buffer stops with want-write; the same
// call repeated after the peer has read sends the rest, and nothing twice.
TEST(GmtlsSession, WantWriteAndRetry) {
    const auto &pki = shared_pki();
    SocketPair sp;
    int small = 4096;
    setsockopt(sp.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto c = Session::create(test::client_context(pki), sp.fds[0]);
    auto s = Session::create(test::server_context(test::credentials_of(pki)), sp.fds[1]);
    int rc = 0, rs = 0;
    handshake_both(*c, *s, rc, rs);
    ASSERT_EQ(rc, 1);
    ASSERT_EQ(rs, 1);

    std::vector<uint8_t> data(3 * 1024 * 1024);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i % 251);
    }
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(32768);
    int w = c->write(data.data(), data.size());
    bool saw_want_write = false;
    for (int i = 0; i < 100000 && (w != static_cast<int>(data.size()) || got.size() < data.size());
         ++i) {
        if (w != static_cast<int>(data.size())) {
            ASSERT_EQ(c->last_error(), kErrorWantWrite);
            saw_want_write = true;
        }
        int r = s->read(buf.data(), buf.size());
        if (r > 0) {
            got.insert(got.end(), buf.begin(), buf.begin() + r);
        } else {
            ASSERT_EQ(s->last_error(), kErrorWantRead);
        }
        if (w != static_cast<int>(data.size())) {
            w = c->write(data.data(), data.size());
        }
    }
    EXPECT_TRUE(saw_want_write);
    EXPECT_EQ(w, static_cast<int>(data.size()));
    EXPECT_EQ(got, data);
}

// A server whose write waits for the socket to take its records
// (want-write) still reads what the client sent meanwhile, rather than
// reporting the full socket; the held records leave with the next write,
// whole and in order.
TEST(GmtlsSession, AReadGoesOnWhileAWriteWaitsForRoom) {
    const auto &pki = shared_pki();
    SocketPair sp;
    int small = 4096;
    setsockopt(sp.fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto c = Session::create(test::client_context(pki), sp.fds[0]);
    auto s = Session::create(test::server_context(test::credentials_of(pki)), sp.fds[1]);
    int rc = 0, rs = 0;
    handshake_both(*c, *s, rc, rs);
    ASSERT_EQ(rc, 1);
    ASSERT_EQ(rs, 1);

    std::vector<uint8_t> data(3 * 1024 * 1024);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i % 253);
    }
    int w = s->write(data.data(), data.size());
    ASSERT_EQ(w, -1);
    ASSERT_EQ(s->last_error(), kErrorWantWrite);

    ASSERT_EQ(c->write("ping", 4), 4);
    uint8_t small_buf[64];
    EXPECT_EQ(s->read(small_buf, sizeof small_buf), 4);
    EXPECT_EQ(std::string(small_buf, small_buf + 4), "ping");

    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(32768);
    for (int i = 0; i < 100000 && (w != static_cast<int>(data.size()) || got.size() < data.size());
         ++i) {
        int r = c->read(buf.data(), buf.size());
        if (r > 0) {
            got.insert(got.end(), buf.begin(), buf.begin() + r);
        } else {
            ASSERT_EQ(c->last_error(), kErrorWantRead);
        }
        if (w != static_cast<int>(data.size())) {
            w = s->write(data.data(), data.size());
            ASSERT_TRUE(w == static_cast<int>(data.size()) || s->last_error() == kErrorWantWrite);
        }
    }
    EXPECT_EQ(w, static_cast<int>(data.size()));
    EXPECT_EQ(got, data);
}

TEST(GmtlsSession, FailuresMapToSslErrorKinds) {
    const auto &pki = shared_pki();
    static const test::Pki other = test::make_pki("gw.test", "Other GM Root");
    {
        // Untrusted server: protocol failure with the verification result.
        SocketPair sp;
        auto c = Session::create(test::client_context(pki), sp.fds[0]);
        auto s = Session::create(test::server_context(test::credentials_of(other)), sp.fds[1]);
        int rc = 0, rs = 0;
        handshake_both(*c, *s, rc, rs);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(c->last_error(), kErrorProtocol);
        EXPECT_EQ(c->verify_result(), X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
        EXPECT_EQ(s->handshake(), -1);
        EXPECT_EQ(s->last_error(), kErrorProtocol);
        EXPECT_EQ(s->connection().alert_received(), kUnknownCa);
    }
    {
        // The peer goes away in the middle of the handshake.
        SocketPair sp;
        auto c = Session::create(test::client_context(pki), sp.fds[0]);
        EXPECT_EQ(c->handshake(), -1);
        sp.close_one(1);
        EXPECT_EQ(c->handshake(), -1);
        EXPECT_EQ(c->last_error(), kErrorSyscall);
    }
    {
        // A peer that is no GM-TLS server: the reply is not a record of ours.
        SocketPair sp;
        auto c = Session::create(test::client_context(pki), sp.fds[0]);
        EXPECT_EQ(c->handshake(), -1);
        const char reply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
        ASSERT_GT(::send(sp.fds[1], reply, sizeof reply - 1, 0), 0);
        EXPECT_EQ(c->handshake(), -1);
        EXPECT_EQ(c->last_error(), kErrorProtocol);
    }
    {
        // close_notify from the server reads as zero return, not as the end
        // of the stream. The client sends none.
        SocketPair sp;
        auto c = Session::create(test::client_context(pki), sp.fds[0]);
        auto s = Session::create(test::server_context(test::credentials_of(pki)), sp.fds[1]);
        EXPECT_EQ(s->close_notify(), -1);
        EXPECT_EQ(s->last_error(), kErrorProtocol);
        int rc = 0, rs = 0;
        handshake_both(*c, *s, rc, rs);
        ASSERT_EQ(rc, 1);
        ASSERT_EQ(rs, 1);
        EXPECT_EQ(c->close_notify(), -1);
        EXPECT_EQ(c->last_error(), kErrorProtocol);
        uint8_t buf[16];
        EXPECT_EQ(s->read(buf, sizeof buf), -1);
        EXPECT_EQ(s->last_error(), kErrorWantRead) << "the client sent nothing";
        EXPECT_EQ(s->close_notify(), 1);
        EXPECT_EQ(s->close_notify(), 1) << "a second call sends nothing more";
        sp.close_one(1);
        EXPECT_EQ(c->read(buf, sizeof buf), 0);
        EXPECT_EQ(c->last_error(), kErrorZeroReturn);
        EXPECT_EQ(c->connection().alert_received(), kCloseNotify);
        EXPECT_EQ(c->connection().state(), State::kClosed);
    }
    EXPECT_EQ(Session::create(nullptr, 3), nullptr);
    EXPECT_EQ(Session::create(test::client_context(pki), -1), nullptr);
}

// A server on its own thread echoes what the client sends.
TEST(GmtlsSession, EchoServerThread) {
    const auto &pki = shared_pki();
    SocketPair sp;
    auto client_ctx = test::client_context(pki);
    auto server_ctx = test::server_context(test::credentials_of(pki));
    const size_t total = 200000;

    std::thread server([&] {
        auto s = Session::create(server_ctx, sp.fds[1]);
        pollfd pfd{sp.fds[1], POLLIN, 0};
        std::vector<uint8_t> buf(8192);
        size_t echoed = 0;
        while (echoed < total) {
            int r = s->read(buf.data(), buf.size());
            if (r > 0) {
                int w = -1;
                while ((w = s->write(buf.data(), static_cast<size_t>(r))) < 0 &&
                       s->last_error() == kErrorWantWrite) {
                    pollfd out{sp.fds[1], POLLOUT, 0};
                    poll(&out, 1, 1000);
                }
                if (w != r) {
                    return;
                }
                echoed += static_cast<size_t>(r);
            } else if (s->last_error() == kErrorWantRead) {
                poll(&pfd, 1, 1000);
            } else {
                return;
            }
        }
    });

    auto c = Session::create(client_ctx, sp.fds[0]);
    std::vector<uint8_t> data(total);
    for (size_t i = 0; i < total; ++i) {
        data[i] = static_cast<uint8_t>(i * 31);
    }
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(16384);
    size_t sent = 0;
    for (int i = 0; i < 200000 && got.size() < total; ++i) {
        if (sent < total) {
            size_t n = std::min<size_t>(5000, total - sent);
            int w = c->write(data.data() + sent, n);
            if (w > 0) {
                sent += n;
            } else {
                ASSERT_TRUE(c->last_error() == kErrorWantWrite || c->last_error() == kErrorWantRead)
                    << c->last_error() << " " << c->connection().failure();
            }
        }
        int r = c->read(buf.data(), buf.size());
        if (r > 0) {
            got.insert(got.end(), buf.begin(), buf.begin() + r);
        } else {
            ASSERT_TRUE(c->last_error() == kErrorWantRead || c->last_error() == kErrorWantWrite)
                << c->last_error() << " " << c->connection().failure();
            pollfd pfd{sp.fds[0], POLLIN, 0};
            poll(&pfd, 1, sent < total ? 0 : 1000);
        }
    }
    server.join();
    EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace pelk::gmtls
