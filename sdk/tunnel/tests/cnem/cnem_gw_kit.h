// The tunnel module against the test gateway (tools/gateway) on loopback:
// a logged-in account whose UserID is the tunnel's session id, the client's
// login context pointing at a listener, and keepalive and reconnect ticks
// shortened so that lost links are found within seconds. The gateway's
// faults and control commands make it silent, kick the client out, drop the
// link, refuse connections or hand out another address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/gateway/pref/pref_ctx.h"
#include "sdk/tunnel/tests/cnem/cnem_test_kit.h"
#include "tools/gateway/lib/gateway_server.h"

namespace cnem_test {

// Shortened ticks: keepalive after 2 quiet seconds, reconnect 1 second later.
inline constexpr uint32_t kTickSeconds = 2;
inline constexpr uint32_t kReconnectSeconds = 1;
// The gateway's inner address and the first address of its pool.
inline constexpr uint32_t kGatewayInner = 0xC6126401;  // 198.18.100.1
inline constexpr uint32_t kFirstAddress = 0xC612640A;  // 198.18.100.10

class GwCnemTest : public CnemTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The configuration a case starts from: one TLS listener on 127.0.0.1,
    // the account of the tunnel's session id, two DNS servers.
    pelk::gw::Config base_config();
    // Starts the gateway, logs the account in and points the client's login
    // at listener `listener`.
    void start_gateway(pelk::gw::Config config, size_t listener = 0);
    // Logs the account in (again: a kick out ends its login).
    void login();
    // Request 0 and the whole set-up; true once the settings were handed over
    // and the keepalive tick is armed.
    bool bring_up_gw(uint32_t tunnel_mode = 0);
    // A control command's answer line.
    std::string control(const std::string &line);
    // Gateway records of `kind` (and `outcome`, when given).
    size_t records(const std::string &kind, const std::string &outcome = "");
    std::string gateway_log();
    // An ICMP echo request from the tunnel's address to the gateway is
    // answered: true once `seen` + 1 packets reached the shell.
    bool ping(uint16_t seq);
    // First connect and link selection of the gateway's site with the
    // preference module; the selection becomes the one LINK_Switch uses.
    void select_site();

    std::unique_ptr<pelk::gw::Gateway> gw_;
    std::unique_ptr<SiteFirstConnCTX> pref_;
};

// An ICMP echo request (RFC 792) of `total` bytes.
std::vector<uint8_t> echo_request(uint32_t src, uint32_t dst, uint16_t seq, uint16_t total = 84);

}  // namespace cnem_test
