// The first connect to something that answers at the gateway's address
// with a certificate the client refuses, as a network's sign-in page does:
// pelkclient --script switches a profile on whose port is served by
// `openssl s_server` with a self-signed certificate for the gateway's
// address, in the gateway's namespace. The alert names the refused
// certificate, not an address that cannot be reached; a port where nothing
// listens keeps the text of a gateway that cannot be reached.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_app_fixture.h"

namespace pelk::e2e {
namespace {

// The portal's port at the gateway's address, and one where nothing listens.
constexpr const char *kPortalPort = "4444";
constexpr const char *kClosedPort = "4499";

class AppPortalEndToEnd : public AppFixture {
protected:
    void TearDown() override {
        portal_.reset();
        AppFixture::TearDown();
    }

    // A TLS server at the gateway's address with a self-signed certificate
    // that names that address: the one thing the client refuses is that no
    // CA it trusts signed it.
    void StartPortal() {
        const std::string openssl = FindProgram({"/usr/bin/openssl", "/bin/openssl"});
        ASSERT_FALSE(openssl.empty()) << "no openssl";
        const std::string cert = world_->folder() + "/portal.pem";
        const std::string key = world_->folder() + "/portal.key";
        const ToolResult made = RunTool({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                         "-days", "2", "-subj", std::string("/CN=") + kGatewayTls,
                                         "-addext", std::string("subjectAltName=IP:") + kGatewayTls,
                                         "-keyout", key, "-out", cert});
        ASSERT_EQ(made.status, 0) << made.output;
        std::string why;
        portal_ = Child::Start(
            {world_->gateway_ns(),
             {openssl, "s_server", "-accept", std::string(kGatewayTls) + ":" + kPortalPort, "-cert",
              cert, "-key", key, "-www"},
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

struct PortalCase {
    const char *name;
    const char *port;
    const char *told;      // the alert's key
    const char *not_told;  // a key the alert must not show
    const char *logged;    // what the extension's log names
};

TEST_F(AppPortalEndToEnd, TheFirstConnectTellsARefusedCertificateAsTheCertificate) {
    const std::vector<PortalCase> cases = {
        {"self-signed portal", kPortalPort, "PREF_MSGCODE_FIRSTCONN_CERT",
         "PREF_MSGCODE_FIRSTCONN_FAIL", "self-signed certificate"},
        {"nothing listening", kClosedPort, "PREF_MSGCODE_FIRSTCONN_FAIL",
         "PREF_MSGCODE_FIRSTCONN_CERT", "[SSL Connect failed]"},
    };
    for (const PortalCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a world of its own, with its one profile.
        portal_.reset();
        app_.reset();
        world_.reset();
        std::string why;
        world_ = World::Create(&why);
        ASSERT_TRUE(world_) << why;
        ASSERT_NO_FATAL_FAILURE(StartPortal());
        const std::string out = RunApp(std::string("portal-") + c.port,
                                       AddProfile(std::string("portal") + c.port, c.port) +
                                           "pause 1\n"
                                           "toggle @UI_STATES\n"
                                           "wait-for @" +
                                           c.told +
                                           " 90\n"
                                           "dump\n"
                                           "expect-not @" +
                                           c.not_told +
                                           "\n"
                                           "alert @UI_CHANGEPWD_PUSHBUTTON_OK\n"
                                           "wait-for @UI_STATES_DISCONNECTED 60\n");
        EXPECT_TRUE(Contains(out, "script passed")) << out;
        EXPECT_TRUE(Contains(ExtensionLog(), c.logged)) << ExtensionLog();
        EXPECT_EQ(CountOf(world_->ReadFile(world_->folder() + "/gateway.log"), "kind=login"), 0u)
            << "no credentials left";
    }
}

}  // namespace
}  // namespace pelk::e2e
