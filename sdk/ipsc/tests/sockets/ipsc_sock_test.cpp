// The controller's sockets over an in-memory gateway connection (a real UDP
// descriptor, so that binding runs, but sends and connects recorded): ports
// with and without a proxy, connect texts, proxy failure codes, the send
// record's flags, the dotted-address test, and the IKE's two sockets with
// the UDP 4500 framing and the ESP hand-off.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc/fuzz/sockets/ipsc_sock_entry.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/ipsc/sockets/ipsc_ike_sock.h"

// The in-memory connection: the path sees it only through the operations.
struct NetcSocket {
    // Channel hands out the address of this member, so a channel pointer lives only as long as the
    // socket and dangles once Close has deleted it.
    cswm_channel channel;
    int fd;
    int32_t err;
    // In host order: the port test compares it directly with 1701, 1524 and 5524, while the ports
    // in the address records go through ntohs first.
    uint16_t udp_port;
    std::string address;
    // Set by any option other than the address, whatever its value, so it is also true when the
    // proxy type is 0.
    bool proxy_given;
};

namespace {

using Bytes = std::vector<uint8_t>;

// The operations below are plain functions without a context argument, so what a test sets and
// what they record meet in this one global, which SetUp replaces before each test.
struct World {
    std::vector<std::pair<std::string, Bytes>> sent;  // connect text, datagram
    std::vector<std::pair<uint32_t, std::string>> reports;
    std::vector<Bytes> ike_up;
    std::vector<Bytes> esp_up;
    // 0 lets Connect succeed; any other value makes it fail and is what Err then returns for that
    // socket.
    int32_t connect_err = 0;
    int closed = 0;
    int binds = 0;
    // Each Recv takes one entry from the front. An empty entry is a datagram of length 0, whereas
    // an empty list makes Recv return -1.
    std::vector<Bytes> to_receive;
};
World g;

NetcSocket *New(uint32_t) {
    auto *s = new NetcSocket{};
    s->fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The tests open sockets on the same fixed local ports again and again; address reuse keeps an
    // earlier one from getting in the way of the next.
    int one = 1;
    (void)setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    return s;
}
uint32_t SetOpt(NetcSocket *s, uint32_t id, const void *v) {
    if (id == IPSC_NETC_OPT_ADDRESS) {
        s->address = static_cast<const char *>(v);
    } else {
        s->proxy_given = true;
    }
    return 0;
}
uint32_t Connect(NetcSocket *s) {
    s->err = g.connect_err;
    return g.connect_err != 0 ? 1 : 0;
}
// The bytes are copied because the send path frees its buffer afterwards. The whole length is
// returned, so a partial send does not occur here.
int32_t Send(NetcSocket *s, const void *d, uint32_t n) {
    g.sent.emplace_back(
        s->address, Bytes(static_cast<const uint8_t *>(d), static_cast<const uint8_t *>(d) + n));
    return static_cast<int32_t>(n);
}
// Owns the end of the socket: the descriptor is closed first because it is stored in the object
// that is then deleted.
uint32_t Close(NetcSocket *s) {
    close(s->fd);
    delete s;
    g.closed++;
    return 0;
}
int32_t Fd(NetcSocket *s) {
    return s->fd;
}
int32_t Err(NetcSocket *s) {
    return s->err;
}
void UdpPort(NetcSocket *s, uint16_t p) {
    s->udp_port = p;
}
cswm_channel *Channel(NetcSocket *s) {
    return &s->channel;
}
// Counts the call before judging it, so a refused bind is counted too. Only read interest with
// delivery on the loop gets the positive id; any other combination gets -1.
int32_t Bind(cswm_channel *, uint32_t interest, uint32_t mode, cswm_channel_cb, void *) {
    g.binds++;
    return interest == CSWM_EV_READ && mode == CSWM_DELIVER_LOOP ? 1 : -1;
}
// Behaves like a datagram receive: what does not fit into size is cut off and lost, because the
// entry has already left the list.
int32_t Recv(cswm_chid, void *buf, uint32_t size) {
    if (g.to_receive.empty()) {
        return -1;
    }
    Bytes b = g.to_receive.front();
    g.to_receive.erase(g.to_receive.begin());
    uint32_t n = b.size() < size ? static_cast<uint32_t>(b.size()) : size;
    // An empty vector may give a null data pointer, which memcpy must not be handed even for
    // length 0.
    if (n != 0) {
        std::memcpy(buf, b.data(), n);
    }
    return static_cast<int32_t>(n);
}
uint32_t Report(uint32_t code, const char *text) {
    g.reports.emplace_back(code, text);
    return 0;
}
// The receiver owns the buffer it is given, so it is freed here after the copy; otherwise the
// memory check in TearDown would fail.
uint32_t IkeUp(uint8_t *d, uint32_t n) {
    g.ike_up.emplace_back(d, d + n);
    (void)VOS_Free(d);
    return 0;
}
// Takes ownership of the MBUF like IkeUp does of its buffer. The copy covers the total data
// length, so the recorded bytes include the 20-byte IPv4 head that hlen announces.
uint32_t EspUp(MBUF *m, uint32_t hlen) {
    Bytes b(m->ulTotalDataLength);
    EXPECT_EQ(hlen, 20u);
    EXPECT_EQ(MBUF_CopyDataFromMBufToBuffer(m, 0, b.size(), b.data()), 0u);
    g.esp_up.push_back(b);
    (void)MBUF_Destroy(m);
    return 0;
}

// Filled by position, so the order must follow the struct. The address lookups stay null here; the
// route test sets them in a copy of its own.
const IPSC_NETC_OPS_S kOps = {New, SetOpt,  Connect, Send,    Close,  Fd,
                              Err, UdpPort, Channel, nullptr, nullptr};

// Puts the doubles into the process-wide hooks and gives each test fresh proxy and socket
// settings. The sockets under test are globals as well, so TearDown closes them before it compares
// the engine's free memory with the value taken at the start.
class IpscSockets : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        // Taken once the engine's memory is up but before the test allocates from it, so that
        // TearDown can demand exactly the same amount.
        free_before_ = pelk::ipsc::EngineMemoryFree();
        g = World{};
        IPSC_COMM_SetNetcOps(&kOps);
        g_pfIPSCNotifyErrCode = Report;
        g_pfIPSCChannelBind = Bind;
        g_pfIPSCChannelRecv = Recv;
        g_stProxyConf = IPSC_PROXY_S{};
        *g_pstSocketCfg = IPSC_SOCKET_CFG_S{};
        g_pstSocketCfg->ulPeerAddr = htonl(0xc6120001);   // 198.18.0.1
        g_pstSocketCfg->ulLocalAddr = htonl(0xc6120002);  // 198.18.0.2
        IPSC_COMM_SOCK_INTERFACE_S t{EspUp, IkeUp, nullptr};
        ASSERT_EQ(IPSC_COMM_SockRecvInterfaceInit(&t), 0u);
        // Restarts the identification of the IPv4 heads, so that the framing test can expect 1000
        // and then 1001 whatever ran before it.
        IKE_NATSock_ResetIpId();
    }
    void TearDown() override {
        // Runs for all four sockets whether or not the test opened them, so closing has to accept
        // one that is not open. Tests such as SendRecordsByFlag leave their sockets to this.
        IPSC_COMM_CloseSock(&g_stIKESockinfo);
        IPSC_COMM_CloseSock(&g_stIKENATSockinfo);
        IPSC_COMM_CloseSock(&g_stIPSCL2TPSockinfo);
        IPSC_COMM_CloseSock(&g_stESPSockinfo);
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "memory leaked";
    }
    // The send path frees the buffer it gets, so the bytes must come from the engine's allocator
    // and not from a vector.
    static uint8_t *Heap(const Bytes &b) {
        auto *p = static_cast<uint8_t *>(VOS_Malloc(ike::IKE_MEM_MID, b.empty() ? 1 : b.size()));
        std::memcpy(p, b.data(), b.size());
        return p;
    }
    pelk::ipsc::LogRecorder log_;
    uint64_t free_before_ = 0;
};

