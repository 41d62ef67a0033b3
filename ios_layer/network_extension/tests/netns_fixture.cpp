#include "ios_layer/network_extension/tests/netns_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "ios_layer/network_extension/unix_socket.h"

namespace pelk::ios::test {
namespace {

std::vector<char *> c_argv(std::vector<std::string> &args) {
    std::vector<char *> out;
    for (std::string &a : args) {
        out.push_back(a.data());
    }
    out.push_back(nullptr);
    return out;
}

// Waits for pid at most bound; the exit status, or -1 after killing it.
int wait_child(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int next_netns = 0;

}  // namespace

ToolResult run_tool(const std::vector<std::string> &argv, bool stdout_only) {
    ToolResult result;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    std::vector<std::string> args = argv;
    std::vector<char *> cargv = c_argv(args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        if (!stdout_only) {
            ::dup2(out[1], STDERR_FILENO);
        }
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ne::UniqueFd read_end(out[0]);
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    for (;;) {
        pollfd p{read_end.get(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        result.output.append(buf, static_cast<size_t>(n));
    }
    result.status = wait_child(pid, std::chrono::seconds(5));
    return result;
}

std::string ip_program() {
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0) {
            return p;
        }
    }
    return "";
}

std::string netns_unavailable() {
    if (::geteuid() != 0) {
        return "the network-namespace tests need root";
    }
    if (ip_program().empty()) {
        return "no ip program (iproute2)";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "no /dev/net/tun";
    }
    std::string why;
    if (!Netns::create(&why)) {
        return "network namespaces unavailable: " + why;
    }
    return "";
}

std::unique_ptr<Netns> Netns::create(std::string *why) {
    const std::string name =
        "pelk-ne-" + std::to_string(::getpid()) + "-" + std::to_string(next_netns++);
    const std::string ip = ip_program();
    ToolResult r = run_tool({ip, "netns", "add", name});
    if (r.status != 0) {
        *why = "ip netns add: " + r.output;
        return nullptr;
    }
    std::unique_ptr<Netns> ns(new Netns(name));
    const std::string gw = name + "-gw";
    r = run_tool({ip, "netns", "add", gw});
    if (r.status != 0) {
        *why = "ip netns add: " + r.output;
        return nullptr;
    }
    ns->gateway_ = gw;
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
        r = run_tool(argv);
        if (r.status != 0) {
            *why = argv[4] + ": " + r.output;
            return nullptr;
        }
    }
    return ns;
}

Netns::~Netns() {
    run_tool({ip_program(), "netns", "del", name_});
    if (!gateway_.empty()) {
        run_tool({ip_program(), "netns", "del", gateway_});
    }
}

std::string Netns::ip(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {ip_program(), "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    // ip reports on standard error when it cannot name a peer's namespace
    // while other namespaces come and go; only the listing counts.
    return run_tool(argv, true).output;
}

ToolResult Netns::exec(const std::vector<std::string> &argv) const {
    std::vector<std::string> full = {ip_program(), "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_tool(full);
}

std::unique_ptr<ProgramCopy> ProgramCopy::make(const std::string &program, std::string *why) {
    char folder[] = "/tmp/pelk-ne-prog-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        *why = std::string("mkdtemp: ") + std::strerror(errno);
        return nullptr;
    }
    const std::string name = std::filesystem::path(program).filename().string();
    std::unique_ptr<ProgramCopy> copy(new ProgramCopy(folder, std::string(folder) + "/" + name));
    std::error_code ec;
    std::filesystem::copy_file(program, copy->path_, ec);
    if (ec) {
        *why = "copy of " + program + ": " + ec.message();
        return nullptr;
    }
    if (::chmod(copy->path_.c_str(), 0755) != 0 || ::chmod(folder, 0755) != 0) {
        *why = std::string("chmod: ") + std::strerror(errno);
        return nullptr;
    }
    return copy;
}

ProgramCopy::~ProgramCopy() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

std::unique_ptr<ServiceProcess> ServiceProcess::start(const ServiceSpec &setup, std::string *why) {
    std::vector<std::string> args = {PELK_VPND_PATH};
    args.insert(args.end(), setup.args.begin(), setup.args.end());
    std::vector<char *> argv = c_argv(args);
    std::vector<std::string> env = {"PELK_HOME=" + setup.state_dir,
                                    "PELK_RUNTIME_DIR=" + setup.runtime_dir,
                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char *v = ::getenv(keep)) {
            env.push_back(std::string(keep) + "=" + v);
        }
    }
    std::vector<char *> envp = c_argv(env);
    const std::string netns_path = "/run/netns/" + setup.netns;
    int ns_fd = -1;
    if (!setup.netns.empty()) {
        ns_fd = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns_fd < 0) {
            *why = netns_path + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) {
            ::_exit(120);
        }
        if (!setup.resolv_conf.empty()) {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(setup.resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) !=
                    0) {
                ::_exit(121);
            }
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(122);
    }
    if (ns_fd >= 0) {
        ::close(ns_fd);
    }
    if (pid < 0) {
        *why = "fork failed";
        return nullptr;
    }
    std::unique_ptr<ServiceProcess> service(new ServiceProcess(pid));
    const std::string socket = setup.runtime_dir + "/" + ne::kServiceSocketName;
    // The service announces nothing: its socket answering is the sign.
    const bool ready = eventually([&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            service->pid_ = -1;
            return true;
        }
        return ne::connect_unix(socket).valid();
    });
    if (!ready || service->pid_ < 0) {
        *why = "pelkvpnd did not come up";
        return nullptr;
    }
    return service;
}

int ServiceProcess::stop() {
    if (pid_ < 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    const int status = wait_child(pid_, kEventBound);
    pid_ = -1;
    return status;
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        stop();
    }
}

}  // namespace pelk::ios::test
