// Gateway address parsing: the three address forms, resolution through a fake
// resolver (no name server is asked), and hostile texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/gateway/addr/cauth_addr.h"
#include "sdk/core/log/ddm_log.h"

namespace {

// A non-zero byte, so that text or a terminator written by a callee stands out against it. Both
// untouched() and guard_intact() compare with this value.
constexpr char kFill = '\x5A';
// Output fields are CAUTH_ADDR_TEXT_SIZE bytes; the guard behind them must stay untouched.
constexpr size_t kGuard = 32;

// A buffer of one output field followed by a guard area.
struct Field {
    // Field and guard lie in one allocation, so a write that runs past the field lands in bytes
    // the test can look at instead of in foreign memory.
    std::vector<char> bytes = std::vector<char>(CAUTH_ADDR_TEXT_SIZE + kGuard, kFill);

    Field() = default;
    explicit Field(char fill) : bytes(CAUTH_ADDR_TEXT_SIZE + kGuard, fill) {}
    char *data() { return bytes.data(); }
    // Reads up to the first zero byte, so something must have terminated the field before. A fresh
    // Field holds no zero byte at all; use cleared() where the callee may leave its output alone.
    std::string text() const { return std::string(bytes.data()); }
    // Looks at field and guard together, so that even a lone terminator at offset 0 counts as a
    // write. It cannot be used on a Field from cleared().
    bool untouched() const {
        for (char c : bytes) {
            if (c != kFill) {
                return false;
            }
        }
        return true;
    }
    // Starts at the first byte behind the field. A terminator put one place too far, at index
    // CAUTH_ADDR_TEXT_SIZE, is therefore caught as well.
    bool guard_intact() const {
        for (size_t i = CAUTH_ADDR_TEXT_SIZE; i < bytes.size(); ++i) {
            if (bytes[i] != kFill) {
                return false;
            }
        }
        return true;
    }
};

// Zeroes the field but leaves the guard at kFill, so guard_intact() still works and text() reads
// "" when the function under test writes nothing.
Field cleared() {
    Field f;
    std::memset(f.data(), 0, CAUTH_ADDR_TEXT_SIZE);
    return f;
}

// Fake name look-up: a few names under 198.18.0.0/15, one name with only an
// IPv6 entry, everything else unknown. Records every name it was asked.
struct FakeDns {
    // Needed because the concurrency test calls fake_resolve from several threads, which append to
    // the same vector.
    std::mutex lock;
    std::vector<std::string> asked;
};
FakeDns g_dns;

// Answers in the shape of gethostbyname. The returned entry, its list and the address bytes are
// thread-local, so threads cannot disturb each other, but the next call on the same thread
// overwrites the previous answer. A name is recorded before it is looked up, so unknown names show
// up in `asked` too.
struct hostent *fake_resolve(const char *name, void * /*unused*/) {
    struct Known {
        const char *name;
        int family;
        std::vector<const char *> addresses;  // in the resolver's order
    };
    // Built once on first use and constant from then on, so threads read it without the lock.
    // "10.1.1" stands here as a name, because inet_pton does not take three parts as an IPv4
    // address.
    static const Known known[] = {
        {"gw.example", AF_INET, {"198.18.0.10"}},
        {"H", AF_INET, {"198.18.0.20"}},
        {"10.1.1", AF_INET, {"198.18.0.30"}},
        {"v6.example", AF_INET6, {"2001:db8::1"}},
        // A name behind DNS with two nodes, the first listed first.
        {"two.example", AF_INET, {"198.18.7.7", "198.18.1.1"}},
        {"dup.example", AF_INET, {"198.18.0.40", "198.18.0.40", "198.18.0.41"}},
        {"many.example",
         AF_INET,
         {"198.18.3.1", "198.18.3.2", "198.18.3.3", "198.18.3.4", "198.18.3.5", "198.18.3.6",
          "198.18.3.7", "198.18.3.8", "198.18.3.9", "198.18.3.10"}},
    };
    // Ten is the length of the longest entry, many.example. The list has one place more for the
    // closing null, and 16 bytes per address hold an IPv6 one.
    constexpr size_t kMax = 10;
    thread_local unsigned char addresses[kMax][16];
    thread_local char *list[kMax + 1];
    thread_local struct hostent entry;
    {
        // The inner block gives the lock back before the look-up, which works on thread-local and
        // constant data.
        std::lock_guard<std::mutex> hold(g_dns.lock);
        g_dns.asked.emplace_back(name);
    }
    // A dotted address answers for itself, as with the host's resolver.
    Known numeric = {name, AF_INET, {name}};
    const Known *hit = inet_pton(AF_INET, name, addresses[0]) == 1 ? &numeric : nullptr;
    for (const Known &k : known) {
        if (hit == nullptr && std::strcmp(k.name, name) == 0) {
            hit = &k;
        }
    }
    if (hit == nullptr) {
        return nullptr;
    }
    size_t n = 0;
    for (const char *text : hit->addresses) {
        // Too many addresses or one that does not parse fails the whole look-up, so a mistake in
        // the table shows as an unknown name and not as a shortened answer.
        if (n == kMax || inet_pton(hit->family, text, addresses[n]) != 1) {
            return nullptr;
        }
        list[n] = reinterpret_cast<char *>(addresses[n]);
        ++n;
    }
    // Readers of h_addr_list stop at this null. The array keeps its values between calls: after
    // many.example with ten addresses, an answer of one would otherwise be followed by nine stale
    // ones.
    list[n] = nullptr;
    entry = {};
    entry.h_addrtype = hit->family;
    // The length must agree with the family. v6.example answers with 16-byte addresses, and the
    // tests expect the code under test to treat that as a failed look-up.
    entry.h_length = hit->family == AF_INET ? 4 : 16;
    entry.h_addr_list = list;
    return &entry;
}

struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
};
LogLines g_log;

