// Programs a test runs: a tool run to its end with its output, and a
// program started (optionally inside a network namespace, with a file of
// the test bind-mounted over /etc/resolv.conf) that the test stops.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pelk_test {

// Long enough for a loaded sanitizer build; reached only when a test fails.
inline constexpr std::chrono::seconds kToolBound{60};

struct ToolResult {
    int status = -1;  // exit status, 128 + signal, or -1 when it did not run or was killed
    std::string output;
};

// Runs argv[0] (an absolute path) with argv, reading its output for at most
// `bound`: its standard output, and its standard error too unless
// stdout_only.
ToolResult RunTool(const std::vector<std::string> &argv, bool stdout_only = false,
                   std::chrono::milliseconds bound = kToolBound);

// Waits for pid at most `bound`: its exit status (128 + signal when a
// signal ended it), or -1 after killing it.
int WaitChild(pid_t pid, std::chrono::milliseconds bound);

// The first of the paths that can be run, or "".
std::string FindProgram(const std::vector<std::string> &candidates);

// The ip program's path, or "".
std::string IpProgram();

// A program started for a test. Its environment is `env` and a plain PATH,
// with the sanitizers' options passed on; its output goes to `log_file`
// (appended) or stays the test's own when that is empty.
struct ChildLaunch {
    std::string netns;  // a name under /run/netns; empty: the test's own namespace
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string log_file;
    // Bind-mounted over /etc/resolv.conf in a mount namespace of its own.
    std::string resolv_conf;
    // Bind-mounted over /etc/hosts in the same way: host names of the test.
    std::string hosts;
};

// The child exits 120 when it cannot enter the namespace, 121 when the
// mount namespace fails, 122 when the program cannot be run.
class Child {
public:
    static std::unique_ptr<Child> Start(const ChildLaunch &launch, std::string *why);
    // Stops the program if it still runs (SIGTERM, SIGKILL after the bound).
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    // False once the program ended (it is then reaped).
    bool Running();
    // SIGTERM, then its exit status (-1 when it had to be killed after `bound`).
    int Stop(std::chrono::milliseconds bound = std::chrono::seconds(30));
    // Waits for the program to end by itself, at most `bound` (then it is
    // killed): its exit status, -1 when it had to be killed.
    int Wait(std::chrono::milliseconds bound);

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

// Empty when network namespaces, TUN devices and the ip program are at
// hand; else why not. `need_root` is the reason given when not root.
std::string NamespacesUnavailable(const std::string &need_root);

}  // namespace pelk_test
