// pelk-l2tp-probe: brings up one L2TP tunnel and call towards an LNS in
// L2TP-only mode, with recording stand-ins for the controller's up-calls,
// and prints each code as it arrives:
//
//   complete 0x80016          the call is up (the controller's step 5)
//   failure 0x8001B <text>    a failure report (the controller's step 6)
//   ppp <protocol> <length>   a frame handed to the PPP up-call
//
// Usage: pelk-l2tp-probe <lns-ipv4> <local-ipv4> [--secret S] [--hidden]
//                        [--seconds N] [--netns NAME] [--verbose]
// Exit status 0 when the call came up, 1 otherwise, 2 for bad arguments.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "sdk/core/log/ddm_log.h"
#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_module.h"

namespace {

// The controller's progress code for a complete L2TP step.
constexpr uint64_t kCompleteProgress = 0x80016;

// -1 means no open socket; SockClose restores it, so a second close does nothing.
int g_fd = -1;
// Both addresses are kept in network byte order, as inet_pton writes them, so they go into
// sin_addr and the socket records without conversion.
uint32_t g_lns = 0;
uint32_t g_local = 0;
// The codes go here: the log facade marks each of its calls on standard
// output, which is sent to /dev/null.
FILE *g_out = stdout;
// Set by PostStep. g_complete only decides the exit status, while g_failed also ends the receive
// loop in main.
bool g_complete = false;
bool g_failed = false;

int32_t Quiet(uint32_t /*module*/, uint32_t /*level*/, const char * /*text*/) {
    return 0;
}

int32_t ToStderr(uint32_t module, uint32_t level, const char *text) {
    std::fprintf(stderr, "[%u/%u] %s\n", module, level, text != nullptr ? text : "");
    return 0;
}

uint64_t L2tpOnly() {
    return 1;
}

// Binds to the local address on port 1701 and connects the UDP socket to the LNS on the same port.
// Connecting lets SockSend use send() without an address, and makes the kernel deliver only
// datagrams that come from that peer. The record reports both ends back with ports in network byte
// order.
uint32_t SockOpen(L2TP_SockRecord *record) {
    g_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1701);
    local.sin_addr.s_addr = g_local;
    // Copying local carries over the family and port 1701, so only the address has to change.
    sockaddr_in peer = local;
    peer.sin_addr.s_addr = g_lns;
    if (g_fd < 0 || bind(g_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(g_fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        std::perror("pelk-l2tp-probe: socket");
        return 1;
    }
    *record = L2TP_SockRecord{g_lns, htons(1701), g_local, htons(1701)};
    return 0;
}

int64_t SockSend(const uint8_t *data, uint64_t length) {
    return send(g_fd, data, length, 0);
}

void SockClose() {
    if (g_fd >= 0) {
        close(g_fd);
        g_fd = -1;
    }
}

// Step 5 sets g_complete and prints the fixed progress code, not the code argument. Any other step
// counts as a failure and prints its own code and text.
uint32_t PostStep(uint32_t step, uint64_t code, const char *text) {
    if (step == 5) {
        g_complete = true;
        std::fprintf(g_out, "complete 0x%lx\n", static_cast<unsigned long>(kCompleteProgress));
    } else {
        g_failed = true;
        std::fprintf(g_out, "failure 0x%lx %s\n", static_cast<unsigned long>(code),
                     text != nullptr ? text : "");
    }
    // Flushed at once so that a reader on a pipe sees each code when it arrives.
    std::fflush(g_out);
    return 0;
}

// Answers with the address from the command line whatever the peer is, so no routing table is
// consulted.
uint32_t Route(uint32_t /*peer*/, uint32_t *local) {
    *local = g_local;
    return 0;
}

// Prints the PPP protocol number and the full frame length, then destroys the packet, which this
// up-call owns. FF 03 C0 21 and a bare C0 21 both print 0xc021. The zeroed head covers frames
// under four bytes: a lone C0 prints 0xc000.
uint32_t PppUp(MBUF *packet, uint64_t /*length*/) {
    uint8_t head[4] = {};
    const uint64_t n = packet->ulTotalDataLength;
    (void)MBUF_CopyDataFromMBufToBuffer(packet, 0, n < 4 ? n : 4, head);
    // Address and control (FF 03) come first when the peer sends them.
    const bool framed = n >= 4 && head[0] == 0xFF && head[1] == 0x03;
    const unsigned protocol = framed ? (head[2] << 8) | head[3] : (head[0] << 8) | head[1];
    std::fprintf(g_out, "ppp 0x%04x %lu\n", protocol, static_cast<unsigned long>(n));
    std::fflush(g_out);
    (void)MBUF_Destroy(packet);
    return 0;
}

// Moves the calling thread into a named network namespace. Sockets belong to the namespace they
// are created in, so this has to happen before SockOpen runs; main does it while still parsing
// arguments. The descriptor is needed only for the setns call, and closing it does not undo the
// move.
bool EnterNetns(const char *name) {
    const std::string path = std::string("/var/run/netns/") + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: pelk-l2tp-probe <lns-ipv4> <local-ipv4> [--secret S] [--hidden] "
                 "[--seconds N] [--netns NAME] [--verbose]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || inet_pton(AF_INET, argv[1], &g_lns) != 1 ||
        inet_pton(AF_INET, argv[2], &g_local) != 1) {
        return Usage();
    }
    std::string secret;
    bool hidden = false;
    bool verbose = false;
    long seconds = 10;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last fails the i + 1 < argc test and falls
        // through to Usage.
        if (a == "--secret" && i + 1 < argc) {
            secret = argv[++i];
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--hidden") {
            hidden = true;
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--netns" && i + 1 < argc) {
            if (!EnterNetns(argv[++i])) {
                std::perror("pelk-l2tp-probe: netns");
                return 2;
            }
        } else {
            return Usage();
        }
    }
    // An oversized secret is refused here because snprintf would cut it silently and
    // authentication would then use a different password. strtol gives 0 for text that is not a
    // number, so "--seconds abc" is refused as well.
    if (secret.size() >= IPSC_CFG_TEXT_LEN || seconds <= 0) {
        return Usage();
    }
    // Order matters: flush what is buffered, duplicate the real standard output, and only then
    // point descriptor 1 at /dev/null. g_out wraps the duplicate, so the codes still reach the
    // caller.
    std::fflush(stdout);
    const int codes = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (codes < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0 ||
        (g_out = fdopen(codes, "w")) == nullptr) {
        std::perror("pelk-l2tp-probe: stdout");
        return 2;
    }
    // Descriptor 1 now refers to /dev/null by itself, so this extra one can go.
    close(null);
    ddm_log_SetCallBack(verbose ? &ToStderr : &Quiet);
    pelk::ipsc::StartMemoryForTest();
    pelk::ipsc::ManualClock clock;
    // Installs the manual clock for the rest of main; the receive loop is what moves it forward.
    const pelk::ipsc::ScopedClock use(&clock);