// Joins the module number and the text with a space, which is why the expected lines begin with
// "11 ". The level is dropped, so no test here depends on it.
int32_t capture_log(uint32_t module, uint32_t /*level*/, const char *text) {
    std::lock_guard<std::mutex> hold(g_log.lock);
    g_log.lines.push_back(std::to_string(module) + " " + text);
    return 0;
}

// The resolver and the log callback are global hooks. SetUp puts the fakes in and empties what
// they recorded; TearDown takes them out again, which matters for the test below that wants the
// host's own resolver.
class AddrTest : public ::testing::Test {
protected:
    void SetUp() override {
        cauth_set_resolver(&fake_resolve);
        ddm_log_SetCallBack(&capture_log);
        g_dns.asked.clear();
        g_log.lines.clear();
    }
    void TearDown() override {
        cauth_set_resolver(nullptr);
        ddm_log_SetCallBack(nullptr);
    }
    // Returns a copy made under the lock, so a caller can compare it at leisure.
    static std::vector<std::string> asked() {
        std::lock_guard<std::mutex> hold(g_dns.lock);
        return g_dns.asked;
    }
    // Compares whole lines, module number included; a changed word or space in a message makes the
    // expectation fail.
    static bool logged(const std::string &line) {
        std::lock_guard<std::mutex> hold(g_log.lock);
        for (const auto &l : g_log.lines) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(AddrTest, SplitsHostAndPort) {
    struct Case {
        std::string text;
        uint32_t rc;
        std::string host;
        std::string port;
    };
    const std::vector<Case> cases = {
        {"10.1.1.1:443", 0, "10.1.1.1", "443"},
        {"gw.example:8443", 0, "gw.example", "8443"},
        {"H/portal:443", 0, "H/portal", "443"},
        {"a:b:c", 0, "a", "b"},
        {"::a::b", 0, "a", "b"},
        {"h:443/x", 0, "h", "443/x"},
        {"10.1.1.1", 1, "", ""},
        {"10.1.1.1:", 1, "", ""},
        {":443", 1, "", ""},
        {"", 1, "", ""},
        {":::", 1, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Field host;
        Field port;
        EXPECT_EQ(CAUTH_GetIPInfoAndPort(c.text.c_str(), host.data(), port.data()), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(host.text(), c.host);
            EXPECT_EQ(port.text(), c.port);
            EXPECT_TRUE(host.guard_intact());
            EXPECT_TRUE(port.guard_intact());
        } else {
            // A refused text must leave both outputs as they were, without even a terminator.
            EXPECT_TRUE(host.untouched());
            EXPECT_TRUE(port.untouched());
        }
    }
    EXPECT_TRUE(
        logged("11 [65535][cauth][get the gateway ip is gw.example and port is 8443 "
               "from domain name]"));
}

TEST_F(AddrTest, JrvParseUrlConvertsThePort) {
    struct Case {
        std::string text;
        uint32_t rc;
        std::string host;
        int32_t port;
    };
    // No row expects -7 from a conversion, so finding it afterwards shows that a failing call did
    // not write the port.
    const int32_t untouched = -7;
    // The port is read as leading digits: "443/x" gives 443, "x" gives 0, and 99999999999 stops at
    // INT32_MAX instead of wrapping. For "a:b:c" the second part "b" is converted, hence 0.
    const std::vector<Case> cases = {
        {"192.0.2.7:443", 0, "192.0.2.7", 443},
        {"gw.example:8443", 0, "gw.example", 8443},
        {"h:443/x", 0, "h", 443},
        {"h:x", 0, "h", 0},
        {"h:99999999999", 0, "h", INT32_MAX},
        {"a:b:c", 0, "a", 0},
        {"192.0.2.7", 1, "", untouched},
        {"", 1, "", untouched},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The host is read back for failing rows too, where nothing is written, so it must start
        // out as an empty string.
        Field host = cleared();
        int32_t port = untouched;
        EXPECT_EQ(JRV_ParseUrl(c.text.c_str(), host.data(), &port), c.rc);
        EXPECT_EQ(host.text(), c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_TRUE(host.guard_intact());
    }
}

TEST_F(AddrTest, ClassifiesTexts) {
    struct Case {
        std::string text;
        uint32_t points;  // CAUTH_CheckIPStrPointNum
        uint32_t valid;   // CAUTH_CheckVALID_IPAddress
        uint32_t flag;    // flag afterwards, starting from 0
        uint32_t public_vt;
    };
    const std::vector<Case> cases = {
        {"10.1.1.1:443", 0, 0, 0, 1},  {"0.0.0.0:1", 0, 0, 0, 1},
        {"10.1.1.1", 0, 1, 0, 1},      {"10.1.1:443", 1, 1, 1, 1},
        {"300.1.1.1:443", 0, 1, 1, 1}, {"1..2.3:443", 0, 1, 1, 1},
        {"1.2.3.4a:443", 0, 1, 1, 1},  {"gw.example:443", 1, 1, 1, 1},
        {"H/portal:443", 1, 1, 1, 0},  {"", 1, 1, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CAUTH_CheckIPStrPointNum(c.text.c_str()), c.points);
        // Set anew for each row, so that a 1 left by one text cannot pass for the result of the
        // next.
        uint32_t flag = 0;
        EXPECT_EQ(CAUTH_CheckVALID_IPAddress(c.text.c_str(), &flag), c.valid);
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(CAUTH_CheckIsPublicVT(c.text.c_str()), c.public_vt);
    }
    EXPECT_TRUE(logged("11 [65535][Addr info][ip address is valid]"));
}

TEST_F(AddrTest, TakesSubPathAndHostName) {
    struct Case {
        std::string text;
        uint32_t sub_rc;
        std::string sub;
        std::string host;
    };
    // The sub path runs from the first slash to the colon after it: "H/a/b:443" gives "/a/b". With
    // a slash but no colon behind it, as in "H/portal" or "h:443/x", the call still returns 0 and
    // the sub path is empty. Without a slash it returns 1.
    const std::vector<Case> cases = {
        {"H/portal:443", 0, "/portal", "H"},
        {"H/a/b:443", 0, "/a/b", "H"},
        {"H/:443", 0, "/", "H"},
        {"H/portal", 0, "", ""},
        {"h:443/x", 0, "", "h"},
        {"gw.example:443", 1, "", "gw.example"},
        {"10.1.1.1", 1, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Field sub = cleared();
        EXPECT_EQ(CAUTH_GetSubDoMainFormPublicVT(c.text.c_str(), sub.data()), c.sub_rc);
        EXPECT_EQ(sub.text(), c.sub);
        EXPECT_TRUE(sub.guard_intact());
        Field host;
        EXPECT_EQ(CAUTH_GetHostNameFromDoMain(c.text.c_str(), host.data()), 0u);
        EXPECT_EQ(host.text(), c.host);
        EXPECT_TRUE(host.guard_intact());
    }
}

TEST_F(AddrTest, ResolvesTheAddressToConnectTo) {
    struct Case {
        std::string text;
        uint32_t parse_rc;  // CAUTH_ParseUrl
        std::string parsed;
        std::string connect;  // CAUTH_GetPraseDoMain, which returns 0
        std::vector<std::string> asked;
    };
    // `asked` holds the look-ups of both calls, CAUTH_ParseUrl first. For "H/portal:443" that call
    // asks for "H/portal", fails and hands back the text; CAUTH_GetPraseDoMain cuts the sub path,
    // asks for "H" and gets 198.18.0.20. When a look-up fails in both, the output is the text as
    // given. "H/portal" yields no host and no port, which leaves the bare ":".
    const std::vector<Case> cases = {
        // An address with a port is not looked up again for the connection.
        {"10.1.1.1:443", 0, "10.1.1.1:443", "10.1.1.1:443", {"10.1.1.1"}},
        {"gw.example:443", 0, "198.18.0.10:443", "198.18.0.10:443", {"gw.example", "gw.example"}},
        {"H/portal:443", 1, "H/portal:443", "198.18.0.20:443", {"H/portal", "H"}},
        {"10.1.1.1", 1, "10.1.1.1", "10.1.1.1", {}},
        {"10.1.1:443", 0, "198.18.0.30:443", "198.18.0.30:443", {"10.1.1", "10.1.1"}},
        {"300.1.1.1:443", 1, "300.1.1.1:443", "300.1.1.1:443", {"300.1.1.1", "300.1.1.1"}},
        {"nowhere.example:443",
         1,
         "nowhere.example:443",
         "nowhere.example:443",
         {"nowhere.example", "nowhere.example"}},
        {"v6.example:443", 1, "v6.example:443", "v6.example:443", {"v6.example", "v6.example"}},
        {"H/portal", 1, "H/portal", ":", {}},
        {"gw.example:443:9", 0, "198.18.0.10:443", "198.18.0.10:443", {"gw.example", "gw.example"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The names are compared as an exact list, so those of the previous row have to go first.
        g_dns.asked.clear();
        Field parsed;
        EXPECT_EQ(CAUTH_ParseUrl(c.text.c_str(), parsed.data()), c.parse_rc);
        EXPECT_EQ(parsed.text(), c.parsed);
        EXPECT_TRUE(parsed.guard_intact());
        Field connect;
        EXPECT_EQ(CAUTH_GetPraseDoMain(c.text.c_str(), connect.data()), 0u);
        EXPECT_EQ(connect.text(), c.connect);
        EXPECT_TRUE(connect.guard_intact());
        EXPECT_EQ(asked(), c.asked);
    }
    // The log is not cleared between rows, so lines from earlier rows can still be found here.
    EXPECT_TRUE(logged("11 [65535][parse url][parse gateway url addr 198.18.0.10]"));
    EXPECT_TRUE(
        logged("11 [65535][parse url fail][reason:get host dns addr fail url "
               "nowhere.example:443]"));
    EXPECT_TRUE(
        logged("11 [65535][get ip and port fail][reason:get ip and port fail url "
               "10.1.1.1]"));
}

// A name with several addresses gives all of them, in the resolver's order
// and each once, so that a connect can go on to the next when one does not
// answer; the text to connect to names the first.
TEST_F(AddrTest, ListsEveryAddressOfTheName) {
    struct Case {
        std::string text;
        std::string connect;
        std::vector<std::string> addresses;
    };
    // dup.example answers .40, .40, .41 and gives two entries; many.example answers ten and the
    // list stops at eight. Where no address comes out, the count must be 0, whether the look-up
    // failed, the port is absent or the text is refused.
    const std::vector<Case> cases = {
        {"two.example:4433", "198.18.7.7:4433", {"198.18.7.7", "198.18.1.1"}},
        {"two.example/portal:4433", "198.18.7.7:4433", {"198.18.7.7", "198.18.1.1"}},
        {"dup.example:443", "198.18.0.40:443", {"198.18.0.40", "198.18.0.41"}},
        {"many.example:443",
         "198.18.3.1:443",
         {"198.18.3.1", "198.18.3.2", "198.18.3.3", "198.18.3.4", "198.18.3.5", "198.18.3.6",
          "198.18.3.7", "198.18.3.8"}},
        {"gw.example:443", "198.18.0.10:443", {"198.18.0.10"}},
        // An address is its own one address, with no look-up.
        {"10.1.1.1:443", "10.1.1.1:443", {"10.1.1.1"}},
        {"nowhere.example:443", "nowhere.example:443", {}},
        {"v6.example:443", "v6.example:443", {}},
        {"two.example", "two.example", {}},
        {"two.example:4433\r\n", "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Field connect;
        CauthAddrList list;
        // Fills the list with junk, so that a call which fails without setting the count is
        // noticed: 0xA5A5A5A5 is far above the limit checked below.
        std::memset(&list, 0xA5, sizeof list);
        (void)CAUTH_GetPraseDoMainList(c.text.c_str(), connect.data(), &list);
        EXPECT_EQ(connect.text(), c.connect);
        EXPECT_TRUE(connect.guard_intact());
        std::vector<std::string> got;
        // An ASSERT, because the loop below indexes the array by this count and must not run with
        // a bad one.
        ASSERT_LE(list.uiCount, CAUTH_ADDR_LIST_MAX);
        for (uint32_t i = 0; i < list.uiCount; ++i) {
            char dotted[INET_ADDRSTRLEN] = {};
            // inet_ntop reads the four bytes in network order, so the entries must be stored that
            // way, ready for a socket address.
            ASSERT_NE(inet_ntop(AF_INET, &list.auiAddr[i], dotted, sizeof dotted), nullptr);
            got.emplace_back(dotted);
        }
        EXPECT_EQ(got, c.addresses);
    }
    EXPECT_TRUE(logged("11 [65535][parse url][gateway url addr 2 of 2 is 198.18.1.1]"));
    Field out;
    // A missing list is an error even though text and output are good.
    EXPECT_EQ(CAUTH_GetPraseDoMainList("two.example:1", out.data(), nullptr), 1u);
}

// Reverses the four bytes: 0A 01 02 03 becomes 03 02 01 0A. The last value has its top bit set; a
// signed right shift would smear it to 0xFFFFFFFF instead of giving 0x000000FF.
TEST_F(AddrTest, ByteSwapTurnsNetworkOrderAround) {
    EXPECT_EQ(cauth_parse_url_helper(0x0A010203u), 0x0302010Au);
    EXPECT_EQ(cauth_parse_url_helper(0u), 0u);
    EXPECT_EQ(cauth_parse_url_helper(0xFF000000u), 0x000000FFu);
}

// The host's own resolver answers "localhost" from its hosts file.
TEST(AddrResolver, HostResolverAnswersLocalhost) {
    char out[CAUTH_ADDR_TEXT_SIZE] = {};
    // A plain TEST without the fixture, so no fake resolver is in place. It needs a host on which
    // localhost has the IPv4 address 127.0.0.1.
    EXPECT_EQ(CAUTH_ParseUrl("localhost:443", out), 0u);
    EXPECT_STREQ(out, "127.0.0.1:443");
}

// Probe threads resolve their sites at the same time; each must get its own answer.
TEST_F(AddrTest, ConcurrentResolutionsKeepTheirOwnAnswers) {
    struct Case {
        const char *text;
        const char *connect;
    };
    static const Case cases[] = {
        {"gw.example:443", "198.18.0.10:443"},
        {"H/portal:8443", "198.18.0.20:8443"},
        {"10.1.1:4433", "198.18.0.30:4433"},
        {"192.0.2.7:443", "192.0.2.7:443"},
    };
    std::vector<std::thread> threads;
    // One counter per thread. Threads write to different int elements, which needs no lock; a
    // vector<bool> would pack several into one byte and race.
    std::vector<int> wrong(std::size(cases), 0);
    for (size_t t = 0; t < std::size(cases); ++t) {
        // `t` is captured by value because the loop goes on changing it. `wrong` may be taken by
        // reference, since the threads are joined before it goes away.
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                char out[CAUTH_ADDR_TEXT_SIZE] = {};
                (void)CAUTH_GetPraseDoMain(cases[t].text, out);
                if (std::strcmp(out, cases[t].connect) != 0) {
                    ++wrong[t];
                }
            }
        });
    }
    // The counters may be read after this join and not before.
    for (auto &th : threads) {
        th.join();
    }
    for (size_t t = 0; t < std::size(cases); ++t) {
        EXPECT_EQ(wrong[t], 0) << cases[t].text;
    }
}

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

TEST_F(AddrTest, LongTextsAreRefusedAndNothingSpillsOver) {
    // 251 letters and the 4 of ":443" make 255, which with the terminator fills 256 bytes. One
    // letter more is the shortest text to be refused.
    const std::string host255 = repeat('h', 251) + ":443";  // 255 characters
    const std::string host256 = repeat('h', 252) + ":443";  // 256 characters
    ASSERT_EQ(host255.size(), 255u);
    struct Case {
        std::string name;
        std::string text;
        uint32_t rc;
    };
    const std::vector<Case> cases = {
        {"255 characters fit", host255, 0},
        {"256 characters", host256, 1},
        {"1024 characters", repeat('h', 1020) + ":443", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Field host;
        Field port;
        EXPECT_EQ(CAUTH_GetIPInfoAndPort(c.text.c_str(), host.data(), port.data()), c.rc);
        EXPECT_TRUE(host.guard_intact());
        EXPECT_TRUE(c.rc == 0 || (host.untouched() && port.untouched()));
        Field jhost = cleared();
        int32_t jport = -7;
        EXPECT_EQ(JRV_ParseUrl(c.text.c_str(), jhost.data(), &jport), c.rc);
        EXPECT_EQ(jport, c.rc == 0 ? 443 : -7);
        EXPECT_TRUE(jhost.guard_intact());
        Field parsed;
        // Fails for the text of 255 characters as well, since the fake resolver does not know that
        // host. The output is then the input cut to 254 characters, so even this text loses its
        // last digit.
        EXPECT_EQ(CAUTH_ParseUrl(c.text.c_str(), parsed.data()), 1u);
        EXPECT_EQ(parsed.text(), c.text.substr(0, 254));
        EXPECT_TRUE(parsed.guard_intact());
        Field connect;
        EXPECT_EQ(CAUTH_GetPraseDoMain(c.text.c_str(), connect.data()), 0u);
        EXPECT_TRUE(connect.guard_intact());
        Field name;
        EXPECT_EQ(CAUTH_GetHostNameFromDoMain(c.text.c_str(), name.data()), 0u);
        // For a text that is too long the call returns 0 all the same; the empty name is the sole
        // sign of it.
        EXPECT_EQ(name.text(), c.rc == 0 ? repeat('h', 251) : "");
        EXPECT_TRUE(name.guard_intact());
    }
}

TEST_F(AddrTest, LongSubPathsAndPortsStayInsideTheirFields) {
    // The sub path is copied from the text itself, at most 255 characters.
    const std::string long_sub = "H/" + repeat('p', 400) + ":443";
    Field sub = cleared();
    EXPECT_EQ(CAUTH_GetSubDoMainFormPublicVT(long_sub.c_str(), sub.data()), 0u);
    // The slash and 254 letters make the 255 characters that fit; the other 146 letters are cut
    // without an error.
    EXPECT_EQ(sub.text(), "/" + repeat('p', 254));
    EXPECT_TRUE(sub.guard_intact());

    // "198.18.0.10:" and a 244-character port part do not fit 256 bytes.
    const std::string long_port = "gw.example:" + repeat('4', 244);
    ASSERT_EQ(long_port.size(), 255u);
    Field parsed;
    EXPECT_EQ(CAUTH_ParseUrl(long_port.c_str(), parsed.data()), 1u);
    EXPECT_EQ(parsed.text(), long_port.substr(0, 254));
    EXPECT_TRUE(parsed.guard_intact());

    // One digit less: 12 characters of address and colon plus 243 digits are 255, and the
    // terminator takes the last of the 256 bytes.
    const std::string fits = "gw.example:" + repeat('4', 243);
    EXPECT_EQ(CAUTH_ParseUrl(fits.c_str(), parsed.data()), 0u);
    EXPECT_EQ(parsed.text(), "198.18.0.10:" + repeat('4', 243));
}

TEST_F(AddrTest, ControlCharactersAreRefusedEverywhere) {
    // Space and 0x7F are refused along with the codes below 0x20. In these literals a hex escape
    // runs on through further hex digits, so the character after one must not be 0-9 or a-f; the
    // colon ends it here.
    const std::vector<std::string> texts = {
        "gw.example\r\nX-Injected: 1:443",
        "gw.example:443\r\n",
        "gw.example/portal\r\nHost: evil:443",
        "gw.example/por tal:443",
        "gw .example:443",
        "gw.example\t:443",
        "gw.example\x7F:443",
        "gw.example\x01:443",
        std::string("gw.example:443\x1B"),
    };
    for (const auto &text : texts) {
        // PrintToString shows control characters as escapes, so that a failure message stays
        // readable.
        SCOPED_TRACE(::testing::PrintToString(text));
        g_log.lines.clear();
        EXPECT_EQ(CAUTH_CheckGatewayText(text.c_str()), 1u);
        Field host;
        Field port;
        EXPECT_EQ(CAUTH_GetIPInfoAndPort(text.c_str(), host.data(), port.data()), 1u);
        EXPECT_TRUE(host.untouched());
        EXPECT_TRUE(port.untouched());
        Field sub = cleared();
        EXPECT_EQ(CAUTH_GetSubDoMainFormPublicVT(text.c_str(), sub.data()), 1u);
        EXPECT_EQ(sub.text(), "");
        Field name;
        // Returns 1 here, unlike for a text that is too long, but still writes an empty name over
        // the fill.
        EXPECT_EQ(CAUTH_GetHostNameFromDoMain(text.c_str(), name.data()), 1u);
        EXPECT_EQ(name.text(), "");
        Field parsed;
        EXPECT_EQ(CAUTH_ParseUrl(text.c_str(), parsed.data()), 1u);
        EXPECT_EQ(parsed.text(), "");
        Field connect;
        EXPECT_EQ(CAUTH_GetPraseDoMain(text.c_str(), connect.data()), 1u);
        EXPECT_EQ(connect.text(), "");
        Field jhost = cleared();
        int32_t jport = -7;
        EXPECT_EQ(JRV_ParseUrl(text.c_str(), jhost.data(), &jport), 1u);
        EXPECT_EQ(jhost.text(), "");
        EXPECT_EQ(jport, -7);
        uint32_t flag = 0;
        EXPECT_EQ(CAUTH_CheckVALID_IPAddress(text.c_str(), &flag), 1u);
        EXPECT_EQ(flag, 0u);
        EXPECT_TRUE(asked().empty()) << "a refused text reached the resolver";
        // Held to the end of the round. capture_log takes the same mutex, which is not recursive,
        // so calls to the code under test have to stay above this line.
        std::lock_guard<std::mutex> hold(g_log.lock);
        for (const auto &line : g_log.lines) {
            // A refused text must not be echoed raw into the log, where its line break would start
            // a line of its own.
            EXPECT_EQ(line.find_first_of("\r\n\t\x7F\x01\x1B"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(CAUTH_CheckGatewayText("gw.example/portal:443"), 0u);
    // Bytes from 0x80 up are allowed. Compared as signed char they would be below a space and be
    // refused by mistake. The empty text below passes too; the splitting functions are the ones
    // that reject it.
    EXPECT_EQ(CAUTH_CheckGatewayText("\xE4\xB8\xAD.example:443"), 0u);
    EXPECT_EQ(CAUTH_CheckGatewayText(""), 0u);
}

// The other arguments are valid in each call, so the 1 comes from the null pointer.
TEST_F(AddrTest, MissingArgumentsGiveOne) {
    char a[CAUTH_ADDR_TEXT_SIZE] = {};
    char b[CAUTH_ADDR_TEXT_SIZE] = {};
    uint32_t flag = 0;
    int32_t port = 0;
    const char *text = "10.1.1.1:443";
    EXPECT_EQ(CAUTH_CheckGatewayText(nullptr), 1u);
    EXPECT_EQ(CAUTH_GetIPInfoAndPort(nullptr, a, b), 1u);
    EXPECT_EQ(CAUTH_GetIPInfoAndPort(text, nullptr, b), 1u);
    EXPECT_EQ(CAUTH_GetIPInfoAndPort(text, a, nullptr), 1u);
    EXPECT_EQ(CAUTH_CheckIPStrPointNum(nullptr), 1u);
    EXPECT_EQ(CAUTH_CheckVALID_IPAddress(nullptr, &flag), 1u);
    EXPECT_EQ(CAUTH_CheckVALID_IPAddress(text, nullptr), 1u);
    EXPECT_EQ(CAUTH_CheckIsPublicVT(nullptr), 1u);
    EXPECT_EQ(CAUTH_GetSubDoMainFormPublicVT(nullptr, a), 1u);
    // Uses a text with a sub path, because `text` has no slash and would give 1 anyway.
    EXPECT_EQ(CAUTH_GetSubDoMainFormPublicVT("H/p:1", nullptr), 1u);
    EXPECT_EQ(CAUTH_GetHostNameFromDoMain(nullptr, a), 1u);
    EXPECT_EQ(CAUTH_GetHostNameFromDoMain(text, nullptr), 1u);
    EXPECT_EQ(CAUTH_ParseUrl(nullptr, a), 1u);
    EXPECT_EQ(CAUTH_ParseUrl(text, nullptr), 1u);
    EXPECT_EQ(CAUTH_GetPraseDoMain(nullptr, a), 1u);
    EXPECT_EQ(CAUTH_GetPraseDoMain(text, nullptr), 1u);
    EXPECT_EQ(JRV_ParseUrl(nullptr, a, &port), 1u);
    EXPECT_EQ(JRV_ParseUrl(text, nullptr, &port), 1u);
    EXPECT_EQ(JRV_ParseUrl(text, a, nullptr), 1u);
    EXPECT_EQ(flag, 0u);
    EXPECT_TRUE(asked().empty());
}

}  // namespace