TEST_F(IpscSockets, PortsAndConnectTextsWithAndWithoutProxy) {
    struct C {
        uint32_t flag;
        uint16_t local;
        uint16_t peer;
        const char *text;
    };
    const C cases[] = {{0, 1701, 1701, "198.18.0.1:1701"},
                       {1, 1524, 500, "198.18.0.1:500"},
                       {2, 5524, 4500, "198.18.0.1:4500"}};
    // 0 means no proxy; 16 and 256 are two proxy types that must give the same ports.
    for (uint16_t proxy : {0, 16, 256}) {
        g_stProxyConf.usType = proxy;
        for (const C &c : cases) {
            SCOPED_TRACE(std::to_string(proxy) + "/" + std::to_string(c.flag));
            IPSC_SockInfo r{};
            ASSERT_EQ(IPSC_COMM_InitUDP(&r, c.flag), 0u) << log_.Dump();
            EXPECT_EQ(ntohs(r.stLocal.usPort), c.local);
            // With a proxy the peer record carries the local port, yet the connect text keeps the
            // gateway's: for flag 1 that is 1524 here and still 500 in the text below.
            EXPECT_EQ(ntohs(r.stPeer.usPort), proxy != 0 ? c.local : c.peer);
            EXPECT_EQ(r.stLocal.uiAddr, htonl(0xc6120002));
            EXPECT_EQ(r.stPeer.uiAddr, htonl(0xc6120001));
            EXPECT_EQ(r.pstSock->udp_port, c.local);
            EXPECT_TRUE(r.pstSock->proxy_given);
            // None of the expected ports is in this record, so the port in the text can only come
            // from the flag.
            IPSC_SOCKADDR_S peer{0, 2, 0, htonl(0xc6120001), {}};
            char text[IPSC_CONN_TEXT_LEN];
            ASSERT_EQ(IPSC_COMM_buildvalname(text, &peer, c.flag), 0u);
            EXPECT_STREQ(text, c.text);
            // r is local to the loop and TearDown does not know it, so it has to be closed here.
            IPSC_COMM_CloseSock(&r);
        }
    }
    IPSC_SOCKADDR_S peer{0, 2, 0, htonl(0xc6120001), {}};
    char text[IPSC_CONN_TEXT_LEN];
    for (uint32_t flag : {3u, 4u}) {
        ASSERT_EQ(IPSC_COMM_buildvalname(text, &peer, flag), 0u);
        EXPECT_STREQ(text, "198.18.0.1:4500");
    }
    EXPECT_EQ(IPSC_COMM_buildvalname(text, &peer, 8), 1u);
    // Flag 3 has a connect text, as shown above, but no peer port to look up.
    uint16_t port = 0;
    EXPECT_EQ(IPSC_COMM_SockGetPeerPort(&port, 3), 1u);
    EXPECT_TRUE(log_.Has(DDM_MOD_IPSC, 3, "[Get peer port failed][reason:unkown event]"));
    EXPECT_EQ(IPSC_COMM_SockGetLocalPort(&port, 9), 1u);
    EXPECT_TRUE(log_.Has(DDM_MOD_IPSC, 3, "[Get local port failed][reason:invalid flag]"));
    EXPECT_EQ(IPSC_COMM_SockGetPort(nullptr, nullptr, 1), 1u);
    NetcSocket *s = nullptr;
    EXPECT_EQ(IPSC_COMM_GetSockByFlag(&s, 5), 1u);
    EXPECT_TRUE(log_.Has(DDM_MOD_IPSC, 3, "[Get sock info by flag failed][reason:unknown event]"));
}

