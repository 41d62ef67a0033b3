// Against a real LNS: xl2tpd in a network namespace of the test's own, both
// ends on addresses of 198.18.54.0/24 on the namespace's loopback. The
// layer's SCCRQ (with a Challenge) must be answered by an SCCRP that passes
// the control walk, whose Challenge Response is the one this side expects
// and whose Nr empties the send window; the SCCCN built from the layer's
// AVPs must carry a response xl2tpd accepts; the StopCCN must close the
// tunnel there. Skips when xl2tpd or namespaces are not at hand.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/tests/support/temp_dir.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_parse.h"
#include "sdk/l2tp_ppp/tests/l2tp/l2tp_test_util.h"

namespace {

using namespace l2tp_test;

constexpr const char *kXl2tpd = "/usr/sbin/xl2tpd";
constexpr const char *kIp = "/usr/sbin/ip";
constexpr const char *kLnsText = "198.18.54.1";
constexpr const char *kLacText = "198.18.54.2";
constexpr auto kWait = std::chrono::seconds(20);

int RunQuiet(const std::vector<std::string> &argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        (void)dup2(null, 1);
        (void)dup2(null, 2);
        std::vector<char *> args;
        for (const auto &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A network namespace of this test with two addresses on its loopback.
class Namespace {
public:
    Namespace() : name_("pelk-l2tp-" + std::to_string(getpid())) {
        if (RunQuiet({kIp, "netns", "add", name_}) != 0) {
            return;
        }
        made_ = RunQuiet({kIp, "-n", name_, "link", "set", "lo", "up"}) == 0 &&
                RunQuiet({kIp, "-n", name_, "addr", "add", std::string(kLnsText) + "/32", "dev",
                          "lo"}) == 0 &&
                RunQuiet({kIp, "-n", name_, "addr", "add", std::string(kLacText) + "/32", "dev",
                          "lo"}) == 0;
    }
    ~Namespace() { (void)RunQuiet({kIp, "netns", "del", name_}); }
    bool made() const { return made_; }
    const std::string &name() const { return name_; }

    // A UDP socket inside the namespace, bound to the LAC address and
    // connected to the LNS (port 1701 both), or -1.
    int UdpSocket() const {
        int fd = -1;
        std::thread inside([&] {
            const int ns = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
                if (ns >= 0) {
                    close(ns);
                }
                return;
            }
            close(ns);
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(1701);
            inet_pton(AF_INET, kLacText, &local.sin_addr);
            sockaddr_in peer = local;
            inet_pton(AF_INET, kLnsText, &peer.sin_addr);
            if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
                            connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0)) {
                close(fd);
                fd = -1;
            }
        });
        inside.join();
        return fd;
    }

private:
    std::string name_;
    bool made_ = false;
};

int g_socket = -1;

int64_t RealSend(const uint8_t *data, uint64_t length) {
    return send(g_socket, data, length, 0);
}

std::vector<Bytes> g_received;

