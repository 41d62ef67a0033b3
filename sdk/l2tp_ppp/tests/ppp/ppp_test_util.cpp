#include "sdk/l2tp_ppp/tests/ppp/ppp_test_util.h"

#include <cstring>

#include "sdk/l2tp_ppp/ppp/ppp_timer.h"

namespace ppp_test {

namespace {

uint32_t FrameDown(MBUF *frame, uint64_t /*length*/) {
    Seen &s = GetSeen();
    {
        const std::lock_guard lock(s.mu);
        s.frames.push_back(Flat(frame));
    }
    s.changed.notify_all();
    (void)MBUF_Destroy(frame);
    return 0;
}

uint32_t IpUp(MBUF *packet, uint64_t /*length*/, uint16_t /*protocol*/) {
    Seen &s = GetSeen();
    {
        const std::lock_guard lock(s.mu);
        s.ip_up.push_back(Flat(packet));
    }
    s.changed.notify_all();
    (void)MBUF_Destroy(packet);
    return 0;
}

uint32_t Complete(uint64_t code) {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    s.completes.push_back(code);
    return 0;
}

uint32_t Notify(uint64_t code, const char *text) {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    s.notices.emplace_back(code, text);
    return 0;
}

uint32_t Delay(uint32_t ms) {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    s.delays.push_back(ms);
    return 0;
}

}  // namespace

Bytes Flat(const MBUF *m) {
    Bytes out(m->ulTotalDataLength + 1);
    EXPECT_EQ(MBUF_CopyDataFromMBufToBuffer(m, 0, m->ulTotalDataLength, out.data()), 0u);
    out.pop_back();
    return out;
}

MBUF *Packet(const Bytes &bytes, uint64_t headroom) {
    return MBUF_CreateByCopyBuffer(headroom, bytes.size(), bytes.empty() ? nullptr : bytes.data(),
                                   MBUF_TYPE_DATA, 0x18);
}

Bytes Frame(uint16_t protocol, uint8_t code, uint8_t identifier, const Bytes &data) {
    const size_t length = data.size() + 4;
    Bytes f;
    f.reserve(length + 4);
    for (uint8_t b : {uint8_t{0xFF}, uint8_t{0x03}, static_cast<uint8_t>(protocol >> 8),
                      static_cast<uint8_t>(protocol), code, identifier,
                      static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}) {
        f.push_back(b);
    }
    for (uint8_t b : data) {
        f.push_back(b);
    }
    return f;
}

Sent Parse(const Bytes &frame) {
    Sent s;
    s.raw = frame;
    if (frame.size() < 8) {
        ADD_FAILURE() << "short frame " << ToHex(frame);
        return s;
    }
    EXPECT_EQ(frame[0], 0xFF);
    EXPECT_EQ(frame[1], 0x03);
    s.protocol = static_cast<uint16_t>((frame[2] << 8) | frame[3]);
    s.code = frame[4];
    s.id = frame[5];
    s.length = static_cast<uint16_t>((frame[6] << 8) | frame[7]);
    EXPECT_EQ(s.length + 4u, frame.size()) << ToHex(frame);
    s.data.assign(frame.begin() + 8, frame.end());
    return s;
}

void Seen::Reset() {
    const std::lock_guard lock(mu);
    frames.clear();
    ip_up.clear();
    completes.clear();
    notices.clear();
    delays.clear();
}

Seen &GetSeen() {
    static Seen seen;
    return seen;
}

void RegisterDoubles() {
    PPP_ShellOps ops{};
    ops.pfFrameDown = &FrameDown;
    ops.pfIpUp = &IpUp;
    ops.pfComplete = &Complete;
    ops.pfNotify = &Notify;
    ops.pfDelay = &Delay;
    PPP_SetShellOps(&ops);
}

void PppTest::SetUp() {
    pelk::ipsc::StartMemoryForTest();
    free_before_ = pelk::ipsc::EngineMemoryFree();
    GetSeen().Reset();
    RegisterDoubles();
}

void PppTest::TearDown() {
    (void)PPP_Release();
    g_lPppAvailable = 0;
    PPP_SetShellOps(nullptr);
    EXPECT_EQ(PPP_TimersRunning(), 0u) << "PPP timers left running";
    EXPECT_EQ(clock_.LiveTimers(), 0u) << "timers left armed";
    EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "engine memory not returned";
}

void PppTest::Open(uint32_t mode, const std::string &name, const std::string &secret) {
    PPP_ModuleCfg cfg{};
    std::memcpy(cfg.szUserName, name.data(), std::min(name.size(), sizeof cfg.szUserName - 1));
    std::memcpy(cfg.szPassword, secret.data(), std::min(secret.size(), sizeof cfg.szPassword - 1));
    cfg.ulAuthMode = mode;
    ASSERT_EQ(PPP_Init(&cfg), 0u);
}

void PppTest::Inject(const Bytes &frame) {
    ASSERT_EQ(PPP_ProcessDataUp(Packet(frame), frame.size()), 0u);
}

std::vector<Sent> PppTest::Take() {
    std::vector<Bytes> all;
    {
        const std::lock_guard lock(GetSeen().mu);
        all = GetSeen().frames;
    }
    std::vector<Sent> fresh;
    for (size_t i = taken_; i < all.size(); ++i) {
        fresh.push_back(Parse(all[i]));
    }
    taken_ = all.size();
    return fresh;
}

std::vector<Sent> PppTest::TakeOf(uint16_t protocol) {
    std::vector<Sent> out;
    for (Sent &s : Take()) {
        if (s.protocol == protocol) {
            out.push_back(std::move(s));
        }
    }
    return out;
}

std::vector<std::pair<uint64_t, std::string>> PppTest::Notices() {
    const std::lock_guard lock(GetSeen().mu);
    return GetSeen().notices;
}

uint8_t PppTest::LcpState() const {
    const std::lock_guard lock(PPP_Lock());
    return g_stPppInfo.pstLcpInfo != nullptr ? g_stPppInfo.pstLcpInfo->stFsm.ucState : 0xFF;
}

uint8_t PppTest::IpcpState() const {
    const std::lock_guard lock(PPP_Lock());
    return g_stPppInfo.pstIpcpInfo != nullptr ? g_stPppInfo.pstIpcpInfo->stFsm.ucState : 0xFF;
}

Sent PppTest::OpenLcp(const Bytes &peer_options) {
    auto sent = TakeOf(0xC021);
    EXPECT_EQ(sent.size(), 1u);
    const Sent request = sent.empty() ? Sent{} : sent[0];
    Inject(Frame(0xC021, 1, peer_id_, peer_options));
    Inject(Frame(0xC021, 2, request.id, request.data));
    EXPECT_EQ(LcpState(), PPP_STATE_OPENED);
    auto all = Take();
    Sent ipcp;
    for (const Sent &s : all) {
        if (s.protocol == 0x8021) {
            ipcp = s;
        }
    }
    ipcp_first_ = ipcp;
    return ipcp;
}

void PppTest::OpenLcpWithAuth(const Bytes &auth_option) {
    auto sent = TakeOf(0xC021);
    ASSERT_EQ(sent.size(), 1u);
    Inject(Frame(0xC021, 1, peer_id_, auth_option));
    Inject(Frame(0xC021, 2, sent[0].id, sent[0].data));
    ASSERT_EQ(LcpState(), PPP_STATE_OPENED);
}

void PppTest::OpenIpcp() {
    const Sent first = LcpState() == PPP_STATE_OPENED ? ipcp_first_ : OpenLcp();
    ASSERT_EQ(first.protocol, 0x8021);
    Inject(Frame(0x8021, 1, 0x21, FromHex("03 06 C6 33 64 01")));
    Inject(Frame(0x8021, 3, first.id,
                 FromHex("03 06 C0 00 02 05 81 06 C0 00 02 35 82 06 00 00 00 00 83 06 C0 00 02 36 "
                         "84 06 00 00 00 00")));
    auto again = TakeOf(0x8021);
    ASSERT_FALSE(again.empty());
    const Sent request = again.back();
    ASSERT_EQ(request.code, 1);
    Inject(Frame(0x8021, 2, request.id, request.data));
    ASSERT_EQ(IpcpState(), PPP_STATE_OPENED);
}

}  // namespace ppp_test
