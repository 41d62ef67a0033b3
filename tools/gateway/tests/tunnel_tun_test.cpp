// The TUN device behind the gateway, with a real kernel answering: runs as
// root in a network namespace the test makes and removes, addresses from
// 198.18.0.0/15 only. Elsewhere it is skipped with a message.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/gateway/lib/gateway_server.h"
#include "tools/gateway/lib/tun_device.h"
#include "tools/gateway/tests/client_requests.h"
#include "tools/gateway/tests/tls_client.h"
#include "tools/gateway/tests/tunnel_test_client.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::gw {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::hex;
using test::zeros;

// Both the account's user_id and the sid of the tunnel client; the two must agree.
constexpr uint32_t kAlice = 1001;
const uint32_t kTunAddress = test::ip("198.18.100.1");

// The command's exit status, or -1 when it was killed by a signal or could not be started. Output
// is discarded, so callers judge by the status alone.
int sh(const std::string &command) {
    int st = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Hands the reason back as text because GTEST_SKIP returns from the function it stands in, so each
// test has to invoke it itself.
std::string why_not_runnable() {
    if (::geteuid() != 0) {
        return "needs root to make a network namespace and a TUN device";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "no /dev/net/tun";
    }
    if (sh("ip -V") != 0) {
        return "no ip command (iproute2)";
    }
    return "";
}

// A network namespace of the test's own, removed again on every path.
class Namespace {
public:
    // The process id keeps test runs side by side from using the same name. Loopback starts down
    // in a new namespace and must be brought up, since the tests connect to 127.0.0.1.
    Namespace() : name_("pelk-gwtun-" + std::to_string(::getpid())) {
        ok_ = sh("ip netns add " + name_) == 0 &&
              sh("ip netns exec " + name_ + " ip link set lo up") == 0;
    }
    ~Namespace() {
        // The thread goes home before the name is deleted. If enter() was never called, this does
        // nothing.
        leave();
        sh("ip netns del " + name_);
    }
    bool ok() const { return ok_; }
    const std::string &name() const { return name_; }

    // Moves the calling thread (and the threads it starts) into the namespace.
    bool enter() {
        // setns() moves only the calling thread, hence thread-self. The way back must be opened
        // before the move; afterwards this path would name the new namespace.
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        // On failure home_ may already be open; leave() closes it, at the latest from the
        // destructor.
        return ok;
    }
    void leave() {
        if (home_ >= 0) {
            ::setns(home_, CLONE_NEWNET);
            ::close(home_);
            // Makes a second call harmless: the test leaves explicitly and the destructor calls
            // leave() again.
            home_ = -1;
        }
    }

private:
    std::string name_;
    bool ok_ = false;
    int home_ = -1;
};

const PemBundle &test_pem() {
    // Built once and shared by all callers in the process, so clients and gateway agree on the CA.
    // EXPECT is used because ASSERT cannot return from a lambda that yields a value.
    static const PemBundle pem = [] {
        std::string error;
        auto p = make_test_pki("gateway.test", {"127.0.0.1"}, error);
        EXPECT_TRUE(p) << error;
        return p ? *p : PemBundle{};
    }();
    return pem;
}

Config tun_config(const std::string &tun) {
    Config c;
    // One listener with default settings, reached later as gw.port(0).
    c.listeners.resize(1);
    AccountConfig a;
    a.user = "alice";
    a.password = "Secret-1";
    a.user_id = kAlice;
    c.accounts.push_back(a);
    c.tunnel.tun_name = tun;
    return c;
}

TEST(TunnelTun, RefusedInTheHostNamespace) {
    // Either condition is enough to expect the refusal. A container without a default route meets
    // neither, so the test is skipped there.
    if (!in_initial_network_namespace() && !has_default_route()) {
        GTEST_SKIP() << "this process runs in a namespace without a default route";
    }
    std::string error;
    EXPECT_FALSE(TunDevice::open({"pgwtun9", kTunAddress, 0xFFFFFF00, 1400}, error));
    EXPECT_NE(error.find("network namespace of its own"), std::string::npos) << error;
    // The program itself must refuse too, ending with status 69 instead of starting to serve.
    auto r = std::system(
        (std::string(PELK_GATEWAY_BIN) + " -l 127.0.0.1:0 --tun pgwtun9 >/dev/null 2>&1").c_str());
    EXPECT_EQ(WEXITSTATUS(r), 69);
}

TEST(TunnelTun, KernelBehindTheGatewayAnswers) {
    std::string why = why_not_runnable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    Namespace ns;
    ASSERT_TRUE(ns.ok()) << "ip netns add failed";
    // Must come before the gateway exists: threads inherit the namespace of the thread that starts
    // them. The gateway lives in the inner block, so it is gone before the thread leaves, even
    // when an ASSERT returns early.
    ASSERT_TRUE(ns.enter());
    {
        Gateway gw(tun_config("pgwtun0"), test_pem());
        std::string error;
        ASSERT_TRUE(gw.start(error)) << error;
        // Read from the thread that entered, so this is the namespace's own setting. The variable
        // starts at 0, so a file that cannot be read fails the check.
        std::ifstream fwd("/proc/sys/net/ipv4/ip_forward");
        int forwarding = 0;
        fwd >> forwarding;
        EXPECT_EQ(forwarding, 1);

        // A UDP service of the namespace's kernel, reached through the tunnel.
        int svc = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(7777);
        sa.sin_addr.s_addr = htonl(kTunAddress);
        // Binding works only once the address belongs to a local device, so this must follow
        // gw.start().
        ASSERT_EQ(::bind(svc, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);

        {
            // The login uses a connection of its own, closed at the end of this block; the tunnel
            // frames after it carry only the user id.
            test::TlsClient login;
            ASSERT_TRUE(login.connect("127.0.0.1", gw.port(0), test_pem().ca_cert));
            ASSERT_TRUE(login.send(test::login_get("alice", "Secret-1")));
            ASSERT_FALSE(login.read_all().empty());
        }
        test::TunnelClient c(
            std::make_unique<test::TlsChannel>("127.0.0.1", gw.port(0), test_pem().ca_cert),
            kAlice);
        ASSERT_TRUE(c.send(6, zeros(4)));
        ASSERT_TRUE(c.expect(6));
        ASSERT_TRUE(c.send(3));
        auto cfg = c.expect(3);
        ASSERT_TRUE(cfg);
        // The first four payload bytes are the client's virtual address, which the packets below
        // use as their source.
        uint32_t vip = test::get32(cfg->payload, 0);

        // The kernel answers a ping to the TUN's address.
        Bytes ping = test::icmp_echo(vip, kTunAddress, 0x99, 1, Bytes(48, 0x3C));
        ASSERT_TRUE(c.send(2, ping));
        auto reply = c.expect(2);
        ASSERT_TRUE(reply) << "no echo reply from the kernel";
        // Offsets 12 and 16 are source and destination of the inner IPv4 header, swapped against
        // the request. Byte 20 is the ICMP type, 0 for a reply, and the size is again 20 + 8 + 48
        // = 76.
        EXPECT_EQ(test::get32(reply->payload, 12), kTunAddress);
        EXPECT_EQ(test::get32(reply->payload, 16), vip);
        EXPECT_EQ(reply->payload[20], 0);
        EXPECT_EQ(reply->payload.size(), ping.size());

        // Over the UDP tunnel: a datagram reaches the kernel's socket with the
        // client's virtual address, and the answer comes back encrypted.
        ASSERT_TRUE(c.send(13, hex("00000004")));
        auto key_frame = c.expect(13);
        ASSERT_TRUE(key_frame);
        // The key is what follows the first four payload bytes; TestCipher needs it to be 16 bytes
        // long.
        Bytes key(key_frame->payload.begin() + 4, key_frame->payload.end());
        ASSERT_TRUE(c.send(26));
        auto port = c.expect(26);
        ASSERT_TRUE(port);
        test::UdpClient u("127.0.0.1", test::get16(port->payload, 0));
        // The probe goes first and its answer is awaited before any data. Only the arrival of the
        // answer is checked. Salts 1 and 2 keep the two IVs apart.
        ASSERT_TRUE(u.send(test::seal(test::detect_probe(vip, test::ip("127.0.0.1")), key,
                                      test::iv_for(kAlice, 1))));
        ASSERT_TRUE(u.recv());
        Bytes hello = {'h', 'e', 'l', 'l', 'o', ' ', 't', 'u', 'n'};
        ASSERT_TRUE(u.send(test::seal(test::udp_packet(vip, kTunAddress, 5000, 7777, hello), key,
                                      test::iv_for(kAlice, 2))));
        // Bounds the wait, since recvfrom() on this blocking socket would hang if the datagram
        // were lost.
        ASSERT_TRUE(test::wait_readable(svc, 5000));
        char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(svc, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        // The 8-byte UDP header and 9 letters were padded from 17 to 32 bytes for the cipher.
        // Receiving exactly 9 shows that the padding did not reach the kernel's socket.
        ASSERT_EQ(n, static_cast<ssize_t>(hello.size()));
        EXPECT_EQ(ntohl(from.sin_addr.s_addr), vip);
        EXPECT_EQ(ntohs(from.sin_port), 5000);
        ASSERT_EQ(::sendto(svc, "back", 4, 0, reinterpret_cast<sockaddr *>(&from), len), 4);
        auto answer = u.recv();
        ASSERT_TRUE(answer);
        auto plain = test::unseal(*answer, key);
        ASSERT_TRUE(plain);
        // The answer's total length is 20 + 8 + 4 = 32, so unseal() has dropped the padding and
        // the last four bytes are the text.
        EXPECT_EQ(Bytes(plain->end() - 4, plain->end()), (Bytes{'b', 'a', 'c', 'k'}));
        EXPECT_EQ(test::get32(*plain, 12), kTunAddress);
        ::close(svc);
    }
    ns.leave();
}

// The program with --tun and --control inside a namespace: the device is
// made there, the control socket answers, and both go away on SIGTERM.
TEST(TunnelTun, ProgramOptions) {
    std::string why = why_not_runnable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    Namespace ns;
    ASSERT_TRUE(ns.ok());
    const pelk_test::TempDir folder("pelk-gw-tun");
    ASSERT_FALSE(folder.path().empty());
    const fs::path dir = folder.path();
    std::string sock = (dir / "control.sock").string();
    pid_t pid = ::fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDERR_FILENO);
        std::string ready = "--ready-file=" + (dir / "ready").string();
        std::string control = "--control=" + sock;
        // The parent stays in its own namespace; only the child changes. ip replaces itself with
        // the program, so pid is the gateway's own and the SIGTERM below reaches it directly.
        execlp("ip", "ip", "netns", "exec", ns.name().c_str(), PELK_GATEWAY_BIN, "-l",
               "127.0.0.1:0", "--tun=pgwtun1", control.c_str(), ready.c_str(),
               static_cast<char *>(nullptr));
        // Reached only if exec fails. _exit skips the exit handlers and buffered output copied
        // from the parent, which must not run twice.
        _exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(dir / "ready") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // From here to waitpid() only EXPECT is used, because an early return would leave the child
    // running in the namespace.
    EXPECT_TRUE(fs::exists(dir / "ready"));
    EXPECT_EQ(sh("ip netns exec " + ns.name() + " ip link show pgwtun1"), 0);
    // A Unix socket is reached from any network namespace.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        std::string cmd = "{\"cmd\":\"sessions\"}\n";
        EXPECT_EQ(::send(fd, cmd.data(), cmd.size(), 0), static_cast<ssize_t>(cmd.size()));
        // A stream may deliver the reply in pieces, so reading goes on to the newline, with up to
        // 5 seconds for each piece. If the connection failed, answer stays empty and the
        // comparison below reports it.
        while (answer.find('\n') == std::string::npos && test::wait_readable(fd, 5000)) {
            char buf[256];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            answer.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    EXPECT_EQ(answer, "{\"ok\":true,\"sessions\":[]}\n");
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Death by the signal itself does not pass: the program has to catch SIGTERM and exit with 0.
    // Since waitpid() has returned, the two checks below see the state after its end.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_FALSE(fs::exists(sock));
    // The namespace still exists here, as ns is destroyed later, so a failing command means the
    // device is gone and not the namespace.
    EXPECT_NE(sh("ip netns exec " + ns.name() + " ip link show pgwtun1"), 0);
}

}  // namespace
}  // namespace pelk::gw
