// The service's lines about peers it refuses or cuts, under a flood of them
// (as root: the peers are processes of another user, and of root): at most
// one line a second of each cause comes out, and together the lines sum
// every peer.
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <mutex>
#include <regex>

#include "ios_layer/network_extension/tests/in_process_platform.h"
#include "ios_layer/network_extension/tests/service_harness.h"
#include "ios_layer/network_extension/wire.h"

namespace pelk::ios::test {
namespace {

constexpr uid_t kNobody = 65534;
// How long a peer connects without pause.
constexpr std::chrono::seconds kFlood{3};

// One cause of lines: a peer's own line (group 1 the count it says it
// left out before it, when there is one) and the line of its own that sums
// what was left out (group 1 the count).
struct Cause {
    std::string line;
    std::string summary;
};

// The lines of some causes as they come: how many of each, and how many
// peers they tell of together.
class Tally {
public:
    explicit Tally(const std::vector<Cause> &causes) {
        for (const Cause &c : causes) {
            causes_.push_back({std::regex(c.line), std::regex(c.summary), 0});
        }
        set_foundation_log_hook([this](LogLevel, std::string_view l) { add(std::string(l)); });
    }
    ~Tally() { set_foundation_log_hook({}); }

    // True once the lines tell of count peers.
    bool wait_for_sum(uint64_t count) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kEventBound, [&] { return sum_ >= count; });
    }
    // The lines of each cause.
    std::vector<uint64_t> lines() const {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<uint64_t> out;
        for (const Counted &c : causes_) {
            out.push_back(c.lines);
        }
        return out;
    }
    uint64_t sum() const {
        std::lock_guard<std::mutex> lock(mu_);
        return sum_;
    }
    std::string sample() const {
        std::lock_guard<std::mutex> lock(mu_);
        return sample_;
    }

private:
    struct Counted {
        std::regex line;
        std::regex summary;
        uint64_t lines;
    };

    void add(const std::string &l) {
        std::smatch m;
        std::lock_guard<std::mutex> lock(mu_);
        for (Counted &c : causes_) {
            if (std::regex_match(l, m, c.line)) {
                sum_ += 1 + (m[1].matched ? std::stoull(m[1].str()) : 0);
            } else if (std::regex_match(l, m, c.summary)) {
                sum_ += std::stoull(m[1].str());
            } else {
                continue;
            }
            if (++c.lines <= 3) {
                sample_ += l + "\n";
            }
            cv_.notify_all();
            return;
        }
    }

    std::vector<Counted> causes_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    uint64_t sum_ = 0;
    std::string sample_;
};

// A process of uid that connects to the socket at path, sends say, and
// hangs up, again and again for kFlood; the number of connections the
// service took.
class Flooder {
public:
    Flooder(const std::string &path, uid_t uid, const std::vector<uint8_t> &say) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        report_.reset(fds[0]);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            flood(path, uid, say, fds[1]);
        }
        ::close(fds[1]);
    }
    ~Flooder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::optional<uint64_t> connections() {
        uint64_t count = 0;
        const bool read = ::read(report_.get(), &count, sizeof count) == sizeof count;
        int status = 0;
        const bool ended = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        if (!read || !ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return std::nullopt;
        }
        return count;
    }

private:
    [[noreturn]] static void flood(const std::string &path, uid_t uid,
                                   const std::vector<uint8_t> &say, int to_test) {
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                         ::setresuid(uid, uid, uid) != 0)) {
            ::_exit(1);
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        uint64_t count = 0;
        const auto end = std::chrono::steady_clock::now() + kFlood;
        while (std::chrono::steady_clock::now() < end) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                ::_exit(1);
            }
            // A connection made is one the service accepts, even once this
            // end has hung up.
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
                ++count;
                if (!say.empty() && ::send(fd, say.data(), say.size(), MSG_NOSIGNAL) !=
                                        static_cast<ssize_t>(say.size())) {
                    ::_exit(3);
                }
            } else if (errno != EAGAIN && errno != EINTR) {
                ::_exit(2);
            }
            ::close(fd);
        }
        ::_exit(::write(to_test, &count, sizeof count) == sizeof count ? 0 : 1);
    }

    pid_t pid_ = -1;
    ne::UniqueFd report_;
};

