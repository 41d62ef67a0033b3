// The end-to-end world of one test: the namespaces of scripts/pelk-netns
// (client, gateway, host behind it), pelk-gateway with its TUN and control
// socket in the gateway's namespace, pelkvpnd in the client's namespace with
// a file of the test standing in for /etc/resolv.conf, and an iperf3 server
// on the host. Everything is removed when the world ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/child_process.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::e2e {

// Long enough for a loaded sanitizer build; reached only when a test fails.
inline constexpr std::chrono::seconds kEventBound{60};

// True once done() holds, looked at every 20 ms (the conditions of these
// suites often run a program); false when bound passed first.
bool Eventually(const std::function<bool()> &done, std::chrono::milliseconds bound = kEventBound);
// A duration in seconds, for the lines a case prints.
double Seconds(std::chrono::steady_clock::duration d);
// Waits until count() changes `spacing` or more after its change before (so
// that a burst of changes is behind): the moment of that change, looked at
// as Eventually does; nothing when bound passed first.
std::optional<std::chrono::steady_clock::time_point> SpacedChange(
    const std::function<long()> &count, std::chrono::steady_clock::duration spacing,
    std::chrono::milliseconds bound = kEventBound);

bool Contains(const std::string &haystack, const std::string &needle);
// How often needle stands in haystack, the copies not overlapping.
size_t CountOf(const std::string &haystack, const std::string &needle);

inline constexpr const char *kGatewayTls = "198.18.1.1";
inline constexpr const char *kGatewayGm = "198.18.1.3";
inline constexpr const char *kHostBehind = "198.18.2.2";
inline constexpr const char *kUser = "e2e";
inline constexpr const char *kPassword = "E2e-pass1";
// A second account of the gateway, for a second user of the machine.
inline constexpr const char *kOtherUser = "other";
inline constexpr const char *kOtherPassword = "Other-pass1";

using pelk_test::Child;
using pelk_test::FindProgram;
using pelk_test::RunTool;
using pelk_test::ToolResult;

class World {
public:
    // Empty when the world can be made here; else why not (the tests skip
    // with it).
    static std::string Unavailable();
    // extra_tunnel: JSON members added to the gateway's "tunnel" object;
    // extra_listener: to its TLS listener's (its "faults", say); hosts: when
    // not empty, the text of the service's (and the extension's) /etc/hosts.
    static std::unique_ptr<World> Create(std::string *why, const std::string &extra_tunnel = "",
                                         const std::string &extra_listener = "",
                                         const std::string &hosts = "");
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    const std::string &client_ns() const { return cl_; }
    const std::string &gateway_ns() const { return gw_; }
    const std::string &host_ns() const { return h_; }
    const std::string &home() const { return home_; }
    const std::string &runtime() const { return runtime_; }
    const std::string &resolv_conf() const { return resolv_; }
    const std::string &folder() const { return dir_; }
    pid_t vpnd_pid() const { return vpnd_ ? vpnd_->pid() : -1; }
    // Stops pelk-gateway (SIGTERM) and starts it again with the same
    // configuration and certificates; it remembers no login and no tunnel.
    bool RestartGateway(std::string *why);
    // Ends pelkvpnd (SIGTERM); its exit status.
    int StopService() { return vpnd_ ? vpnd_->Stop() : -1; }
    // Starts pelkvpnd (again) and waits until its socket answers; false with
    // the reason when it does not come up. A restart writes its output to
    // pelkvpnd-<n>.out beside the first run's pelkvpnd.out.
    bool StartService(std::string *why);

    // "ip -n <ns> <args>" (its standard output).
    std::string Ip(const std::string &ns, const std::vector<std::string> &args) const;
    // The processes in ns, in ascending order.
    std::vector<pid_t> Pids(const std::string &ns) const;
    // argv run inside ns.
    ToolResult Exec(const std::string &ns, const std::vector<std::string> &argv) const;
    // Gives the gateway's account a new password: the gateway is started
    // again with it (its tunnels end; new test CAs are trusted).
    bool SetAccountPassword(const std::string &password, std::string *why);

    // One command on the gateway's control socket; its answer line.
    std::optional<std::string> Control(const std::string &json_line) const;
    std::string ReadFile(const std::string &path) const;

    // The host side of the client namespace: IPv4 addresses (without their
    // lifetimes), the names of its links, the IPv4 and IPv6 policy rules and
    // routes of every table, and the resolver file, for before/after
    // comparisons.
    std::string ClientSnapshot() const;

    // iperf3 against the host behind the gateway; the JSON report.
    ToolResult Iperf(const std::vector<std::string> &extra) const;

private:
    World() = default;
    bool Setup(std::string *why, const std::string &extra_tunnel,
               const std::string &extra_listener);
    // Starts pelk-gateway from gateway.json and trusts its CAs.
    bool StartGateway(std::string *why);

    std::string prefix_;
    std::string cl_, gw_, h_;
    bool netns_up_ = false;
    std::unique_ptr<pelk_test::TempDir> folder_;
    std::string dir_;
    std::string home_, runtime_, resolv_, control_;
    std::string hosts_text_, hosts_;
    std::string extra_tunnel_, extra_listener_;
    std::unique_ptr<Child> gateway_;
    std::unique_ptr<Child> vpnd_;
    int serviceStarts_ = 0;
    std::unique_ptr<Child> iperf_server_;
};

// Counts of a process: open descriptors, threads, resident memory (kB).
struct ProcessCounts {
    int fds = -1;
    int threads = -1;
    long rss_kb = -1;
    long hwm_kb = -1;
};
ProcessCounts CountsOf(pid_t pid);

}  // namespace pelk::e2e
