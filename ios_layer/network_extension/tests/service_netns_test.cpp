// The real pelkvpnd with the fake extension program, as root, in network
// namespaces of the test's own (addresses from 198.18.0.0/15 only) and with
// a file of the test standing in for /etc/resolv.conf in a mount namespace
// of the service's own. The app side runs in the test process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

#include "ios_layer/network_extension/configuration_record.h"
#include "ios_layer/network_extension/service/dns_backend.h"
#include "ios_layer/network_extension/service/netlink_applier.h"
#include "ios_layer/network_extension/service/private_dir.h"
#include "ios_layer/network_extension/service/tun_linux.h"
#include "ios_layer/network_extension/service/vpnd_service.h"
#include "ios_layer/network_extension/service_client.h"
#include "ios_layer/network_extension/tests/app_side.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "ios_layer/network_extension/tests/netns_fixture.h"
#include "ios_layer/network_extension/tests/service_harness.h"
#include "ios_layer/network_extension/tunnel_provider_manager.h"
#include "ios_layer/network_extension/wire.h"
#include "platform/core/pelk_state_dir.h"

namespace pelk::ios::test {
namespace {

constexpr uid_t kNobody = 65534;

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

// The most memory process pid has held at once (VmHWM), in bytes.
size_t peak_memory(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

bool readable(int fd, std::chrono::milliseconds bound) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

bool send_all(int fd, const std::vector<uint8_t> &bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::vector<uint8_t> request_bytes(ne::MessageType type, uint32_t id) {
    ne::Frame f;
    f.type = type;
    f.id = id;
    return ne::encode_frame(f).value();
}

// How long a new connection's hello waits for its answer; nullopt when
// none came within kEventBound.
std::optional<std::chrono::milliseconds> hello_round_trip(const std::string &socket) {
    const auto start = std::chrono::steady_clock::now();
    ne::UniqueFd fd = ne::connect_unix(socket);
    if (!fd || !send_all(fd.get(), request_bytes(ne::MessageType::kHello, 7))) {
        return std::nullopt;
    }
    ne::FrameReader reader;
    std::vector<uint8_t> buf(64 * 1024);
    while (readable(fd.get(), std::chrono::milliseconds(kEventBound))) {
        const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        if (n <= 0) {
            return std::nullopt;
        }
        reader.append(buf.data(), static_cast<size_t>(n));
        ne::Frame f;
        while (reader.next(f) == ne::FrameReader::Status::kFrame) {
            if (f.type == ne::MessageType::kResult && f.id == 7) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
            }
        }
    }
    return std::nullopt;
}

class ServiceInNetns : public ServiceNetnsTest {
protected:
    void start_service(const std::string &netns, const std::string &resolv_conf,
                       std::vector<std::string> args,
                       const std::string &provider = PELK_FAKE_PROVIDER_PATH) {
        args.insert(args.begin(), {"--provider", provider});
        std::string why;
        service_ = ServiceProcess::start({netns, resolv_conf, tmp_.path(), runtime_, args}, &why,
                                         {log_file_, env_extra_, closed_standard_descriptors_});
        ASSERT_TRUE(service_) << why;
    }

    // A configuration for the gateway beyond the namespace's uplink.
    ManagerPtr save(const std::string &name) {
        return AppSideTest::save(name, [&](NETunnelProviderProtocol &p) {
            p.server_address = "198.19.200.1";
            p.username = name;
        });
    }

    // Where the service's output goes; empty: the test's own.
    // Each extension writes six lines of 999 letters, again and again, and
    // ends: more than the service passes on of one extension at once.
    void extensions_write_letters() {
        std::string six;
        for (const char c : std::string("abcdef")) {
            six += std::string(999, c) + "\n";
        }
        std::ofstream(tmp_.file("fake-provider-exit")) << "0 64\n" << six;
        ASSERT_EQ(::chmod(tmp_.file("fake-provider-exit").c_str(), 0644), 0);
    }

    // A namespace of the test's own in ns_, and the service's standard
    // error to go to a FIFO, log_file_, whose reader, which does not block,
    // comes back in reader.
    void netns_and_stderr_fifo(ne::UniqueFd *reader) {
        ASSERT_NO_FATAL_FAILURE(make_netns());
        log_file_ = tmp_.file("stderr");
        ASSERT_EQ(::mkfifo(log_file_.c_str(), 0600), 0);
        *reader = ne::UniqueFd(::open(log_file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(*reader);
    }

    std::string log_file_;
    std::vector<std::string> env_extra_;
    bool closed_standard_descriptors_ = false;
};

TEST_F(ServiceInNetns, SettingsReachTheNamespaceAndTheStopPutsEverythingBack) {
    std::string why;
    std::unique_ptr<Netns> ns = Netns::create(&why);
    ASSERT_TRUE(ns) << why;
    const std::string resolv = tmp_.file("resolv.conf");
    const std::string original = "nameserver 198.18.9.9\noptions edns0\n";
    std::ofstream(resolv) << original;
    const std::string addrs_before = ns->ip({"-4", "addr", "show"});
    const std::string routes_before = ns->routing_state();
    const std::string links_before = ns->ip({"-o", "link", "show"});
    start_service(ns->name(), resolv, {"--dns", "file"});

    // One configuration is enabled at a time.
    ManagerPtr other = save("other");
    ManagerPtr m = save("office");
    const std::vector<ManagerPtr> all = load_all().managers;
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FALSE(all[0]->is_enabled());
    EXPECT_TRUE(all[1]->is_enabled());
    NEError error;
    EXPECT_FALSE(other->connection().start_vpn_tunnel(std::nullopt, &error));
    EXPECT_TRUE(error.is(NEVPNError::kConfigurationDisabled)) << describe(error);

    const Dictionary options = {
        {"connectionName", Value("office")},
        {"remote", Value("198.19.200.1")},
        {"address", Value("198.18.100.2")},
        {"mask", Value("255.255.255.0")},
        {"routes", Value("198.19.0.0/255.255.0.0,198.18.64.0/255.255.192.0")},
        {"dns", Value("198.18.0.53")},
        {"search", Value("corp.example")},
        {"mtu", Value("1400")},
        {"echo", Value("1")},
    };
    ASSERT_TRUE(m->connection().start_vpn_tunnel(options, &error)) << describe(error);
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnected));

    const std::string link = ns->ip({"link", "show", "dev", "pelktun0"});
    EXPECT_TRUE(contains(link, "mtu 1400")) << link;
    EXPECT_TRUE(contains(link, ",UP")) << link;
    const std::string addr = ns->ip({"-4", "addr", "show", "dev", "pelktun0"});
    EXPECT_TRUE(contains(addr, "inet 198.18.100.2/24")) << addr;
    const std::string routes = ns->ip({"-4", "route", "show", "table", "20555"});
    EXPECT_TRUE(contains(routes, "198.19.0.0/16 dev pelktun0")) << routes;
    EXPECT_TRUE(contains(routes, "198.18.64.0/18 dev pelktun0")) << routes;
    // The gateway lies inside a tunnel route: it keeps its earlier path.
    EXPECT_TRUE(contains(routes, "198.19.200.1 via 198.18.0.1 dev uplink0")) << routes;
    // The tunnel's DNS server, which lies on the uplink's network here,
    // goes through the tunnel too.
    EXPECT_TRUE(contains(routes, "198.18.0.53 dev pelktun0")) << routes;
    const std::string dns_path = ns->ip({"-4", "route", "get", "198.18.0.53"});
    EXPECT_TRUE(contains(dns_path, "dev pelktun0")) << dns_path;
    EXPECT_TRUE(contains(ns->ip({"-4", "rule", "show"}), "20555:\tfrom all lookup 20555"))
        << ns->ip({"-4", "rule", "show"});
    // The host's main table is the host's: nothing of the tunnel's in it
    // but the route of the tunnel link's own address.
    EXPECT_FALSE(contains(ns->ip({"-4", "route", "show"}), "198.19.0.0/16"));
    const std::string conf = read_text(resolv);
    EXPECT_TRUE(contains(conf, "nameserver 198.18.0.53\n")) << conf;
    EXPECT_TRUE(contains(conf, "search corp.example\n")) << conf;
    EXPECT_FALSE(contains(conf, "198.18.9.9")) << conf;

    // A ping into the tunnel is answered by the extension through its
    // packet flow.
    const ToolResult ping = ns->exec({"/usr/bin/ping", "-c", "1", "-W", "10", "198.19.0.1"});
    EXPECT_EQ(ping.status, 0) << ping.output;
    EXPECT_EQ(ask(m, "echoed"), text_data_of("1"));
    const Data message = text_data_of("{\"action\":\"echo\",\"n\":1}");
    Recorder<std::optional<Data>> reply;
    ASSERT_TRUE(m->connection().send_provider_message(
        message, &error, [&](std::optional<Data> d) { reply.add(std::move(d)); }));
    ASSERT_TRUE(reply.wait_for_count(1));
    EXPECT_EQ(reply.values().front(), message);
    EXPECT_EQ(ask(m, "nil"), std::nullopt);

    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected, 3));
    EXPECT_EQ(statuses_.values(),
              (std::vector<NEVPNStatus>{NEVPNStatus::kDisconnected, NEVPNStatus::kDisconnected,
                                        NEVPNStatus::kConnecting, NEVPNStatus::kConnected,
                                        NEVPNStatus::kDisconnecting, NEVPNStatus::kDisconnected}));
    EXPECT_EQ(ns->routing_state(), routes_before);
    EXPECT_EQ(ns->ip({"-4", "addr", "show"}), addrs_before);
    EXPECT_EQ(ns->ip({"-o", "link", "show"}), links_before);
    EXPECT_EQ(read_text(resolv), original);
}

TEST_F(ServiceInNetns, TheGatewaysOwnPacketsNeverEnterTheTunnel) {
    std::string why;
    std::unique_ptr<Netns> ns = Netns::create(&why);
    ASSERT_TRUE(ns) << why;
    const std::string routes_before = ns->routing_state();
    start_service(ns->name(), "", {"--dns", "none"});
    ManagerPtr m = save("office");
    // The whole test range goes into the tunnel, the gateway's address too.
    const Dictionary options = {{"remote", Value("198.19.200.1")},
                                {"address", Value("198.19.100.2")},
                                {"mask", Value("255.255.255.255")},
                                {"routes", Value("198.18.0.0/255.254.0.0")}};
    NEError error;
    ASSERT_TRUE(m->connection().start_vpn_tunnel(options, &error)) << describe(error);
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnected));
    const std::string routes = ns->ip({"-4", "route", "show", "table", "20555"});
    EXPECT_TRUE(contains(routes, "198.18.0.0/15 dev pelktun0")) << routes;
    EXPECT_TRUE(contains(routes, "198.19.200.1 via 198.18.0.1 dev uplink0")) << routes;
    const std::string gateway_path = ns->ip({"-4", "route", "get", "198.19.200.1"});
    EXPECT_TRUE(contains(gateway_path, "via 198.18.0.1 dev uplink0")) << gateway_path;
    const std::string other_path = ns->ip({"-4", "route", "get", "198.19.5.5"});
    EXPECT_TRUE(contains(other_path, "dev pelktun0")) << other_path;
    // The uplink's own network lies inside what the tunnel claims: the
    // tunnel's route wins there too, and only the gateway's path goes by
    // the uplink's router.
    const std::string uplink_path = ns->ip({"-4", "route", "get", "198.18.0.7"});
    EXPECT_TRUE(contains(uplink_path, "dev pelktun0")) << uplink_path;
    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected, 2));
    EXPECT_EQ(ns->routing_state(), routes_before);
}

