/*
 * Replaces the task's surroundings with fakes that all report into the one World behind W(). SetUp
 * installs the connection operations, the bind and receive hooks, the receive dispatch and the
 * step post. A connection the path opens then runs through New, Connect and Bind, while queued
 * datagrams leave through Recv and, once accepted, end in RecordDataUp. TearDown stops the task
 * first and only then compares sockets, timers and engine memory with the state at the start.
 */
#include "sdk/ipsc/tests/task/task_fixture.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsc/task/ipsec_task.h"

// The in-memory connection: the path sees it only through the operations.
struct NetcSocket {
    cswm_channel channel;
    int fd;
    int32_t err;
    std::string address;
};

namespace pelk::ipsec::task_test {
namespace {

NetcSocket *New(uint32_t) {
    // A refused creation returns before created is raised, so the created and closed counts still
    // match at teardown.
    if (W().fail_new) {
        return nullptr;
    }
    auto *s = new NetcSocket{};
    s->fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    (void)setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    W().created++;
    return s;
}
uint32_t SetOpt(NetcSocket *s, uint32_t id, const void *v) {
    if (id == IPSC_NETC_OPT_ADDRESS) {
        s->address = static_cast<const char *>(v);
    }
    return 0;
}
uint32_t Connect(NetcSocket *s) {
    W().connects.push_back(s->address);
    s->err = W().fail_connect ? -1 : 0;
    return W().fail_connect ? 1 : 0;
}
int32_t Send(NetcSocket *s, const void *d, uint32_t n) {
    const auto *p = static_cast<const uint8_t *>(d);
    W().sent.push_back({s->address, Bytes(p, p + n)});
    return static_cast<int32_t>(n);
}
uint32_t Close(NetcSocket *s) {
    close(s->fd);
    delete s;
    W().closed++;
    return 0;
}
int32_t Fd(NetcSocket *s) {
    return s->fd;
}
int32_t Err(NetcSocket *s) {
    return s->err;
}
void UdpPort(NetcSocket *, uint16_t) {}
cswm_channel *Channel(NetcSocket *s) {
    return &s->channel;
}
int32_t Bind(cswm_channel *, uint32_t interest, uint32_t mode, cswm_channel_cb cb, void *user) {
    W().binds++;
    // Only read interest with loop delivery is accepted, so a start that registers in another way
    // fails just as it does with fail_bind.
    if (W().fail_bind || interest != CSWM_EV_READ || mode != CSWM_DELIVER_LOOP) {
        return -1;
    }
    W().bound_cb = cb;
    W().bound_user = user;
    return 1;
}
int32_t Recv(cswm_chid, void *buf, uint32_t size) {
    if (W().to_receive.empty()) {
        return -1;
    }
    Bytes b = W().to_receive.front();
    W().to_receive.erase(W().to_receive.begin());
    // One call takes one datagram off the queue. What does not fit is lost: 100 bytes read with
    // size 64 return 64, and the other 36 are gone.
    const uint32_t n = b.size() < size ? static_cast<uint32_t>(b.size()) : size;
    if (n != 0) {
        std::memcpy(buf, b.data(), n);
    }
    return static_cast<int32_t>(n);
}

}  // namespace

World &W() {
    static World world;
    return world;
}

const IPSC_NETC_OPS_S kFakeOps = {New, SetOpt,  Connect, Send,    Close,  Fd,
                                  Err, UdpPort, Channel, nullptr, nullptr};

// The recorder stands at the end of the packet's path and so owns the MBUF: it copies the bytes
// out and destroys it. Without that the engine memory check in TearDown would fail.
uint32_t RecordDataUp(MBUF *m, uint32_t hlen) {
    Bytes b(m->ulTotalDataLength);
    EXPECT_EQ(MBUF_CopyDataFromMBufToBuffer(m, 0, b.size(), b.data()), 0u);
    W().data_up.push_back({b, hlen});
    (void)MBUF_Destroy(m);
    return 0;
}

uint32_t RecordPost(uint32_t step, uint64_t code, const char *text) {
    W().posts.push_back({step, code, text != nullptr ? text : "", text != nullptr});
    return 0;
}

uint32_t PeerAddr() {
    return htonl(0xc6120001);
}
uint32_t LocalAddr() {
    return htonl(0xc6120002);
}

void TaskTest::SetUp() {
    pelk::ipsc::StartMemoryForTest();
    free_before_ = pelk::ipsc::EngineMemoryFree();
    // World is a static that outlives each test, so the records and failure flags of the previous
    // one are dropped here.
    W() = World{};
    IPSC_COMM_SetNetcOps(&kFakeOps);
    g_pfIPSCChannelBind = Bind;
    g_pfIPSCChannelRecv = Recv;
    g_stProxyConf = IPSC_PROXY_S{};
    *g_pstSocketCfg = IPSC_SOCKET_CFG_S{};
    g_pstSocketCfg->ulPeerAddr = PeerAddr();
    g_pstSocketCfg->ulLocalAddr = LocalAddr();
    IPSC_COMM_SOCK_INTERFACE_S table{RecordDataUp, nullptr, nullptr};
    ASSERT_EQ(IPSC_COMM_SockRecvInterfaceInit(&table), 0u);
    IPSEC_SetStepPost(RecordPost);
}

void TaskTest::DeleteTick() {
    // The zero check lets a test delete the tick itself and TearDown call this again without a
    // second delete.
    if (g_uiIKETimer != 0) {
        EXPECT_EQ(IPSC_Timer_Delete(g_uiIKETimer), 0u);
        g_uiIKETimer = 0;
    }
}

void TaskTest::TearDown() {
    IPSEC_TaskRun_UnInit();
    // Stopping the task leaves the tick alive, so it has to go before the live timers are counted.
    DeleteTick();
    IPSC_COMM_CloseSock(&g_stESPSockinfo);
    IPSC_COMM_CloseSock(&g_stIKENATSockinfo);
    IPSEC_BindOuter(nullptr, nullptr);
    EXPECT_EQ(clock_.LiveTimers(), 0u);
    EXPECT_EQ(W().created, W().closed) << "sockets left open";
    EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "engine memory leaked";
    IPSEC_SetStepPost(nullptr);
    IPSC_COMM_SOCK_INTERFACE_S none{};
    (void)IPSC_COMM_SockRecvInterfaceInit(&none);
}

}  // namespace pelk::ipsec::task_test