uint32_t RecordAndProcess(MBUF *packet, uint64_t length) {
    g_received.push_back(Flat(packet));
    return L2TP_ProcessDataUp(packet, length);
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class L2tpPeerTest : public L2tpTest {
protected:
    // Reads one datagram from the LNS and passes it through the socket
    // receive path; false when none came within the bound.
    bool ReceiveOne() {
        pollfd p{g_socket, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kWait.count() * 1000)) != 1) {
            return false;
        }
        uint8_t buf[2048];
        const ssize_t n = recv(g_socket, buf, sizeof buf, 0);
        if (n < 0) {
            return false;
        }
        L2TP_Sock_Receive(buf, n, &record_);
        return true;
    }
    // Waits for a text in xl2tpd's output.
    bool LogShows(const std::string &path, const std::string &text) {
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < until) {
            if (ReadFile(path).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    L2TP_SockRecord record_{};
};

TEST_F(L2tpPeerTest, TunnelAuthenticationWithXl2tpd) {
    if (access(kXl2tpd, X_OK) != 0 || access(kIp, X_OK) != 0 || geteuid() != 0) {
        GTEST_SKIP() << "needs xl2tpd, the ip program and root";
    }
    Namespace ns;
    if (!ns.made()) {
        GTEST_SKIP() << "network namespaces are not available";
    }
    pelk_test::TempDir dir("pelk-l2tp-peer");
    const std::string conf = dir.path() + "/xl2tpd.conf";
    const std::string secrets = dir.path() + "/l2tp-secrets";
    const std::string log = dir.path() + "/xl2tpd.log";
    {
        std::ofstream c(conf);
        c << "[global]\nlisten-addr = " << kLnsText << "\nport = 1701\nauth file = " << secrets
          << "\nforce userspace = yes\n\n[lns default]\nip range = 198.18.55.10-198.18.55.20\n"
          << "local ip = 198.18.55.1\nchallenge = yes\nhidden bit = yes\nhostname = lns-peer\n"
          << "pppoptfile = " << dir.path() << "/options\n";
        std::ofstream s(secrets);
        s << "* * tunnel-secret\n";
        std::ofstream o(dir.path() + "/options");
    }
    const pid_t lns = fork();
    if (lns == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        (void)dup2(out, 1);
        (void)dup2(out, 2);
        execl(kIp, kIp, "netns", "exec", ns.name().c_str(), kXl2tpd, "-D", "-c", conf.c_str(), "-s",
              secrets.c_str(), "-p", (dir.path() + "/xl2tpd.pid").c_str(), "-C",
              (dir.path() + "/control").c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(lns, 0);
    struct Stop {
        pid_t pid;
        ~Stop() {
            (void)kill(pid, SIGTERM);
            (void)waitpid(pid, nullptr, 0);
        }
    } stop{lns};
    ASSERT_TRUE(LogShows(log, "Listening on IP address")) << ReadFile(log);

    g_socket = ns.UdpSocket();
    ASSERT_GE(g_socket, 0);
    struct Close {
        ~Close() {
            close(g_socket);
            g_socket = -1;
        }
    } close_socket;
    g_received.clear();
    GetSeen().vpn_type = 1;
    L2TP_ControllerOps ops = L2TP_GetControllerOps();
    ops.pfSockSend = &RealSend;
    ops.pfRecvDispatch = &RecordAndProcess;
    ops.pfGetLocalIPbyRoute = [](uint32_t, uint32_t *local) -> uint32_t {
        return inet_pton(AF_INET, kLacText, local) == 1 ? 0 : 1;
    };
    L2TP_SetControllerOps(&ops);

    IPSC_CONFIG_S config{};
    std::strcpy(config.szLnsAddr, kLnsText);
    std::strcpy(config.szHostName, "pelk-lac");
    config.uiTunnelAuthSwitch = 1;
    std::strcpy(config.szTunnelPassword, "tunnel-secret");
    ASSERT_EQ(L2TP_ReadConfig(&config), 0u);
    g_stL2TPCfg.usLocalPort = 1701;
    ASSERT_EQ(L2TP_Init(&g_stL2TPCfg), 0u);

    // The SCCRP.
    ASSERT_TRUE(ReceiveOne()) << ReadFile(log);
    ASSERT_EQ(g_received.size(), 1u);
    L2TP_Tunnel *tunnel = g_pstTunnel;
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(tunnel->ulSendLow, 1u) << "the SCCRP acknowledges the SCCRQ";
    EXPECT_EQ(tunnel->ulRetransTimer, 0u);
    MBUF *sccrp = Packet(Bytes(g_received[0].begin() + 28, g_received[0].end()));
    L2TP_CtrlHead ctrl{};
    uint16_t type = 0;
    L2TP_WalkFault fault = L2TP_WalkFault::kNone;
    std::map<uint64_t, Bytes> avps;
    const uint32_t walked = L2TP_WalkCtrlAvps(
        tunnel, sccrp, g_stSccrpCheckTexts, &ctrl, &type,
        [&](const L2TP_ParsedAvp &avp) {
            avps[avp.head.ulAttrType] = Bytes(avp.value, avp.value + avp.length);
            return 0u;
        },
        &fault);
    (void)MBUF_Destroy(sccrp);
    ASSERT_EQ(walked, 0u) << log_.Dump();
    EXPECT_EQ(type, L2TP_MSG_SCCRP);
    ASSERT_EQ(avps.count(L2TP_AVP_CHALLENGE_RESPONSE), 1u);
    EXPECT_EQ(ToHex(avps[L2TP_AVP_CHALLENGE_RESPONSE]),
              ToHex(tunnel->stLocalChallenge.aucResponse, 16))
        << "MD5(2 || secret || our challenge)";
    ASSERT_EQ(avps.count(L2TP_AVP_TUNNEL_ID), 1u);
    ASSERT_EQ(avps[L2TP_AVP_TUNNEL_ID].size(), 2u);
    EXPECT_EQ(std::string(avps[L2TP_AVP_HOST_NAME].begin(), avps[L2TP_AVP_HOST_NAME].end()),
              "lns-peer");
    ASSERT_EQ(avps.count(L2TP_AVP_CHALLENGE), 1u);

    // The SCCCN answering the LNS's challenge.
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        const uint16_t peer_id = Be16(avps[L2TP_AVP_TUNNEL_ID], 0);
        tunnel->usPeerTunnelID = peer_id;
        g_usTunnelID = peer_id;
        tunnel->ulRecvNext = 1;
        tunnel->ulNr = 1;
        const Bytes &challenge = avps[L2TP_AVP_CHALLENGE];
        tunnel->stPeerChallenge.usInUse = 1;
        tunnel->stPeerChallenge.ulLength = std::min<size_t>(challenge.size(), 32);
        std::memcpy(tunnel->stPeerChallenge.aucChallenge, challenge.data(),
                    tunnel->stPeerChallenge.ulLength);
        uint8_t *position = nullptr;
        uint64_t length = 0;
        MBUF *scccn = L2TP_NewCtrlPacket(&position, &length);
        ASSERT_NE(scccn, nullptr);
        ASSERT_EQ(L2TP_AvpMessageType(&position, &length, L2TP_MSG_SCCCN), 0u);
        ASSERT_EQ(L2TP_AvpTunnelResponse(&position, &length, L2TP_MSG_SCCCN, tunnel), 0u);
        ASSERT_EQ(L2TP_FinishCtrlPacket(tunnel, scccn, length, g_usTunnelID), 0u);
        tunnel->uiState = L2TP_TUNNEL_ESTABLISHED;
    }
    // Both ids as each side assigned them.
    const std::string ids =
        "Local: " + std::to_string(g_usTunnelID) + ", Remote: " + std::to_string(g_ulTunnelID);
    EXPECT_TRUE(LogShows(log, "Connection established")) << ReadFile(log);
    EXPECT_NE(ReadFile(log).find(ids), std::string::npos) << ids << "\n" << ReadFile(log);
    EXPECT_EQ(ReadFile(log).find("StopCCN"), std::string::npos) << ReadFile(log);

    // The StopCCN closes the tunnel at the LNS.
    ASSERT_EQ(L2TP_Release(), 0u);
    EXPECT_TRUE(LogShows(log, "closed to")) << ReadFile(log);
}

}  // namespace
