/*
 * Builds what the service's network tests run in: a network namespace with a second one as its
 * gateway, a copy of a program with set permissions, and the service as a child process. The
 * factories return null on failure and put the reason in *why; an object that came into being
 * undoes its part in its destructor, also on a factory's early return. The fixtures at the end put
 * these together: they skip the test where namespaces cannot be made, and stop the service after
 * the app's side has been torn down.
 */
#include "ios_layer/network_extension/tests/netns_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "ios_layer/network_extension/unix_socket.h"

namespace pelk::ios::test {
namespace {

using pelk_test::IpProgram;
using pelk_test::RunTool;

// Together with the process id this keeps names apart, both between test processes running at once
// and within one. It is a plain int, so namespaces must be created from one thread at a time.
int next_netns = 0;

}  // namespace

std::string netns_unavailable() {
    std::string why = pelk_test::NamespacesUnavailable("the network-namespace tests need root");
    if (!why.empty()) {
        return why;
    }
    // A real creation is the probe: the temporary Netns is torn down again at the end of this
    // condition, having used up one number of next_netns.
    if (!Netns::create(&why)) {
        return "network namespaces unavailable: " + why;
    }
    return "";
}

std::unique_ptr<Netns> Netns::create(std::string *why) {
    const std::string name =
        "pelk-ne-" + std::to_string(::getpid()) + "-" + std::to_string(next_netns++);
    const std::string ip = IpProgram();
    ToolResult r = RunTool({ip, "netns", "add", name});
    if (r.status != 0) {
        *why = "ip netns add: " + r.output;
        return nullptr;
    }
    // From here on ns owns the namespace, so each early return below deletes it. gateway_ is set
    // only once the second namespace exists, which keeps the destructor from deleting one that was
    // never made.
    std::unique_ptr<Netns> ns(new Netns(name));
    const std::string gw = name + "-gw";
    r = RunTool({ip, "netns", "add", gw});
    if (r.status != 0) {
        *why = "ip netns add: " + r.output;
        return nullptr;
    }
    ns->gateway_ = gw;
    // The order matters: the veth pair comes before its addresses, and uplink0 needs its address
    // and must be up before the default route, since the kernel refuses a gateway it cannot reach.
    // The peer gw0 is created directly inside the gateway namespace.
    const std::vector<std::vector<std::string>> setup = {
        {ip, "-n", name, "link", "set", "lo", "up"},
        {ip, "-n", name, "link", "add", "uplink0", "type", "veth", "peer", "name", "gw0", "netns",
         gw},
        {ip, "-n", name, "addr", "add", "198.18.0.2/24", "dev", "uplink0"},
        {ip, "-n", name, "link", "set", "uplink0", "up"},
        {ip, "-n", gw, "addr", "add", "198.18.0.1/24", "dev", "gw0"},
        {ip, "-n", gw, "link", "set", "gw0", "up"},
        {ip, "-n", name, "route", "add", "default", "via", "198.18.0.1"},
    };
    for (const auto &argv : setup) {
        r = RunTool(argv);
        if (r.status != 0) {
            *why = argv[4] + ": " + r.output;
            return nullptr;
        }
    }
    return ns;
}

// Deleting removes the name; a process still running inside keeps the namespace itself alive, so
// children should have ended before this.
Netns::~Netns() {
    RunTool({IpProgram(), "netns", "del", name_});
    if (!gateway_.empty()) {
        RunTool({IpProgram(), "netns", "del", gateway_});
    }
}

std::string Netns::ip(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {IpProgram(), "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    // ip reports on standard error when it cannot name a peer's namespace
    // while other namespaces come and go; only the listing counts.
    return RunTool(argv, true).output;
}

std::string Netns::routing_state() const {
    std::string state;
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"-4", "rule", "show"},
                                               {"-6", "rule", "show"},
                                               {"-4", "route", "show", "table", "all"},
                                               {"-6", "route", "show", "table", "all"}}) {
        // The local table follows the links' addresses (an IPv6 link-local
        // one appears once its duplicate detection is over): the kernel's,
        // never the service's.
        std::istringstream lines(ip(args));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" table local ") == std::string::npos) {
                state += line + "\n";
            }
        }
    }
    return state;
}