// A service killed while its tunnel runs takes out nothing; the next start
// takes out the route to the gateway outside the tunnel (which outlives the
// tunnel's link) and puts the resolver file back.
TEST_F(ServiceInNetns, WhatAKilledServiceLeftOutsideTheTunnelGoesAtTheNextStart) {
    std::string why;
    std::unique_ptr<Netns> ns = Netns::create(&why);
    ASSERT_TRUE(ns) << why;
    const std::string resolv = tmp_.file("resolv.conf");
    const std::string original = "nameserver 198.18.9.9\n";
    std::ofstream(resolv) << original;
    const std::string routes_before = ns->routing_state();
    start_service(ns->name(), resolv, {"--dns", "file"});
    ManagerPtr m = save("office");
    const Dictionary options = {{"remote", Value("198.19.200.1")},
                                {"address", Value("198.19.100.2")},
                                {"mask", Value("255.255.255.255")},
                                {"routes", Value("198.18.0.0/255.254.0.0")},
                                {"dns", Value("198.18.0.53")}};
    NEError error;
    ASSERT_TRUE(m->connection().start_vpn_tunnel(options, &error)) << describe(error);
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnected));
    const std::string exit_route = "198.19.200.1 via 198.18.0.1 dev uplink0";
    ASSERT_TRUE(contains(ns->ip({"-4", "route", "show", "table", "20555"}), exit_route));

    EXPECT_EQ(service_->kill(), 128 + SIGKILL);
    service_.reset();
    ne::ServiceClient::shared().disconnect();
    // The extension ends without its channel, and the link with it; what
    // lay outside the tunnel stays.
    EXPECT_TRUE(eventually([&] { return !contains(ns->ip({"-o", "link", "show"}), "pelktun"); }));
    EXPECT_TRUE(contains(ns->ip({"-4", "route", "show", "table", "20555"}), exit_route));
    EXPECT_TRUE(contains(read_text(resolv), "nameserver 198.18.0.53"));

    start_service(ns->name(), resolv, {"--dns", "file"});
    EXPECT_EQ(ns->routing_state(), routes_before);
    EXPECT_EQ(read_text(resolv), original);
}

