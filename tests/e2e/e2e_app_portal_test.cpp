// The first connect to something that answers at the gateway's address
// with a certificate the client refuses: pelkclient --script switches a
// profile on whose port is served by `openssl s_server` in the gateway's
// namespace. Each case refuses the certificate for one cause: self-signed
// (as a network's sign-in page answers), issued by an authority the client
// does not trust, and, from an authority it trusts (added to the state
// folder's gateway-ca.pem), expired, not valid yet and made out to another
// address. The alert names that cause, not an address that cannot be
// reached and not every cause at once; a port where nothing listens is told
// as a refused connection, naming no certificate. Without a network (the
// client's link down, so no route at all; the gateway by address or by a
// name that cannot be looked up then) the alert says so, and on a network
// with IPv6 alone it says that the gateway is reached over IPv4. On a
// working network (the default route in place) a router that rejects, an
// address nobody holds on the link and a port that accepts and then resets
// are told as a gateway that did not answer, and a name that cannot be
// looked up as a name not found: neither as no network nor as a
// certificate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/temp_dir.h"
#include "tests/e2e/e2e_app_fixture.h"

namespace pelk::e2e {
namespace {

// The portal's port at the gateway's address, and one where nothing listens.
constexpr const char *kPortalPort = "4444";
constexpr const char *kClosedPort = "4499";
// Validity periods wholly in the past and wholly in the future.
constexpr const char *kPastStart = "20000101000000Z";
constexpr const char *kPastEnd = "20000102000000Z";
constexpr const char *kFutureStart = "20990101000000Z";
constexpr const char *kFutureEnd = "20991231000000Z";

// A certificate and its key, as files.
struct CertFiles {
    std::string cert;
    std::string key;
};

// Certificates made with the openssl command in a folder of their own: two
// authorities (one the client is told to trust, one it is not) and server
// certificates they sign with a given validity and name.
class Pki {
public:
    explicit Pki(std::string openssl) : openssl_(std::move(openssl)) {}

    const std::string &folder() const { return dir_.path(); }

    // A self-signed certificate naming subjectAltName san.
    CertFiles SelfSigned(const std::string &name, const std::string &san) {
        const CertFiles out{dir_.file(name + ".pem"), dir_.file(name + ".key")};
        Run({openssl_, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=" + name, "-addext", "subjectAltName=" + san, "-keyout", out.key, "-out",
             out.cert});
        return out;
    }

