// The resolver file written by another program while the tunnel runs (a
// DHCP client at a lease renewal): the tunnel's servers go in again, the
// other program's file is the one put back at the end, also by the next
// start after a crash, and the service says so once per run of rewrites. A
// program that puts its own file back each time meets a growing pause; a
// link at the path replaced gives the file it led to its own content back.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/service/dns_backend.h"
#include "ios_layer/network_extension/service/private_dir.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"

namespace pelk::ios::ne {
namespace {

using test::TempDir;

constexpr const char *kOriginal = "nameserver 198.18.9.9\noptions edns0\n";
constexpr const char *kLeased = "# from the LAN's DHCP server\nnameserver 198.18.7.7\n";
constexpr const char *kTunnelServer = "nameserver 198.18.0.53\n";
constexpr const char *kRewriteLine = "was rewritten during the tunnel";
constexpr const char *kCountLine = "more times in a row during the tunnel";

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool holds(const std::string &path, const std::string &text) {
    return read_text(path).find(text) != std::string::npos;
}

ValidatedSettings tunnel_dns() {
    ValidatedSettings s;
    s.has_dns = true;
    s.dns_servers = {0xc6120035u};
    return s;
}

// The lines the backend logs while it lives.
class LogLines {
public:
    LogLines() {
        set_foundation_log_hook([this](LogLevel, std::string_view l) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.emplace_back(l);
        });
    }
    ~LogLines() { set_foundation_log_hook({}); }
    size_t count(const std::string &text) {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](auto &l) {
            return l.find(text) != std::string::npos;
        }));
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

struct Fixture {
    TempDir tmp;
    PrivateDir dir = open_dir();
    // The path the backend is given; for the linked case a link to target.
    std::string path = tmp.file("etc/resolv.conf");
    std::string target = path;

    PrivateDir open_dir() {
        std::string why;
        std::optional<PrivateDir> d =
            PrivateDir::open(tmp.file("vpnd"), ::geteuid(), ::getegid(), ::geteuid(), &why);
        EXPECT_TRUE(d) << why;
        return std::move(*d);
    }
};

// Hands the backend its events as the service's loop would, until done
// holds or the bound has passed.
bool serve_until(DnsBackend &backend, const std::function<bool()> &done) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kEventBound);
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{backend.watch_fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) == 1) {
            backend.watch_ready();
        }
    }
    return true;
}

// What another program does to the file at path (the link's target when
// the path is a link).
struct Rewrite {
    const char *name;
    bool linked;
    std::function<void(const std::string &target)> write;
    // What the file holds afterwards; nullptr: it is gone.
    const char *leaves;
};

const std::vector<Rewrite> &rewrites() {
    static const std::vector<Rewrite> cases = {
        {"in place", false, [](const std::string &t) { write_text(t, kLeased); }, kLeased},
        {"by a rename", false,
         [](const std::string &t) {
             write_text(t + ".new", kLeased);
             ASSERT_EQ(::rename((t + ".new").c_str(), t.c_str()), 0);
         },
         kLeased},
        {"in place through a link", true, [](const std::string &t) { write_text(t, kLeased); },
         kLeased},
        {"by a rename through a link", true,
         [](const std::string &t) {
             write_text(t + ".new", kLeased);
             ASSERT_EQ(::rename((t + ".new").c_str(), t.c_str()), 0);
         },
         kLeased},
        {"removed", false, [](const std::string &t) { ASSERT_EQ(::unlink(t.c_str()), 0); },
         nullptr},
    };
    return cases;
}

void prepare(Fixture &f, const Rewrite &c) {
    std::filesystem::create_directories(f.tmp.file("etc"));
    if (c.linked) {
        std::filesystem::create_directories(f.tmp.file("run/resolvconf"));
        f.target = f.tmp.file("run/resolvconf/resolv.conf");
        std::filesystem::create_symlink(f.target, f.path);
    }
    write_text(f.target, kOriginal);
}

TEST(ResolvConfWatch, ARewriteDuringTheTunnelIsWrittenOverAndReturnsAtTheEnd) {
    for (const Rewrite &c : rewrites()) {
        SCOPED_TRACE(c.name);
        Fixture f;
        prepare(f, c);
        LogLines log;
        auto backend = make_dns_backend(DnsMode::kFile, f.dir, f.path);
        ASSERT_GE(backend->watch_fd(), 0);
        ASSERT_FALSE(backend->apply("pelktun0", tunnel_dns(), false));
        ASSERT_TRUE(holds(f.path, kTunnelServer));
        // The backend's own write is no rewrite.
        backend->watch_ready();
        EXPECT_EQ(log.count(kRewriteLine), 0u);

        c.write(f.target);
        ASSERT_TRUE(serve_until(*backend, [&] { return log.count(kRewriteLine) == 1; }));
        EXPECT_TRUE(holds(f.path, kTunnelServer)) << read_text(f.path);
        // A link stays a link: the file is written where it leads.
        EXPECT_EQ(std::filesystem::is_symlink(f.path), c.linked);
        // Its own write back brings nothing more.
        backend->watch_ready();
        EXPECT_EQ(log.count(kRewriteLine), 1u);

        backend->restore();
        if (c.leaves != nullptr) {
            EXPECT_EQ(read_text(f.path), c.leaves);
        } else {
            EXPECT_FALSE(std::filesystem::exists(f.path));
        }
        EXPECT_FALSE(f.dir.exists("resolv.conf.written"));
        EXPECT_FALSE(f.dir.exists("resolv.conf.saved"));
    }
}