TEST_F(ServiceInNetns, TheExtensionRunsAsTheConfiguredUser) {
    std::string why;
    std::unique_ptr<Netns> ns = Netns::create(&why);
    ASSERT_TRUE(ns) << why;
    // The user runs a copy where it can reach it, not the build tree's.
    const std::unique_ptr<ProgramCopy> provider = ProgramCopy::make(PELK_FAKE_PROVIDER_PATH, &why);
    ASSERT_TRUE(provider) << why;
    start_service(ns->name(), "", {"--dns", "none", "--user", std::to_string(kNobody)},
                  provider->path());
    ManagerPtr m = save("office");
    ASSERT_TRUE(m->connection().start_vpn_tunnel(Dictionary{}));
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnected));
    EXPECT_EQ(ask(m, "uid"), text_data_of(std::to_string(kNobody)));
    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected, 2));
}

// What a child of another user saw on the service's socket.
enum Outcome : int {
    kConnectRefusedByTheFolder = 10,
    kServed = 11,
    kHungUpOn = 12,
    kSetupFailed = 13,
    kRefusedByTheService = 14,
};

// Raises CAP_DAC_OVERRIDE again after the user change, so that the child
// passes the folder's permissions and only the service's own check stands.
bool keep_dac_override() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Forks a child that becomes uid, connects and says hello.
int connect_as(uid_t uid, bool pass_the_folder, const std::string &socket) {
    ne::Frame hello;
    hello.type = ne::MessageType::kHello;
    hello.id = 1;
    const std::vector<uint8_t> bytes = ne::encode_frame(hello).value();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0 || (pass_the_folder && !keep_dac_override())) {
            ::_exit(kSetupFailed);
        }
        ne::UniqueFd fd = ne::connect_unix(socket);
        if (!fd) {
            ::_exit(errno == EACCES ? kConnectRefusedByTheFolder : kSetupFailed);
        }
        // A refusing service may be gone before the hello leaves: what it
        // said is read all the same.
        (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        std::vector<uint8_t> heard;
        for (;;) {
            pollfd p{fd.get(), POLLIN, 0};
            uint8_t buf[256];
            if (::poll(&p, 1, 60000) != 1) {
                ::_exit(kSetupFailed);
            }
            const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            heard.insert(heard.end(), buf, buf + n);
            ne::FrameReader reader;
            reader.append(heard.data(), heard.size());
            ne::Frame first;
            if (reader.next(first) == ne::FrameReader::Status::kFrame && !ne::is_refusal(first)) {
                ::_exit(kServed);
            }
            if (heard.size() > 1024) {
                break;
            }
        }
        // The refusal and nothing after it, an answer, or nothing at all.
        ::_exit(heard == ne::refusal_frame() ? kRefusedByTheService
                : heard.empty()              ? kHungUpOn
                                             : kServed);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServiceInNetns, OnlyRootAndTheConfiguredUserAreServed) {
    const std::string socket = runtime_ + "/" + ne::kServiceSocketName;
    {
        // Configured user: the state folder's owner, root.
        start_service("", "", {"--dns", "none"});
        struct stat st {};
        ASSERT_EQ(::stat(runtime_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(connect_as(kNobody, false, socket), kConnectRefusedByTheFolder);
        EXPECT_EQ(connect_as(kNobody, true, socket), kRefusedByTheService);
        EXPECT_EQ(load_all().managers.size(), 0u) << "root is served";
        ne::ServiceClient::shared().disconnect();
        ASSERT_EQ(service_->stop(), 0);
        service_.reset();
    }
    // The state folder must be reachable for the configured user's service,
    // and the program where only root can replace it.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
    std::string why;
    const std::unique_ptr<ProgramCopy> provider = ProgramCopy::make(PELK_FAKE_PROVIDER_PATH, &why);
    ASSERT_TRUE(provider) << why;
    start_service("", "", {"--dns", "none", "--user", std::to_string(kNobody)}, provider->path());
    struct stat st {};
    ASSERT_EQ(::stat(runtime_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(connect_as(kNobody, false, socket), kServed);
    EXPECT_EQ(connect_as(4242, true, socket), kRefusedByTheService);
    EXPECT_EQ(load_all().managers.size(), 0u) << "root is served";
}

// Where descriptor fd of process pid leads.
std::string descriptor_target(pid_t pid, int fd) {
    char target[256];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n))
                 : "(" + std::string(strerror(errno)) + ")";
}

// Says hello with id on the app's connection fd and reads until its
// answer: empty when every byte read made whole frames of the service's
// and the answer came; else what went wrong.
std::string hello_answered_whole(int fd, uint32_t id) {
    if (!send_all(fd, request_bytes(ne::MessageType::kHello, id))) {
        return std::string("send: ") + std::strerror(errno);
    }
    ne::FrameReader reader;
    std::vector<uint8_t> buf(64 * 1024);
    while (readable(fd, std::chrono::milliseconds(kEventBound))) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            return "the service closed the connection";
        }
        reader.append(buf.data(), static_cast<size_t>(n));
        ne::Frame f;
        std::string why;
        ne::FrameReader::Status st;
        while ((st = reader.next(f, &why)) == ne::FrameReader::Status::kFrame) {
            if (f.type == ne::MessageType::kResult && f.id == id) {
                return "";
            }
            if (f.type != ne::MessageType::kStatusChanged) {
                return std::string("unexpected ") + ne::message_type_name(f.type) + " frame";
            }
        }
        if (st == ne::FrameReader::Status::kMalformed) {
            return "malformed frame: " + why;
        }
    }
    return "no answer";
}

