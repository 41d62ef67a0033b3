// The resolver file written by another program while the tunnel runs (a
// DHCP client at a lease renewal): the tunnel's servers go in again, the
// other program's file is the one put back at the end, also by the next
// start after a crash, and the service says so once per rewrite.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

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

TEST(ResolvConfWatch, EachRewriteIsToldOnceAndTheLastOneReturns) {
    Fixture f;
    prepare(f, rewrites().front());
    LogLines log;
    auto backend = make_dns_backend(DnsMode::kFile, f.dir, f.path);
    ASSERT_FALSE(backend->apply("pelktun0", tunnel_dns(), false));
    const std::vector<std::string> leases = {"nameserver 198.18.7.7\n", "nameserver 198.18.7.8\n",
                                             "nameserver 198.18.7.9\n"};
    for (size_t i = 0; i < leases.size(); ++i) {
        write_text(f.path, leases[i]);
        ASSERT_TRUE(serve_until(*backend, [&] { return log.count(kRewriteLine) == i + 1; }));
        EXPECT_TRUE(holds(f.path, kTunnelServer));
    }
    backend->restore();
    EXPECT_EQ(read_text(f.path), leases.back());
    EXPECT_EQ(log.count(kRewriteLine), leases.size());
    // After the end a rewrite is the other program's alone.
    write_text(f.path, kLeased);
    backend->watch_ready();
    EXPECT_EQ(read_text(f.path), kLeased);
    EXPECT_EQ(log.count(kRewriteLine), leases.size());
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
