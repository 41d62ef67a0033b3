// The GM-TLS fuzz entries in the normal suite. Seeds come from the recorded
// exchange of the test kit: each role's peer stream, its records, its
// handshake bodies, and records sealed with the entry's fixed keys. The kit
// makes fresh certificates in every process, so only the sealed records are
// the same bytes from run to run; the others are checked for presence.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/fuzz/kit/fuzz_kit.h"
#include "sdk/gateway/fuzz/gmtls/gmtls_wire_fuzz.h"
#include "sdk/gateway/gmtls/gmtls_messages.h"
#include "sdk/gateway/tests/gmtls/gmtls_fuzz_entry.h"
#include "sdk/gateway/tests/gmtls/test_pair.h"

namespace pelk::gmtls {
namespace {

using pelk::fuzz::Seed;

std::vector<uint8_t> prefixed(uint8_t first, std::span<const uint8_t> rest) {
    std::vector<uint8_t> out(rest.size() + 1);
    out[0] = first;
    std::copy(rest.begin(), rest.end(), out.begin() + 1);
    return out;
}

const char *message_name(uint8_t type) {
    switch (type) {
        case kClientHello:
            return "client-hello";
        case kServerHello:
            return "server-hello";
        case kCertificate:
            return "certificate";
        case kServerKeyExchange:
            return "server-key-exchange";
        case kCertificateRequest:
            return "certificate-request";
        default:
            return "client-key-exchange";
    }
}

uint8_t parser_index(uint8_t type) {
    for (uint8_t i = 0; i < sizeof(wire_fuzz::kParsers); ++i) {
        if (wire_fuzz::kParsers[i] == type) {
            return i;
        }
    }
    return 0xFF;
}

// Explicit IVs from a counter, so that the sealed seeds are the same bytes
// in every run.
RandomFn counter_random() {
    auto counter = std::make_shared<uint8_t>(0);
    return [counter](uint8_t *out, size_t len) {
        for (size_t i = 0; i < len; ++i) {
            out[i] = (*counter)++;
        }
        return true;
    };
}

TEST(GmtlsFuzz, SeedsAreTheRecordedExchange) {
    const auto &rec = fuzz::recorded_exchange();
    const std::vector<uint8_t> &to_client = rec.server_to_client;
    const std::vector<uint8_t> &to_server = rec.client_to_server;

    pelk::fuzz::check_seeds(
        PELK_FUZZ_CORPUS, "gmtls_fuzzer",
        {{"client-role", prefixed(0, to_client)}, {"server-role", prefixed(1, to_server)}}, false);

    std::vector<Seed> records = {{"plain-to-client", prefixed(0, to_client)},
                                 {"plain-to-server", prefixed(0, to_server)}};
    CipherState state = wire_fuzz::cipher_state();
    const RandomFn random = counter_random();
    std::vector<uint8_t> sealed;
    const std::vector<uint8_t> finished = {kFinished, 0, 0, 12, 1, 2,  3,  4,
                                           5,         6, 7, 8,  9, 10, 11, 12};
    const std::string app = "GET / HTTP/1.1\r\n\r\n";
    const std::vector<uint8_t> close_notify = {kWarning, kCloseNotify};
    ASSERT_TRUE(seal_record(state, kHandshake, finished, random, sealed));
    ASSERT_TRUE(seal_record(state, kApplicationData,
                            std::span(reinterpret_cast<const uint8_t *>(app.data()), app.size()),
                            random, sealed));
    ASSERT_TRUE(seal_record(state, kAlert, close_notify, random, sealed));
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, "gmtls_record_fuzzer", records, false);
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, "gmtls_record_fuzzer",
                            {{"protected", prefixed(1, sealed)}});

    std::vector<Seed> bodies;
    for (const auto *stream : {&to_server, &to_client}) {
        for (const auto &r : test::split_records(*stream)) {
            if (r.type == kChangeCipherSpec) {
                break;  // the rest is protected
            }
            if (r.type != kHandshake) {
                continue;
            }
            for (const auto &m : test::split_messages(r.fragment)) {
                const uint8_t index = parser_index(m[0]);
                if (index != 0xFF) {
                    bodies.push_back({message_name(m[0]),
                                      prefixed(index, std::span(m).subspan(kHandshakeHeaderLen))});
                }
            }
        }
    }
    // The server asks for no certificate; this request names one type and no CA.
    bodies.push_back({"certificate-request", {parser_index(kCertificateRequest), 1, 0x40, 0, 0}});
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, "gmtls_handshake_fuzzer", bodies, false);
}

TEST(GmtlsFuzz, RecordMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "gmtls_record_fuzzer", &wire_fuzz::records);
}

TEST(GmtlsFuzz, HandshakeBodyMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "gmtls_handshake_fuzzer",
                              &wire_fuzz::handshake_body);
}

}  // namespace
}  // namespace pelk::gmtls
