// The engine's connections left behind by a move of the gateway's path,
// told apart from every other program's by the sockets the extension
// processes hold; in a network namespace of the test's own (addresses from
// 198.18.0.0/15 on its loopback), so that no connection of the machine's
// is looked at, let alone ended.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ios_layer/network_extension/service/engine_processes.h"
#include "ios_layer/network_extension/service/gateway_connections.h"
#include "platform/base/unique_fd.h"
#include "platform/tests/support/child_process.h"

namespace pelk::ios::ne {
namespace {

constexpr uint32_t kOld = 0xc6120002u;      // 198.18.0.2, the old path's address
constexpr uint32_t kNew = 0xc6120003u;      // 198.18.0.3, the new path's
constexpr uint32_t kGateway = 0xc6120009u;  // 198.18.0.9
constexpr uint32_t kOther = 0xc6120008u;    // 198.18.0.8, another host
constexpr uint16_t kPort = 4433;

// Runs body in a thread of its own in a new network namespace whose
// loopback holds the test's addresses; what failed on the way, or "".
std::string in_own_network(const std::function<void()> &body) {
    std::string why;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        // A program started from this thread runs in its namespace.
        const std::string ip = pelk_test::IpProgram();
        for (const std::vector<std::string> &step : std::vector<std::vector<std::string>>{
                 {ip, "link", "set", "lo", "up"},
                 {ip, "addr", "add", "198.18.0.2/32", "dev", "lo"},
                 {ip, "addr", "add", "198.18.0.3/32", "dev", "lo"},
                 {ip, "addr", "add", "198.18.0.8/32", "dev", "lo"},
                 {ip, "addr", "add", "198.18.0.9/32", "dev", "lo"},
             }) {
            const pelk_test::ToolResult r = pelk_test::RunTool(step);
            if (r.status != 0) {
                why = step[1] + ": " + r.output;
                return;
            }
        }
        body();
    }).join();
    return why;
}

sockaddr_in address_of(uint32_t host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host);
    a.sin_port = htons(port);
    return a;
}

UniqueFd listener(uint32_t host) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = address_of(host, kPort);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a), 0)
        << std::strerror(errno);
    EXPECT_EQ(::listen(fd.get(), 16), 0) << std::strerror(errno);
    return fd;
}

// An established connection from `from` to `to`, bound to the loopback
// device when asked.
UniqueFd connection(uint32_t from, uint32_t to, bool device) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in local = address_of(from, 0);
    const sockaddr_in peer = address_of(to, kPort);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local), 0);
    if (device) {
        EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0)
            << std::strerror(errno);
    }
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr *>(&peer), sizeof peer), 0)
        << std::strerror(errno);
    return fd;
}

uint64_t inode_of(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
}

// "open" while established, else the error that ended it.
std::string state_of(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        info.tcpi_state == TCP_ESTABLISHED) {
        return "open";
    }
    int error = 0;
    size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    return std::strerror(error);
}

UniqueFd pidfd_of(pid_t pid) {
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Of the connections to the gateway when its path moved to kNew, only the
// engine's from elsewhere end (the kernel aborts them, which the engine sees
// as ECONNABORTED); another program's from the same address, the engine's
// on the new address, one bound to a device and one to another host stay.
TEST(GatewayConnections, OnlyTheEnginesConnectionsFromElsewhereEnd) {
    struct Case {
        const char *what;
        uint32_t from;
        uint32_t to;
        bool engine;
        bool device;
        const char *after;
    };
    const std::vector<Case> cases = {
        {"the engine's from the old address", kOld, kGateway, true, false,
         "Software caused connection abort"},
        {"another program's from the old address", kOld, kGateway, false, false, "open"},
        {"the engine's from the new address", kNew, kGateway, true, false, "open"},
        {"the engine's bound to a device", kOld, kGateway, true, true, "open"},
        {"the engine's to another host", kOld, kOther, true, false, "open"},
    };
    const std::string why = in_own_network([&] {
        const UniqueFd gateway = listener(kGateway);
        const UniqueFd other = listener(kOther);
        std::vector<UniqueFd> fds;
        std::set<uint64_t> engine;
        for (const Case &c : cases) {
            fds.push_back(connection(c.from, c.to, c.device));
            if (c.engine) {
                engine.insert(inode_of(fds.back().get()));
            }
        }
        // Before the engine is known, nothing ends.
        std::string failed;
        EXPECT_EQ(end_connections_left_behind(kGateway, kNew, {}, &failed), 0) << failed;
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(state_of(fds[i].get()), "open") << cases[i].what;
        }
        EXPECT_EQ(end_connections_left_behind(kGateway, kNew, engine, &failed), 1) << failed;
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(state_of(fds[i].get()), cases[i].after) << cases[i].what;
        }
        // Nothing is left to end.
        EXPECT_EQ(end_connections_left_behind(kGateway, kNew, engine, &failed), 0) << failed;
    });
    ASSERT_EQ(why, "");
}

