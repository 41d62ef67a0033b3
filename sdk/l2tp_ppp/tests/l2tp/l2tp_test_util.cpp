/*
 * Plays both neighbours of the L2TP layer, the controller below it and the LNS at the far end.
 * What the layer sends or reports goes through doubles into one Seen record, guarded by its mutex;
 * what the LNS sends is built byte by byte, given an IP and UDP head and pushed through the real
 * receive path. The fixture ties the two together: SetUp installs the doubles, StartLayer and
 * EstablishCall walk the handshake while peer_ns_ keeps the LNS's numbering, and TearDown resets
 * the globals and checks that timers and engine memory are back where they began.
 */
#include "sdk/l2tp_ppp/tests/l2tp/l2tp_test_util.h"

#include <arpa/inet.h>

#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_input.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"

namespace l2tp_test {

namespace {

uint64_t VpnType() {
    const std::lock_guard lock(GetSeen().mu);
    return GetSeen().vpn_type;
}

// The double takes over the packet: it keeps a flat copy and destroys the original. Without the
// destroy, the memory check in TearDown would fail.
uint32_t IpsecDown(MBUF *packet, uint32_t /*reserved*/) {
    Seen &s = GetSeen();
    {
        const std::lock_guard lock(s.mu);
        s.ipsec.push_back(Flat(packet));
    }
    (void)MBUF_Destroy(packet);
    return 0;
}

uint32_t SockOpen(L2TP_SockRecord *record) {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    // Counted before the failure switch, so a refused open shows up too. On failure the record is
    // left untouched.
    ++s.opens;
    if (s.sock_open_fails) {
        return 1;
    }
    record->uiPeerAddr = kLnsAddr;
    record->usPeerPort = htons(1701);
    record->uiLocalAddr = kLocalAddr;
    record->usLocalPort = htons(1701);
    return 0;
}

int64_t SockSend(const uint8_t *data, uint64_t length) {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    if (s.sock_send_fails) {
        return -1;
    }
    // The socket path hands over plain bytes without an IP and UDP head, unlike the packets in
    // IpsecDown.
    s.sock.emplace_back(data, data + length);
    return static_cast<int64_t>(length);
}

void SockClose() {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    ++s.closes;
}

uint32_t PostStep(uint32_t step, uint64_t code, const char *text) {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    // The two lists grow together under one lock, and a null text is stored as an empty one, so an
    // index fits both. Failures relies on this.
    s.steps.emplace_back(step, code);
    s.step_texts.emplace_back(text != nullptr ? text : "");
    return 0;
}

uint32_t Route(uint32_t /*peer*/, uint32_t *local) {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    if (s.route_fails) {
        return 1;
    }
    *local = kLocalAddr;
    return 0;
}

void Report(uint64_t code, const char *text) {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    s.reports.emplace_back(code, text != nullptr ? text : "");
}

uint32_t Dispatch(MBUF *packet, uint64_t length) {
    Seen &s = GetSeen();
    {
        const std::lock_guard lock(s.mu);
        Bytes b = Flat(packet);
        // The length passed along must match the bytes really held in the packet.
        EXPECT_EQ(b.size(), length);
        s.dispatched.push_back(std::move(b));
    }
    (void)MBUF_Destroy(packet);
    return 0;
}

}  // namespace

Seen &GetSeen() {
    // One record serves the whole process and outlives a single test, which is why SetUp resets
    // it.
    static Seen seen;
    return seen;
}

// Picks the notify steps out of everything posted and pairs their codes with their texts. The
// result is a copy made under the lock, so it can be read while the layer runs on.
std::vector<std::pair<uint64_t, std::string>> Failures() {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    std::vector<std::pair<uint64_t, std::string>> out;
    for (size_t i = 0; i < s.steps.size(); ++i) {
        if (s.steps[i].first == L2TP_STEP_NOTIFY) {
            out.emplace_back(s.steps[i].second, s.step_texts[i]);
        }
    }
    return out;
}

void RegisterDoubles() {
    L2TP_ControllerOps ops{};
    ops.pfGetVpnType = &VpnType;
    ops.pfIpsecDataDown = &IpsecDown;
    ops.pfSockOpen = &SockOpen;
    ops.pfSockSend = &SockSend;
    ops.pfSockClose = &SockClose;
    ops.pfPostStep = &PostStep;
    ops.pfGetLocalIPbyRoute = &Route;
    ops.pfNotifyErrCode = &Report;
    ops.pfRecvDispatch = &Dispatch;
    L2TP_SetControllerOps(&ops);
}

// Puts an established tunnel in place without a handshake. The group is filled before
// L2TP_NewTunnel is given it, and the peer's id 42 is set both in the tunnel and in g_usTunnelID,
// which SendHello puts in the header.
L2TP_Tunnel *InstallTunnel(uint16_t send_window, uint16_t local_id) {
    g_stVpdnGroup = L2TP_VpdnGroup{};
    g_stVpdnGroup.usLnsNum = 1;
    g_stVpdnGroup.aulLnsAddr[0] = kLnsAddr;
    g_stVpdnGroup.ulLocalAddr = kLocalAddr;
    g_stVpdnGroup.ulHelloInterval = 60;
    std::strcpy(g_stVpdnGroup.szHostName, "lac");
    std::strcpy(g_stVpdnGroup.szPassword, "tunnel-secret");
    g_stVpdnGroup.uiRole = 2;
    g_ulTunnelID = local_id;
    g_usLocalPort = kLocalPort;
    L2TP_Tunnel *tunnel = L2TP_NewTunnel(&g_stVpdnGroup);
    tunnel->usSendWindow = send_window;
    tunnel->usPeerTunnelID = 42;
    tunnel->uiState = L2TP_TUNNEL_ESTABLISHED;
    g_usTunnelID = 42;
    g_pstTunnel = tunnel;
    return tunnel;
}

// position and length are carried from call to call: the new packet sets them, the AVP writer
// moves them on, and the finishing call needs the resulting length.
uint32_t SendHello(L2TP_Tunnel *tunnel) {
    const L2TP_LockGuard guard(L2TP_Lock());
    uint8_t *position = nullptr;
    uint64_t length = 0;
    MBUF *packet = L2TP_NewCtrlPacket(&position, &length);
    EXPECT_NE(packet, nullptr);
    EXPECT_EQ(L2TP_AvpMessageType(&position, &length, L2TP_MSG_HELLO), 0u);
    return L2TP_FinishCtrlPacket(tunnel, packet, length, g_usTunnelID);
}

Bytes PeerCtrl(uint16_t tunnel_id, uint16_t session_id, uint16_t ns, uint16_t nr, uint16_t type,
               const std::vector<PeerAvp> &avps) {
    Bytes body;
    auto put16 = [&](uint16_t v) {
        body.push_back(static_cast<uint8_t>(v >> 8));
        body.push_back(static_cast<uint8_t>(v));
    };
    auto put_avp = [&](const PeerAvp &a) {
        // The length counts the 6 header bytes, so a two-byte value with M starts with 0x8008. It
        // has 10 bits, so a value must stay within 1017 bytes to keep clear of the flags. Hidden
        // sets the bit alone; the value goes out as given.
        const auto length = static_cast<uint16_t>(6 + a.value.size());
        put16(static_cast<uint16_t>((a.m ? 0x8000 : 0) | (a.hidden ? 0x4000 : 0) | length));
        put16(0);
        put16(a.type);
        body.insert(body.end(), a.value.begin(), a.value.end());
    };
    // L2TP_MSG_NONE leaves out the Message Type; without further AVPs the result is the bare
    // 12-byte header, a plain acknowledgement.
    if (type != L2TP_MSG_NONE) {
        put_avp({L2TP_AVP_MESSAGE_TYPE, U16Value(type)});
    }
    for (const auto &a : avps) {
        put_avp(a);
    }
    Bytes out;
    const auto length = static_cast<uint16_t>(12 + body.size());
    // 0xC802 marks a control message of version 2 with length and sequence fields. A hello with
    // its single 8-byte AVP gets the length 20.
    for (uint16_t v : {uint16_t{0xC802}, length, tunnel_id, session_id, ns, nr}) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes PeerData(uint16_t tunnel_id, uint16_t session_id, const Bytes &frame, bool sequenced,
               uint16_t ns, uint16_t nr) {
    Bytes out;
    // No length field is announced, so the frame runs to the end of the packet. The sequence bit
    // 0x0800 and the Ns and Nr words have to go together, making the header 10 bytes instead of 6.
    std::vector<uint16_t> words{static_cast<uint16_t>(sequenced ? 0x0802 : 0x0002), tunnel_id,
                                session_id};
    if (sequenced) {
        words.push_back(ns);
        words.push_back(nr);
    }
    for (uint16_t v : words) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

Bytes WithHead(const Bytes &message) {
    // 20 bytes of IPv4 header and 8 of UDP, from the LNS to us. Both checksums stay zero. A
    // 12-byte message gives an IP length of 40 and a UDP length of 20.
    Bytes d(28, 0);
    const auto total = static_cast<uint16_t>(28 + message.size());
    d[0] = 0x45;
    d[2] = static_cast<uint8_t>(total >> 8);
    d[3] = static_cast<uint8_t>(total);
    d[8] = 64;
    d[9] = 17;
    std::memcpy(&d[12], &kLnsAddr, 4);
    std::memcpy(&d[16], &kLocalAddr, 4);
    d[20] = 0x06;  // 1701
    d[21] = 0xA5;
    d[22] = 0x06;
    d[23] = 0xA5;
    const auto udp = static_cast<uint16_t>(8 + message.size());
    d[24] = static_cast<uint8_t>(udp >> 8);
    d[25] = static_cast<uint8_t>(udp);
    d.insert(d.end(), message.begin(), message.end());
    return d;
}

// The receive path runs on the calling thread, so replies it sends are already recorded on return.
uint32_t Deliver(const Bytes &message) {
    const Bytes d = WithHead(message);
    return L2TP_ProcessDataUp(Packet(d), d.size());
}

std::map<uint16_t, Bytes> AvpsOf(const Bytes &d) {
    std::map<uint16_t, Bytes> out;
    // The AVPs start behind 28 bytes of IP and UDP and 12 of control header. A repeated type
    // overwrites the earlier value.
    size_t at = 28 + 12;
    while (at + 6 <= d.size()) {
        const size_t length = Be16(d, at) & 0x3FF;
        // Ends the walk at a malformed AVP. A length of 0 would otherwise leave the position where
        // it is and loop for good.
        if (length < 6 || at + length > d.size()) {
            break;
        }
        out[Be16(d, at + 4)] = Bytes(d.begin() + static_cast<long>(at + 6),
                                     d.begin() + static_cast<long>(at + length));
        at += length;
    }
    return out;
}

// Unlike Seen, this list has no mutex, so frames should be delivered and read on the same thread.
std::vector<Bytes> &PppFrames() {
    static std::vector<Bytes> frames;
    return frames;
}

uint32_t RecordPppFrame(MBUF *packet, uint64_t /*length*/) {
    PppFrames().push_back(Flat(packet));
    (void)MBUF_Destroy(packet);
    return 0;
}

void L2tpTest::StartLayer(bool tunnel_auth, const char *secret, uint64_t hello) {
    L2TP_Config config{};
    config.usLnsNum = 1;
    config.aulLnsAddr[0] = kLnsAddr;
    config.ulLocalAddr = kLocalAddr;
    config.usLocalPort = kLocalPort;
    config.ulHelloInterval = hello;
    config.ulTunnelAuth = tunnel_auth ? 1 : 0;
    std::strcpy(config.szHostName, "lac");
    std::strcpy(config.szPassword, secret);
    ASSERT_EQ(L2TP_Init(&config), 0u) << log_.Dump();
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(MessageTypeOf(sent[0]), L2TP_MSG_SCCRQ);
    ASSERT_NE(g_pstTunnel, nullptr);
    ASSERT_EQ(g_pstTunnel->uiState, L2TP_TUNNEL_WAIT_CTL_REPLY);
    // A new tunnel starts the peer's numbering at 0 again, which matters to a test that starts the
    // layer more than once.
    peer_ns_ = 0;
}

std::vector<PeerAvp> L2tpTest::GoodSccrp() {
    return {{L2TP_AVP_PROTOCOL_VERSION, {1, 0}},
            {L2TP_AVP_HOST_NAME, TextValue("lns")},
            {L2TP_AVP_FRAMING_CAP, U32Value(3)},
            {L2TP_AVP_TUNNEL_ID, U16Value(7)},
            {L2TP_AVP_RECV_WIN_SIZE, U16Value(4)}};
}

uint32_t L2tpTest::SendSccrp(const std::vector<PeerAvp> &avps) {
    // Nr 1 acknowledges the SCCRQ, and the session id is 0 because no call is known to the peer
    // yet.
    const uint32_t rc = Deliver(
        PeerCtrl(static_cast<uint16_t>(g_ulTunnelID), 0, peer_ns_, 1, L2TP_MSG_SCCRP, avps));
    ++peer_ns_;
    return rc;
}

// Leaves the sent messages taken and peer_ns_ at 2, so the peer's next message goes out with Ns 2.
// The asserts return from this method alone, and the calling test carries on after a failure.
void L2tpTest::EstablishCall(const std::vector<PeerAvp> &icrp_extra) {
    ASSERT_EQ(SendSccrp(GoodSccrp()), 0u) << log_.Dump();
    auto sent = Take();
    ASSERT_EQ(sent.size(), 2u) << log_.Dump();
    EXPECT_EQ(MessageTypeOf(sent[0]), L2TP_MSG_SCCCN);
    EXPECT_EQ(MessageTypeOf(sent[1]), L2TP_MSG_ICRQ);
    ASSERT_NE(g_pstCall, nullptr);
    ASSERT_EQ(g_pstCall->uiState, L2TP_CALL_WAIT_REPLY);
    std::vector<PeerAvp> avps{{L2TP_AVP_CALL_ID, U16Value(9)}};
    avps.insert(avps.end(), icrp_extra.begin(), icrp_extra.end());
    ASSERT_EQ(Deliver(PeerCtrl(static_cast<uint16_t>(g_ulTunnelID), g_usLocalCallID, peer_ns_++, 3,
                               L2TP_MSG_ICRP, avps)),
              0u);
    sent = Take();
    ASSERT_EQ(sent.size(), 1u) << log_.Dump();
    EXPECT_EQ(MessageTypeOf(sent[0]), L2TP_MSG_ICCN);
    ASSERT_NE(g_pstCall, nullptr);
    ASSERT_EQ(g_pstCall->uiState, L2TP_CALL_ESTABLISHED);
}

void L2tpTest::SetUp() {
    pelk::ipsc::StartMemoryForTest();
    // Measured before the layer is set up, as the level that TearDown expects to find again.
    free_before_ = pelk::ipsc::EngineMemoryFree();
    GetSeen().Reset();
    RegisterDoubles();
    L2TP_ResetRefusedSendsForTest();
    PppFrames().clear();
    L2TP_SetPppDataUp(&RecordPppFrame);
    ASSERT_EQ(L2TP_AddrInterfaceInit(), 0u);
}

void L2tpTest::TearDown() {
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        // The layer is reset while the doubles are still installed, and they are unhooked
        // afterwards. Tests also call this between cases, so SetUp has to be able to follow it
        // directly.
        L2TP_ParaInit();
        g_stL2TPCfg = L2TP_Config{};
        g_stVpdnGroup = L2TP_VpdnGroup{};
        g_usCallID = 0;
        g_ulTunnelID = 0;
        g_usTunnelID = 0;
        g_usLocalCallID = 0;
    }
    L2TP_SetControllerOps(nullptr);
    L2TP_SetPppDataUp(nullptr);
    // A test that loaded the PPP up-call leaves it bound: the next one in
    // this process starts with none.
    g_L2TP2PPP = nullptr;
    EXPECT_EQ(clock_.LiveTimers(), 0u) << "timers left armed";
    EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "engine memory not returned";
}

}  // namespace l2tp_test
