// The real service in a network namespace of the test's own: the namespace
// with an uplink (198.18.0.2/24, default route via 198.18.0.1) to a second
// namespace that stands for the network beyond (198.18.0.1/24), tools
// run by argument vector with their output, and pelkvpnd started inside the
// namespace, optionally in a mount namespace of its own where a file of the
// test stands in for /etc/resolv.conf. Nothing reaches the host's own
// interfaces, routes or resolver.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/network_extension/tests/app_side.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "platform/tests/support/child_process.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::ios::test {

using pelk_test::ToolResult;

// Empty when namespaces, TUN devices and the ip program are at hand; else
// why not.
std::string netns_unavailable();

class Netns {
public:
    static std::unique_ptr<Netns> create(std::string *why);
    ~Netns();
    Netns(const Netns &) = delete;
    Netns &operator=(const Netns &) = delete;

    const std::string &name() const { return name_; }
    // Output of "ip -n <name> <args>".
    std::string ip(const std::vector<std::string> &args) const;
    // The namespace's rules and every table of both families, for
    // before/after comparisons.
    std::string routing_state() const;
    // Runs argv inside the namespace ("ip netns exec").
    ToolResult exec(const std::vector<std::string> &argv) const;
    // The index of link inside the namespace; 0 when there is none.
    int ifindex(const std::string &link) const;
    // The namespace's file, for setns.
    std::string path() const { return "/run/netns/" + name_; }
    // The namespace beyond the uplink, which holds 198.18.0.1 on gw0.
    const std::string &peer() const { return gateway_; }

private:
    explicit Netns(std::string name) : name_(std::move(name)) {}
    std::string name_;
    std::string gateway_;
};

// A copy of a program in a folder of the test's own under /run (folder mode
// 0755, copy 0711), removed with it: what a test has run as another user
// lies where that user can reach it, wherever the build tree is (a checkout
// under /root, mode 0700, is out of reach for every other user), and where
// only root can replace it, as the service requires (/tmp, which every user
// may write to, is refused).
class ProgramCopy {
public:
    static std::unique_ptr<ProgramCopy> make(const std::string &program, std::string *why);
    ProgramCopy(const ProgramCopy &) = delete;
    ProgramCopy &operator=(const ProgramCopy &) = delete;

    const std::string &path() const { return path_; }

private:
    ProgramCopy() = default;
    pelk_test::TempDir folder_{"pelk-ne-prog", "/run"};
    std::string path_;
};

struct ServiceSpec {
    std::string netns;        // empty: the test's own namespace
    std::string resolv_conf;  // empty: no mount namespace
    std::string state_dir;
    std::string runtime_dir;
    std::vector<std::string> args;
};

// What a few tests set besides.
struct ServiceExtras {
    std::string log_file;  // empty: the test's own output
    // More of the service's environment, as NAME=value.
    std::vector<std::string> env;
    // Started with standard input, output and error closed.
    bool closed_standard_descriptors = false;
};

class ServiceProcess {
public:
    static std::unique_ptr<ServiceProcess> start(const ServiceSpec &setup, std::string *why,
                                                 const ServiceExtras &extras = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    // Ends the service with SIGTERM; its exit status (-1 if it did not end
    // in time and was killed).
    int stop();
    // Ends the service with SIGKILL, as a crash would: nothing of its own
    // runs; its exit status.
    int kill();
    pid_t pid() const { return child_->pid(); }

private:
    explicit ServiceProcess(std::unique_ptr<pelk_test::Child> child) : child_(std::move(child)) {}
    std::unique_ptr<pelk_test::Child> child_;
};

// The app's side against pelkvpnd in a namespace of the test's own:
// skipped where namespaces are not at hand, else recording the statuses the
// app is told of, with the namespace in ns_ when the fixture asks for one
// (or once a test calls make_netns). A fixture that sets up more calls this
// SetUp first and stops where it skipped or failed.
class NetnsAppTest : public AppSideTest {
protected:
    explicit NetnsAppTest(bool own_netns = false) : own_netns_(own_netns) {}
    void SetUp() override;
    // The test's own namespace, in ns_.
    void make_netns();

    TempDir tmp_;
    std::unique_ptr<Netns> ns_;

private:
    bool own_netns_;
};

// As NetnsAppTest, with the app talking to the service whose runtime folder
// is runtime_; the service a test started in service_ is stopped, after the
// app let it go, and must end cleanly.
class ServiceNetnsTest : public NetnsAppTest {
protected:
    explicit ServiceNetnsTest(bool own_netns = false) : NetnsAppTest(own_netns) {}
    void SetUp() override;
    void TearDown() override;

    std::string runtime_;
    std::unique_ptr<ScopedEnv> env_;
    std::unique_ptr<ServiceProcess> service_;
};

}  // namespace pelk::ios::test