class PeerLog : public ServiceHarness {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "connecting as another user needs root";
        }
        // A runtime folder others may search, as the service accepts: then
        // another user reaches the socket and is refused at the accept.
        ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
        ASSERT_EQ(::mkdir(tmp_.file("run").c_str(), 0755), 0);
    }

    void stop_service() {
        service_->request_shutdown();
        thread_.join();
        service_.reset();
        AppSideTest::TearDown();
    }

    std::shared_ptr<PlatformLog> log_ = std::make_shared<PlatformLog>();
};

TEST_F(PeerLog, AFloodOfPeersRefusedOrCutIsToldInOneLineASecondThatSumsThem) {
    const Cause refused = {
        "pelkvpnd: connection from uid 65534 refused"
        "(?: \\(([0-9]+) more connections refused before it, left out of the log\\))?",
        "pelkvpnd: ([0-9]+) more connections refused, left out of the log"};
    const Cause hung_up = {
        "pelkvpnd: app [0-9]+: closing: end of stream"
        "(?: \\(([0-9]+) more app connections closed at the end of their stream before it, left "
        "out of the log\\))?",
        "pelkvpnd: ([0-9]+) more app connections closed at the end of their stream, left out of "
        "the log"};
    // Taken faster than they hang up, the service's apps make room for new
    // ones, or, while none has had its chance, the new one is closed.
    const Cause evicted = {
        "pelkvpnd: 32 apps connected: closing the idlest, app [0-9]+, for a new one"
        "(?: \\(([0-9]+) more idle apps closed for new ones before it, left out of the log\\))?",
        "pelkvpnd: ([0-9]+) more idle apps closed for new ones, left out of the log"};
    const Cause no_room = {
        "pelkvpnd: 32 apps of uid 0 connected, none idle: closing the new one"
        "(?: \\(([0-9]+) more new apps closed for want of room before it, left out of the log\\))?",
        "pelkvpnd: ([0-9]+) more new apps closed for want of room, left out of the log"};
    const Cause wrong_frame = {
        "pelkvpnd: app [0-9]+ sent a result frame: closing"
        "(?: \\(([0-9]+) more apps closed for frames no app sends before it, left out of the "
        "log\\))?",
        "pelkvpnd: ([0-9]+) more apps closed for frames no app sends, left out of the log"};
    ne::Frame result;
    result.type = ne::MessageType::kResult;
    result.id = 1;
    struct Case {
        const char *name;
        uid_t peer;
        // What each connection sends before it hangs up.
        std::vector<uint8_t> say;
        // The first is the cause the case is about.
        std::vector<Cause> causes;
    };
    const std::vector<Case> cases = {
        {"another user, refused", kNobody, {}, {refused}},
        {"root, whose apps hang up at once", 0, {}, {hung_up, evicted, no_room}},
        // Those the service reads to the end before the frame are closed
        // at the end of their stream.
        {"root, whose apps send what only the service sends",
         0,
         ne::encode_frame(result).value(),
         {wrong_frame, hung_up, evicted, no_room}},
    };
    for (const Case &c : cases) {
        Tally tally(c.causes);
        const auto began = std::chrono::steady_clock::now();
        start_service([this] { return in_process_platform(log_); });
        std::optional<uint64_t> peers = Flooder(socket_path(), c.peer, c.say).connections();
        ASSERT_TRUE(peers) << c.name;
        EXPECT_TRUE(tally.wait_for_sum(*peers))
            << c.name << ": " << tally.sum() << " of " << *peers << " told\n"
            << tally.sample();
        // The service is the only writer: its lines are counted once it
        // has ended.
        stop_service();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const std::vector<uint64_t> lines = tally.lines();
        // One line a second of each cause at most, and one more for what
        // was left out when the service ended.
        const uint64_t bound = static_cast<uint64_t>(seconds) + 2;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::printf("%s: %llu peers in %.2f s, cause %zu told in %llu lines\n", c.name,
                        static_cast<unsigned long long>(*peers), seconds, i,
                        static_cast<unsigned long long>(lines[i]));
            EXPECT_LE(lines[i], bound) << c.name << ", cause " << i << "\n" << tally.sample();
        }
        EXPECT_GE(lines[0], 1u) << c.name;
        EXPECT_EQ(tally.sum(), *peers) << c.name << "\n" << tally.sample();
        // A flood the bound is about: far more peers than lines.
        EXPECT_GT(*peers, 10 * bound) << c.name;
    }
}