// The sockets a process holds, named by its pidfd: a socket it inherited
// counts, a socket it closed or never had does not, and once it ended and
// was reaped it holds none, whatever process takes its number later. The
// service's list holds a process while its entry lives.
TEST(GatewayConnections, TheEnginesSocketsAreThoseItsLivingProcessesHold) {
    UniqueFd inherited(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    UniqueFd ours(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const uint64_t inherited_inode = inode_of(inherited.get());
    const uint64_t our_inode = inode_of(ours.get());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    inherited.reset();
    const UniqueFd pidfd = pidfd_of(child);
    ASSERT_TRUE(pidfd) << std::strerror(errno);
    std::string why;
    std::optional<std::set<uint64_t>> held = sockets_held(child, pidfd.get(), &why);
    ASSERT_TRUE(held) << why;
    EXPECT_EQ(held->count(inherited_inode), 1u);
    // The child got ours too: a copy of every descriptor at the fork.
    EXPECT_EQ(held->count(our_inode), 1u);

    EngineProcesses list;
    std::optional<std::set<uint64_t>> listed = list.socket_inodes(&why);
    ASSERT_TRUE(listed) << why;
    EXPECT_TRUE(listed->empty());
    {
        EngineProcesses::Entry entry = list.add(child, pidfd.get());
        listed = list.socket_inodes(&why);
        ASSERT_TRUE(listed) << why;
        EXPECT_EQ(listed->count(inherited_inode), 1u);
        EngineProcesses::Entry moved = std::move(entry);
        listed = list.socket_inodes(&why);
        ASSERT_TRUE(listed) << why;
        EXPECT_EQ(listed->count(inherited_inode), 1u);
    }
    listed = list.socket_inodes(&why);
    ASSERT_TRUE(listed) << why;
    EXPECT_TRUE(listed->empty());

    // Ended and reaped: its number may be anyone's now, its pidfd no one's.
    EngineProcesses::Entry entry = list.add(child, pidfd.get());
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_EQ(pelk_test::WaitChild(child, std::chrono::seconds(60)), 128 + SIGKILL);
    held = sockets_held(child, pidfd.get(), &why);
    ASSERT_TRUE(held) << why;
    EXPECT_TRUE(held->empty());
    // The test's own process stands in for a later holder of the number:
    // named by the ended child's pidfd, none of its sockets count.
    held = sockets_held(::getpid(), pidfd.get(), &why);
    ASSERT_TRUE(held) << why;
    EXPECT_TRUE(held->empty());
    listed = list.socket_inodes(&why);
    ASSERT_TRUE(listed) << why;
    EXPECT_TRUE(listed->empty());
    // Named by its own pidfd, the test's process holds ours.
    const UniqueFd self = pidfd_of(::getpid());
    held = sockets_held(::getpid(), self.get(), &why);
    ASSERT_TRUE(held) << why;
    EXPECT_EQ(held->count(our_inode), 1u);
    EXPECT_EQ(held->count(inherited_inode), 0u);
}

}  // namespace
}  // namespace pelk::ios::ne
