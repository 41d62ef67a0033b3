// Against a real LNS: xl2tpd in a network namespace of the test's own, both
// ends on addresses of 198.18.54.0/24 on the namespace's loopback, the layer
// in L2TP-only mode on the manual clock (advanced with real time while the
// test waits). The tunnel and the call come up plain, with tunnel
// authentication and with hidden AVPs; the host has no PPP in its kernel, so
// xl2tpd's pppd ends at once and xl2tpd clears the call with a CDN, which
// this side handles once. A wrong secret, a missing LNS and an LNS that
// stops end in their reports. Skips when xl2tpd, root or namespaces are not
// at hand.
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
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "platform/tests/support/shell.h"
#include "platform/tests/support/temp_dir.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_parse.h"
#include "sdk/l2tp_ppp/tests/l2tp/l2tp_test_util.h"

namespace {

using namespace l2tp_test;

constexpr const char *kXl2tpd = "/usr/sbin/xl2tpd";
constexpr const char *kL2tpns = "/usr/sbin/l2tpns";
constexpr const char *kTshark = "/usr/bin/tshark";
constexpr const char *kDumpcap = "/usr/bin/dumpcap";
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

    // A UDP socket inside the namespace towards the LNS address's discard
    // port, for marker datagrams, or -1.
    int MarkerSocket() const {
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
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_port = htons(9);
            inet_pton(AF_INET, kLnsText, &peer.sin_addr);
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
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

// dumpcap capturing the namespace's loopback into a file until stopped.
class Capture {
public:
    Capture(const std::string &netns, const std::string &path) : path_(path) {
        pid_ = fork();
        if (pid_ == 0) {
            (void)setsid();
            const int null = open("/dev/null", O_WRONLY);
            (void)dup2(null, 1);
            (void)dup2(null, 2);
            execl(kIp, kIp, "netns", "exec", netns.c_str(), kTshark, "-i", "lo", "-f", "udp", "-w",
                  path.c_str(), "-q", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Capture() { Stop(); }
    // True once a marker datagram sent into the namespace shows in the file:
    // before the traffic, the capture is running (the file's header alone
    // comes earlier); after it, everything before the marker is written.
    // The bound is wide: tshark loads every dissector before it captures,
    // which takes many seconds on a machine busy with other suites.
    bool Marked(const Namespace &ns, const std::string &mark) const {
        const int fd = ns.MarkerSocket();
        if (fd < 0) {
            return false;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < until) {
            (void)send(fd, mark.data(), mark.size(), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream f(path_, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
            seen = bytes.find(mark) != std::string::npos;
        }
        close(fd);
        return seen;
    }
    void Stop() {
        if (pid_ > 0) {
            // The capture (a session of its own) stops and writes out what
            // it holds.
            (void)kill(-pid_, SIGINT);
            (void)waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    std::string path_;
    pid_t pid_ = -1;
};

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
    struct Lns {
        bool challenge = false;
        bool hidden = false;
        bool length = true;
        std::string secret = "tunnel-secret";
    };

    // Starts xl2tpd in the namespace: false when it did not come up.
    bool StartLns(const Lns &lns) {
        dir_ = std::make_unique<pelk_test::TempDir>("pelk-l2tp-peer");
        const std::string conf = dir_->path() + "/xl2tpd.conf";
        const std::string secrets = dir_->path() + "/l2tp-secrets";
        log_path_ = dir_->path() + "/xl2tpd.log";
        {
            std::ofstream c(conf);
            c << "[global]\nlisten-addr = " << kLnsText << "\nport = 1701\nauth file = " << secrets
              << "\nforce userspace = yes\n\n[lns default]\nip range = 198.18.55.10-198.18.55.20\n"
              << "local ip = 198.18.55.1\nchallenge = " << (lns.challenge ? "yes" : "no")
              << "\nhidden bit = " << (lns.hidden ? "yes" : "no")
              << "\nlength bit = " << (lns.length ? "yes" : "no")
              << "\nhostname = lns-peer\npppoptfile = " << dir_->path() << "/options\n";
            std::ofstream s(secrets);
            s << "* * " << lns.secret << "\n";
            std::ofstream o(dir_->path() + "/options");
        }
        lns_ = fork();
        if (lns_ == 0) {
            const int out = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            (void)dup2(out, 1);
            (void)dup2(out, 2);
            execl(kIp, kIp, "netns", "exec", ns_->name().c_str(), kXl2tpd, "-D", "-c", conf.c_str(),
                  "-s", secrets.c_str(), "-p", (dir_->path() + "/xl2tpd.pid").c_str(), "-C",
                  (dir_->path() + "/control").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return lns_ > 0 && LogShows("Listening on IP address");
    }
    // Starts l2tpns (its own PPP over a TUN device) in the namespace. Its
    // address pool file has a fixed path: a pool of the test's own is bound
    // over it inside the private mount namespace that "ip netns exec" makes,
    // so the host's file is untouched.
    bool StartL2tpns() {
        dir_ = std::make_unique<pelk_test::TempDir>("pelk-l2tp-peer");
        const std::string conf = dir_->path() + "/startup-config";
        const std::string pool = dir_->path() + "/ip_pool";
        log_path_ = dir_->path() + "/l2tpns.log";
        {
            std::ofstream c(conf);
            c << "set debug 3\nset log_file \"" << log_path_ << "\"\nset pid_file \""
              << dir_->path() << "/l2tpns.pid\"\nset l2tp_secret \"tunnel-secret\"\n"
              << "set primary_radius 127.0.0.1\nset radius_secret \"testing123\"\n"
              << "set bind_address " << kLnsText << "\nset cluster_interface lo\n"
              << "set cli_bind_address 127.0.0.1\n";
            std::ofstream p(pool);
            p << "198.18.56.0/28\n";
        }
        const std::string script =
            "mount --bind " + pool + " /etc/l2tpns/ip_pool && exec " + kL2tpns + " -c " + conf;
        lns_ = fork();
        if (lns_ == 0) {
            // A session of its own: l2tpns signals its whole process group
            // when it ends, which must not reach the test.
            (void)setsid();
            const int out =
                open((dir_->path() + "/l2tpns.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            (void)dup2(out, 1);
            (void)dup2(out, 2);
            execl(kIp, kIp, "netns", "exec", ns_->name().c_str(), "/bin/sh", "-c", script.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        // It answers once it has made itself the master of its (one-node)
        // cluster, which takes a heartbeat time-out of some 15 seconds.
        return lns_ > 0 && LogShows("I am declaring myself the master", std::chrono::seconds(60));
    }
    // SIGTERM, and SIGKILL when the LNS has not ended within the bound:
    // xl2tpd's signal handler logs, and a SIGTERM that lands inside its own
    // logging can leave it stuck for good.
    void StopLns() {
        if (lns_ <= 0) {
            return;
        }
        (void)kill(lns_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(lns_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                (void)kill(lns_, SIGKILL);
                (void)waitpid(lns_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        lns_ = -1;
    }

    void SetUp() override {
        L2tpTest::SetUp();
        if (access(kXl2tpd, X_OK) != 0 || access(kIp, X_OK) != 0 || geteuid() != 0) {
            GTEST_SKIP() << "needs xl2tpd, the ip program and root";
        }
        ns_ = std::make_unique<Namespace>();
        if (!ns_->made()) {
            GTEST_SKIP() << "network namespaces are not available";
        }
        g_socket = ns_->UdpSocket();
        ASSERT_GE(g_socket, 0);
        g_received.clear();
        GetSeen().vpn_type = 1;
        L2TP_ControllerOps ops = L2TP_GetControllerOps();
        ops.pfSockSend = &RealSend;
        ops.pfRecvDispatch = &RecordAndProcess;
        ops.pfGetLocalIPbyRoute = [](uint32_t, uint32_t *local) -> uint32_t {
            return inet_pton(AF_INET, kLacText, local) == 1 ? 0 : 1;
        };
        L2TP_SetControllerOps(&ops);
    }
    void TearDown() override {
        {
            const L2TP_LockGuard guard(L2TP_Lock());
            (void)L2TP_Release();
        }
        StopLns();
        if (g_socket >= 0) {
            close(g_socket);
            g_socket = -1;
        }
        ns_.reset();
        dir_.reset();
        L2tpTest::TearDown();
    }

    void StartLayer(bool tunnel_auth, const char *secret) {
        IPSC_CONFIG_S config{};
        std::strcpy(config.szLnsAddr, kLnsText);
        std::strcpy(config.szHostName, "pelk-lac");
        config.uiTunnelAuthSwitch = tunnel_auth ? 1 : 0;
        std::strcpy(config.szTunnelPassword, secret);
        ASSERT_EQ(L2TP_ReadConfig(&config), 0u);
        g_stL2TPCfg.usLocalPort = 1701;
        ASSERT_EQ(L2TP_Init(&g_stL2TPCfg), 0u);
    }

    // Passes what the LNS sends through the socket receive path, advancing
    // the manual clock with real time, until done() holds or the bound ends.
    template <typename Done>
    bool Pump(Done done, std::chrono::milliseconds bound = kWait) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            {
                const L2TP_LockGuard guard(L2TP_Lock());
                if (done()) {
                    return true;
                }
            }
            pollfd p{g_socket, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) {
                uint8_t buf[2048];
                const ssize_t n = recv(g_socket, buf, sizeof buf, 0);
                if (n > 0) {
                    L2TP_Sock_Receive(buf, n, &record_);
                }
            }
            clock_.Advance(20);
        }
        const L2TP_LockGuard guard(L2TP_Lock());
        return done();
    }
    size_t Completions() {
        size_t n = 0;
        for (const auto &s : GetSeen().steps) {
            n += s.first == 5 ? 1 : 0;
        }
        return n;
    }
    bool Reported(uint64_t code) {
        for (const auto &f : Failures()) {
            if (f.first == code) {
                return true;
            }
        }
        return false;
    }
    size_t ReceivedOfType(uint16_t type) {
        size_t n = 0;
        for (const auto &d : g_received) {
            n += d.size() >= 48 && MessageTypeOf(d) == type ? 1 : 0;
        }
        return n;
    }
    // Waits for a text in xl2tpd's output.
    bool LogShows(const std::string &text, std::chrono::seconds bound = kWait) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            if (ReadFile(log_path_).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The call comes up, then xl2tpd (whose pppd cannot run) clears it.
    void CallUpThenPeerCdn() {
        ASSERT_TRUE(Pump([&] { return Completions() == 1; })) << log_.Dump() << ReadFile(log_path_);
        EXPECT_TRUE(Failures().empty()) << log_.Dump();
        ASSERT_TRUE(Pump([] { return g_pstCall == nullptr; })) << ReadFile(log_path_);
        EXPECT_EQ(ReceivedOfType(L2TP_MSG_CDN), 1u);
        ASSERT_NE(g_pstTunnel, nullptr);
        EXPECT_EQ(g_pstTunnel->uiState, L2TP_TUNNEL_ESTABLISHED);
        EXPECT_TRUE(Failures().empty()) << "a peer CDN is not reported";
        EXPECT_EQ(Completions(), 1u);
    }

    L2TP_SockRecord record_{};
    std::unique_ptr<Namespace> ns_;
    std::unique_ptr<pelk_test::TempDir> dir_;
    std::string log_path_;
    pid_t lns_ = -1;
};

TEST_F(L2tpPeerTest, PlainCallThenPeerCdn) {
    ASSERT_TRUE(StartLns({}));
    StartLayer(false, "");
    CallUpThenPeerCdn();
    EXPECT_EQ(ReceivedOfType(L2TP_MSG_SCCRP), 1u);
    EXPECT_EQ(ReceivedOfType(L2TP_MSG_ICRP), 1u);
}

TEST_F(L2tpPeerTest, TunnelAuthenticationThenPeerCdn) {
    ASSERT_TRUE(StartLns({true, false, true, "tunnel-secret"}));
    const bool tshark = access(kTshark, X_OK) == 0 && access(kDumpcap, X_OK) == 0;
    const std::string pcap = dir_->path() + "/lo.pcapng";
    std::unique_ptr<Capture> capture;
    if (tshark) {
        capture = std::make_unique<Capture>(ns_->name(), pcap);
        ASSERT_TRUE(capture->Marked(*ns_, "pelk-capture-start"));
    }
    StartLayer(true, "tunnel-secret");
    CallUpThenPeerCdn();
    EXPECT_TRUE(LogShows("Connection established")) << ReadFile(log_path_);
    if (!tshark) {
        GTEST_SKIP() << "tshark is not installed: the capture was not checked";
    }
    // Let the acknowledgement of the CDN go out, then look at the wire:
    // every L2TP datagram decodes, the call is connected once.
    (void)Pump([] { return false; }, std::chrono::milliseconds(200));
    ASSERT_TRUE(capture->Marked(*ns_, "pelk-capture-end"));
    capture->Stop();
    const std::string rows = pelk_test::CommandOutput(
        std::string(kTshark) + " -n -r " + pcap +
        " -o ip.check_checksum:TRUE -Y l2tp -T fields -E separator=, -e ip.src -e "
        "l2tp.avp.message_type -e ip.checksum.status -e _ws.malformed -e _ws.expert.severity "
        "-e l2tp.Ns 2>/dev/null");
    std::istringstream lines(rows);
    std::string line;
    size_t ours = 0;
    // The ICCNs by sequence number: one the LNS was slow to acknowledge is
    // sent again under the same number (a busy machine); a second connect
    // would carry a new one.
    std::set<std::string> iccn;
    while (std::getline(lines, line)) {
        if (line.rfind(kLacText, 0) != 0) {
            continue;
        }
        ++ours;
        // Message type (empty for a ZLB), IPv4 checksum good, no malformed
        // mark, no expert note. The UDP checksum of the L2TP-only socket is
        // the kernel's, left to offload on the loopback (not yet filled in
        // where the capture sees it); the heads this layer builds itself are
        // checked in the pcap suite.
        std::vector<std::string> f;
        std::stringstream row(line);
        std::string field;
        while (std::getline(row, field, ',')) {
            f.push_back(field);
        }
        f.resize(6);
        EXPECT_EQ(f[2], "1") << line;
        EXPECT_EQ(f[3], "") << line;
        EXPECT_EQ(f[4], "") << line;
        if (f[1] == "12") {
            EXPECT_NE(f[5], "") << line;
            iccn.insert(f[5]);
        }
    }
    EXPECT_GE(ours, 5u) << rows;
    EXPECT_EQ(iccn.size(), 1u) << rows;
}

TEST_F(L2tpPeerTest, HiddenAvpsThenPeerCdn) {
    ASSERT_TRUE(StartLns({true, true, false, "tunnel-secret"}));
    StartLayer(true, "tunnel-secret");
    CallUpThenPeerCdn();
}

TEST_F(L2tpPeerTest, WrongSecretFails) {
    ASSERT_TRUE(StartLns({true, false, true, "other-secret"}));
    StartLayer(true, "tunnel-secret");
    ASSERT_TRUE(Pump([&] { return Reported(0x8001B) || Reported(0x8001D); }))
        << log_.Dump() << ReadFile(log_path_);
    EXPECT_EQ(Completions(), 0u);
    EXPECT_TRUE(Pump([] { return g_pstTunnel == nullptr; }));
}

TEST_F(L2tpPeerTest, NoLnsGivesUpAfterTenRounds) {
    StartLayer(false, "");
    // Nobody answers: one first send and ten resends a second apart.
    const auto start = clock_.MonotonicMs();
    ASSERT_TRUE(Pump([&] { return Reported(0x8001A); }, std::chrono::seconds(30)));
    const auto took = clock_.MonotonicMs() - start;
    EXPECT_GE(took, 10000u);
    EXPECT_LE(took, 12000u);
    EXPECT_EQ(g_pstTunnel, nullptr);
}

// xl2tpd ends on SIGTERM without a StopCCN (seen with the Debian 12
// package): the tunnel stays until the hello timer finds the LNS gone and
// the retransmission of the HELLO gives up.
TEST_F(L2tpPeerTest, LnsStopIsFoundByTheHello) {
    ASSERT_TRUE(StartLns({}));
    StartLayer(false, "");
    ASSERT_TRUE(Pump([&] { return Completions() == 1; })) << ReadFile(log_path_);
    ASSERT_TRUE(Pump([] { return g_pstCall == nullptr; }));
    StopLns();
    EXPECT_FALSE(
        Pump([&] { return ReceivedOfType(L2TP_MSG_STOPCCN) != 0; }, std::chrono::seconds(2)));
    if (ReceivedOfType(L2TP_MSG_STOPCCN) != 0) {
        EXPECT_TRUE(Reported(0x8001D));
        return;
    }
    for (int i = 0; i < 120 && !Reported(0x8001A); ++i) {
        clock_.Advance(1000);
    }
    EXPECT_TRUE(Reported(0x8001A)) << log_.Dump();
    EXPECT_EQ(g_pstTunnel, nullptr);
}

// l2tpns answers the call and starts LCP at once: its Configure-Request
// reaches the PPP up-call through the data path.
TEST_F(L2tpPeerTest, L2tpnsStartsLcp) {
    if (access(kL2tpns, X_OK) != 0) {
        GTEST_SKIP() << "needs l2tpns";
    }
    ASSERT_TRUE(StartL2tpns()) << ReadFile(log_path_);
    StartLayer(true, "tunnel-secret");
    ASSERT_TRUE(Pump([&] { return Completions() == 1; })) << log_.Dump() << ReadFile(log_path_);
    ASSERT_TRUE(Pump([] { return !PppFrames().empty(); })) << ReadFile(log_path_);
    const Bytes &frame = PppFrames()[0];
    // Address and control, then LCP (0xC021) Configure-Request (code 1).
    ASSERT_GE(frame.size(), 8u);
    const size_t at = frame[0] == 0xFF && frame[1] == 0x03 ? 2 : 0;
    EXPECT_EQ(Be16(frame, at), 0xC021);
    EXPECT_EQ(frame[at + 2], 1);
    EXPECT_EQ(Be16(frame, at + 4), frame.size() - at - 2) << "LCP length";
    EXPECT_TRUE(Failures().empty()) << log_.Dump();
}

#ifdef L2TP_PROBE
// The probe tool against the same LNS prints the completion and then, as
// xl2tpd clears the call, nothing more than that.
TEST_F(L2tpPeerTest, ProbePrintsTheCodes) {
    ASSERT_TRUE(StartLns({true, false, true, "tunnel-secret"}));
    close(g_socket);  // the probe binds the LAC address itself
    g_socket = -1;
    const std::string out = dir_->path() + "/probe.out";
    const pid_t probe = fork();
    if (probe == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        (void)dup2(fd, 1);
        (void)dup2(fd, 2);
        execl(L2TP_PROBE, L2TP_PROBE, kLnsText, kLacText, "--secret", "tunnel-secret", "--seconds",
              "3", "--netns", ns_->name().c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(probe, 0);
    int status = 0;
    ASSERT_EQ(waitpid(probe, &status, 0), probe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(out);
    EXPECT_EQ(ReadFile(out).rfind("complete 0x80016\n", 0), 0u) << ReadFile(out);
    EXPECT_EQ(ReadFile(out).find("failure"), std::string::npos) << ReadFile(out);
}
#endif

}  // namespace