uint64_t LocalIp(uint64_t peer) {
    return peer == htonl(0xc6120009) ? htonl(0xc6120002) : 0;
}
// Gives the address in host order while LocalIp expects network order, so the lookup through a
// proxy name works only if the caller converts in between.
uint32_t Resolve(const char *text, uint64_t *addr) {
    if (std::strcmp(text, "proxy.test") != 0) {
        return 1;
    }
    *addr = 0xc6120009;
    return 0;
}

TEST_F(IpscSockets, LocalAddressByRouteToThePeerOrTheProxy) {
    IPSC_NETC_OPS_S ops = kOps;
    ops.pfGetLocalIP = LocalIp;
    ops.pfGetIpAddressByName = Resolve;
    IPSC_COMM_SetNetcOps(&ops);
    uint64_t local = 0;
    EXPECT_EQ(IPSC_COMM_GetLocalIPbyRoute(htonl(0xc6120009), &local), 0u);
    EXPECT_EQ(local, htonl(0xc6120002));
    EXPECT_EQ(IPSC_COMM_GetLocalIPbyRoute(htonl(0xc6120001), &local), 1u);
    EXPECT_TRUE(log_.Has(DDM_MOD_IPSC, 3, "[Get Local IP by route table failed]"));
    // With a proxy the route to the proxy counts.
    g_stProxyConf.usType = 16;
    std::strcpy(g_stProxyConf.szHost, "proxy.test");
    // Cleared so that the address left by the first lookup cannot pass for the result of this one.
    local = 0;
    EXPECT_EQ(IPSC_COMM_GetLocalIPbyRoute(htonl(0xc6120001), &local), 0u);
    EXPECT_EQ(local, htonl(0xc6120002));
    std::strcpy(g_stProxyConf.szHost, "unknown.test");
    EXPECT_EQ(IPSC_COMM_GetLocalIPbyRoute(htonl(0xc6120001), &local), 1u);
    // One report in all: the unresolved proxy name sends 0x80004, while the missing route earlier
    // was only logged.
    ASSERT_EQ(g.reports.size(), 1u);
    EXPECT_EQ(g.reports[0].first, 0x80004u);
    // ops ends with this test, so the static table goes back in before TearDown uses the
    // operations.
    IPSC_COMM_SetNetcOps(&kOps);
}