    // An authority: its certificate and the files `openssl ca` keeps.
    CertFiles Authority(const std::string &name) {
        const CertFiles ca{dir_.file(name + ".pem"), dir_.file(name + ".key")};
        Run({openssl_, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=" + name, "-keyout", ca.key, "-out", ca.cert});
        const std::string db = dir_.file(name + ".index");
        std::ofstream(db).flush();
        std::ofstream(dir_.file(name + ".serial")) << "01\n";
        std::ofstream(dir_.file(name + ".cnf"))
            << "[ca]\ndefault_ca = c\n[c]\ndatabase = " << db << "\nnew_certs_dir = " << dir_.path()
            << "\nserial = " << dir_.file(name + ".serial")
            << "\ndefault_md = sha256\npolicy = p\ncopy_extensions = copy\nunique_subject = no\n"
               "[p]\ncommonName = supplied\n";
        return ca;
    }

    // A server certificate that authority `ca` (made by Authority) signs for
    // subjectAltName san, valid from start to end.
    CertFiles Signed(const std::string &name, const std::string &ca, const std::string &san,
                     const std::string &start, const std::string &end) {
        const CertFiles out{dir_.file(name + ".pem"), dir_.file(name + ".key")};
        const std::string csr = dir_.file(name + ".csr");
        Run({openssl_, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-addext",
             "subjectAltName=" + san, "-keyout", out.key, "-out", csr});
        Run({openssl_, "ca", "-batch", "-notext", "-config", dir_.file(ca + ".cnf"), "-cert",
             dir_.file(ca + ".pem"), "-keyfile", dir_.file(ca + ".key"), "-in", csr, "-out",
             out.cert, "-startdate", start, "-enddate", end});
        return out;
    }

private:
    void Run(const std::vector<std::string> &argv) {
        const ToolResult made = RunTool(argv);
        EXPECT_EQ(made.status, 0) << argv[1] << ": " << made.output;
    }

    std::string openssl_;
    pelk_test::TempDir dir_{"pelk-e2e-pki"};
};

// Every text a failed first connect may show.
constexpr const char *kFirstConnectTexts[] = {
    "PREF_MSGCODE_FIRSTCONN_FAIL",
    "PREF_MSGCODE_FIRSTCONN_CERT",
    "PREF_MSGCODE_FIRSTCONN_CERT_SELF_SIGNED",
    "PREF_MSGCODE_FIRSTCONN_CERT_UNTRUSTED_ISSUER",
    "PREF_MSGCODE_FIRSTCONN_CERT_EXPIRED",
    "PREF_MSGCODE_FIRSTCONN_CERT_NOT_YET_VALID",
    "PREF_MSGCODE_FIRSTCONN_CERT_OTHER_NAME",
    "PREF_MSGCODE_FIRSTCONN_NO_NETWORK",
    "PREF_MSGCODE_FIRSTCONN_IPV4_NEEDED",
    "PREF_MSGCODE_FIRSTCONN_REFUSED",
    "PREF_MSGCODE_FIRSTCONN_NO_ANSWER",
    "PREF_MSGCODE_FIRSTCONN_NAME_NOT_FOUND",
};

// The script lines that expect none of the first connect's texts but told.
std::string NoneBut(const char *told) {
    std::string others;
    for (const char *other : kFirstConnectTexts) {
        if (std::string(other) != told) {
            others += std::string("expect-not @") + other + "\n";
        }
    }
    return others;
}

// The switch-on of a new profile up to the alert told, then its OK.
std::string SwitchOnUntil(const char *told) {
    return std::string(
               "pause 1\n"
               "toggle @UI_STATES\n"
               "wait-for @") +
           told +
           " 90\n"
           "dump\n" +
           NoneBut(told) +
           "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
           "wait-for @UI_STATES_DISCONNECTED 60\n";
}

struct PortalCase {
    const char *name;
    // The certificate the portal shows; none: nothing listens.
    std::optional<CertFiles> cert;
    const char *told;    // the alert's key
    const char *logged;  // the verdict the extension's log names
};

class AppPortalEndToEnd : public AppFixture {
protected:
    void TearDown() override {
        portal_.reset();
        AppFixture::TearDown();
    }

    // A TLS server at the gateway's address showing cert.
    void StartPortal(const std::string &openssl, const CertFiles &cert) {
        std::string why;
        portal_ = Child::Start(
            {world_->gateway_ns(),
             {openssl, "s_server", "-accept", std::string(kGatewayTls) + ":" + kPortalPort, "-cert",
              cert.cert, "-key", cert.key, "-www"},
             {},
             world_->folder() + "/portal.out",
             "",
             ""},
            &why);
        ASSERT_TRUE(portal_) << why;
        ASSERT_TRUE(Eventually([&] {
            return Contains(world_->ReadFile(world_->folder() + "/portal.out"), "ACCEPT") ||
                   !portal_->Running();
        }));
        ASSERT_TRUE(portal_->Running()) << world_->ReadFile(world_->folder() + "/portal.out");
    }

    std::unique_ptr<Child> portal_;
};

TEST_F(AppPortalEndToEnd, TheFirstConnectTellsARefusedCertificateByItsCause) {
    const std::string openssl = FindProgram({"/usr/bin/openssl", "/bin/openssl"});
    ASSERT_FALSE(openssl.empty()) << "no openssl";
    Pki pki(openssl);
    const std::string gateway = std::string("IP:") + kGatewayTls;
    const CertFiles trusted = pki.Authority("trusted-ca");
    pki.Authority("unknown-ca");
    const std::vector<PortalCase> cases = {
        {"self-signed portal", pki.SelfSigned("portal", gateway),
         "PREF_MSGCODE_FIRSTCONN_CERT_SELF_SIGNED", "self-signed certificate"},
        {"an authority nobody trusts",
         pki.Signed("unknown", "unknown-ca", gateway, kPastStart, kFutureEnd),
         "PREF_MSGCODE_FIRSTCONN_CERT_UNTRUSTED_ISSUER", "unable to get local issuer certificate"},
        {"expired", pki.Signed("expired", "trusted-ca", gateway, kPastStart, kPastEnd),
         "PREF_MSGCODE_FIRSTCONN_CERT_EXPIRED", "certificate has expired"},
        {"not valid yet (the clock behind)",
         pki.Signed("future", "trusted-ca", gateway, kFutureStart, kFutureEnd),
         "PREF_MSGCODE_FIRSTCONN_CERT_NOT_YET_VALID", "certificate is not yet valid"},
        {"made out to another address",
         pki.Signed("other", "trusted-ca", "IP:198.18.9.9,DNS:other.example.test", kPastStart,
                    kFutureEnd),
         "PREF_MSGCODE_FIRSTCONN_CERT_OTHER_NAME", "IP address mismatch"},
        {"nothing listening", std::nullopt, "PREF_MSGCODE_FIRSTCONN_REFUSED",
         "[Site connect failed][cause:3]"},
    };
    ASSERT_FALSE(HasFailure()) << "the certificates could not be made";
    for (const PortalCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a world of its own, with its one profile.
        portal_.reset();
        app_.reset();
        world_.reset();
        std::string why;
        world_ = World::Create(&why);
        ASSERT_TRUE(world_) << why;
        // The client trusts the test authority beside the gateway's own.
        std::ofstream(world_->home() + "/gateway-ca.pem", std::ios::app)
            << world_->ReadFile(trusted.cert);
        const char *port = kClosedPort;
        if (c.cert) {
            ASSERT_NO_FATAL_FAILURE(StartPortal(openssl, *c.cert));
            port = kPortalPort;
        }
        // The one cause: neither every cause at once nor a gateway that
        // cannot be reached (or, with nothing listening, a certificate).
        const std::string out =
            RunApp(std::string("portal-") + port,
                   AddProfile(std::string("portal") + port, port) + SwitchOnUntil(c.told));
        EXPECT_TRUE(Contains(out, "script passed")) << out;
        EXPECT_TRUE(Contains(ExtensionLog(), c.logged)) << ExtensionLog();
        EXPECT_EQ(CountOf(world_->ReadFile(world_->folder() + "/gateway.log"), "kind=login"), 0u)
            << "no credentials left";
    }
}

// A switch-on where no route leads to the gateway is told by its cause, in
// English and Chinese: no network at all (the client's only link down, as
// before a Wi-Fi has joined), by address and by a name the resolver cannot
// look up without a network; and a network with IPv6 alone, where the
// gateway, reached over IPv4, cannot be.
TEST_F(AppPortalEndToEnd, AFirstConnectWithoutARouteIsToldByItsCause) {
    struct Case {
        const char *name;
        const char *locale;
        const char *address;
        // ip -n <client> commands that take the network away.
        std::vector<std::vector<std::string>> take;
        const char *told;
        const char *logged;
    };
    const std::vector<std::vector<std::string>> linkDown = {{"link", "set", "up0", "down"}};
    const std::vector<Case> cases = {
        {"no network, by address", "C.UTF-8", kGatewayTls, linkDown,
         "PREF_MSGCODE_FIRSTCONN_NO_NETWORK", "[Site connect failed][cause:1]"},
        {"no network, by address (zh-Hans)", "zh_CN.UTF-8", kGatewayTls, linkDown,
         "PREF_MSGCODE_FIRSTCONN_NO_NETWORK", "[Site connect failed][cause:1]"},
        {"no network, by a name", "C.UTF-8", "gw.e2e.test", linkDown,
         "PREF_MSGCODE_FIRSTCONN_NO_NETWORK", "[Site connect failed][cause:1]"},
        {"IPv6 alone",
         "C.UTF-8",
         kGatewayTls,
         {{"-4", "addr", "flush", "dev", "up0"},
          {"-6", "addr", "add", "fd00:18:1::2/64", "dev", "up0", "nodad"},
          {"-6", "route", "add", "default", "via", "fd00:18:1::1", "dev", "up0"}},
         "PREF_MSGCODE_FIRSTCONN_IPV4_NEEDED",
         "[Site connect failed][cause:2]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        app_.reset();
        world_.reset();
        std::string why;
        world_ = World::Create(&why);
        ASSERT_TRUE(world_) << why;
        for (const std::vector<std::string> &step : c.take) {
            std::vector<std::string> argv = {pelk_test::IpProgram(), "-n", world_->client_ns()};
            argv.insert(argv.end(), step.begin(), step.end());
            const ToolResult done = RunTool(argv);
            ASSERT_EQ(done.status, 0) << done.output;
        }
        const std::string routes = world_->Ip(world_->client_ns(), {"-4", "route", "show"});
        ASSERT_FALSE(Contains(routes, "198.18.1.0/24")) << routes;
        const std::string out =
            RunApp(std::string("no-route-") + std::to_string(&c - cases.data()),
                   std::string("tap @UI_STATES_ADDVPNCONFIG\n"
                               "type @UI_PROFILEINFO_LABEL_CONNECTNAMESSL noroute\n"
                               "type @UI_PROFILEINFO_LABEL_GATEWAYADDRESS ") +
                       c.address +
                       "\n"
                       "type @UI_PROFILEINFO_LABEL_PORTSSL 4433\n"
                       "tap @UI_TITLE_SAVE\n"
                       "wait-for @UI_STATES_DISCONNECTED 30\n"
                       "wait-for noroute 30\n" +
                       SwitchOnUntil(c.told),
                   {std::string("LC_ALL=") + c.locale});
        EXPECT_TRUE(Contains(out, "script passed")) << out;
        EXPECT_TRUE(Contains(ExtensionLog(), c.logged)) << ExtensionLog();
        EXPECT_EQ(CountOf(world_->ReadFile(world_->folder() + "/gateway.log"), "kind=login"), 0u);
    }
}

// The new-profile form for a gateway at address and port, saved.
std::string AddProfileAt(const std::string &name, const std::string &address,
                         const std::string &port) {
    return "tap @UI_STATES_ADDVPNCONFIG\n"
           "type @UI_PROFILEINFO_LABEL_CONNECTNAMESSL " +
           name + "\ntype @UI_PROFILEINFO_LABEL_GATEWAYADDRESS " + address +
           "\ntype @UI_PROFILEINFO_LABEL_PORTSSL " + port +
           "\ntap @UI_TITLE_SAVE\n"
           "wait-for @UI_STATES_DISCONNECTED 30\n"
           "wait-for " +
           name + " 30\n";
}

// A switch-on on a working network, the client's default route in place,
// whose connect meets something other than the gateway's answer is told
// by what met it, in English and Chinese: a router on the way that rejects
// the gateway's port with ICMP host-unreachable (nftables in the router's
// namespace: the kernel's EHOSTUNREACH, the same error as with no route),
// an address nobody holds on the client's link (the neighbour look-up
// fails, EHOSTUNREACH again), and a port that accepts the connect and then
// resets it, and a router that drops it until the first connect stops
// waiting: the gateway did not answer or ended the connection from this
// network, naming no certificate. A name the resolver cannot look up there
// is a name not found.
TEST_F(AppPortalEndToEnd, AFailedFirstConnectOnAWorkingNetworkIsToldByItsCause) {
    const std::string nft = FindProgram({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"});
    ASSERT_FALSE(nft.empty()) << "no nft (nftables; scripts/setup installs it)";
    struct Case {
        const char *name;
        const char *locale;
        const char *address;
        // nft commands in the gateway's namespace, the client's router.
        std::vector<std::string> rules;
        const char *told;
        const char *logged;
    };
    const std::string table = "add table inet e2e";
    const std::vector<std::string> hostUnreachable = {
        table, "add chain inet e2e through { type filter hook forward priority 0 ; }",
        std::string("add rule inet e2e through ip daddr ") + kHostBehind +
            " tcp dport 4433 reject with icmp type host-unreachable"};
    // A router that drops without a word: the first connect's wait ends
    // with the connect still under way.
    const std::vector<std::string> dropped = {
        table, "add chain inet e2e through { type filter hook forward priority 0 ; }",
        std::string("add rule inet e2e through ip daddr ") + kHostBehind + " tcp dport 4433 drop"};
    // The SYN is answered; what follows it is reset.
    const std::vector<std::string> resetAfterConnect = {
        table, "add chain inet e2e inbound { type filter hook input priority 0 ; }",
        std::string("add rule inet e2e inbound ip daddr ") + kGatewayTls +
            " tcp dport 4433 tcp flags != syn reject with tcp reset"};
    constexpr const char *kNoAnswer = "PREF_MSGCODE_FIRSTCONN_NO_ANSWER";
    constexpr const char *kNameNotFound = "PREF_MSGCODE_FIRSTCONN_NAME_NOT_FOUND";
    const std::vector<Case> cases = {
        {"a router rejects", "C.UTF-8", kHostBehind, hostUnreachable, kNoAnswer,
         "[Site connect failed][cause:4]"},
        {"a router rejects (zh-Hans)", "zh_CN.UTF-8", kHostBehind, hostUnreachable, kNoAnswer,
         "[Site connect failed][cause:4]"},
        {"a router drops", "C.UTF-8", kHostBehind, dropped, kNoAnswer,
         "[Site connect failed][cause:4]"},
        {"nobody at the address on the link",
         "C.UTF-8",
         "198.18.1.77",
         {},
         kNoAnswer,
         "[Site connect failed][cause:4]"},
        // The reset may reach the connect's own wait or the handshake
        // after it: either way the host told it.
        {"accepts, then resets", "C.UTF-8", kGatewayTls, resetAfterConnect, kNoAnswer,
         "[Site connect failed][cause:4]"},
        {"a name not found",
         "C.UTF-8",
         "gw.e2e.test",
         {},
         kNameNotFound,
         "[Site connect failed][cause:5]"},
        {"a name not found (zh-Hans)",
         "zh_CN.UTF-8",
         "gw.e2e.test",
         {},
         kNameNotFound,
         "[Site connect failed][cause:5]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        app_.reset();
        world_.reset();
        std::string why;
        world_ = World::Create(&why);
        ASSERT_TRUE(world_) << why;
        for (const std::string &rule : c.rules) {
            const ToolResult done = world_->Exec(world_->gateway_ns(), {nft, rule});
            ASSERT_EQ(done.status, 0) << rule << ": " << done.output;
        }
        const std::string routes = world_->Ip(world_->client_ns(), {"-4", "route", "show"});
        ASSERT_TRUE(Contains(routes, "default via 198.18.1.1")) << routes;
        const auto started = std::chrono::steady_clock::now();
        const std::string out =
            RunApp(std::string("working-") + std::to_string(&c - cases.data()),
                   AddProfileAt("working", c.address, "4433") + SwitchOnUntil(c.told),
                   {std::string("LC_ALL=") + c.locale});
        std::printf("[ %s ] told in a run of %.1f s\n", c.name,
                    Seconds(std::chrono::steady_clock::now() - started));
        EXPECT_TRUE(Contains(out, "script passed")) << out;
        EXPECT_TRUE(Contains(ExtensionLog(), c.logged)) << ExtensionLog();
        EXPECT_EQ(CountOf(world_->ReadFile(world_->folder() + "/gateway.log"), "kind=login"), 0u);
    }
}

}  // namespace
}  // namespace pelk::e2e
