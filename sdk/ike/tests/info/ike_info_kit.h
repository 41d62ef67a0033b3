// The suites' fixture over the informational area's world (a ready ISAKMP
// SA, an ESP SA, a waiting transaction exchange): a manual clock, seeded
// random values, the log recorder and the engine's memory balance; and
// readers of what the engine sent, decrypted and checked with the crypto
// library rather than with the engine's own code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/ike/fuzz/info/ike_info_entry.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"

namespace ike_info_test {

using Bytes = std::vector<uint8_t>;
using ike::info_world::Payload;

struct Wire {
    Bytes header;                   // 28 bytes
    std::vector<Payload> payloads;  // in chain order
    Bytes body;                     // the payload bytes (padding cut off)
    const Payload *Find(uint8_t type) const;
    uint8_t ExchType() const { return header[18]; }
    uint8_t Flags() const { return header[19]; }
    uint32_t MsgId() const;
};

// A sent datagram (behind the NAT-T marker when it has one), decrypted when
// its ENC flag is set, as the peer would see it.
Wire Read(const Bytes &dgram);
Bytes HmacSha1(const uint8_t *key, size_t key_len, const Bytes &data);
Bytes Be32(uint32_t v);

class InfoTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Hands one datagram to the reception pipeline; its result.
    int Feed(const Bytes &dgram);
    // Advances the clock second by second, firing the IKE's events.
    void Tick(uint32_t seconds);
    size_t Sent() const { return ike::info_world::Sent().size(); }
    Wire SentAt(size_t i) const { return Read(ike::info_world::Sent().at(i)); }
    bool Logged(uint32_t level, const std::string &part) const { return log_.Has(22, level, part); }

    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::SeededRandom seeded_{51};
    pelk::ipsc::ScopedRandom use_random_{&seeded_};
    pelk::ipsc::LogRecorder log_;
    uint64_t free_before_ = 0;
};

}  // namespace ike_info_test
