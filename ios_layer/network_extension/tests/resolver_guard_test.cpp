// The LAN's DNS servers kept inside the tunnel: the nameserver lines read
// as the C library reads them (also on the committed seeds of the fuzz
// target, cut and flipped), the addresses claimed of each file, the bound
// a hostile DHCP server meets; and the resolver file's backend handing
// them on before the tunnel's servers take their place, at apply and at
// each rewrite, also while the write back waits for its pause.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ios_layer/network_extension/ipv4_text.h"
#include "ios_layer/network_extension/service/dns_backend.h"
#include "ios_layer/network_extension/service/private_dir.h"
#include "ios_layer/network_extension/service/resolver_guard.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"

namespace pelk::ios::ne {
namespace {

std::vector<std::string> texts(const std::vector<NameServer> &servers) {
    std::vector<std::string> out;
    for (const NameServer &s : servers) {
        out.push_back(name_server_text(s));
    }
    return out;
}

std::vector<std::string> texts(const std::vector<uint32_t> &addresses) {
    std::vector<std::string> out;
    for (const uint32_t a : addresses) {
        out.push_back(format_ipv4(a));
    }
    return out;
}

using Texts = std::vector<std::string>;

TEST(ResolverNameservers, ReadsTheLinesTheCLibraryReads) {
    struct Case {
        const char *name;
        const char *text;
        Texts servers;
    };
    const Case cases[] = {
        {"dhclient's file",
         "# Generated\nsearch home.test\nnameserver 198.18.4.1\n",
         {"198.18.4.1"}},
        {"a tab, words after the address, no line end",
         "nameserver\t198.18.4.1 \nnameserver 198.18.4.2 trailing words\nnameserver 198.18.4.3",
         {"198.18.4.1", "198.18.4.2", "198.18.4.3"}},
        {"IPv6 with and without a link",
         "nameserver fe80::1%lan0\nnameserver fd00:4::1\n",
         {"fe80::1%lan0", "fd00:4::1"}},
        {"a link after IPv4 is dropped", "nameserver 198.18.4.1%lan0\n", {"198.18.4.1"}},
        {"comments, a leading blank, another keyword, no address",
         ";nameserver 198.18.9.9\n#nameserver 198.18.9.8\n nameserver 198.18.9.7\n"
         "nameserverx 198.18.9.6\nnameserver\nnameserver   \n",
         {}},
        {"forms the C library refuses",
         "nameserver 198.18.09.5\nnameserver 198.18.4\nnameserver 198.18.4.1.2\n"
         "nameserver 198.18.4.256\nnameserver 198.18.4.1\r\n",
         {}},
        {"an empty file", "", {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(texts(resolver_nameservers(c.text)), c.servers) << c.name;
    }
}

TEST(ResolverNameservers, ClaimsTheFirstThreeIpv4ServersThatLeaveTheMachine) {
    struct Case {
        const char *name;
        const char *text;
        Texts claimed;
    };
    const Case cases[] = {
        {"the router", "nameserver 198.18.4.1\n", {"198.18.4.1"}},
        {"only the first three lines count",
         "nameserver 198.18.4.1\nnameserver fd00:4::1\nnameserver 198.18.4.2\n"
         "nameserver 198.18.4.3\n",
         {"198.18.4.1", "198.18.4.2"}},
        {"the machine's own stub, 0.0.0.0, multicast and broadcast",
         "nameserver 127.0.0.53\nnameserver 0.0.0.0\nnameserver 224.0.0.251\n"
         "nameserver 255.255.255.255\n",
         {}},
        {"a link-local server (a cloud's)", "nameserver 169.254.169.254\n", {"169.254.169.254"}},
        {"one line twice", "nameserver 198.18.4.1\nnameserver 198.18.4.1\n", {"198.18.4.1"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(texts(guarded_ipv4(resolver_nameservers(c.text))), c.claimed) << c.name;
    }
}

TEST(ResolverGuard, HandsOnEachAddressOnceAndStopsAtItsBound) {
    ResolverGuard guard;
    bool over = true;
    EXPECT_EQ(texts(guard.take_new("nameserver 198.18.4.1\n", &over)), Texts{"198.18.4.1"});
    EXPECT_FALSE(over);
    EXPECT_EQ(texts(guard.take_new("nameserver 198.18.4.1\nnameserver 198.18.4.2\n", &over)),
              Texts{"198.18.4.2"});
    // A DHCP server that names new servers at each lease.
    for (uint32_t n = 3; guard.size() < kMaxGuardedServers; ++n) {
        ASSERT_EQ(guard.take_new("nameserver " + format_ipv4(0xc6120400u + n) + "\n", &over).size(),
                  1u);
        ASSERT_FALSE(over);
    }
    EXPECT_TRUE(guard.take_new("nameserver 198.18.5.1\nnameserver 198.18.4.1\n", &over).empty());
    EXPECT_TRUE(over);
    guard.forget();
    EXPECT_EQ(texts(guard.take_new("nameserver 198.18.5.1\n", &over)), Texts{"198.18.5.1"});
    EXPECT_FALSE(over);
}

std::string seed(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ResolverNameservers, SeedsCutOrFlippedReadBackAsTheyPrint) {
    const std::filesystem::path folder =
        std::filesystem::path(PELK_NE_CORPUS_DIR) / "ios_ne_resolver_fuzzer";
    size_t seeds = 0;
    auto check = [](const std::string &text, const std::string &what) {
        for (const NameServer &s : resolver_nameservers(text)) {
            const std::vector<NameServer> again =
                resolver_nameservers("nameserver " + name_server_text(s) + "\n");
            ASSERT_EQ(again.size(), 1u) << what;
            EXPECT_EQ(again.front(), s) << what;
        }
        EXPECT_LE(guarded_ipv4(resolver_nameservers(text)).size(), kResolverServersAsked) << what;
    };
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        ++seeds;
        const std::string bytes = seed(entry.path());
        const std::string name = entry.path().filename().string();
        for (size_t length = 0; length <= bytes.size(); ++length) {
            check(bytes.substr(0, length), name + " cut at " + std::to_string(length));
        }
        for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
            std::string flipped = bytes;
            flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
            check(flipped, name + " bit " + std::to_string(bit));
        }
    }
    EXPECT_GE(seeds, 5u);
}

// The resolver file's backend, as the service's loop drives it.
struct FileWorld {
    test::TempDir tmp;
    std::string path = tmp.file("resolv.conf");
    PrivateDir dir = open_dir();
    // Each call of the handler: the addresses, and what the file held then.
    struct Call {
        Texts addresses;
        std::string file;
    };
    std::vector<Call> calls;

    PrivateDir open_dir() {
        std::string why;
        std::optional<PrivateDir> d =
            PrivateDir::open(tmp.file("vpnd"), ::geteuid(), ::getegid(), ::geteuid(), &why);
        EXPECT_TRUE(d) << why;
        return std::move(*d);
    }
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string &text) const {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    std::unique_ptr<DnsBackend> backend() {
        auto b = make_dns_backend(DnsMode::kFile, dir, path);
        b->on_lan_servers([this](const std::vector<uint32_t> &a) {
            calls.push_back({texts(a), read()});
        });
        return b;
    }
};

ValidatedSettings tunnel_dns() {
    ValidatedSettings s;
    s.has_dns = true;
    s.dns_servers = {0xc6120035u};  // 198.18.0.53
    return s;
}

// Hands the backend its events until done holds or the bound has passed.
bool serve_until(DnsBackend &backend, const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + test::kEventBound;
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

constexpr const char *kHome = "nameserver 198.18.9.9\n";
constexpr const char *kLeased = "# renewed\nnameserver 198.18.4.1\n";
constexpr const char *kLeasedElsewhere = "# renewed\nnameserver 198.18.4.2\n";
constexpr const char *kTunnelServer = "nameserver 198.18.0.53";

TEST(ResolverFileGuard, TheLansServersAreHandedOnBeforeTheTunnelsGoBack) {
    FileWorld w;
    w.write(kHome);
    auto backend = w.backend();
    ASSERT_GE(backend->watch_fd(), 0);
    ASSERT_FALSE(backend->apply("pelktun0", tunnel_dns(), false));
    ASSERT_EQ(w.calls.size(), 1u);
    EXPECT_EQ(w.calls[0].addresses, Texts{"198.18.9.9"});
    EXPECT_EQ(w.calls[0].file, kHome);
    // The backend's own write names only the tunnel's.
    backend->watch_ready();
    EXPECT_EQ(w.calls.size(), 1u);

    // A renewal: handed on while the file still holds the lease's server.
    w.write(kLeased);
    ASSERT_TRUE(serve_until(*backend, [&] { return w.calls.size() == 2; }));
    EXPECT_EQ(w.calls[1].addresses, Texts{"198.18.4.1"});
    EXPECT_EQ(w.calls[1].file, kLeased);
    ASSERT_TRUE(
        serve_until(*backend, [&] { return w.read().find(kTunnelServer) != std::string::npos; }));

    // The next rewrite of the run waits for its pause before the tunnel's
    // servers go back; its server is handed on at once all the same.
    w.write(kLeasedElsewhere);
    ASSERT_TRUE(serve_until(*backend, [&] { return w.calls.size() == 3; }));
    EXPECT_EQ(w.calls[2].addresses, Texts{"198.18.4.2"});
    EXPECT_EQ(w.calls[2].file, kLeasedElsewhere);
    ASSERT_TRUE(
        serve_until(*backend, [&] { return w.read().find(kTunnelServer) != std::string::npos; }));

    // A server seen before is not handed on again.
    w.write(kLeased);
    ASSERT_TRUE(
        serve_until(*backend, [&] { return w.read().find(kTunnelServer) != std::string::npos; }));
    EXPECT_EQ(w.calls.size(), 3u);

    // The next tunnel starts from nothing seen.
    backend->restore();
    ASSERT_FALSE(backend->apply("pelktun0", tunnel_dns(), false));
    ASSERT_EQ(w.calls.size(), 4u);
    EXPECT_EQ(w.calls[3].addresses, Texts{"198.18.4.1"});
    backend->restore();
}

}  // namespace
}  // namespace pelk::ios::ne
