// The gateway's GM-TLS stream between a batch that waits for room and the
// reads of the same connection.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/unique_fd.h"
#include "tools/gateway/lib/gm_pki.h"
#include "tools/gateway/lib/gm_stream.h"
#include "tools/gateway/tests/server_test_kit.h"

namespace pelk::gw {
namespace {

using test::Bytes;

// Reads what the client's socket holds now: every record's plain text, in
// order, into `got`.
void read_available(gmtls::Session &client, Bytes &got) {
    uint8_t buf[17000];
    while (true) {
        const int n = client.read(buf, sizeof buf);
        if (n <= 0) {
            ASSERT_EQ(client.last_error(), gmtls::kErrorWantRead);
            return;
        }
        got.insert(got.end(), buf, buf + n);
    }
}

// A batch the socket does not take at once waits in the session, and the
// session's reads send it on as room comes. Once a read has sent all of it,
// nothing is pending and the stream takes the next batch: it used to refuse
// it, and the gateway ended a tunnel that was reading and writing at full
// speed as if its client had gone.
TEST(GmTlsStreamTest, ABatchThatReadsSentWholeLeavesTheStreamReadyForTheNext) {
    std::string error;
    gmtls::Config server_config;
    server_config.role = gmtls::Role::kServer;
    server_config.credentials = gm_credentials(test::test_gm_pem(), error);
    ASSERT_TRUE(server_config.credentials) << error;
    GmTlsStreamFactory factory(gmtls::Context::create(server_config, error));
    gmtls::Config client_config;
    client_config.role = gmtls::Role::kClient;
    client_config.ca_pem = test::test_gm_pem().ca_cert;
    client_config.host_name = "gateway.test";
    auto client_ctx = gmtls::Context::create(client_config, error);
    ASSERT_TRUE(client_ctx) << error;

    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    UniqueFd server_fd(sv[0]);
    UniqueFd client_fd(sv[1]);
    const int small = 16 * 1024;
    ASSERT_EQ(::setsockopt(server_fd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto server = factory.wrap(server_fd.get(), StreamLimits{});
    auto client = gmtls::Session::create(client_ctx, client_fd.get());
    ASSERT_TRUE(server && client);
    std::thread client_side([&] {
        pollfd p{client_fd.get(), POLLIN | POLLOUT, 0};
        while (client->handshake() != 1 && (client->last_error() == gmtls::kErrorWantRead ||
                                            client->last_error() == gmtls::kErrorWantWrite)) {
            (void)::poll(&p, 1, 100);
        }
    });
    ASSERT_TRUE(server->handshake(error)) << error;
    client_side.join();

    Bytes first;
    std::vector<Bytes> records;
    for (uint8_t i = 0; i < 8; ++i) {
        records.emplace_back(16000, static_cast<uint8_t>(0xA0 + i));
        first.insert(first.end(), records.back().begin(), records.back().end());
    }
    std::vector<std::span<const uint8_t>> pieces(records.begin(), records.end());
    ASSERT_EQ(server->write_records(pieces), SendStatus::kBlocked);

    // The client reads what came and sends a record; the server's read of it
    // sends more of the batch, until the batch has left whole.
    Bytes got;
    const Bytes hello(16, 0x11);
    uint8_t in[64];
    for (int turn = 0; server->pending_output() != 0 && turn < 1000; ++turn) {
        ASSERT_NO_FATAL_FAILURE(read_available(*client, got));
        ASSERT_EQ(client->write(hello.data(), hello.size()), static_cast<int>(hello.size()));
        size_t n = 0;
        ASSERT_EQ(server->read_some(in, n, 1000), ReadStatus::kData);
        ASSERT_EQ(n, hello.size());
    }
    ASSERT_EQ(server->pending_output(), 0u);
    ASSERT_NO_FATAL_FAILURE(read_available(*client, got));

    const Bytes next(300, 0x5C);
    const std::span<const uint8_t> next_piece(next);
    EXPECT_EQ(server->write_records({&next_piece, 1}), SendStatus::kSent);
    ASSERT_NO_FATAL_FAILURE(read_available(*client, got));
    Bytes want = first;
    want.insert(want.end(), next.begin(), next.end());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace pelk::gw
