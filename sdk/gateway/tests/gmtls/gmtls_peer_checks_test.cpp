// The checks each role makes of its peer's last flight: Finished must carry
// the verify_data of the transcript, and ChangeCipherSpec the single byte 1.
// The records are built here as a lying peer would send them: the test reads
// the pre-master secret off the wire with the server's encryption key and
// seals Finished messages of its own, so the record MAC is always right and
// only the checked field is wrong.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_connection.h"
#include "sdk/gateway/gmtls/gmtls_key_schedule.h"
#include "sdk/gateway/gmtls/gmtls_messages.h"
#include "sdk/gateway/gmtls/gmtls_record.h"
#include "sdk/gateway/tests/gmtls/test_pair.h"

namespace pelk::gmtls {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Pki;
using test::Record;

const Pki &shared_pki() {
    static const Pki p = test::make_pki();
    return p;
}

std::shared_ptr<const Context> traced_context(Role role, std::vector<std::string> &lines) {
    const Pki &pki = shared_pki();
    Config cfg;
    cfg.role = role;
    if (role == Role::kClient) {
        cfg.ca_pem = test::to_pem(pki.ca.get());
        cfg.host_name = "gw.test";
    } else {
        cfg.credentials = test::credentials_of(pki);
    }
    cfg.trace = [&lines](const std::string &line) { lines.push_back(line); };
    std::string error;
    auto ctx = Context::create(cfg, error);
    EXPECT_TRUE(ctx) << error;
    return ctx;
}

Bytes take_output(Connection &c) {
    Bytes out(c.output().begin(), c.output().end());
    c.consume_output(out.size());
    return out;
}

std::span<const uint8_t> body_of(const Bytes &message) {
    return std::span<const uint8_t>(message).subspan(kHandshakeHeaderLen);
}

// One client and one server in memory, run up to the client's second flight
// (ClientKeyExchange, ChangeCipherSpec, Finished), which the test holds back.
class Handshake {
public:
    Handshake()
        : client(traced_context(Role::kClient, client_lines)),
          server(traced_context(Role::kServer, server_lines)) {}
    Handshake(const Handshake &) = delete;
    Handshake &operator=(const Handshake &) = delete;

    void run_to_client_flight() {
        ASSERT_EQ(client.handshake(), Progress::kNeedInput);
        Bytes hello = take_output(client);
        server.feed(hello);
        ASSERT_EQ(server.handshake(), Progress::kNeedInput) << server.failure();
        Bytes first_flight = take_output(server);
        client.feed(first_flight);
        ASSERT_EQ(client.handshake(), Progress::kNeedInput) << client.failure();
        ASSERT_EQ(client.state(), State::kWaitChangeCipherSpec);
        client_flight = test::split_records(take_output(client));
        ASSERT_EQ(client_flight.size(), 3u);
        ASSERT_EQ(client_flight[0].type, kHandshake);
        ASSERT_EQ(client_flight[1].type, kChangeCipherSpec);
        ASSERT_EQ(client_flight[2].type, kHandshake);
        for (const Bytes *stream : {&hello, &first_flight}) {
            for (const Record &rec : test::split_records(*stream)) {
                for (auto &m : test::split_messages(rec.fragment)) {
                    transcript.push_back(std::move(m));
                }
            }
        }
        auto cke = test::split_messages(client_flight[0].fragment);
        ASSERT_EQ(cke.size(), 1u);
        transcript.push_back(cke[0]);
        // ClientHello, ServerHello, Certificate, ServerKeyExchange,
        // ServerHelloDone, ClientKeyExchange.
        ASSERT_EQ(transcript.size(), 6u);
        ASSERT_NO_FATAL_FAILURE(recover_keys());
    }

    // verify_data over the transcript so far (RFC 5246 section 7.4.9).
    std::array<uint8_t, kVerifyDataLen> verify_data(bool from_client) const {
        Sm3Hash hash;
        for (const Bytes &m : transcript) {
            EXPECT_TRUE(hash.update(m));
        }
        Sm3Digest digest{};
        EXPECT_TRUE(hash.peek(digest));
        std::array<uint8_t, kVerifyDataLen> out{};
        EXPECT_TRUE(finished_verify_data(keys.master.span(), from_client, digest, out));
        return out;
    }