TEST_F(IpscSockets, CheckIsIP) {
    struct C {
        const char *text;
        uint32_t result;
    };
    // 0 means the text is an address, 1 that it is not. The refused texts have too few or too many
    // parts, empty parts, a part above 255, or characters other than digits and dots, the trailing
    // space included.
    const C cases[] = {
        {"198.18.0.1", 0}, {"0.0.0.0", 0},  {"255.255.255.255", 0}, {"198.18.0", 1},
        {"1.2.3.4.5", 1},  {"a.b.c.d", 1},  {"198.18.0.256", 1},    {"", 1},
        {"1..2.3", 1},     {".1.2.3", 1},   {"1.2.3.", 1},          {"1.2.3.4 ", 1},
        {"gw.example", 1}, {"1.2.3.-4", 1},
    };
    for (const C &c : cases) {
        EXPECT_EQ(IPSC_COMM_CheckIsIP(c.text), c.result) << c.text;
    }
    EXPECT_EQ(IPSC_COMM_CheckIsIP(nullptr), 1u);
}

TEST_F(IpscSockets, ConnectFailuresReportProxyCodesOnlyWithAProxy) {
    struct C {
        uint16_t proxy;
        int32_t err;
        uint32_t code;
    };
    // The last case repeats error -16 without a proxy: the same failure that gives 0x8002D with
    // one must then be logged but not reported.
    for (C c : {C{16, -16, 0x8002D}, C{256, -15, 0x8002C}, C{16, -7, 0x8002E}, C{0, -16, 0}}) {
        SCOPED_TRACE(c.err);
        g.reports.clear();
        g_stProxyConf.usType = c.proxy;
        g.connect_err = c.err;
        // Opening succeeds in every case, since connect_err only takes effect in Connect, which is
        // reached through the next call.
        ASSERT_EQ(IPSC_COMM_InitUDP(&g_stIKESockinfo, 1), 0u);
        EXPECT_EQ(IPSC_COMM_ConnSetopt(1), 1u);
        EXPECT_TRUE(log_.Has(DDM_MOD_IPSC, 3, "[Conn setopt failed][reason:netc connect error]"));
        if (c.code == 0) {
            EXPECT_TRUE(g.reports.empty());
        } else {
            ASSERT_EQ(g.reports.size(), 1u);
            EXPECT_EQ(g.reports[0].first, c.code);
        }
        IPSC_COMM_CloseSock(&g_stIKESockinfo);
    }
}

