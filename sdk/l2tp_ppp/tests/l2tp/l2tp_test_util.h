// Helpers of the L2TP suites: engine memory, the manual clock, a scripted or
// seeded random source, a log recorder and recording doubles for what the
// controller provides (the IPsec data plane, the L2TP socket, step
// messages, route look-up, reports).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"
#include "sdk/ipsc_base/base/testing/ipsc_vectors.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_module.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_output.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_tunnel.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_wire.h"

namespace l2tp_test {

using pelk::ipsc::FromHex;
using pelk::ipsc::ToHex;
using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kLocalAddr = 0x0A0012C6;  // 198.18.0.10 in network order
inline constexpr uint32_t kLnsAddr = 0x010012C6;    // 198.18.0.1
inline constexpr uint16_t kLocalPort = 1701;

inline Bytes Flat(const MBUF *m) {
    Bytes out(m->ulTotalDataLength + 1);
    EXPECT_EQ(MBUF_CopyDataFromMBufToBuffer(m, 0, m->ulTotalDataLength, out.data()), 0u);
    out.pop_back();
    return out;
}

inline MBUF *Packet(const Bytes &bytes, uint64_t headroom = 100) {
    return MBUF_CreateByCopyBuffer(headroom, bytes.size(), bytes.empty() ? nullptr : bytes.data(),
                                   MBUF_TYPE_DATA, 0x17);
}

inline uint16_t Be16(const Bytes &b, size_t at) {
    return static_cast<uint16_t>((b.at(at) << 8) | b.at(at + 1));
}

inline Bytes Md5(const Bytes &data) {
    Bytes out(16);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr), 1);
    return out;
}

