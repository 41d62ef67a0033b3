#include "sdk/l2tp_ppp/fuzz/l2tp/l2tp_fuzz_entry.h"

#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_module.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_output.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_tunnel.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_parse.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_session.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_wire.h"

namespace pelk::l2tp_fuzz {

namespace {

constexpr uint32_t kMid = 0x17;

// A control message built as the layer builds one: AVPs from offset 40 of a
// zeroed buffer, then the header; returned from the L2TP header on.
template <typename Fill>
std::vector<uint8_t> Build(uint16_t tunnel_id, uint16_t ns, uint16_t nr, Fill fill) {
    std::vector<uint8_t> buffer(L2TP_CTRL_PACKET_LEN);
    uint8_t *position = buffer.data() + L2TP_CTRL_AVP_OFFSET;
    uint64_t length = L2TP_CTRL_AVP_OFFSET;
    fill(&position, &length);
    L2TP_CtrlHead head{};
    head.ulT = head.ulL = head.ulS = 1;
    head.ulVersion = L2TP_VERSION;
    head.ulLength = length - L2TP_IPUDP_HEAD_LEN;
    head.ulTunnelID = tunnel_id;
    head.ulNs = ns;
    head.ulNr = nr;
    (void)L2TP_PutCtrlMsgHead(buffer.data() + L2TP_IPUDP_HEAD_LEN, &head);
    return {buffer.begin() + L2TP_IPUDP_HEAD_LEN, buffer.begin() + static_cast<long>(length)};
}

constexpr uint16_t kCallID = 5;

template <typename Fill>
std::vector<uint8_t> BuildCall(uint16_t tunnel_id, uint16_t session_id, uint16_t ns, uint16_t nr,
                               Fill fill) {
    std::vector<uint8_t> out = Build(tunnel_id, ns, nr, fill);
    out[6] = static_cast<uint8_t>(session_id >> 8);
    out[7] = static_cast<uint8_t>(session_id);
    return out;
}

// A sequenced data frame for the established call of the receive path.
std::vector<uint8_t> CallData() {
    return {0x08, 0x02, 0x00, 0x11, 0x00, kCallID, 0x00, 0x02, 0x00,
            0x00, 0xFF, 0x03, 0xC0, 0x21, 0x01,    0x01, 0x00, 0x04};
}

std::vector<uint8_t> DataFrame(uint64_t l, uint64_t s, uint64_t o, uint64_t offset_size) {
    L2TP_PayloadHead head{};
    head.ulL = l;
    head.ulS = s;
    head.ulO = o;
    head.ulOffsetSize = offset_size;
    head.ulVersion = L2TP_VERSION;
    head.ulTunnelID = 0x1234;
    head.ulSessionID = 0x5678;
    head.ulNs = 7;
    head.ulNr = 9;
    const uint8_t ppp[] = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
    head.ulLength = L2TP_GetPayloadHeadLenFromHead(&head) + sizeof ppp;
    std::vector<uint8_t> out(64);
    const uint64_t n = L2TP_PutPayloadHead(out.data(), out.size(), &head);
    out.resize(n);
    out.insert(out.end(), ppp, ppp + sizeof ppp);
    return out;
}

// What an SCCRP check does with each value: typed reads of its fields.
uint32_t Inspect(const L2TP_ParsedAvp &avp) {
    ByteReader r(avp.value, avp.length);
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    switch (avp.head.ulAttrType) {
        case L2TP_AVP_PROTOCOL_VERSION:
        case L2TP_AVP_FIRMWARE_REV:
        case L2TP_AVP_TUNNEL_ID:
        case L2TP_AVP_RECV_WIN_SIZE:
            return r.read_u16be(v16) ? 0 : 1;
        case L2TP_AVP_FRAMING_CAP:
        case L2TP_AVP_BEARER_CAP:
            return r.read_u32be(v32) && v32 <= 3 ? 0 : 1;
        case L2TP_AVP_CHALLENGE_RESPONSE:
            return avp.length >= 16 ? 0 : 1;
        default:
            return 0;
    }
}

uint64_t OverIpsec() {
    return L2TP_VPN_OVER_IPSEC;
}

uint32_t Discard(MBUF *packet, uint32_t /*reserved*/) {
    (void)MBUF_Destroy(packet);
    return 0;
}

}  // namespace

L2TP_Tunnel MakeParseTunnel() {
    L2TP_Tunnel tunnel{};
    std::memcpy(tunnel.szSecret, kSecret, sizeof kSecret);
    tunnel.usSendWindow = L2TP_SEND_RING;
    return tunnel;
}

std::vector<Golden> GoldenMessages() {
    L2TP_Tunnel tunnel = MakeParseTunnel();
    std::vector<Golden> out;
    out.push_back({"sccrq", Build(0, 0, 0, [&](uint8_t **p, uint64_t *n) {
                       (void)L2TP_AvpMessageType(p, n, L2TP_MSG_SCCRQ);
                       (void)L2TP_AvpProtocolVersion(p, n);
                       (void)L2TP_AvpHostName(p, n, "lac-host");
                       (void)L2TP_AvpVendorName(p, n, "TalVex");
                       (void)L2TP_AvpFramingCapability(p, n, 3);
                       (void)L2TP_AvpTunnelID(p, n, 17);
                       (void)L2TP_AvpRecvWinSize(p, n, 128);
                   })});
    out.push_back(
        {"sccrp_hidden", Build(17, 0, 1, [&](uint8_t **p, uint64_t *n) {
             (void)L2TP_AvpMessageType(p, n, L2TP_MSG_SCCRP);
             (void)L2TP_AvpProtocolVersion(p, n);
             (void)L2TP_AvpFramingCapability(p, n, 3);
             uint8_t rv[L2TP_RANDOM_VECTOR_LEN];
             for (size_t i = 0; i < sizeof rv; ++i) {
                 rv[i] = static_cast<uint8_t>(0xA0 + i);
             }
             L2TP_AvpHead rv_head{};
             rv_head.ulM = 1;
             rv_head.ulLength = L2TP_AVP_HEAD_LEN + sizeof rv;
             rv_head.ulAttrType = L2TP_AVP_RANDOM_VECTOR;
             *p += L2TP_PutAVPHead(*p, &rv_head);
             std::memcpy(*p, rv, sizeof rv);
             *p += sizeof rv;
             *n += rv_head.ulLength;
             L2TP_AvpHead hidden{};
             hidden.ulM = 1;
             hidden.ulAttrType = L2TP_AVP_HOST_NAME;
             const char name[] = "lns.example";
             (void)L2TP_PutHiddenValue(&tunnel, &hidden, p, reinterpret_cast<const uint8_t *>(name),
                                       sizeof name - 1, rv, sizeof rv, n);
             L2TP_AvpHead tid{};
             tid.ulM = 1;
             tid.ulAttrType = L2TP_AVP_TUNNEL_ID;
             const uint8_t id[2] = {0x00, 0x2A};
             (void)L2TP_PutHiddenValue(&tunnel, &tid, p, id, 2, rv, sizeof rv, n);
             (void)L2TP_AvpRecvWinSize(p, n, 4);
             const uint8_t response[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
             L2TP_AvpHead rh{};
             rh.ulM = 1;
             rh.ulLength = L2TP_AVP_HEAD_LEN + sizeof response;
             rh.ulAttrType = L2TP_AVP_CHALLENGE_RESPONSE;
             *p += L2TP_PutAVPHead(*p, &rh);
             std::memcpy(*p, response, sizeof response);
             *p += sizeof response;
             *n += rh.ulLength;
         })});
    out.push_back({"stopccn", Build(42, 1, 1, [&](uint8_t **p, uint64_t *n) {
                       (void)L2TP_AvpMessageType(p, n, L2TP_MSG_STOPCCN);
                       (void)L2TP_AvpTunnelID(p, n, 17);
                       (void)L2TP_AvpResultCode(p, n, L2TP_RESULT_GENERAL_ERROR);
                   })});
    out.push_back({"hello", Build(42, 2, 1, [&](uint8_t **p, uint64_t *n) {
                       (void)L2TP_AvpMessageType(p, n, L2TP_MSG_HELLO);
                   })});
    out.push_back({"zlb", Build(42, 3, 1, [](uint8_t **, uint64_t *) {})});
    out.push_back({"sccrp", Build(17, 0, 1, [&](uint8_t **p, uint64_t *n) {
                       (void)L2TP_AvpMessageType(p, n, L2TP_MSG_SCCRP);
                       (void)L2TP_AvpProtocolVersion(p, n);
                       (void)L2TP_AvpHostName(p, n, "lns");
                       (void)L2TP_AvpFramingCapability(p, n, 3);
                       (void)L2TP_AvpTunnelID(p, n, 42);
                       (void)L2TP_AvpRecvWinSize(p, n, 4);
                   })});
    out.push_back({"icrp", BuildCall(17, kCallID, 1, 3, [&](uint8_t **p, uint64_t *n) {
                       (void)L2TP_AvpMessageType(p, n, L2TP_MSG_ICRP);
                       (void)L2TP_AvpCallID(p, n, 9);
                       (void)L2TP_AvpRecvWinSize(p, n, 4);
                   })});
    out.push_back({"cdn", BuildCall(17, kCallID, 2, 4, [&](uint8_t **p, uint64_t *n) {
                       (void)L2TP_AvpMessageType(p, n, L2TP_MSG_CDN);
                       (void)L2TP_AvpResultCode(p, n, 1);
                       (void)L2TP_AvpCallID(p, n, 9);
                   })});
    out.push_back({"data_plain", DataFrame(0, 0, 0, 0)});
    out.push_back({"data_call", CallData()});
    out.push_back({"data_seq", DataFrame(0, 1, 0, 0)});
    out.push_back({"data_len_seq_offset", DataFrame(1, 1, 1, 3)});
    return out;
}

int RunCtrlParser(const uint8_t *data, size_t size) {
    MBUF *packet = MBUF_CreateByCopyBuffer(
        0, size, data == nullptr ? reinterpret_cast<const uint8_t *>("") : data, MBUF_TYPE_DATA,
        kMid);
    if (packet == nullptr) {
        return 1;
    }
    const L2TP_Tunnel tunnel = MakeParseTunnel();
    L2TP_CtrlHead ctrl{};
    uint16_t type = 0;
    L2TP_WalkFault fault = L2TP_WalkFault::kNone;
    const uint32_t rc =
        L2TP_WalkCtrlAvps(&tunnel, packet, g_stSccrpCheckTexts, &ctrl, &type, Inspect, &fault);
    (void)MBUF_Destroy(packet);
    return rc == 0 ? 0 : 1;
}

int RunDataHeader(const uint8_t *data, size_t size) {
    L2TP_PayloadHead head{};
    const uint64_t n = L2TP_GetPayloadHead(data, size, &head);
    uint64_t p = 0;
    uint64_t s = 0;
    uint64_t ns = 0;
    uint64_t nr = 0;
    const uint64_t m = L2TP_GetPayloadHeaderLenPF(data, size, &p, &s, &ns, &nr);
    uint16_t tid = 0;
    uint16_t sid = 0;
    const uint32_t ids = L2TP_GetIDFromPayloadHead(data, size, &tid, &sid);
    if (n == 0 || n != m || n > size || ids != 0 || head.ulMalformed != 0 ||
        head.ulVersion != L2TP_VERSION) {
        return 1;
    }
    return 0;
}

namespace {

// The stages of the receive path an input is tried against: an established
// tunnel without a call; a tunnel waiting for its SCCRP with a call waiting
// for the tunnel; an established tunnel whose call waits for its ICRP; an
// established call with data sequencing and reordering.
enum class Stage { kTunnel, kWaitReply, kWaitIcrp, kCall };

void RunStage(Stage stage, const uint8_t *data, size_t size) {
    L2TP_ParaInit();
    g_stVpdnGroup = L2TP_VpdnGroup{};
    g_stVpdnGroup.usLnsNum = 1;
    g_stVpdnGroup.aulLnsAddr[0] = 0x010012C6;
    g_stVpdnGroup.ulLocalAddr = 0x0A0012C6;
    g_stVpdnGroup.ulHelloInterval = 60;
    g_stVpdnGroup.uiRole = 2;
    std::memcpy(g_stVpdnGroup.szPassword, kSecret, sizeof kSecret);
    g_ulTunnelID = 17;
    g_usLocalCallID = kCallID;
    L2TP_Tunnel *tunnel = L2TP_NewTunnel(&g_stVpdnGroup);
    if (tunnel == nullptr) {
        return;
    }
    tunnel->uiState =
        stage == Stage::kWaitReply ? L2TP_TUNNEL_WAIT_CTL_REPLY : L2TP_TUNNEL_ESTABLISHED;
    tunnel->usPeerTunnelID = stage == Stage::kWaitReply ? 0 : 42;
    g_pstTunnel = tunnel;
    for (int i = 0; i < 2; ++i) {
        uint8_t *position = nullptr;
        uint64_t length = 0;
        MBUF *hello = L2TP_NewCtrlPacket(&position, &length);
        if (hello != nullptr) {
            (void)L2TP_AvpMessageType(&position, &length, L2TP_MSG_HELLO);
            (void)L2TP_FinishCtrlPacket(tunnel, hello, length, 42);
        }
    }
    if (stage != Stage::kTunnel) {
        auto *call = new L2TP_Call{};
        call->usLocalCallID = kCallID;
        call->usDynamicSeq = 1;
        call->pstGroup = &g_stVpdnGroup;
        call->pstCallRequest = new L2TP_CallRequest{};
        switch (stage) {
            case Stage::kWaitReply:
                call->uiState = L2TP_CALL_WAIT_TUNNEL;
                break;
            case Stage::kWaitIcrp:
                call->uiState = L2TP_CALL_WAIT_REPLY;
                call->pstTunnel = tunnel;
                tunnel->ulRecvNext = tunnel->ulNr = 1;
                break;
            default:
                call->uiState = L2TP_CALL_ESTABLISHED;
                call->pstTunnel = tunnel;
                call->usPeerCallID = 9;
                call->ulDataSeq = 1;
                call->usReorderLimit = 4;
                tunnel->ulRecvNext = tunnel->ulNr = 2;
                break;
        }
        g_pstCall = call;
    }
    const L2TP_SockRecord record{0x010012C6, 0xA506, 0x0A0012C6, 0xA506};
    L2TP_Sock_Receive(data, static_cast<int64_t>(size), &record);
    // Two further copies: repeats, and reordering against what was buffered.
    L2TP_Sock_Receive(data, static_cast<int64_t>(size), &record);
}

}  // namespace

void RunReceivePath(const uint8_t *data, size_t size) {
    static pelk::ipsc::ManualClock clock;
    const pelk::ipsc::ScopedClock use(&clock);
    const L2TP_LockGuard guard(L2TP_Lock());
    const L2TP_ControllerOps previous = L2TP_GetControllerOps();
    const L2TP_ServiceFn service = g_L2TP2Service;
    L2TP_ControllerOps ops{};
    ops.pfGetVpnType = &OverIpsec;
    ops.pfIpsecDataDown = &Discard;
    L2TP_SetControllerOps(&ops);
    g_L2TP2Service = &L2TP_SendPacket;

    for (Stage stage : {Stage::kTunnel, Stage::kWaitReply, Stage::kWaitIcrp, Stage::kCall}) {
        RunStage(stage, data, size);
        // The timers an input armed run once.
        clock.Advance(3000);
    }
    L2TP_ParaInit();
    g_stVpdnGroup = L2TP_VpdnGroup{};
    g_ulTunnelID = 0;
    g_usLocalCallID = 0;
    g_usTunnelID = 0;
    g_L2TP2Service = service;
    L2TP_SetControllerOps(&previous);
}

int RunMessageChecks(const uint8_t *data, size_t size) {
    MBUF *packet = MBUF_CreateByCopyBuffer(
        0, size, data == nullptr ? reinterpret_cast<const uint8_t *>("") : data, MBUF_TYPE_DATA,
        kMid);
    if (packet == nullptr) {
        return 1;
    }
    const uint16_t tunnel_id = g_usTunnelID;
    L2TP_Tunnel tunnel = MakeParseTunnel();
    tunnel.usTunnelAuth = 1;
    tunnel.stLocalChallenge.usInUse = 1;
    L2TP_Call call{};
    call.pstTunnel = &tunnel;
    uint32_t flag = 0;
    int refused = 0;
    refused += L2TP_CheckSCCRP(packet, &tunnel, &flag) != 0 ? 1 : 0;
    L2TP_Tunnel *found = &tunnel;
    refused += L2TP_CheckStopCCN(packet, &found, &flag) != 0 ? 1 : 0;
    refused += L2TP_CheckICRP(packet, &call, &flag) != 0 ? 1 : 0;
    refused += L2TP_CheckCDN(packet, &call, &flag) != 0 ? 1 : 0;
    (void)MBUF_Destroy(packet);
    g_usTunnelID = tunnel_id;
    return refused == 0 ? 0 : 1;
}

}  // namespace pelk::l2tp_fuzz
