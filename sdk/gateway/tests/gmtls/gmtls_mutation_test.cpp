// Hostile handshakes: every handshake message of a recorded exchange cut at
// each length and with a bit flipped at each byte, every stream cut short,
// fed through the same entry point as the libFuzzer target. Each must end
// cleanly: waiting for more bytes, or failed with an alert sent. The entry
// point makes every random choice repeatable, so the intact recording
// replays to a complete handshake for either role.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/gateway/tests/gmtls/gmtls_fuzz_entry.h"
#include "sdk/gateway/tests/gmtls/test_pair.h"

namespace pelk::gmtls {
namespace {

using fuzz::Outcome;

constexpr uint8_t kRoleClient = 0;
constexpr uint8_t kRoleServer = 1;

Outcome run(uint8_t role, const std::vector<uint8_t> &stream) {
    std::vector<uint8_t> input;
    input.push_back(role);
    input.insert(input.end(), stream.begin(), stream.end());
    return fuzz::one_input(input.data(), input.size());
}

// The whole stream that each role's peer sent in the recorded exchange.
std::vector<test::Record> peer_records(uint8_t role) {
    const auto &rec = fuzz::recorded_exchange();
    return test::split_records(role == kRoleClient ? rec.server_to_client : rec.client_to_server);
}

bool failed_cleanly(const Outcome &o) {
    return o.state == State::kFailed && (o.alert_sent != 0 || o.alert_received != 0);
}

const char *role_name(uint8_t role) {
    return role == kRoleClient ? "client" : "server";
}

TEST(GmtlsMutation, RecordedExchangeReplays) {
    for (uint8_t role : {kRoleClient, kRoleServer}) {
        Outcome o = run(role, test::join_records(peer_records(role)));
        EXPECT_EQ(o.state, State::kConnected) << role_name(role);
        EXPECT_EQ(o.alert_sent, 0) << role_name(role);
    }
}

// Plain handshake messages cut at each length, with their handshake and
// record lengths made to match: a short message must be refused.
TEST(GmtlsMutation, TruncatedMessagesFailWithAnAlert) {
    for (uint8_t role : {kRoleClient, kRoleServer}) {
        auto recs = peer_records(role);
        for (size_t i = 0; i < recs.size(); ++i) {
            if (recs[i].type != kHandshake) {
                continue;
            }
            // The protected Finished is covered by the bit flips.
            if (i > 0 && recs[i - 1].type == kChangeCipherSpec) {
                continue;
            }
            const auto &msg = recs[i].fragment;
            for (size_t len = 0; len + kHandshakeHeaderLen < msg.size(); ++len) {
                auto cut = recs;
                auto &m = cut[i].fragment;
                m.resize(kHandshakeHeaderLen + len);
                m[1] = static_cast<uint8_t>(len >> 16);
                m[2] = static_cast<uint8_t>(len >> 8);
                m[3] = static_cast<uint8_t>(len);
                Outcome o = run(role, test::join_records(cut));
                EXPECT_TRUE(failed_cleanly(o))
                    << role_name(role) << " message " << int(msg[0]) << " cut to " << len
                    << ": state " << state_name(o.state);
            }
        }
    }
}

// A stream cut anywhere leaves the connection waiting, never failed.
TEST(GmtlsMutation, ShortStreamsWait) {
    for (uint8_t role : {kRoleClient, kRoleServer}) {
        const auto stream = test::join_records(peer_records(role));
        for (size_t len = 0; len < stream.size(); ++len) {
            Outcome o = run(role, std::vector<uint8_t>(stream.begin(), stream.begin() + len));
            EXPECT_NE(o.state, State::kFailed) << role_name(role) << " cut at " << len;
            EXPECT_NE(o.state, State::kConnected) << role_name(role) << " cut at " << len;
        }
    }
}

// One bit flipped in each byte of the stream: no crash or over-read (the
// asan preset watches), and every failure comes with an alert.
TEST(GmtlsMutation, BitFlipsEndCleanly) {
    for (uint8_t role : {kRoleClient, kRoleServer}) {
        const auto stream = test::join_records(peer_records(role));
        size_t failures = 0;
        for (size_t at = 0; at < stream.size(); ++at) {
            auto bad = stream;
            bad[at] ^= static_cast<uint8_t>(1u << (at % 8));
            Outcome o = run(role, bad);
            if (o.state == State::kFailed) {
                ++failures;
                EXPECT_TRUE(failed_cleanly(o)) << role_name(role) << " flip at " << at;
            }
        }
        // Nearly every byte is checked by a length, a signature, a MAC or
        // the certificate verification.
        EXPECT_GT(failures, stream.size() / 2) << role_name(role);
    }
}

}  // namespace
}  // namespace pelk::gmtls