TEST_F(IpscSockets, SendRecordsByFlag) {
    ASSERT_EQ(IPSC_COMM_InitUDP(&g_stIKESockinfo, 1), 0u);
    // This step gives the socket its connect text, which Send records next to the datagram.
    ASSERT_EQ(IPSC_COMM_ConnSetopt(1), 0u);
    ike::IPSC_SendMsg m{Heap({1, 2, 3}), 3, 1, 0};
    EXPECT_EQ(IPSC_SendPacket(&m, nullptr), 0u);
    ASSERT_EQ(g.sent.size(), 1u);
    EXPECT_EQ(g.sent[0].first, "198.18.0.1:500");
    EXPECT_EQ(g.sent[0].second, (Bytes{1, 2, 3}));
    // No socket on flag 2, flag 5 unknown, flag 8 out of range: refused,
    // the buffer freed every time (the leak check in TearDown).
    for (uint64_t flag : {2u, 5u, 8u}) {
        ike::IPSC_SendMsg bad{Heap({9}), 1, flag, 0};
        EXPECT_EQ(IPSC_SendPacket(&bad, nullptr), 1u);
    }
    EXPECT_TRUE(log_.Has(DDM_MOD_IPSC, 3, "[Sock send failed][reason:invalid flag]"));
    EXPECT_EQ(IPSC_SendPacket(nullptr, nullptr), 1u);
    // An MBUF on the ESP socket goes without its IPv4 head.
    ASSERT_EQ(IPSC_COMM_InitUDP(&g_stESPSockinfo, 4), 0u);
    Bytes pkt{0xde, 0xad, 0xbe, 0xef};
    // Twenty filler bytes take the place of the IPv4 head, so the packet is 24 bytes long and the
    // last 4 must go out.
    pkt.insert(pkt.begin(), 20, 0x45);
    MBUF *mb = MBUF_CreateByCopyBuffer(0, pkt.size(), pkt.data(), MBUF_TYPE_DATA, 300);
    // For flag 4 the data pointer is really an MBUF, hence the cast. The send takes it over, so
    // the test does not destroy it.
    ike::IPSC_SendMsg esp{reinterpret_cast<uint8_t *>(mb), pkt.size(), 4, 0};
    EXPECT_EQ(IPSC_COMM_SockSend(&esp), 0u);
    EXPECT_EQ(g.sent.back().second, (Bytes{0xde, 0xad, 0xbe, 0xef}));
}

