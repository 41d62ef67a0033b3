// A path whose MTU goes below 1,500 bytes while the tunnel is up, across the
// real processes: in the adaptive and the quick mode the UDP tunnel keeps
// carrying data both ways once the client's and the gateway's links are
// lowered to 1,400 or 1,280 bytes, although the tunnel's device still hands
// out packets whose datagrams no longer fit one packet of the path, and the
// client's stack learns the size that fits. Each transfer must complete
// within a generous bound; how fast it runs is the benchmark's business
// (bench/tunnel).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_tunnel_fixture.h"

namespace pelk::e2e {
namespace {

using ios::NEVPNStatus;

// Bytes each way: over 5,000 full-size packets.
constexpr size_t kTransferBytes = 8 << 20;
// A transfer that takes longer has stalled: at the rate of a tunnel that
// loses every full-size datagram (tens of kbit/s) 8 MiB take many minutes,
// while a loaded sanitizer build carries them in seconds.
constexpr int kTransferBoundSeconds = 90;

// The two ends of one transfer of known bytes over TCP: the host behind
// the gateway listens and starts the client's end in the client's
// namespace. "up": the client sends, the host compares; "down": the host
// sends, the client compares. Either prints "<bytes> same" when every byte
// came in order within the bound, else what came and why it stopped.
constexpr const char *kTransferScript = R"(
import random, socket, subprocess, sys, time

def receive(conn, size, deadline):
    got = bytearray()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return got, "bound passed"
        conn.settimeout(left)
        try:
            chunk = conn.recv(1 << 20)
        except socket.timeout:
            return got, "bound passed"
        if not chunk:
            return got, "closed"
        got += chunk

def verdict(got, why, data):
    if got == data:
        return "%d same" % len(got)
    return "%d of %d bytes, %s" % (len(got), len(data), why)

def send(conn, data, bound):
    conn.settimeout(bound)
    conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)

role, direction, size, bound = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
data = random.Random(7).randbytes(size)
deadline = time.monotonic() + bound
if role == "host":
    ip, ns, address = sys.argv[5], sys.argv[6], sys.argv[7]
    srv = socket.socket()
    srv.settimeout(bound)
    srv.bind((address, 0))
    srv.listen(1)
    client = subprocess.Popen([ip, "netns", "exec", ns, sys.executable, sys.argv[0], "client",
                               direction, str(size), str(bound), address,
                               str(srv.getsockname()[1])], stdout=subprocess.PIPE, text=True)
    conn, _ = srv.accept()
    if direction == "up":
        got, why = receive(conn, size, deadline)
        result = verdict(got, why, data)
    else:
        try:
            send(conn, data, bound)
        except OSError as e:
            print("host send:", e)
        result = None
    conn.close()
    out, _ = client.communicate(timeout=bound + 30)
    print(result if result is not None else out.strip())
else:
    address, port = sys.argv[5], int(sys.argv[6])
    s = socket.create_connection((address, port), timeout=bound)
    if direction == "up":
        send(s, data, bound)
        s.settimeout(bound)
        s.recv(1)
    else:
        got, why = receive(s, size, deadline)
        print(verdict(got, why, data))
    s.close()
)";

class EndToEndPathMtu : public TunnelFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TunnelFixture::SetUp());
        if (IsSkipped()) {
            return;
        }
        script_ = world_->folder() + "/transfer.py";
        std::ofstream(script_) << kTransferScript;
    }

    std::vector<LogFile> FailureLogs() const override {
        return {{"pelkvpnd", "pelkvpnd.out"}, {"gateway", "gateway.log"}};
    }

    // The MTU of the link between client and gateway, set at both ends.
    void SetPathMtu(int mtu) {
        for (const auto &[ns, dev] :
             {std::pair{world_->client_ns(), "up0"}, std::pair{world_->gateway_ns(), "cl0"}}) {
            const ToolResult r = RunTool({pelk_test::IpProgram(), "-n", ns, "link", "set", "dev",
                                          dev, "mtu", std::to_string(mtu)});
            ASSERT_EQ(r.status, 0) << r.output;
        }
    }

    // One transfer of kTransferBytes ("up" or "down"); the verdict line.
    std::string Transfer(const std::string &direction) {
        const auto start = std::chrono::steady_clock::now();
        // The script keeps its own bound and reports what came; the run's
        // bound is only for a script that hangs.
        const ToolResult r =
            RunTool({pelk_test::IpProgram(), "netns", "exec", world_->host_ns(), "/usr/bin/python3",
                     script_, "host", direction, std::to_string(kTransferBytes),
                     std::to_string(kTransferBoundSeconds), pelk_test::IpProgram(),
                     world_->client_ns(), kHostBehind},
                    false, std::chrono::seconds(kTransferBoundSeconds + 60));
        EXPECT_EQ(r.status, 0) << r.output;
        std::printf(
            "%s %zu bytes: %.1f s\n", direction.c_str(), kTransferBytes,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return r.output;
    }

    std::string script_;
};

TEST_F(EndToEndPathMtu, UdpModesCarryDataBothWaysAfterThePathMtuDrops) {
    struct Case {
        const char *name;
        const char *transfer_mode;
        int mtu;
        int fit;  // the longest packet whose datagram fits the path
    };
    const std::vector<Case> cases = {
        {"adaptive, 1400", "2", 1400, 1332},
        {"quick, 1400", "1", 1400, 1332},
        {"adaptive, 1280", "2", 1280, 1220},
        {"quick, 1280", "1", 1280, 1220},
    };
    const std::string same = std::to_string(kTransferBytes) + " same\n";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(ConnectUp(k.transfer_mode));
        ASSERT_EQ(SessionUdp(), std::optional<bool>(true));
        ASSERT_NO_FATAL_FAILURE(SetPathMtu(k.mtu));
        EXPECT_EQ(Transfer("up"), same);
        EXPECT_EQ(Transfer("down"), same);
        // The client's stack was told the size whose datagrams fit the path
        // ("fragmentation needed"), and keeps it for the host's route.
        const std::string fit = std::to_string(k.fit);
        const std::string route =
            world_->Ip(world_->client_ns(), {"-4", "route", "get", kHostBehind});
        EXPECT_NE(route.find("mtu " + fit), std::string::npos) << route;
        // Still by UDP: the adaptive mode did not fall back to TLS, and the
        // tunnel is still up.
        EXPECT_EQ(SessionUdp(), std::optional<bool>(true));
        EXPECT_EQ(manager_->connection().status(), NEVPNStatus::kConnected);
        EXPECT_EQ(ResultCode(), kTunnelUp);
        ASSERT_NO_FATAL_FAILURE(SetPathMtu(1500));
        ASSERT_NO_FATAL_FAILURE(Disconnect());
    }
}

}  // namespace
}  // namespace pelk::e2e