// The service's standard error on a pipe that nobody reads (a stopped
// terminal holds a writer the same way), full before the service starts and
// kept full while an extension floods it: the service answers hellos all
// the same, drops what the output cannot take without cutting a line, says
// how many it dropped once the pipe is read again, and ends at SIGTERM with
// the pipe full again.
TEST_F(ServiceInNetns, AServiceWhoseStandardErrorNobodyReadsServesAndEnds) {
    // The reader that reads nothing until told, and the test's own writer,
    // through a description of its own that does not block.
    ne::UniqueFd reader;
    ASSERT_NO_FATAL_FAILURE(netns_and_stderr_fifo(&reader));
    const ne::UniqueFd filler(::open(log_file_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(filler);
    const std::string filler_line = std::string(63, 'z') + "\n";
    auto fill = [&] {
        size_t bytes = 0;
        while (::write(filler.get(), filler_line.data(), filler_line.size()) ==
               static_cast<ssize_t>(filler_line.size())) {
            bytes += filler_line.size();
        }
        return bytes;
    };
    ASSERT_GT(fill(), 0u);
    // Three extensions in turn give more than the queue in front of the full
    // pipe holds.
    extensions_write_letters();
    start_service(ns_->name(), "", {"--dns", "none"});
    const std::string socket = runtime_ + "/" + ne::kServiceSocketName;
    EXPECT_TRUE(hello_round_trip(socket)) << "a hello with the output full";
    ManagerPtr m = save("office");
    for (size_t start = 1; start <= 3; ++start) {
        NEError error;
        ASSERT_TRUE(m->connection().start_vpn_tunnel(Dictionary{}, &error)) << describe(error);
        // The extension has ended once a disconnected follows its connecting.
        ASSERT_TRUE(statuses_.wait_until([start](const std::vector<NEVPNStatus> &v) {
            return static_cast<size_t>(std::count(v.begin(), v.end(), NEVPNStatus::kConnecting)) ==
                       start &&
                   v.back() == NEVPNStatus::kDisconnected;
        })) << start;
        EXPECT_TRUE(hello_round_trip(socket)) << "a hello after extension " << start;
    }

    // Read: the count of what was dropped comes, once, and no line is torn.
    std::string text;
    const std::regex notice(
        "pelk-ios\\[2\\]: pelkvpnd: ([0-9]+) lines? dropped while standard error "
        "took none");
    std::smatch found;
    char buf[65536];
    while (!std::regex_search(text, found, notice)) {
        ASSERT_TRUE(readable(reader.get(), std::chrono::milliseconds(kEventBound))) << text.size();
        const ssize_t n = ::read(reader.get(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        text.append(buf, static_cast<size_t>(n));
    }
    EXPECT_GT(std::stoull(found[1].str()), 0u);
    // What the service writes now (a hello's lines) reaches the reader.
    EXPECT_TRUE(hello_round_trip(socket));
    while (readable(reader.get(), std::chrono::milliseconds(500))) {
        const ssize_t n = ::read(reader.get(), buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    const std::regex whole(
        "z{63}|a{999}|b{999}|c{999}|d{999}|e{999}|f{999}|pelk-ios\\[[1-4]\\]: .*|"
        "pelkvpnd: [0-9]+ (bytes|lines) of the extension's output .*|");
    size_t notices = 0;
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = text.substr(from, end - from);
        EXPECT_TRUE(std::regex_match(line, whole)) << "torn: " << line.substr(0, 200);
        notices += std::regex_match(line, notice) ? 1 : 0;
    }
    EXPECT_EQ(notices, 1u);

    // Full again: SIGTERM ends the service all the same.
    ASSERT_GT(fill(), 0u);
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(service_->stop(), 0);
    std::printf("ended %lld ms after SIGTERM with its standard error full\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - stopping)
                                           .count()));
    service_.reset();
    EXPECT_FALSE(ne::connect_unix(socket).valid());
}

// The service's standard error read by a reader that takes a little at a
// time, far slower than an extension's burst came: at SIGTERM the service
// gives up what is still queued and ends, and the reader, reading on at its
// pace, finds one line that says how much was not written, then the end.
TEST_F(ServiceInNetns, ASlowReaderOfStandardErrorDoesNotHoldUpTheEnd) {
    constexpr size_t kTake = 4096;
    constexpr std::chrono::milliseconds kPause{200};
    ne::UniqueFd reader;
    ASSERT_NO_FATAL_FAILURE(netns_and_stderr_fifo(&reader));
    // The queue in front of the reader fills.
    extensions_write_letters();
    start_service(ns_->name(), "", {"--dns", "none"});
    // The slow reader, until the service's end closes the pipe.
    std::string text;
    std::atomic<bool> ended{false};
    std::thread slow([&] {
        std::vector<char> buf(kTake);
        while (readable(reader.get(), std::chrono::milliseconds(kEventBound))) {
            const ssize_t n = ::read(reader.get(), buf.data(), buf.size());
            if (n <= 0) {
                break;
            }
            text.append(buf.data(), static_cast<size_t>(n));
            std::this_thread::sleep_for(kPause);
        }
        ended = true;
    });
    ManagerPtr m = save("office");
    NEError error;
    ASSERT_TRUE(m->connection().start_vpn_tunnel(Dictionary{}, &error)) << describe(error);
    ASSERT_TRUE(statuses_.wait_until([](const std::vector<NEVPNStatus> &v) {
        return std::count(v.begin(), v.end(), NEVPNStatus::kConnecting) == 1 &&
               v.back() == NEVPNStatus::kDisconnected;
    }));
    const auto stopping = std::chrono::steady_clock::now();
    const int status = service_->stop();
    const auto exited = std::chrono::steady_clock::now();
    service_.reset();
    slow.join();
    std::printf(
        "ended %lld ms after SIGTERM with a reader of %zu bytes each %lld ms; %zu bytes "
        "read in all\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(exited - stopping).count()),
        kTake, static_cast<long long>(kPause.count()), text.size());
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(ended);
    // The line that says what was given up is the last, whole.
    const std::regex given_up(
        "pelk-ios\\[2\\]: pelkvpnd: ([0-9]+) lines? \\(([0-9]+) bytes\\) not written: standard "
        "error took too little before the end\n$");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(text, found, given_up))
        << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    EXPECT_GT(std::stoull(found[1].str()), 0u);
    EXPECT_GT(std::stoull(found[2].str()), 999u * std::stoull(found[1].str()) / 2);
    const std::regex whole(
        "a{999}|b{999}|c{999}|d{999}|e{999}|f{999}|pelk-ios\\[[1-4]\\]: .*|"
        "pelkvpnd: [0-9]+ (bytes|lines) of the extension's output .*");
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = text.substr(from, end - from);
        EXPECT_TRUE(std::regex_match(line, whole)) << "torn: " << line.substr(0, 200);
    }
    EXPECT_EQ(from, text.size());
}

TEST_F(ServiceInNetns, StartedWithItsStandardDescriptorsClosedItsLinesNeverReachAnApp) {
    closed_standard_descriptors_ = true;
    start_service("", "", {"--dns", "none"});
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(descriptor_target(service_->pid(), fd), "/dev/null") << "descriptor " << fd;
    }
    const std::string socket = runtime_ + "/" + ne::kServiceSocketName;
    ne::UniqueFd app = ne::connect_unix(socket);
    ASSERT_TRUE(app);
    EXPECT_EQ(hello_answered_whole(app.get(), 1), "");
    // Each refused peer is a line on the service's standard error, written
    // while the app's connection is open.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(connect_as(4242, true, socket), kRefusedByTheService);
    }
    EXPECT_EQ(hello_answered_whole(app.get(), 2), "");
    EXPECT_EQ(load_all().managers.size(), 0u);
}

}  // namespace
}  // namespace pelk::ios::test