// RFC 1071 over a flat buffer, written here again so that the heads are
// checked against a second implementation.
inline uint16_t OnesSum(const Bytes &b, size_t from, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) {
        sum += static_cast<uint32_t>((b[from + i] << 8) | b[from + i + 1]);
    }
    if (n % 2 == 1) {
        sum += static_cast<uint32_t>(b[from + n - 1] << 8);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

// True when the IPv4 header checksum of a datagram checks out.
inline bool IpChecksumGood(const Bytes &d) {
    return OnesSum(d, 0, 20) == 0xFFFF;
}

// True when the UDP checksum with its pseudo-header checks out (RFC 768).
inline bool UdpChecksumGood(const Bytes &d) {
    const size_t udp_length = Be16(d, 24);
    uint32_t pseudo = Be16(d, 12) + Be16(d, 14) + Be16(d, 16) + Be16(d, 18) + 17 + udp_length;
    return OnesSum(d, 20, udp_length, pseudo) == 0xFFFF;
}

// What the controller's doubles saw.
struct Seen {
    std::mutex mu;
    std::vector<Bytes> ipsec;
    std::vector<Bytes> sock;
    std::vector<Bytes> dispatched;
    std::vector<std::pair<uint32_t, uint64_t>> steps;
    std::vector<std::string> step_texts;
    std::vector<std::pair<uint64_t, std::string>> reports;
    uint64_t vpn_type = 3;
    bool route_fails = false;
    bool sock_open_fails = false;
    int opens = 0;
    int closes = 0;
    bool sock_send_fails = false;

    void Reset() {
        const std::lock_guard lock(mu);
        ipsec.clear();
        sock.clear();
        dispatched.clear();
        steps.clear();
        step_texts.clear();
        reports.clear();
        vpn_type = 3;
        route_fails = sock_open_fails = sock_send_fails = false;
        opens = closes = 0;
    }
    std::vector<Bytes> Ipsec() {
        const std::lock_guard lock(mu);
        return ipsec;
    }
    size_t IpsecCount() {
        const std::lock_guard lock(mu);
        return ipsec.size();
    }
};

Seen &GetSeen();
// The failures the layer reported (step 6 messages): code and text.
std::vector<std::pair<uint64_t, std::string>> Failures();
// Registers the recording doubles as the controller's calls.
void RegisterDoubles();

// A tunnel as L2TP_Open and the call set-up leave it, registered as the
// current one, with its group filled: local 198.18.0.10 port 1701 towards
// the LNS 198.18.0.1 port 1701.
L2TP_Tunnel *InstallTunnel(uint16_t send_window = L2TP_SEND_RING, uint16_t local_id = 17);

// A HELLO for the tunnel built as every control message is built, handed
// to L2TP_SendCtrlMsg: its result.
uint32_t SendHello(L2TP_Tunnel *tunnel);

// A control datagram's Message Type, from its 28-byte head on.
inline uint16_t MessageTypeOf(const Bytes &d) {
    return Be16(d, 28 + 18);
}

// --- Messages of a peer LNS -------------------------------------------------------
struct PeerAvp {
    uint16_t type;
    Bytes value;
    bool m = true;
    bool hidden = false;  // the H bit only: the value bytes go as they are
};
inline Bytes U16Value(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
inline Bytes U32Value(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
inline Bytes TextValue(const std::string &t) {
    return Bytes(t.begin(), t.end());
}
// A control message (from its L2TP header on): T, L, S, version 2, a Message
// Type AVP (unless type is L2TP_MSG_NONE, a ZLB) and the given AVPs.
Bytes PeerCtrl(uint16_t tunnel_id, uint16_t session_id, uint16_t ns, uint16_t nr, uint16_t type,
               const std::vector<PeerAvp> &avps = {});
// A data message: flags 0x0002 (0x0802 with Ns/Nr) and the frame.
Bytes PeerData(uint16_t tunnel_id, uint16_t session_id, const Bytes &frame, bool sequenced = false,
               uint16_t ns = 0, uint16_t nr = 0);
// The message with a 28-byte IPv4 + UDP head in front (LNS to LAC, port 1701).
Bytes WithHead(const Bytes &message);
// Hands the message to the layer's receive entry: its result.
uint32_t Deliver(const Bytes &message);

// The AVPs of a sent control datagram (from its head on): type to value.
std::map<uint16_t, Bytes> AvpsOf(const Bytes &datagram);
inline uint16_t NsOf(const Bytes &d) {
    return Be16(d, 28 + 8);
}
inline uint16_t NrOf(const Bytes &d) {
    return Be16(d, 28 + 10);
}
inline bool IsZlb(const Bytes &d) {
    return d.size() == 28 + 12;
}

// Frames the PPP up-call received.
std::vector<Bytes> &PppFrames();
uint32_t RecordPppFrame(MBUF *packet, uint64_t length);

class L2tpTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_clock_{&clock_};
    pelk::ipsc::SeededRandom random_{54};
    pelk::ipsc::ScopedRandom use_random_{&random_};
    pelk::ipsc::LogRecorder log_;

    // Datagrams the service got since the last call.
    std::vector<Bytes> Take() {
        std::vector<Bytes> all = GetSeen().Ipsec();
        std::vector<Bytes> fresh(all.begin() + static_cast<long>(taken_), all.end());
        taken_ = all.size();
        return fresh;
    }
    // Starts the layer as the controller does (over IPsec, the recording
    // doubles below) with this tunnel authentication and hello interval;
    // the SCCRQ is taken.
    void StartLayer(bool tunnel_auth = false, const char *secret = "", uint64_t hello = 60);
    // Answers the SCCRQ with an SCCRP of these AVPs (Ns 0, Nr 1) after the
    // Message Type.
    uint32_t SendSccrp(const std::vector<PeerAvp> &avps);
    // The AVPs of a good SCCRP (peer tunnel id 7, window 4).
    static std::vector<PeerAvp> GoodSccrp();
    // Runs the layer to an established call: SCCRP, SCCCN + ICRQ, ICRP with
    // these AVPs (Assigned Session ID 9 first), ICCN. The sent messages are taken.
    void EstablishCall(const std::vector<PeerAvp> &icrp_extra = {});
    uint16_t peer_ns_ = 0;  // Ns of the next message the test's LNS sends
    size_t taken_ = 0;

private:
    uint64_t free_before_ = 0;
};

}  // namespace l2tp_test
