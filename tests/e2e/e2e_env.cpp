/*
 * Builds the world an end-to-end test runs in and offers the probes that look into it.
 * World::Create checks nothing itself: Unavailable() tells beforehand whether root and the needed
 * programs are there. Setup then goes in a fixed order: folder and configuration files,
 * namespaces, gateway, client service, iperf3 server. The gateway comes before the service because
 * starting it also writes the CA file into the service's state folder. The processes share the
 * test's folder, where their output, sockets and certificates lie, and the destructor ends them
 * before it takes the namespaces down.
 */
#include "tests/e2e/e2e_env.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "ios_layer/network_extension/unix_socket.h"
#include "platform/tests/support/eventually.h"

namespace pelk::e2e {

bool Eventually(const std::function<bool()> &done, std::chrono::milliseconds bound) {
    return pelk_test::Eventually(done, bound, std::chrono::milliseconds(20));
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Waits for a change of count() that comes at least `spacing` after the change before it. The
// first change seen only starts the clock. With a spacing of 13 s and changes at 0, 1 and 16 s,
// the second is 1 s after the first and becomes the new reference, and the third, 15 s later, is
// returned. The time is when a poll saw the change, so it lies slightly after the event. Returns
// nullopt when the bound passes first.
std::optional<std::chrono::steady_clock::time_point> SpacedChange(
    const std::function<long()> &count, std::chrono::steady_clock::duration spacing,
    std::chrono::milliseconds bound) {
    long last = count();
    std::optional<std::chrono::steady_clock::time_point> previous;
    std::optional<std::chrono::steady_clock::time_point> change;
    const bool found = Eventually(
        [&] {
            const long now = count();
            // Any difference counts, a fall as well as a rise, and several steps between two polls
            // are one change.
            if (now == last) {
                return false;
            }
            last = now;
            const auto at = std::chrono::steady_clock::now();
            if (previous && at - *previous >= spacing) {
                change = at;
                return true;
            }
            // A change that came too early still moves the reference: the spacing is measured from
            // the latest change, so a burst has to be over for that long.
            previous = at;
            return false;
        },
        bound);
    return found ? change : std::nullopt;
}

bool Contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The needle must not be empty,
// since the search moves on by its length and would never get past the first match.
size_t CountOf(const std::string &haystack, const std::string &needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

namespace {

// How long Control() waits for the next byte of an answer.
constexpr std::chrono::seconds kStopBound{30};

// The gateway of every test: TLS on 198.18.1.1 and GM-TLS on 198.18.1.3,
// each its own link, three accounts (the second one's first login asks for
// a new password; the third is a second user's), a static pool on the
// gateway's TUN and
// the route to the host's network pushed to the client.
std::string GatewayConfig(const std::string &extra_tunnel, const std::string &extra_listener,
                          const std::string &password) {
    // The members of the "tunnel" object without its braces, so that a test's own members can
    // follow them.
    std::string tunnel = R"("address": "static",
    "gateway_address": "198.18.100.1",
    "mask": "255.255.255.0",
    "pool": {"first": "198.18.100.10", "last": "198.18.100.250"},
    "dns": ["198.18.100.53"],
    "routes": [{"destination": "198.18.2.0", "mask": "255.255.255.0"}],
    "udp_port": 4433,
    "mtu": 1500)";
    // The extra text is bare JSON members without a leading comma; the comma is put in here, so
    // empty text leaves the document valid.
    if (!extra_tunnel.empty()) {
        tunnel += ",\n    " + extra_tunnel;
    }
    // These are further members of the first listener, the TLS one, and not another listener: the
    // text lands after its "first_connect" and before its closing brace. Nothing is escaped here,
    // nor in the password below, so a quote or a backslash has to come already escaped.
    const std::string listener = extra_listener.empty() ? "" : ",\n     " + extra_listener;
    return std::string(R"({
  "listeners": [
    {"address": "198.18.1.1", "port": 4433, "protocol": "tls",
     "first_connect": {"auth_type": 0, "links": [{"listener": 0}]})") +
           listener + R"(},
    {"address": "198.18.1.3", "port": 4433, "protocol": "gmtls",
     "first_connect": {"auth_type": 0, "links": [{"listener": 1}]}}
  ],
  "accounts": [
    {"user": "e2e", "password": ")" +
           password + R"(", "user_id": 1001, "vtid": 1,
     "pw_alarm_notice": 0, "pw_alarm_time": 0},
    {"user": "first", "password": "First-pass1", "user_id": 1002, "vtid": 1,
     "result": -11, "pw_alarm_notice": 0, "pw_alarm_time": 0},
    {"user": ")" +
           std::string(kOtherUser) + R"(", "password": ")" + kOtherPassword +
           R"(", "user_id": 1003, "vtid": 1,
     "pw_alarm_notice": 0, "pw_alarm_time": 0}
  ],
  "tunnel": {
    )" + tunnel +
           "\n  }\n}\n";
}

}  // namespace

// Gives the first reason why the tests cannot run, or an empty string when they can. It starts and
// creates no part of the world.
std::string World::Unavailable() {
    const std::string why = pelk_test::NamespacesUnavailable(
        "the end-to-end tests need root (network namespaces, TUN devices)");
    if (!why.empty()) {
        return why;
    }
    for (const char *program : {PELK_VPND_PATH, PELK_GATEWAY_PATH, PELK_NETNS_SCRIPT}) {
        if (::access(program, X_OK) != 0) {
            return std::string(program) + " is missing";
        }
    }
    if (::access(PELK_PROVIDER_PATH, X_OK) != 0) {
        return std::string("the extension program ") + PELK_PROVIDER_PATH +
               " is missing: build target pelkclient-vpn";
    }
    if (FindProgram({"/usr/bin/ping", "/bin/ping"}).empty()) {
        return "no ping (iputils-ping; scripts/setup installs it)";
    }
    if (FindProgram({"/usr/bin/iperf3"}).empty()) {
        return "no iperf3 (scripts/setup installs it)";
    }
    return "";
}

// On failure returns null with the reason in *why. The half-built world is destroyed on that way
// out, and its destructor undoes the steps that were reached. Empty `hosts` leaves hosts_text_ as
// it was constructed.
std::unique_ptr<World> World::Create(std::string *why, const std::string &extra_tunnel,
                                     const std::string &extra_listener, const std::string &hosts) {
    std::unique_ptr<World> w(new World());
    if (!hosts.empty()) {
        w->hosts_text_ = hosts;
    }
    if (!w->Setup(why, extra_tunnel, extra_listener)) {
        return nullptr;
    }
    return w;
}

bool World::Setup(std::string *why, const std::string &extra_tunnel,
                  const std::string &extra_listener) {
    static int serial = 0;
    // The process id keeps test programs running side by side apart, and the serial keeps the
    // worlds of one program apart: the second world of process 4242 gets the prefix
    // "pelke2e4242x1" and the client namespace "pelke2e4242x1-cl".
    prefix_ = "pelke2e" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
    cl_ = prefix_ + "-cl";
    gw_ = prefix_ + "-gw";
    h_ = prefix_ + "-h";
    folder_ = std::make_unique<pelk_test::TempDir>("pelk-e2e");
    if (folder_->path().empty()) {
        *why = "no temporary folder";
        return false;
    }
    dir_ = folder_->path();
    home_ = dir_ + "/home";
    runtime_ = dir_ + "/run";
    resolv_ = dir_ + "/resolv.conf";
    control_ = dir_ + "/gateway.sock";
    ::mkdir(home_.c_str(), 0700);
    ::mkdir(runtime_.c_str(), 0700);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a process that needs it starts. The same holds for the other files written this way.
    std::ofstream(resolv_) << "nameserver 198.18.9.9\noptions edns0\n";
    if (!hosts_text_.empty()) {
        hosts_ = dir_ + "/hosts";
        std::ofstream(hosts_) << hosts_text_;
    }
    extra_tunnel_ = extra_tunnel;
    extra_listener_ = extra_listener;
    std::ofstream(dir_ + "/gateway.json") << GatewayConfig(extra_tunnel, extra_listener, kPassword);

    const ToolResult up = RunTool({PELK_NETNS_SCRIPT, "up", prefix_});
    if (up.status != 0) {
        *why = "scripts/pelk-netns up: " + up.output;
        return false;
    }
    // The destructor runs the script's "down" only when this is set.
    netns_up_ = true;

    if (!StartGateway(why)) {
        return false;
    }

    if (!StartService(why)) {
        return false;
    }

    iperf_server_ = Child::Start(
        {h_, {"/usr/bin/iperf3", "-s", "-B", kHostBehind}, {}, dir_ + "/iperf3.out", "", ""}, why);
    if (!iperf_server_) {
        return false;
    }
    // The server is up once its port listens.
    const std::string ss = FindProgram({"/usr/bin/ss", "/bin/ss", "/usr/sbin/ss"});
    if (!Eventually([&] {
            return Exec(h_, {ss, "-Hltn", "sport = :5201"}).output.find("5201") !=
                   std::string::npos;
        })) {
        *why = "iperf3 did not come up: " + ReadFile(dir_ + "/iperf3.out");
        return false;
    }
    return true;
}

// Changes the password of the account "e2e" alone; the other accounts and the extra members given
// to Create() stay. The gateway is restarted on the new file, which ends its connections, while
// the client service runs on.
bool World::SetAccountPassword(const std::string &password, std::string *why) {
    std::ofstream(dir_ + "/gateway.json")
        << GatewayConfig(extra_tunnel_, extra_listener_, password);
    return RestartGateway(why);
}

bool World::StartService(std::string *why) {
    // Each start writes a file of its own: the earlier run's account stays.
    const std::string out =
        dir_ + (serviceStarts_ == 0 ? std::string("/pelkvpnd.out")
                                    : "/pelkvpnd-" + std::to_string(serviceStarts_) + ".out");
    // Counted before the start is tried, so a failed start uses up its file name too. The first
    // run writes pelkvpnd.out, the second pelkvpnd-1.out.
    ++serviceStarts_;
    vpnd_ = Child::Start({cl_,
                          {PELK_VPND_PATH, "--provider", PELK_PROVIDER_PATH, "--dns", "file"},
                          {"PELK_HOME=" + home_, "PELK_RUNTIME_DIR=" + runtime_},
                          out,
                          resolv_,
                          hosts_},
                         why);
    if (!vpnd_) {
        return false;
    }
    const std::string socket = runtime_ + "/" + ios::ne::kServiceSocketName;
    // The service is up once its socket takes a connection. Its exit ends the wait as well, so a
    // crash at start is reported at once and not after the whole bound; the second check tells the
    // two apart.
    if (!Eventually([&] { return ios::ne::connect_unix(socket).valid() || !vpnd_->Running(); }) ||
        !vpnd_->Running()) {
        *why = "pelkvpnd did not come up: " + ReadFile(out);
        return false;
    }
    return true;
}

bool World::StartGateway(std::string *why) {
    // The file of an earlier run has to go first: it would end the wait below before the new
    // gateway is ready.
    const std::string ready = dir_ + "/gateway.ready";
    ::unlink(ready.c_str());
    // The certificates live in the test's folder, so that a restarted
    // gateway presents the ones the engine already trusts.
    gateway_ = Child::Start({gw_,
                             {PELK_GATEWAY_PATH, "-c", dir_ + "/gateway.json", "--tun", "gwtun0",
                              "--cert-dir=" + dir_ + "/certs", "--export-ca=" + dir_ + "/ca.pem",
                              "--export-gm-ca=" + dir_ + "/gm-ca.pem", "--ready-file=" + ready,
                              "--control=" + control_, "--log=" + dir_ + "/gateway.log"},
                             {},
                             dir_ + "/gateway.out",
                             "",
                             ""},
                            why);
    if (!gateway_) {
        return false;
    }
    if (!Eventually([&] { return !ReadFile(ready).empty() || !gateway_->Running(); }) ||
        ReadFile(ready).empty()) {
        *why = "pelk-gateway did not come up: " + ReadFile(dir_ + "/gateway.out");
        return false;
    }
    // The engine trusts the gateway's test CAs through the state folder.
    std::ofstream(home_ + "/gateway-ca.pem")
        << ReadFile(dir_ + "/ca.pem") << ReadFile(dir_ + "/gm-ca.pem");
    return true;
}

bool World::RestartGateway(std::string *why) {
    if (gateway_) {
        // The old gateway has to be gone before StartGateway() runs: both use the same addresses,
        // TUN name and control socket, and the assignment there lets go of the old process only
        // after the new one has been started.
        gateway_->Stop();
        gateway_.reset();
    }
    return StartGateway(why);
}

// Also runs for a world whose Setup() stopped halfway, hence the checks of what exists.
World::~World() {
    iperf_server_.reset();
    if (vpnd_) {
        vpnd_->Stop();
    }
    if (gateway_) {
        gateway_->Stop();
    }
    if (netns_up_) {
        RunTool({PELK_NETNS_SCRIPT, "down", prefix_});
    }
    // The variable only has to be set; even an empty value keeps the folder. This must happen
    // here, as folder_ itself is destroyed after this body.
    if (folder_ && ::getenv("PELK_E2E_KEEP") != nullptr) {
        folder_->Keep();
    }
}

// The exit status is dropped: a caller sees a failed command only by its text.
std::string World::Ip(const std::string &ns, const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {pelk_test::IpProgram(), "-n", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv).output;
}

// Sorted, so that two lists can be compared directly. Reading stops at the first word that is not
// a number.
std::vector<pid_t> World::Pids(const std::string &ns) const {
    std::istringstream in(RunTool({pelk_test::IpProgram(), "netns", "pids", ns}).output);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) {
        pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

ToolResult World::Exec(const std::string &ns, const std::vector<std::string> &argv) const {
    std::vector<std::string> full = {pelk_test::IpProgram(), "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunTool(full);
}

// Sends one line over a connection of its own and returns the answer up to its newline. Only a
// failed connect or write gives nullopt; a timeout or a closed connection gives what has arrived,
// perhaps nothing, so callers have to check the text.
std::optional<std::string> World::Control(const std::string &json_line) const {
    ios::ne::UniqueFd fd = ios::ne::connect_unix(control_);
    if (!fd) {
        return std::nullopt;
    }
    const std::string line = json_line + "\n";
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return std::nullopt;
    }
    std::string answer;
    char c;
    pollfd p{fd.get(), POLLIN, 0};
    // The 30 s (30000 ms) apply to each byte anew and not to the whole answer.
    while (::poll(&p, 1, static_cast<int>(kStopBound.count() * 1000)) == 1 &&
           ::read(fd.get(), &c, 1) == 1 && c != '\n') {
        answer.push_back(c);
    }
    return answer;
}

// What the file holds up to the first failed read. A read can fail after
// the open (a /proc file of a process that has just ended answers ESRCH),
// which a stream buffer would throw for.
std::string World::ReadFile(const std::string &path) const {
    // A missing file reads as empty text, which lets callers poll for a file that is yet to be
    // written.
    std::string text;
    const ios::ne::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return text;
    }
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of file or a real error ends the reading; an interrupted read is tried again.
            return text;
        }
    }
}

// The client's network state as one text, meant to be compared as a whole, so whatever changes by
// itself is waited out or removed.
std::string World::ClientSnapshot() const {
    // Standard output only: ip also writes notes on standard error (such as
    // "Peer netns reference is invalid." for the veth while the gateway's
    // side is looked up), which are not state of the namespace.
    auto ip = [this](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {pelk_test::IpProgram(), "-n", cl_};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(argv, /*stdout_only=*/true).output;
    };
    // An IPv6 address gets its route in the local table once duplicate
    // address detection has passed, about a second after its link came up:
    // a snapshot taken just after the world came up waits for it.
    Eventually([&] { return ip({"-6", "addr", "show", "tentative"}).empty(); });
    // Links by name only: their carrier and operational state follow the
    // veth peer and the kernel's link watch, which the system does not own.
    std::istringstream links(ip({"-o", "link", "show"}));
    std::string names;
    for (std::string line; std::getline(links, line);) {
        std::istringstream fields(line);
        std::string index, name;
        // For "2: eth0@if5: <...>" the index is dropped and "eth0@if5:" is kept, with its colon.
        fields >> index >> name;
        names += name + "\n";
    }
    // The lifetimes of an address a DHCP client set count down.
    static const std::regex lifetimes(R"( *valid_lft [^ ]+ preferred_lft [^ ]+)");
    const std::string addresses =
        std::regex_replace(ip({"-4", "-o", "addr", "show"}), lifetimes, "");
    // The policy rules and every routing table: what a tunnel puts beside
    // the main table has to go with it.
    return addresses + names + ip({"-4", "rule"}) + ip({"-6", "rule"}) +
           ip({"-4", "route", "show", "table", "all"}) +
           ip({"-6", "route", "show", "table", "all"}) + ReadFile(resolv_);
}

// Runs the client in the client's namespace against the server that Setup() started; -J makes the
// output JSON.
ToolResult World::Iperf(const std::vector<std::string> &extra) const {
    std::vector<std::string> argv = {"/usr/bin/iperf3", "-c", kHostBehind, "-J"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Exec(cl_, argv);
}

// Reads the counts from /proc. For a process that has ended, fds is 0 and the other fields keep
// their defaults.
ProcessCounts CountsOf(pid_t pid) {
    ProcessCounts c;
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    c.fds = 0;
    // The error_code overloads keep a process that ends during the walk from throwing; the loop
    // just stops with the count so far.
    for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++c.fds;
    }
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        // "VmRSS:   1234 kB" gives the key "VmRSS:" and the value 1234. A line whose value is text
        // gives 0, and its key matches none below.
        fields >> key >> value;
        if (key == "Threads:") {
            c.threads = static_cast<int>(value);
        } else if (key == "VmRSS:") {
            c.rss_kb = value;
        } else if (key == "VmHWM:") {
            c.hwm_kb = value;
        }
    }
    return c;
}

}  // namespace pelk::e2e