namespace pelk::ios::test {
namespace {

// Peers of the configured user that ask and never read, or hold half a
// request of the largest size, leave the service's memory bounded and
// another app answered at once. The bounds are generous; the figures are
// printed.
TEST_F(ServiceInNetns, AppsThatNeverReadHoldLittleOfTheServicesMemory) {
    log_file_ = tmp_.file("pelkvpnd.log");
    // Under AddressSanitizer freed memory is held back (256 MB by default)
    // to catch late uses: that is the sanitizer's memory, not the
    // service's, so it is kept small here. The first of two settings of a
    // variable is the one read.
    const char *asan = ::getenv("ASAN_OPTIONS");
    env_extra_ = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "quarantine_size_mb=4"};
    // A stored list whose load-all answer comes near its bound.
    std::vector<ne::ConfigurationRecord> records;
    for (int i = 0; i < 16; ++i) {
        ne::ConfigurationRecord r;
        r.identifier = ne::make_configuration_identifier();
        r.generation = 1;
        r.localized_description = "big " + std::to_string(i);
        r.protocol = NETunnelProviderProtocol{
            "198.18.200.1", "", "", {{"blob", Value(std::string(60 * 1024, 'x'))}}, false};
        records.push_back(r);
    }
    ASSERT_TRUE(ne::configurations_travel(records, nullptr));
    ne::Json file = ne::configurations_body(records);
    file["version"] = 1;
    ASSERT_TRUE(pelk::make_private_dirs(tmp_.file("vpnd")));
    std::ofstream(tmp_.file("vpnd/configurations.json")) << ne::dump_json(file);
    start_service("", "", {"--dns", "none"});
    ASSERT_EQ(load_all().managers.size(), records.size());
    ne::ServiceClient::shared().disconnect();
    const std::string socket = runtime_ + "/" + ne::kServiceSocketName;
    const size_t at_rest = peak_memory(service_->pid());
    constexpr size_t kMemoryBound = 100 * 1024 * 1024;