// An app of a user the service refuses asks again and again for as long as
// it runs, and nothing changes: the service says so once, and what came
// after it once more, with its count, when the asking stops (or at its
// end), however long it went on.
TEST_F(PeerLog, ALineThatRepeatsWhileNothingChangesIsSaidOnceWithACount) {
    const Cause refused = {
        "pelkvpnd: connection from uid 65534 refused"
        "(?: \\(([0-9]+) more connections refused before it, left out of the log\\))?",
        "pelkvpnd: ([0-9]+) more connections refused, left out of the log"};
    Tally tally({refused});
    start_service([this] { return in_process_platform(log_); });
    std::optional<uint64_t> peers = Flooder(socket_path(), kNobody, {}).connections();
    ASSERT_TRUE(peers);
    // Repeats stop being counted once they have stopped for a while.
    EXPECT_TRUE(tally.wait_for_sum(*peers)) << tally.sum() << " of " << *peers << " told\n"
                                            << tally.sample();
    stop_service();
    std::printf("%llu refused peers told in %llu lines\n", static_cast<unsigned long long>(*peers),
                static_cast<unsigned long long>(tally.lines()[0]));
    EXPECT_EQ(tally.lines()[0], 2u) << tally.sample();
    EXPECT_EQ(tally.sum(), *peers) << tally.sample();
    EXPECT_GT(*peers, 100u);
}

// Processes of another user that connect and hang up without pause until
// told to stop, counting the connections made in memory the test shares.
class FloodCrowd {
public:
    FloodCrowd(const std::string &path, uid_t uid, int processes) {
        void *shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            return;
        }
        shared_ = new (shared) Shared();
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                flood(path, uid, *shared_);
            }
            if (pid > 0) {
                pids_.push_back(pid);
            }
        }
    }
    ~FloodCrowd() {
        stop();
        if (shared_ != nullptr) {
            ::munmap(shared_, sizeof(Shared));
        }
    }

    bool valid() const { return shared_ != nullptr && !pids_.empty(); }
    uint64_t connections() const { return shared_->connections.load(); }
    // Stops the processes; true when each of them ended well.
    bool stop() {
        if (shared_ != nullptr) {
            shared_->stop.store(true);
        }
        bool well = true;
        for (const pid_t pid : pids_) {
            int status = 0;
            well = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0 && well;
        }
        pids_.clear();
        return well;
    }

private:
    struct Shared {
        std::atomic<uint64_t> connections{0};
        std::atomic<bool> stop{false};
    };

    [[noreturn]] static void flood(const std::string &path, uid_t uid, Shared &shared) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            ::_exit(1);
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        while (!shared.stop.load()) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                ::_exit(1);
            }
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
                shared.connections.fetch_add(1);
            } else if (errno != EAGAIN && errno != EINTR) {
                ::_exit(2);
            }
            ::close(fd);
        }
        ::_exit(0);
    }

    Shared *shared_ = nullptr;
    std::vector<pid_t> pids_;
};

