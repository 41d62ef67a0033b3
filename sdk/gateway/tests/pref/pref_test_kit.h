// The test gateway on loopback addresses, its CA in a state folder of the
// test's own, and short waits for the preference controllers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/gateway/lib/gateway_server.h"
#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/gateway/pref/pref_ctx.h"
#include "platform/tests/support/temp_dir.h"

namespace pref_test {

// Addresses the test certificate names.
inline const std::vector<std::string> kAddrs = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                                "127.0.0.5"};

const pelk::gw::PemBundle &test_pem();

// A state folder holding the gateway CA and the controllers' looks for the
// life of the object. By default the controllers look often and wait
// generously (a minute); a test that wants a controller to give up passes
// fewer looks.
class PrefEnv {
public:
    explicit PrefEnv(uint32_t polls = 600, uint32_t poll_ms = 100);
    ~PrefEnv();
    PrefEnv(const PrefEnv &) = delete;
    PrefEnv &operator=(const PrefEnv &) = delete;

private:
    pelk_test::TempDir folder_{"pref-test"};
    std::string dir_ = folder_.path();
    std::string saved_home_;
    bool had_home_ = false;
    PrefTimings saved_timings_;
};

// Starts a gateway with `config`; fails the test when it cannot.
std::unique_ptr<pelk::gw::Gateway> start_gateway(pelk::gw::Config config);

// A listener with the defaults the tests build on.
pelk::gw::ListenerConfig listener(const std::string &address);

// Adds a site "address" and port to the context's list.
void add_site(SiteFirstConnCTX &ctx, const std::string &address, uint32_t port);

}  // namespace pref_test