    // Connections that ask for the whole list sixty times and read nothing.
    std::vector<uint8_t> sixty;
    for (uint32_t id = 1; id <= 60; ++id) {
        const std::vector<uint8_t> one = request_bytes(ne::MessageType::kLoadAll, id);
        sixty.insert(sixty.end(), one.begin(), one.end());
    }
    std::vector<ne::UniqueFd> silent;
    for (size_t i = 0; i < ne::kMaxAppClients; ++i) {
        silent.push_back(ne::connect_unix(socket));
        ASSERT_TRUE(silent.back()) << std::strerror(errno);
        ASSERT_TRUE(send_all(silent.back().get(), sixty)) << i;
    }
    // Each has been served (its answer begun) or cut.
    for (const ne::UniqueFd &fd : silent) {
        ASSERT_TRUE(readable(fd.get(), std::chrono::milliseconds(kEventBound)));
    }
    const std::optional<std::chrono::milliseconds> first = hello_round_trip(socket);
    ASSERT_TRUE(first);
    const size_t after_silent = peak_memory(service_->pid());

    // Connections that each hold all but the last byte of a request of the
    // largest size the service reads.
    std::vector<uint8_t> partial(ne::kLengthFieldSize + ne::kMaxRequestFrameSize - 1, ' ');
    const std::vector<uint8_t> head =
        ne::encode_frame_head(ne::MessageType::kSave, 1, ne::kMaxJsonBody, ne::kMaxRequestPayload)
            .value();
    std::copy(head.begin(), head.end(), partial.begin());
    std::vector<ne::UniqueFd> halves;
    for (size_t i = 0; i < ne::kMaxAppClients; ++i) {
        halves.push_back(ne::connect_unix(socket));
        ASSERT_TRUE(halves.back()) << std::strerror(errno);
        // Blocks until the service has taken in all but what the socket
        // holds; a connection cut as the idlest on the way ends it early.
        (void)send_all(halves.back().get(), partial);
    }
    const std::optional<std::chrono::milliseconds> second = hello_round_trip(socket);
    ASSERT_TRUE(second);
    const size_t peak = peak_memory(service_->pid());
    std::cout << "pelkvpnd peak memory: " << at_rest / 1024 << " KiB at rest, "
              << after_silent / 1024 << " KiB after " << silent.size()
              << " silent peers of 60 load-all requests, " << peak / 1024 << " KiB after "
              << halves.size() << " half-sent requests; hello answered in " << first->count()
              << " ms and " << second->count() << " ms\n";
    EXPECT_LT(peak, kMemoryBound);
    // Before these bounds the hello waited over a minute behind the
    // silent peers' answers; ten seconds is far above a loaded machine.
    EXPECT_LT(*first, std::chrono::seconds(10));
    EXPECT_LT(*second, std::chrono::seconds(10));
    // Every connection that was cut to make room was named with its reason.
    EXPECT_EQ(service_->stop(), 0);
    service_.reset();
    const std::string log = read_text(log_file_);
    EXPECT_TRUE(contains(log, "apps connected: closing the idlest")) << log;
}

}  // namespace
}  // namespace pelk::ios::test