// Sends a hello with id on fd and reads until its answer: "" once it came,
// else what happened instead.
std::string hello_answered(int fd, uint32_t id) {
    ne::Frame hello;
    hello.type = ne::MessageType::kHello;
    hello.id = id;
    const std::vector<uint8_t> bytes = ne::encode_frame(hello).value();
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
        return std::string("send: ") + std::strerror(errno);
    }
    ne::FrameReader reader;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kEventBound.count() * 1000)) != 1) {
            return "no answer";
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            return n == 0 ? std::string("closed") : std::string("recv: ") + std::strerror(errno);
        }
        reader.append(buf.data(), static_cast<size_t>(n));
        ne::Frame f;
        while (reader.next(f) == ne::FrameReader::Status::kFrame) {
            if (f.type == ne::MessageType::kResult && f.id == id) {
                return "";
            }
        }
    }
}

// Root's hello on a new connection while another user's processes connect
// without pause (each refused at once): it is answered while the flood goes
// on, after a number of the flood's connections that depends on the
// backlog and on how many wait to connect, not on how long the flood lasts.
TEST_F(PeerLog, AnotherUsersFloodOfConnectionsDoesNotHoldUpRootsRequests) {
    constexpr int kProcesses = 48;
    // The flood's connections the hello may take: each of the crowd's
    // processes waiting its turn to connect, the backlog, and the turns of
    // the loop for root's connection, many times over.
    constexpr uint64_t kBound = 2000;
    start_service([this] { return in_process_platform(log_); });
    FloodCrowd crowd(socket_path(), kNobody, kProcesses);
    ASSERT_TRUE(crowd.valid());
    ASSERT_TRUE(eventually([&] { return crowd.connections() > 10 * kBound; }));
    for (int round = 0; round < 5; ++round) {
        const uint64_t before = crowd.connections();
        ne::UniqueFd fd = ne::connect_unix(socket_path());
        ASSERT_TRUE(fd);
        ASSERT_EQ(hello_answered(fd.get(), 7), "");
        const uint64_t during = crowd.connections() - before;
        std::printf("round %d: the hello answered after %llu of the flood's connections\n", round,
                    static_cast<unsigned long long>(during));
        EXPECT_LE(during, kBound) << "round " << round;
    }
    EXPECT_TRUE(crowd.stop());
    stop_service();
}

// The configured user's processes connect and hang up without pause, more
// of them at once than the service keeps apps of one user: root's app that
// waits for status events stays connected, and each of root's requests on a
// new connection is answered.
TEST_F(PeerLog, TheConfiguredUsersFloodNeverClosesRootsConnectionsNorFailsItsRequests) {
    constexpr int kProcesses = 48;
    constexpr int kRequests = 40;
    // The runtime folder is the configured user's.
    ASSERT_EQ(::chown(tmp_.file("run").c_str(), kNobody, kNobody), 0);
    start_service([this] { return in_process_platform(log_); },
                  [](ne::ServiceOptions &o) {
                      o.user = kNobody;
                      o.group = kNobody;
                  });
    ne::UniqueFd waiting = ne::connect_unix(socket_path());
    ASSERT_TRUE(waiting);
    ASSERT_EQ(hello_answered(waiting.get(), 1), "");
    FloodCrowd crowd(socket_path(), kNobody, kProcesses);
    ASSERT_TRUE(crowd.valid());
    ASSERT_TRUE(eventually([&] { return crowd.connections() > 20 * ne::kMaxAppClients; }));
    std::vector<std::string> failed;
    for (uint32_t i = 0; i < kRequests; ++i) {
        ne::UniqueFd fd = ne::connect_unix(socket_path());
        const std::string why = fd ? hello_answered(fd.get(), 100 + i) : "not connected";
        if (!why.empty()) {
            failed.push_back(std::to_string(i) + ": " + why);
        }
    }
    const uint64_t flood = crowd.connections();
    // Still open: a hello on it is answered while the flood goes on.
    EXPECT_EQ(hello_answered(waiting.get(), 2), "") << "root's waiting connection";
    EXPECT_TRUE(crowd.stop());
    std::printf("%llu connections of the configured user; %zu of %d root requests failed\n",
                static_cast<unsigned long long>(flood), failed.size(), kRequests);
    EXPECT_TRUE(failed.empty()) << failed.front();
    stop_service();
}