// Rewrites that follow each other (a DHCP client writing the file twice at
// a renewal) are told once; the run's count comes once it has settled, and
// a rewrite after that is told again. The last one returns at the end.
TEST(ResolvConfWatch, RewritesInARowAreToldOnceThenCountedAndTheLastOneReturns) {
    Fixture f;
    prepare(f, rewrites().front());
    LogLines log;
    auto backend = make_dns_backend(DnsMode::kFile, f.dir, f.path);
    ASSERT_FALSE(backend->apply("pelktun0", tunnel_dns(), false));
    const std::vector<std::string> leases = {"nameserver 198.18.7.7\n", "nameserver 198.18.7.8\n",
                                             "nameserver 198.18.7.9\n"};
    for (const std::string &lease : leases) {
        write_text(f.path, lease);
        ASSERT_TRUE(serve_until(*backend, [&] {
            return holds(f.path, kTunnelServer) &&
                   f.dir.read("resolv.conf.saved", 4096).bytes == lease;
        })) << lease;
    }
    EXPECT_EQ(log.count(kRewriteLine), 1u);
    ASSERT_TRUE(serve_until(*backend, [&] { return log.count(kCountLine) == 1; }));
    EXPECT_EQ(log.count("was rewritten 2 more times in a row"), 1u);

    write_text(f.path, kLeased);
    ASSERT_TRUE(serve_until(*backend, [&] { return log.count(kRewriteLine) == 2; }));
    EXPECT_TRUE(holds(f.path, kTunnelServer));
    backend->restore();
    EXPECT_EQ(read_text(f.path), kLeased);
    EXPECT_EQ(log.count(kCountLine), 1u);
    // After the end a rewrite is the other program's alone.
    write_text(f.path, leases.front());
    backend->watch_ready();
    EXPECT_EQ(read_text(f.path), leases.front());
    EXPECT_EQ(log.count(kRewriteLine), 2u);
}

// Another program that puts its own file back each time the tunnel's
// servers go in: the backend answers after a pause that doubles, so that
// the two take turns a few times a second at first and then seldom, not in
// a loop; it says so once, and the count at the end. (The pauses are timers
// that never fire early: the time they add is a lower bound on any
// machine.)
TEST(ResolvConfWatch, AProgramThatPutsItsOwnFileBackMeetsAGrowingPauseAndOneLine) {
    constexpr int kUndone = 5;
    Fixture f;
    prepare(f, rewrites().front());
    LogLines log;
    auto backend = make_dns_backend(DnsMode::kFile, f.dir, f.path);
    ASSERT_FALSE(backend->apply("pelktun0", tunnel_dns(), false));

    // The other program: each time a write of the file ends and it does
    // not hold its own, it writes its own.
    const std::string own = "# the other program's\nnameserver 198.18.7.7\n";
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> undone;
    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, f.path.c_str(), IN_CLOSE_WRITE), 0);
    std::thread other([&] {
        char events[4096];
        for (bool look = true; !stop; look = false) {
            pollfd p{in, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                while (::read(in, events, sizeof events) > 0) {
                }
                look = true;
            }
            if (look && read_text(f.path) != own) {
                write_text(f.path, own);
                std::lock_guard<std::mutex> lock(mu);
                undone.push_back(std::chrono::steady_clock::now());
            }
        }
    });
    auto times = [&] {
        std::lock_guard<std::mutex> lock(mu);
        return undone;
    };
    // The program's first write is the first rewrite of the run.
    write_text(f.path, own);
    const bool ran = serve_until(*backend, [&] { return times().size() >= kUndone; });
    stop = true;
    other.join();
    ::close(in);
    ASSERT_TRUE(ran) << times().size();
    const std::vector<std::chrono::steady_clock::time_point> t = times();
    // The tunnel's servers went in again at once, then after 250, 500 and
    // 1000 ms: each time the program undid it.
    const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(t[3] - t[0]);
    std::printf("the tunnel's servers undone %d times; the first 4 in %lld ms\n", kUndone,
                static_cast<long long>(paused.count()));
    EXPECT_GE(paused, ne::kRewritePauseFirst * 7);
    EXPECT_EQ(log.count(kRewriteLine), 1u);
    EXPECT_EQ(log.count(kCountLine), 0u);

    backend->restore();
    EXPECT_EQ(log.count(kCountLine), 1u);
    EXPECT_EQ(log.count("was rewritten " + std::to_string(kUndone) + " more times in a row"), 1u);
    // The program's file stays.
    EXPECT_EQ(read_text(f.path), own);
}