namespace pelk::ios::test {
namespace {

// The route to the gateway outside the tunnel, as the namespace lists it
// and as the routes record names it.
const std::string kExitRoute = "198.19.200.1 via 198.18.0.1 dev uplink0";
const std::vector<std::string> kExitRouteTerms = {"198.19.200.1/32", "via",   "198.18.0.1", "dev",
                                                  "uplink0",         "proto", "static"};

std::vector<std::string> route_command(const char *verb) {
    std::vector<std::string> argv = {"-4", "route", verb};
    argv.insert(argv.end(), kExitRouteTerms.begin(), kExitRouteTerms.end());
    return argv;
}

// The routes record as the service's folder holds it; nullopt when absent.
std::optional<ne::RoutesRecord> routes_record_in(const std::string &state_dir) {
    const std::string path = state_dir + "/vpnd/routes.added";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    std::string why;
    std::optional<ne::RoutesRecord> record = ne::parse_routes_record(read_text(path), &why);
    EXPECT_TRUE(record) << why;
    return record;
}

// A record of another boot (or of none named) is left unused: the route it
// names, which the host has now, stays. A record of this boot, the same
// otherwise, takes the route out, so the route matches the record's terms.
TEST_F(ServiceInNetns, ARecordOfAnotherBootLeavesTheHostsRouteAlone) {
    std::string why;
    std::unique_ptr<Netns> ns = Netns::create(&why);
    ASSERT_TRUE(ns) << why;
    const int uplink = ns->ifindex("uplink0");
    ASSERT_GT(uplink, 0);
    const std::vector<ne::OutsideRoute> routes = {{{0xc613c801u, 32}, 0xc6120001u, uplink}};
    struct Case {
        const char *name;
        std::string boot;
        bool removed;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"another boot", "3f1c2a9e-5b7d-4e21-9c0a-6d8e2f4b1a77", false,
         "record of an earlier run's routes is of another boot: dropped unused"},
        {"no boot named", "", false,
         "record of an earlier run's routes names no boot: dropped unused"},
        {"this boot", ne::current_boot_id(), true,
         "route 198.19.200.1/32 of an earlier run removed"},
    };
    ASSERT_TRUE(pelk::make_private_dirs(tmp_.file("vpnd")));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        ns->ip(route_command("add"));
        ASSERT_TRUE(contains(ns->ip({"-4", "route", "show"}), kExitRoute)) << c.name;
        std::ofstream(tmp_.file("vpnd/routes.added"))
            << ne::routes_record_text({.boot = c.boot, .routes = routes});
        log_file_ = tmp_.file("pelkvpnd-" + std::to_string(i) + ".log");
        start_service(ns->name(), "", {"--dns", "none"});
        EXPECT_EQ(service_->stop(), 0) << c.name;
        service_.reset();
        const std::string log = read_text(log_file_);
        EXPECT_TRUE(contains(log, c.line)) << c.name << ":\n" << log;
        EXPECT_EQ(contains(ns->ip({"-4", "route", "show"}), kExitRoute), !c.removed)
            << c.name << ":\n"
            << log;
        EXPECT_FALSE(routes_record_in(tmp_.path())) << c.name;
        ns->ip(route_command("del"));
    }
}