    // A Finished record carrying `vd`, protected as the first record after
    // ChangeCipherSpec in the direction of `from_client`.
    Bytes sealed_finished(bool from_client, std::span<const uint8_t> vd) const {
        CipherState state;
        state.mac_key.assign(from_client ? keys.client_mac.span() : keys.server_mac.span());
        state.enc_key.assign(from_client ? keys.client_key.span() : keys.server_key.span());
        Bytes out;
        EXPECT_TRUE(seal_record(state, kHandshake, handshake_message(kFinished, vd),
                                RandomFn(system_random), out));
        return out;
    }

    std::vector<std::string> client_lines;
    std::vector<std::string> server_lines;
    Connection client;
    Connection server;
    std::vector<Record> client_flight;
    std::vector<Bytes> transcript;
    KeySchedule keys;

private:
    // The pre-master secret, read with the server's encryption key.
    void recover_keys() {
        ClientHello ch;
        ServerHello sh;
        std::span<const uint8_t> cipher;
        ASSERT_EQ(parse_client_hello(body_of(transcript[0]), ch), 0);
        ASSERT_EQ(parse_server_hello(body_of(transcript[1]), sh), 0);
        ASSERT_EQ(parse_client_key_exchange(body_of(transcript[5]), cipher), 0);
        SecretBytes pre_master;
        ASSERT_TRUE(sm2_decrypt(shared_pki().enc_key.get(), cipher, pre_master));
        ASSERT_TRUE(derive_key_schedule(pre_master.span(), ch.random, sh.random, keys));
    }
};

Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct FinishedCase {
    const char *name;
    int flip;  // byte of verify_data to change; -1: the right verify_data
};
const std::vector<FinishedCase> kFinishedCases = {
    {"right verify_data", -1},
    {"first byte wrong", 0},
    {"last byte wrong", static_cast<int>(kVerifyDataLen) - 1},
};

// The server refuses a client Finished whose verify_data does not match its
// transcript, with decrypt_error (RFC 5246 section 7.4.9), and the client
// learns why.
TEST(GmtlsPeerChecks, ServerRefusesAWrongClientFinished) {
    for (const FinishedCase &c : kFinishedCases) {
        SCOPED_TRACE(c.name);
        Handshake h;
        ASSERT_NO_FATAL_FAILURE(h.run_to_client_flight());
        auto vd = h.verify_data(true);
        if (c.flip >= 0) {
            vd[static_cast<size_t>(c.flip)] ^= 0x01;
        }
        Bytes wire = concat(test::join_records({h.client_flight[0], h.client_flight[1]}),
                            h.sealed_finished(true, vd));
        h.server.feed(wire);
        (void)h.server.handshake();
        if (c.flip < 0) {
            EXPECT_TRUE(h.server.established()) << h.server.failure();
            continue;
        }
        EXPECT_EQ(h.server.state(), State::kFailed);
        EXPECT_EQ(h.server.alert_sent(), kDecryptError);
        EXPECT_EQ(h.server.failure(), "finished does not match");
        ASSERT_FALSE(h.server_lines.empty());
        EXPECT_EQ(h.server_lines.back(), "wait-finished -> failed (finished does not match)");
        h.client.feed(take_output(h.server));
        (void)h.client.handshake();
        EXPECT_EQ(h.client.state(), State::kFailed);
        EXPECT_EQ(h.client.alert_received(), kDecryptError);
    }
}

// The client refuses a server Finished whose verify_data does not match, and
// the server reads the client's alert.
TEST(GmtlsPeerChecks, ClientRefusesAWrongServerFinished) {
    for (const FinishedCase &c : kFinishedCases) {
        SCOPED_TRACE(c.name);
        Handshake h;
        ASSERT_NO_FATAL_FAILURE(h.run_to_client_flight());
        h.server.feed(test::join_records(h.client_flight));
        ASSERT_EQ(h.server.handshake(), Progress::kDone) << h.server.failure();
        (void)take_output(h.server);  // its own ChangeCipherSpec and Finished
        h.transcript.push_back(handshake_message(kFinished, h.verify_data(true)));
        auto vd = h.verify_data(false);
        if (c.flip >= 0) {
            vd[static_cast<size_t>(c.flip)] ^= 0x01;
        }
        Bytes wire = concat(test::join_records({Record{kChangeCipherSpec, {1}}}),
                            h.sealed_finished(false, vd));
        h.client.feed(wire);
        (void)h.client.handshake();
        if (c.flip < 0) {
            EXPECT_TRUE(h.client.established()) << h.client.failure();
            continue;
        }
        EXPECT_EQ(h.client.state(), State::kFailed);
        EXPECT_EQ(h.client.alert_sent(), kDecryptError);
        EXPECT_EQ(h.client.failure(), "finished does not match");
        ASSERT_FALSE(h.client_lines.empty());
        EXPECT_EQ(h.client_lines.back(), "wait-finished -> failed (finished does not match)");
        h.server.feed(take_output(h.client));
        uint8_t buf[16];
        size_t n = 0;
        EXPECT_EQ(h.server.read(buf, n), Progress::kFailed);
        EXPECT_EQ(h.server.alert_received(), kDecryptError);
    }
}

struct CipherSpecCase {
    const char *name;
    Bytes fragment;
    bool accepted;
};
const std::vector<CipherSpecCase> kCipherSpecCases = {
    {"byte 1", {0x01}, true},
    {"byte 2", {0x02}, false},
    {"byte 0", {0x00}, false},
    {"two bytes", {0x01, 0x01}, false},
};

// RFC 5246 section 7.1: ChangeCipherSpec is the single byte 1; anything else
// ends the handshake with decode_error before keys change.
TEST(GmtlsPeerChecks, ServerRefusesAMalformedChangeCipherSpec) {
    for (const CipherSpecCase &c : kCipherSpecCases) {
        SCOPED_TRACE(c.name);
        Handshake h;
        ASSERT_NO_FATAL_FAILURE(h.run_to_client_flight());
        std::vector<Record> flight = h.client_flight;
        flight[1].fragment = c.fragment;
        h.server.feed(test::join_records(flight));
        (void)h.server.handshake();
        if (c.accepted) {
            EXPECT_TRUE(h.server.established()) << h.server.failure();
            continue;
        }
        EXPECT_EQ(h.server.state(), State::kFailed);
        EXPECT_EQ(h.server.alert_sent(), kDecodeError);
        EXPECT_EQ(h.server.failure(), "malformed ChangeCipherSpec");
        ASSERT_FALSE(h.server_lines.empty());
        EXPECT_EQ(h.server_lines.back(),
                  "wait-change-cipher -> failed (malformed ChangeCipherSpec)");
        h.client.feed(take_output(h.server));
        (void)h.client.handshake();
        EXPECT_EQ(h.client.state(), State::kFailed);
        EXPECT_EQ(h.client.alert_received(), kDecodeError);
    }
}

TEST(GmtlsPeerChecks, ClientRefusesAMalformedChangeCipherSpec) {
    for (const CipherSpecCase &c : kCipherSpecCases) {
        SCOPED_TRACE(c.name);
        Handshake h;
        ASSERT_NO_FATAL_FAILURE(h.run_to_client_flight());
        h.server.feed(test::join_records(h.client_flight));
        ASSERT_EQ(h.server.handshake(), Progress::kDone) << h.server.failure();
        std::vector<Record> flight = test::split_records(take_output(h.server));
        ASSERT_EQ(flight.size(), 2u);
        ASSERT_EQ(flight[0].type, kChangeCipherSpec);
        flight[0].fragment = c.fragment;
        h.client.feed(test::join_records(flight));
        (void)h.client.handshake();
        if (c.accepted) {
            EXPECT_TRUE(h.client.established()) << h.client.failure();
            continue;
        }
        EXPECT_EQ(h.client.state(), State::kFailed);
        EXPECT_EQ(h.client.alert_sent(), kDecodeError);
        EXPECT_EQ(h.client.failure(), "malformed ChangeCipherSpec");
        ASSERT_FALSE(h.client_lines.empty());
        EXPECT_EQ(h.client_lines.back(),
                  "wait-change-cipher -> failed (malformed ChangeCipherSpec)");
        // The client sent its own ChangeCipherSpec before: its alert is protected.
        h.server.feed(take_output(h.client));
        uint8_t buf[16];
        size_t n = 0;
        EXPECT_EQ(h.server.read(buf, n), Progress::kFailed);
        EXPECT_EQ(h.server.alert_received(), kDecodeError);
    }
}

}  // namespace
}  // namespace pelk::gmtls