// The resolver path is a link, and the link is replaced while the tunnel
// runs (by a rename over it, as "ln -sf" and "mv" do: only the folder's
// watch sees it, the file it led to is not touched). The file it led to
// gets its own content back, written through the descriptor kept of it,
// never through its name: a user who moved it away and put a link to
// another file in its name gets nothing written there. The tunnel's
// servers go into the file the path leads to now, whose own content returns
// at the end.
TEST(ResolvConfWatch, ALinkReplacedDuringTheTunnelGivesTheFileItLedToItsOwnContentBack) {
    constexpr const char *kOther = "# someone else's file\n";
    struct Case {
        const char *name;
        // Where the file the link led to is afterwards ("" where it was).
        const char *moved_to;
        // What is done, with the file the link led to and the folder of the
        // test.
        std::function<void(const Fixture &f)> replace;
    };
    auto new_link = [](const Fixture &f) {
        std::filesystem::create_directories(f.tmp.file("run/b"));
        write_text(f.tmp.file("run/b/resolv.conf"), kLeased);
        std::filesystem::create_symlink(f.tmp.file("run/b/resolv.conf"), f.path + ".tmp");
        ASSERT_EQ(::rename((f.path + ".tmp").c_str(), f.path.c_str()), 0);
    };
    const std::vector<Case> cases = {
        {"a new link renamed over it", "", new_link},
        {"a file renamed over it", "",
         [](const Fixture &f) {
             write_text(f.path + ".new", kLeased);
             ASSERT_EQ(::rename((f.path + ".new").c_str(), f.path.c_str()), 0);
         }},
        {"the file moved away and its name linked to another file first", "run/resolvconf/moved",
         [&](const Fixture &f) {
             write_text(f.tmp.file("other"), kOther);
             ASSERT_EQ(::rename(f.target.c_str(), f.tmp.file("run/resolvconf/moved").c_str()), 0);
             std::filesystem::create_symlink(f.tmp.file("other"), f.target);
             new_link(f);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        prepare(f, rewrites()[2]);
        ASSERT_TRUE(std::filesystem::is_symlink(f.path));
        LogLines log;
        auto backend = make_dns_backend(DnsMode::kFile, f.dir, f.path);
        ASSERT_FALSE(backend->apply("pelktun0", tunnel_dns(), false));
        ASSERT_TRUE(holds(f.target, kTunnelServer));
        backend->watch_ready();

        c.replace(f);
        ASSERT_TRUE(serve_until(*backend, [&] { return log.count(kRewriteLine) == 1; }));
        const std::string left =
            std::string(c.moved_to).empty() ? f.target : f.tmp.file(c.moved_to);
        EXPECT_EQ(read_text(left), kOriginal);
        EXPECT_EQ(log.count("leads to another file now: the file it led to has its own content "
                            "back"),
                  1u);
        EXPECT_TRUE(holds(f.path, kTunnelServer)) << read_text(f.path);
        if (!std::string(c.moved_to).empty()) {
            EXPECT_EQ(read_text(f.tmp.file("other")), kOther);
        }

        backend->restore();
        EXPECT_EQ(read_text(f.path), kLeased);
        EXPECT_EQ(read_text(left), kOriginal);
        if (!std::string(c.moved_to).empty()) {
            EXPECT_EQ(read_text(f.tmp.file("other")), kOther);
        }
        EXPECT_FALSE(f.dir.exists("resolv.conf.written"));
    }
}

// A service that dies after it wrote the servers again: the next start puts
// back the file the other program wrote, not the one from before the tunnel.
TEST(ResolvConfWatch, AfterACrashTheNextStartPutsBackTheRewrittenFile) {
    Fixture f;
    prepare(f, rewrites().front());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto backend = make_dns_backend(DnsMode::kFile, f.dir, f.path);
        if (backend->apply("pelktun0", tunnel_dns(), false)) {
            ::_exit(1);
        }
        write_text(f.path, kLeased);
        const bool again = serve_until(*backend, [&] {
            return holds(f.path, kTunnelServer) &&
                   f.dir.read("resolv.conf.saved", 4096).bytes == std::string(kLeased);
        });
        ::_exit(again ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(holds(f.path, kTunnelServer));
    recover_resolv_conf(f.dir, f.path);
    EXPECT_EQ(read_text(f.path), kLeased);
    EXPECT_FALSE(f.dir.exists("resolv.conf.written"));
}

}  // namespace
}  // namespace pelk::ios::ne