TEST_F(IpscSockets, NatSocketFraming) {
    IPSC_SockInfo r{};
    r.stPeer.uiAddr = htonl(0xc6120001);
    r.stLocal.uiAddr = htonl(0xc6120002);
    EXPECT_EQ(IKE_NATSock_Handler(Bytes(4, 0).data(), 4, &r), 1u);  // the marker alone
    EXPECT_TRUE(g.ike_up.empty());
    // Four zero bytes mark an IKE message and are removed before it is handed on: 5 bytes in, the
    // single byte 0x77 out.
    EXPECT_EQ(IKE_NATSock_Handler(Bytes{0, 0, 0, 0, 0x77}.data(), 5, &r), 0u);
    ASSERT_EQ(g.ike_up.size(), 1u);
    EXPECT_EQ(g.ike_up[0], Bytes{0x77});
    const uint8_t ff = 0xff;
    // A datagram shorter than the marker cannot carry it, so even one byte goes to the ESP side.
    EXPECT_EQ(IKE_NATSock_Handler(&ff, 1, &r), 0u);
    Bytes big(2048, 0xab);
    EXPECT_EQ(IKE_NATSock_Handler(big.data(), 2048, &r), 0u);
    ASSERT_EQ(g.esp_up.size(), 2u);
    const Bytes &p = g.esp_up[0];
    ASSERT_EQ(p.size(), 21u);
    EXPECT_EQ(p[0], 0x45);
    // Bytes 2 and 3 hold the total length in network order: 20 for the head plus 1 of payload.
    EXPECT_EQ((p[2] << 8) | p[3], 21);
    EXPECT_EQ((p[4] << 8) | p[5], 1000);
    EXPECT_EQ(p[8], 127);
    EXPECT_EQ(p[9], 50);
    // The head is built as if received from the wire: the peer is the source and the local address
    // the destination.
    EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 16), (Bytes{198, 18, 0, 1}));
    EXPECT_EQ(Bytes(p.begin() + 16, p.begin() + 20), (Bytes{198, 18, 0, 2}));
    EXPECT_EQ(IN_CksumBuffer(p.data(), 20), 0);  // a valid header sums to zero
    EXPECT_EQ(p[20], 0xff);
    const Bytes &q = g.esp_up[1];
    // 2048 bytes is the largest datagram accepted, and the 20-byte head is added on top of it.
    EXPECT_EQ(q.size(), 2068u);
    EXPECT_EQ((q[4] << 8) | q[5], 1001);
    EXPECT_EQ(IN_CksumBuffer(q.data(), 20), 0);
    // Longer than the IKE's largest datagram: dropped, not cut.
    Bytes over(2049, 0xab);
    EXPECT_EQ(IKE_NATSock_Handler(over.data(), 2049, &r), 1u);
    EXPECT_EQ(g.esp_up.size(), 2u);
    EXPECT_EQ(IKE_NATSock_Handler(nullptr, 3, &r), 1u);
    EXPECT_EQ(IKE_NATSock_Handler(&ff, 0, &r), 1u);
}

TEST_F(IpscSockets, TaskStartBindsBothSocketsAndReceivesOnThem) {
    g_pstSocketCfg->uiIkeSwitch = 1;
    g_pstSocketCfg->uiIkeNatSwitch = 1;
    ASSERT_EQ(IKE_TaskRun_Init(), 0u) << log_.Dump();
    EXPECT_EQ(g.binds, 2);
    ASSERT_NE(g_stIKESockinfo.pstSock, nullptr);
    EXPECT_EQ(g_stIKESockinfo.pstSock->address, "198.18.0.1:500");
    EXPECT_EQ(g_stIKENATSockinfo.pstSock->address, "198.18.0.1:4500");
    // An empty datagram is dropped without a word; the datagram after it is
    // read; one over the largest size is refused.
    g.to_receive = {Bytes{}, Bytes{1, 2, 3}, Bytes(2049, 1)};
    // Recv cuts to the caller's size, so the 2049-byte datagram is recognised as too long only
    // because the callback reads with room for more than 2048 bytes.
    for (int i = 0; i < 3; i++) {
        (void)IKE_Sock_RecvCB(1, CSWM_EV_READ, &g_stIKESockinfo);
    }
    EXPECT_EQ(log_.Count(DDM_MOD_IKE, 3, "[Receive IKE CB failed][reason:sock handler error]"), 1u);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[IKE Handler failed][reason:datagram over 2048 bytes]"));
    EXPECT_FALSE(log_.Has(DDM_MOD_IKE, 3, "invalid parameter"));
    ASSERT_EQ(g.ike_up.size(), 1u);
    EXPECT_EQ(g.ike_up[0], (Bytes{1, 2, 3}));
    g.to_receive = {Bytes{}, Bytes{0, 0, 0, 0, 9, 9}};
    (void)IKE_NATSock_RecvCB(2, CSWM_EV_READ, &g_stIKENATSockinfo);
    (void)IKE_NATSock_RecvCB(2, CSWM_EV_READ, &g_stIKENATSockinfo);
    // Both matches date from the oversized datagram on the first socket, one line from the
    // callback and one from the handler. The empty datagram and the good one here add none.
    EXPECT_EQ(log_.Count(DDM_MOD_IKE, 3, "failed"), 2u) << log_.Dump();
    ASSERT_EQ(g.ike_up.size(), 2u);
    EXPECT_EQ(g.ike_up.back(), (Bytes{9, 9}));
    EXPECT_TRUE(g.esp_up.empty());
    // Closes both sockets and clears their pointers, so the closing in TearDown finds nothing left
    // to close a second time.
    IKE_TaskRun_UnInit();
    EXPECT_EQ(g.closed, 2);
    EXPECT_EQ(g_stIKESockinfo.pstSock, nullptr);
    EXPECT_TRUE(log_.Has(DDM_MOD_IPSC, 1, "[Uninit IKE task][start]"));
}