ToolResult Netns::exec(const std::vector<std::string> &argv) const {
    std::vector<std::string> full = {IpProgram(), "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunTool(full);
}

int Netns::ifindex(const std::string &link) const {
    // "3: uplink0@if2: <BROADCAST,..."
    const std::string line = ip({"-o", "link", "show", "dev", link});
    // atoi stops at the colon, so "3: uplink0@if2: ..." gives 3. Empty output for an unknown link
    // gives 0, which is no valid interface index.
    return std::atoi(line.c_str());
}

std::unique_ptr<ProgramCopy> ProgramCopy::make(const std::string &program, std::string *why) {
    std::unique_ptr<ProgramCopy> copy(new ProgramCopy());
    const std::string &folder = copy->folder_.path();
    if (folder.empty()) {
        *why = "no folder for the copy of " + program;
        return nullptr;
    }
    copy->path_ = folder + "/" + std::filesystem::path(program).filename().string();
    std::error_code ec;
    std::filesystem::copy_file(program, copy->path_, ec);
    if (ec) {
        *why = "copy of " + program + ": " + ec.message();
        return nullptr;
    }
    // Runnable by every user, readable by none but root: the service runs
    // no program the user it runs it as could read.
    if (::chmod(copy->path_.c_str(), 0711) != 0 || ::chmod(folder.c_str(), 0755) != 0) {
        *why = std::string("chmod: ") + std::strerror(errno);
        return nullptr;
    }
    return copy;
}

std::unique_ptr<ServiceProcess> ServiceProcess::start(const ServiceSpec &setup, std::string *why,
                                                      const ServiceExtras &extras) {
    pelk_test::ChildLaunch launch;
    launch.netns = setup.netns;
    launch.argv = {PELK_VPND_PATH};
    if (extras.closed_standard_descriptors) {
        // The shell closes them and becomes the service.
        launch.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&- 2>&-", PELK_VPND_PATH};
    }
    // In the shell form the service's path becomes $0 and these arguments become "$@", so both
    // forms run the same command line. The exec keeps the process id, so signals to the child
    // reach the service and not a shell.
    launch.argv.insert(launch.argv.end(), setup.args.begin(), setup.args.end());
    launch.env = {"PELK_HOME=" + setup.state_dir, "PELK_RUNTIME_DIR=" + setup.runtime_dir};
    launch.env.insert(launch.env.end(), extras.env.begin(), extras.env.end());
    launch.resolv_conf = setup.resolv_conf;
    launch.log_file = extras.log_file;
    std::unique_ptr<pelk_test::Child> child = pelk_test::Child::Start(launch, why);
    if (!child) {
        return nullptr;
    }
    std::unique_ptr<ServiceProcess> service(new ServiceProcess(std::move(child)));
    const std::string socket = setup.runtime_dir + "/" + ne::kServiceSocketName;
    // The service announces nothing: its socket answering is the sign.
    const bool ready =
        eventually([&] { return !service->child_->Running() || ne::connect_unix(socket).valid(); });
    // The wait also ends when the child has exited, so that a failed start does not use up the
    // whole bound; ready alone therefore does not mean the service is up.
    if (!ready || !service->child_->Running()) {
        *why = "pelkvpnd did not come up";
        return nullptr;
    }
    return service;
}

int ServiceProcess::stop() {
    return child_->Stop(kEventBound);
}

// Unlike stop(), this gives the service no chance to clean up, as SIGKILL cannot be handled.
int ServiceProcess::kill() {
    ::kill(child_->pid(), SIGKILL);
    return child_->Wait(kEventBound);
}

// Runs after stop() or kill() as well, so Child::Stop has to accept a child that has already
// ended.
ServiceProcess::~ServiceProcess() {
    child_->Stop(kEventBound);
}

void NetnsAppTest::SetUp() {
    const std::string unavailable = netns_unavailable();
    if (!unavailable.empty()) {
        GTEST_SKIP() << unavailable;
    }
    if (own_netns_) {
        ASSERT_NO_FATAL_FAILURE(make_netns());
    }
    observe_statuses();
}

void NetnsAppTest::make_netns() {
    std::string why;
    ns_ = Netns::create(&why);
    ASSERT_TRUE(ns_) << why;
}

void ServiceNetnsTest::SetUp() {
    NetnsAppTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    runtime_ = tmp_.file("run");
    env_ = std::make_unique<ScopedEnv>("PELK_RUNTIME_DIR", runtime_);
}

void ServiceNetnsTest::TearDown() {
    AppSideTest::TearDown();
    if (service_) {
        EXPECT_EQ(service_->stop(), 0);
    }
}

}  // namespace pelk::ios::test
