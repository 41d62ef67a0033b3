#include "sdk/l2tp_ppp/fuzz/ppp/ppp_fuzz_entry.h"

#include <cstring>

#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"
#include "sdk/ipsc_base/base/testing/ipsc_vectors.h"
#include "sdk/l2tp_ppp/ppp/ppp_auth.h"
#include "sdk/l2tp_ppp/ppp/ppp_core.h"
#include "sdk/l2tp_ppp/ppp/ppp_ipcp.h"
#include "sdk/l2tp_ppp/ppp/ppp_lcp.h"
#include "sdk/l2tp_ppp/ppp/ppp_module.h"
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"

namespace pelk::ppp_fuzz {

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t SinkUp(MBUF *packet, uint64_t /*length*/, uint16_t /*protocol*/) {
    (void)MBUF_Destroy(packet);
    return 0;
}
uint32_t Ignore(uint64_t /*code*/) {
    return 0;
}
uint32_t IgnoreNotice(uint64_t /*code*/, const char * /*text*/) {
    return 0;
}
uint32_t NoPause(uint32_t /*ms*/) {
    return 0;
}

// The frames this side sent, kept to answer them.
std::vector<Bytes> g_sent;
uint32_t Record(MBUF *packet, uint64_t /*length*/) {
    Bytes b(packet->ulTotalDataLength);
    if (!b.empty()) {
        (void)MBUF_CopyDataFromMBufToBuffer(packet, 0, b.size(), b.data());
    }
    g_sent.push_back(std::move(b));
    (void)MBUF_Destroy(packet);
    return 0;
}

Bytes Frame(uint16_t protocol, uint8_t code, uint8_t id, const Bytes &data) {
    const size_t n = data.size() + 4;
    Bytes f;
    f.reserve(n + 4);
    for (uint8_t b : {uint8_t{0xFF}, uint8_t{0x03}, static_cast<uint8_t>(protocol >> 8),
                      static_cast<uint8_t>(protocol), code, id, static_cast<uint8_t>(n >> 8),
                      static_cast<uint8_t>(n)}) {
        f.push_back(b);
    }
    for (uint8_t b : data) {
        f.push_back(b);
    }
    return f;
}

void Inject(const Bytes &frame) {
    MBUF *m = MBUF_CreateByCopyBuffer(100, frame.size(), frame.data(), MBUF_TYPE_DATA, 0x18);
    if (m != nullptr) {
        (void)PPP_ProcessDataUp(m, frame.size());
    }
}

// A link on its own clock and random source, the seam's neighbours sinks.
class Link {
public:
    explicit Link(bool chap) : use_clock_(&clock_), use_random_(&random_) {
        saved_ = PPP_GetShellOps();
        PPP_ShellOps ops{&Record, &SinkUp, &Ignore, &IgnoreNotice, &NoPause};
        PPP_SetShellOps(&ops);
        g_sent.clear();
        PPP_ModuleCfg cfg{};
        std::strcpy(cfg.szUserName, "fuzz-user");
        std::strcpy(cfg.szPassword, "fuzz-secret");
        cfg.ulAuthMode = chap ? PPP_AUTH_CHAP : PPP_AUTH_PAP;
        ok_ = PPP_Init(&cfg) == 0;
    }
    ~Link() {
        (void)PPP_Release();
        g_lPppAvailable = 0;
        PPP_SetShellOps(&saved_);
        g_sent.clear();
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    bool ok() const { return ok_; }
    // Opens LCP with the peer asking for the client's protocol.
    bool OpenLcp(bool chap) {
        if (g_sent.empty()) {
            return false;
        }
        const Bytes request = g_sent.back();
        Inject(Frame(0xC021, 1, 0x40,
                     chap ? ipsc::FromHex("03 05 C2 23 05 05 06 11 22 33 44")
                          : ipsc::FromHex("03 04 C0 23 05 06 11 22 33 44")));
        Bytes ack = request;
        ack[4] = 2;
        Inject(ack);
        return g_stPppInfo.pstLcpInfo != nullptr &&
               g_stPppInfo.pstLcpInfo->stFsm.ucState == PPP_STATE_OPENED;
    }
    void Advance(uint64_t ms) { clock_.Advance(ms); }

private:
    ipsc::ManualClock clock_;
    ipsc::ScopedClock use_clock_;
    ipsc::SeededRandom random_{56};
    ipsc::ScopedRandom use_random_;
    PPP_ShellOps saved_{};
    bool ok_ = false;
};

// Runs an option reader over a private copy padded to a negotiation buffer.
template <typename Fn>
void WithOptions(const uint8_t *data, size_t size, Fn fn) {
    uint8_t area[PPP_NEGO_DATA_ROOM] = {};
    const size_t n = size < sizeof area ? size : sizeof area;
    if (n != 0) {
        std::memcpy(area, data, n);
    }
    fn(area, static_cast<uint32_t>(n));
}

}  // namespace

std::vector<Golden> GoldenFrames() {
    using ipsc::FromHex;
    return {
        {"lcp_request_chap",
         Frame(0xC021, 1, 1, FromHex("01 04 05 D4 03 05 C2 23 05 05 06 0A 0B 0C 0D"))},
        {"lcp_request_pap", Frame(0xC021, 1, 2, FromHex("03 04 C0 23 05 06 0A 0B 0C 0D"))},
        {"lcp_ack", Frame(0xC021, 2, 0, FromHex("01 04 05 DC 05 06 01 02 03 04"))},
        {"lcp_nak", Frame(0xC021, 3, 0, FromHex("01 04 05 78 05 06 01 02 03 04"))},
        {"lcp_reject", Frame(0xC021, 4, 0, FromHex("05 06 01 02 03 04"))},
        {"lcp_terminate", Frame(0xC021, 5, 3, {})},
        {"lcp_code_reject", Frame(0xC021, 7, 4, FromHex("0C 01 00 04"))},
        {"lcp_protocol_reject", Frame(0xC021, 8, 5, FromHex("80 21 01 01 00 04"))},
        {"lcp_echo_request", Frame(0xC021, 9, 6, FromHex("0A 0B 0C 0D"))},
        {"lcp_echo_reply", Frame(0xC021, 10, 1, FromHex("0A 0B 0C 0D"))},
        {"chap_challenge",
         Frame(0xC223, 1, 7,
               FromHex("10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 6C 6E 73"))},
        {"chap_success", Frame(0xC223, 3, 7, FromHex("57 65 6C 63 6F 6D 65"))},
        {"chap_failure", Frame(0xC223, 4, 7, FromHex("45 3D 36 39 31"))},
        {"pap_ack", Frame(0xC023, 2, 1, FromHex("02 4F 4B"))},
        {"pap_nak", Frame(0xC023, 3, 1, FromHex("00"))},
        {"ipcp_request", Frame(0x8021, 1, 1, FromHex("03 06 C6 33 64 01"))},
        {"ipcp_nak",
         Frame(0x8021, 3, 0, FromHex("03 06 C0 00 02 05 81 06 C0 00 02 35 83 06 C0 00 02 36"))},
        {"ipcp_reject", Frame(0x8021, 4, 0, FromHex("82 06 00 00 00 00 84 06 00 00 00 00"))},
        {"ip", FromHex("FF 03 00 21 45 00 00 14 00 00 00 00 40 11 00 00 C6 33 64 01 C0 00 02 05")},
        {"ccp", Frame(0x80FD, 1, 1, FromHex("12 06 00 00 00 01"))},
    };
}

void RunDemux(const uint8_t *data, size_t size) {
    const bool chap = size == 0 || (data[0] & 1) == 0;
    Link link(chap);
    if (!link.ok() || !link.OpenLcp(chap)) {
        return;
    }
    Inject(Bytes(data, data + size));
    link.Advance(3000);
    Inject(Bytes(data, data + size));
    link.Advance(10000);
}

void RunLcpOptions(const uint8_t *data, size_t size) {
    Link link(true);
    if (!link.ok()) {
        return;
    }
    const PPP_EntryGuard guard;
    PPP_Fsm *fsm = &g_stPppInfo.pstLcpInfo->stFsm;
    WithOptions(data, size, [&](uint8_t *area, uint32_t n) {
        uint32_t length = n;
        (void)PPP_LCP_reqci(fsm, area, &length);
    });
    WithOptions(data, size, [&](uint8_t *area, uint32_t n) { (void)PPP_LCP_nakci(fsm, area, n); });
    WithOptions(data, size, [&](uint8_t *area, uint32_t n) { (void)PPP_LCP_rejci(fsm, area, n); });
    WithOptions(data, size, [&](uint8_t *area, uint32_t n) { (void)PPP_LCP_ackci(fsm, area, n); });
}

void RunIpcpOptions(const uint8_t *data, size_t size) {
    Link link(true);
    if (!link.ok() || !link.OpenLcp(true)) {
        return;
    }
    Inject(Frame(0xC223, 3, 0, {}));  // not answered: CHAP waits; force the network phase
    {
        const PPP_EntryGuard guard;
        if (g_stPppInfo.pstIpcpInfo == nullptr) {
            g_stPppInfo.bAuthClient = 0;
            PPP_Core_NetworkPhase(&g_stPppInfo);
        }
        if (g_stPppInfo.pstIpcpInfo == nullptr) {
            return;
        }
        PPP_Fsm *fsm = &g_stPppInfo.pstIpcpInfo->stFsm;
        WithOptions(data, size, [&](uint8_t *area, uint32_t n) {
            uint32_t length = n;
            (void)PPP_IPCP_reqci(fsm, area, &length);
        });
        WithOptions(data, size,
                    [&](uint8_t *area, uint32_t n) { (void)PPP_IPCP_nakci(fsm, area, n); });
        WithOptions(data, size,
                    [&](uint8_t *area, uint32_t n) { (void)PPP_IPCP_rejci(fsm, area, n); });
        WithOptions(data, size,
                    [&](uint8_t *area, uint32_t n) { (void)PPP_IPCP_ackci(fsm, area, n); });
    }
}

void RunAuthPackets(const uint8_t *data, size_t size) {
    for (bool chap : {true, false}) {
        Link link(chap);
        if (!link.ok() || !link.OpenLcp(chap)) {
            continue;
        }
        if (chap) {
            Inject(Frame(0xC223, 1, 7, ipsc::FromHex("04 01 02 03 04")));
        }
        Bytes frame = {0xFF, 0x03, static_cast<uint8_t>(chap ? 0xC2 : 0xC0), 0x23};
        frame.insert(frame.end(), data, data + size);
        Inject(frame);
        link.Advance(3000);
    }
}

}  // namespace pelk::ppp_fuzz