TEST_F(IpscSockets, HostileNatDatagramsThroughTheEntry) {
    // Exactly one of ike and esp is filled in each entry; the checks at the end choose their
    // branch by whether ike is empty.
    struct Good {
        Bytes datagram;
        Bytes ike;  // the IKE message handed on, or
        Bytes esp;  // the ESP packet behind the IPv4 head built for it
    };
    const Good goods[] = {
        {Bytes{0, 0, 0, 0, 1, 2, 3}, Bytes{1, 2, 3}, {}},
        {Bytes{0xff}, {}, Bytes{0xff}},
        {Bytes(64, 0x11), {}, Bytes(64, 0x11)},
    };
    for (const Good &c : goods) {
        const Bytes &good = c.datagram;
        // Tries every prefix, from nothing up to the whole datagram. The results are ignored
        // because a prefix may be valid or not; what counts is that the calls return and leave no
        // memory behind.
        for (size_t n = 0; n <= good.size(); n++) {
            (void)ipsc_nat_sock_entry(good.data(), n);
        }
        // Flips one bit at a time: bit 10, for example, is mask 0x04 in byte 1. A flip within the
        // four zero bytes turns the IKE message into an ESP packet, so both paths are reached from
        // the first entry.
        for (size_t bit = 0; bit < good.size() * 8; bit++) {
            Bytes m = good;
            m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            (void)ipsc_nat_sock_entry(m.data(), m.size());
        }
        EXPECT_EQ(ipsc_nat_sock_entry(good.data(), good.size()), 0) << good.size();
        // The entry puts its own receivers in and takes them out again: with
        // ours back, the good datagram is still handed on, whole.
        g = World{};
        IPSC_COMM_SOCK_INTERFACE_S t{EspUp, IkeUp, nullptr};
        ASSERT_EQ(IPSC_COMM_SockRecvInterfaceInit(&t), 0u);
        IPSC_SockInfo r{};
        r.stPeer.uiAddr = htonl(0xc6120001);
        r.stLocal.uiAddr = htonl(0xc6120002);
        EXPECT_EQ(IKE_NATSock_Handler(good.data(), static_cast<int32_t>(good.size()), &r), 0u)
            << good.size();
        if (c.ike.empty()) {
            EXPECT_TRUE(g.ike_up.empty()) << good.size();
            ASSERT_EQ(g.esp_up.size(), 1u) << good.size();
            const Bytes &p = g.esp_up[0];
            // For the 64-byte datagram this is 84.
            ASSERT_EQ(p.size(), 20 + c.esp.size()) << good.size();
            EXPECT_EQ(p[9], 50) << good.size();
            EXPECT_EQ(IN_CksumBuffer(p.data(), 20), 0) << good.size();
            EXPECT_EQ(Bytes(p.begin() + 20, p.end()), c.esp) << good.size();
        } else {
            EXPECT_TRUE(g.esp_up.empty()) << good.size();
            ASSERT_EQ(g.ike_up.size(), 1u) << good.size();
            EXPECT_EQ(g.ike_up[0], c.ike) << good.size();
        }
    }
}

}  // namespace