// A stop takes out what it put in and the record with it: a route the host
// adds later on the same terms is never taken for the service's at its next
// start.
TEST_F(ServiceInNetns, AStopTakesTheRecordOfItsRoutesAlong) {
    std::string why;
    std::unique_ptr<Netns> ns = Netns::create(&why);
    ASSERT_TRUE(ns) << why;
    start_service(ns->name(), "", {"--dns", "none"});
    ManagerPtr m = save("office");
    const Dictionary options = {{"remote", Value("198.19.200.1")},
                                {"address", Value("198.19.100.2")},
                                {"mask", Value("255.255.255.255")},
                                {"routes", Value("198.18.0.0/255.254.0.0")}};
    NEError error;
    ASSERT_TRUE(m->connection().start_vpn_tunnel(options, &error)) << describe(error);
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnected));
    ASSERT_TRUE(contains(ns->ip({"-4", "route", "show", "table", "20555"}), kExitRoute));
    const std::optional<ne::RoutesRecord> during = routes_record_in(tmp_.path());
    ASSERT_TRUE(during);
    EXPECT_EQ(during->boot, ne::current_boot_id());
    EXPECT_EQ(during->routes,
              (std::vector<ne::OutsideRoute>{
                  {{0xc613c801u, 32}, 0xc6120001u, ns->ifindex("uplink0"), ne::kTunnelTable}}));

    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected, 2));
    EXPECT_FALSE(contains(ns->ip({"-4", "route", "show", "table", "20555"}), kExitRoute));
    EXPECT_FALSE(routes_record_in(tmp_.path()));

    ns->ip(route_command("add"));
    ASSERT_TRUE(contains(ns->ip({"-4", "route", "show"}), kExitRoute));
    ne::ServiceClient::shared().disconnect();
    ASSERT_EQ(service_->stop(), 0);
    start_service(ns->name(), "", {"--dns", "none"});
    EXPECT_TRUE(contains(ns->ip({"-4", "route", "show"}), kExitRoute));
}

// Sets or clears CAP_NET_ADMIN in the calling thread's effective set: the
// kernel then refuses that thread's route changes (EPERM), as it would a
// removal that fails for any reason but the route being gone.
bool set_net_admin(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    if (on) {
        data[0].effective |= 1u << CAP_NET_ADMIN;
    } else {
        data[0].effective &= ~(1u << CAP_NET_ADMIN);
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// The applier in a thread of the test that has entered the namespace: a
// route outside the tunnel whose removal fails stays in the record (at a
// clear and at a start alike) and goes at the next start that can remove
// it.
TEST(RoutesOutsideTheTunnel, ARouteThatCouldNotBeRemovedStaysRecordedForTheNextStart) {
    const std::string unavailable = netns_unavailable();
    if (!unavailable.empty()) {
        GTEST_SKIP() << unavailable;
    }
    std::string why;
    std::unique_ptr<Netns> ns = Netns::create(&why);
    ASSERT_TRUE(ns) << why;
    const std::string routes_before = ns->routing_state();
    TempDir tmp;
    std::optional<ne::PrivateDir> dir =
        ne::PrivateDir::open(tmp.file("vpnd"), ::geteuid(), ::getegid(), ::geteuid(), &why);
    ASSERT_TRUE(dir) << why;
    const std::vector<ne::OutsideRoute> exit_route = {
        {{0xc613c801u, 32}, 0xc6120001u, ns->ifindex("uplink0"), ne::kTunnelTable}};
    LogLines log;
    std::thread([&] {
        const ne::UniqueFd netns(::open(ns->path().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(netns) << std::strerror(errno);
        ASSERT_EQ(::setns(netns.get(), CLONE_NEWNET), 0) << std::strerror(errno);
        std::optional<ne::TunDevice> tun = ne::LinuxTunFactory().create(&why);
        ASSERT_TRUE(tun) << why;
        ne::ValidatedSettings settings;
        settings.remote_address = 0xc613c801u;           // 198.19.200.1
        settings.addresses = {{0xc6136402u, 32}};        // 198.19.100.2
        settings.included_routes = {{0xc6120000u, 15}};  // 198.18.0.0/15
        {
            ne::LinuxNetworkApplier applier(ne::make_dns_backend(ne::DnsMode::kNone, *dir), &*dir);
            ASSERT_EQ(applier.apply(*tun, settings), std::nullopt);
            ASSERT_TRUE(contains(ns->ip({"-4", "route", "show", "table", "20555"}), kExitRoute));
            ASSERT_TRUE(set_net_admin(false));
            applier.clear();
            const std::optional<ne::RoutesRecord> kept = routes_record_in(tmp.path());
            ASSERT_TRUE(kept) << log.all();
            EXPECT_EQ(kept->boot, ne::current_boot_id());
            EXPECT_EQ(kept->routes, exit_route);
            // The applier's end tries again, and keeps it again.
        }
        EXPECT_TRUE(contains(ns->ip({"-4", "route", "show", "table", "20555"}), kExitRoute));
        tun.reset();
        // A start that cannot remove it either keeps it recorded.
        ne::recover_routes(*dir);
        const std::optional<ne::RoutesRecord> still = routes_record_in(tmp.path());
        ASSERT_TRUE(still) << log.all();
        EXPECT_EQ(still->routes, exit_route);
        EXPECT_TRUE(contains(ns->ip({"-4", "route", "show", "table", "20555"}), kExitRoute));

        ASSERT_TRUE(set_net_admin(true));
        ne::recover_routes(*dir);
    }).join();
    EXPECT_FALSE(routes_record_in(tmp.path()));
    EXPECT_TRUE(eventually([&] { return ns->routing_state() == routes_before; }))
        << ns->routing_state();
    const std::string lines = log.all();
    EXPECT_TRUE(contains(lines, "route 198.19.200.1/32 not removed: ")) << lines;
    EXPECT_TRUE(contains(lines, "route 198.19.200.1/32 of an earlier run not removed: ")) << lines;
    EXPECT_TRUE(contains(lines, "route 198.19.200.1/32 of an earlier run removed")) << lines;
}

}  // namespace
}  // namespace pelk::ios::test
