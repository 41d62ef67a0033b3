// Helpers of the PPP suites: engine memory, the manual clock, a seeded
// random source, a log recorder, recording doubles for the shell seam (L2TP
// below, the inner I/O and the controller above, the pause) and builders of
// the frames an LNS sends.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"
#include "sdk/ipsc_base/base/testing/ipsc_vectors.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/l2tp_ppp/ppp/ppp_core.h"
#include "sdk/l2tp_ppp/ppp/ppp_module.h"
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"

namespace ppp_test {

using pelk::ipsc::FromHex;
using pelk::ipsc::ToHex;
using Bytes = std::vector<uint8_t>;

Bytes Flat(const MBUF *m);
MBUF *Packet(const Bytes &bytes, uint64_t headroom = 100);

// A frame as the peer sends it: FF 03, protocol, Code, Identifier, Length, data.
Bytes Frame(uint16_t protocol, uint8_t code, uint8_t identifier, const Bytes &data);

// A frame this side sent, split up.
struct Sent {
    uint16_t protocol = 0;
    uint8_t code = 0;
    uint8_t id = 0;
    uint16_t length = 0;  // the Length field
    Bytes data;           // behind the packet head
    Bytes raw;            // the whole frame
};
Sent Parse(const Bytes &frame);

// What the seam's doubles saw.
struct Seen {
    std::mutex mu;
    std::condition_variable changed;  // a frame or packet was recorded
    std::vector<Bytes> frames;
    std::vector<Bytes> ip_up;
    std::vector<uint64_t> completes;
    std::vector<std::pair<uint64_t, std::string>> notices;
    std::vector<uint32_t> delays;
    void Reset();
};
Seen &GetSeen();
void RegisterDoubles();

class PppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens and starts the link with these credentials (mode 0 PAP, 1 CHAP).
    void Open(uint32_t mode, const std::string &name = "user", const std::string &secret = "pw");
    // Hands a frame to PPP as L2TP would.
    void Inject(const Bytes &frame);
    // Frames sent since the last call.
    std::vector<Sent> Take();
    // Frames of one protocol sent since the last call (others are dropped).
    std::vector<Sent> TakeOf(uint16_t protocol);
    std::vector<std::pair<uint64_t, std::string>> Notices();
    // LCP opened with the peer asking for nothing: IPCP starts. Returns the
    // IPCP request that went out.
    Sent OpenLcp(const Bytes &peer_options = {});
    // LCP opened with the peer asking this side to authenticate.
    void OpenLcpWithAuth(const Bytes &auth_option);
    // IPCP opened with 192.0.2.5 for this side, 198.51.100.1 for the peer.
    void OpenIpcp();

    // Forgets what the doubles saw (between the rows of a table).
    void ResetSeen() {
        GetSeen().Reset();
        taken_ = 0;
    }
    uint8_t LcpState() const;
    uint8_t IpcpState() const;

    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_clock_{&clock_};
    pelk::ipsc::SeededRandom random_{56};
    pelk::ipsc::ScopedRandom use_random_{&random_};
    pelk::ipsc::LogRecorder log_;
    uint8_t peer_id_ = 0x40;
    Sent ipcp_first_;  // IPCP's first request, as OpenLcp saw it

private:
    uint64_t free_before_ = 0;
    size_t taken_ = 0;
};

}  // namespace ppp_test