    L2TP_ControllerOps ops{};
    ops.pfGetVpnType = &L2tpOnly;
    ops.pfSockOpen = &SockOpen;
    ops.pfSockSend = &SockSend;
    ops.pfSockClose = &SockClose;
    ops.pfPostStep = &PostStep;
    ops.pfGetLocalIPbyRoute = &Route;
    L2TP_SetControllerOps(&ops);
    L2TP_SetPppDataUp(&PppUp);

    IPSC_CONFIG_S config{};
    std::snprintf(config.szLnsAddr, sizeof config.szLnsAddr, "%s", argv[1]);
    std::snprintf(config.szHostName, sizeof config.szHostName, "%s", "pelk-probe");
    // Tunnel authentication is switched on only when a non-empty secret was given.
    config.uiTunnelAuthSwitch = secret.empty() ? 0 : 1;
    std::snprintf(config.szTunnelPassword, sizeof config.szTunnelPassword, "%s", secret.c_str());
    if (L2TP_ReadConfig(&config) != 0 || L2TP_TaskRun_Init() != 0) {
        std::fprintf(stderr, "pelk-l2tp-probe: configuration or socket refused\n");
        return 1;
    }
    // Host byte order here, unlike the htons ports in the socket records. These fields are set
    // before L2TP_Init is handed the structure.
    g_stL2TPCfg.usLocalPort = 1701;
    g_stL2TPCfg.ulHideAvp = hidden ? 1 : 0;
    if (L2TP_Init(&g_stL2TPCfg) != 0) {
        // Undoes the L2TP_TaskRun_Init that has already succeeded.
        L2TP_TaskRun_UnInit();
        return 1;
    }
    // One record serves every datagram, since the connected socket receives from a single peer.
    const L2TP_SockRecord record{g_lns, htons(1701), g_local, htons(1701)};
    auto last = std::chrono::steady_clock::now();
    const auto until = last + std::chrono::seconds(seconds);
    // Runs until the time is up or a failure is reported. A completed call does not end it, so PPP
    // frames that follow are still printed.
    while (std::chrono::steady_clock::now() < until && !g_failed) {
        pollfd p{g_fd, POLLIN, 0};
        // The 20 ms limit keeps the loop turning when the peer is silent, so the clock below still
        // advances.
        if (poll(&p, 1, 20) == 1) {
            uint8_t buffer[2048];
            const ssize_t n = recv(g_fd, buffer, sizeof buffer, 0);
            L2TP_Sock_Receive(buffer, n, &record);
        }
        const auto now = std::chrono::steady_clock::now();
        // Feeds the real time since the last pass to the manual clock: a pass that took 20 ms
        // advances it by 20.
        clock.Advance(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count()));
        last = now;
    }
    L2TP_TaskRun_UnInit();
    // ops is a local of main, so its registration is dropped before it goes out of scope.
    L2TP_SetControllerOps(nullptr);
    // A call that came up and failed later still gives 0, because g_complete is never cleared.
    return g_complete ? 0 : 1;
}