// Descriptors open in the process now.
size_t open_descriptors() {
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    // The iterator's own, closed again.
    return count - 1;
}

// With no descriptor left for another connection, apps connecting to the
// service wait: it says so once, rests until a connection closes (then
// takes the next one) instead of trying again without pause, and says how
// often it found none once they are taken. While they wait, root's app that
// is served asks again and again: each request turns the service's loop,
// and a listener that did not rest would fail an accept on every turn. One
// that rests fails one after each app that closes and one each time its
// rest has passed.
TEST_F(PeerLog, WithNoDescriptorLeftTheListenerRestsAndSaysSoOnceWithACount) {
    constexpr size_t kApps = 6;
    constexpr uint32_t kTurns = 200;
    constexpr const char *kLine = "pelkvpnd: accept: Too many open files";
    start_service([this] { return in_process_platform(log_); });
    LogLines log;
    // An app already served, as when root's apps run: its connection stays.
    // Another one came and went. (Before the descriptors run out: the
    // sanitizers' check of an object's type needs a pipe the first time it
    // meets the type, and the service's ways of accepting, logging and
    // closing are met here first.)
    ne::UniqueFd served = ne::connect_unix(socket_path());
    ASSERT_TRUE(served);
    ASSERT_EQ(hello_answered(served.get(), 100), "");
    {
        ne::UniqueFd gone = ne::connect_unix(socket_path());
        ASSERT_TRUE(gone);
        ASSERT_EQ(hello_answered(gone.get(), 100), "");
    }
    ASSERT_TRUE(log.wait_for("closing: end of stream")) << log.all();
    // The apps' sockets are made first: connecting takes no descriptor.
    std::vector<ne::UniqueFd> apps;
    for (size_t i = 0; i < kApps; ++i) {
        apps.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(apps.back());
    }
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low = was;
    low.rlim_cur = open_descriptors() + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto low_since = std::chrono::steady_clock::now();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    for (const ne::UniqueFd &app : apps) {
        ASSERT_EQ(::connect(app.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    }
    const bool first_told = log.wait_for(kLine);
    std::string served_why;
    for (uint32_t i = 0; i < kTurns && served_why.empty() && first_told; ++i) {
        served_why = hello_answered(served.get(), 200 + i);
    }
    // Each app closed lets one waiting app in, and the rest find none.
    size_t taken = 0;
    std::string why;
    for (size_t i = 0; i < kApps && why.empty() && first_told; ++i) {
        why = hello_answered(apps[i].get(), static_cast<uint32_t>(i + 1));
        taken += why.empty() ? 1 : 0;
        apps[i].reset();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    const auto low_for = std::chrono::steady_clock::now() - low_since;
    ASSERT_TRUE(first_told) << log.all();
    EXPECT_EQ(served_why, "");
    EXPECT_EQ(taken, kApps) << why;
    EXPECT_EQ(hello_answered(served.get(), 101), "");
    // The count is told at the service's end at the latest.
    stop_service();
    const std::string all = log.all();
    const std::regex counted("pelkvpnd: ([0-9]+) more failed accepts, left out of the log");
    size_t lines = 0;
    uint64_t repeats = 0;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (line == kLine) {
            ++lines;
        } else if (std::regex_match(line, m, counted)) {
            ++lines;
            repeats += std::stoull(m[1].str());
        }
    }
    // The first failure, one after each app that closed, one after each
    // rest that passed, and one for a rest under way at the end.
    const uint64_t rests = static_cast<uint64_t>(low_for / ne::kAcceptRest);
    const uint64_t bound = 1 + kApps + rests + 1;
    std::printf("no descriptor left for %lld ms: %zu lines, %llu failed accepts (at most %llu)\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(low_for).count()),
                lines, static_cast<unsigned long long>(1 + repeats),
                static_cast<unsigned long long>(bound));
    EXPECT_EQ(lines, 2u) << all.substr(0, 2000);
    EXPECT_GE(repeats, 1u);
    EXPECT_LE(1 + repeats, bound);
}

}  // namespace
}  // namespace pelk::ios::test
