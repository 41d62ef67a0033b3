// The engine around the tunnel module for its tests: a state folder that
// trusts the scripted gateway, the environment with CNEM installed, a client
// in state Biz with the authentication context a login leaves behind, and
// recorders for everything the module hands out (results, settings, inbound
// packets, business-control answers, log lines).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/client/wsdk_client.h"
#include "sdk/gateway/tests/netc/tls_test_kit.h"
#include "sdk/tunnel/cnem/cnem_ctx.h"
#include "sdk/tunnel/tests/cnem/cnem_peer.h"
#include "sdk/tunnel/fuzz/codec/codec_peer.h"

namespace cnem_test {

inline constexpr uint32_t kSession = 0x00C0FFEE;

struct Result {
    uint32_t type;
    uint32_t code;
    bool operator==(const Result &) const = default;
};

struct Settings {
    cnemInfo info{};
    std::vector<CnemRoute> routes;
    uint32_t status_during_call = 0;
};

struct Bizctl {
    uint32_t module;
    uint32_t code;
};

// Everything the module handed out, across threads.
class Recorder {
public:
    static Recorder &get();
    void clear();

    void add_result(uint32_t type, uint32_t code);
    void add_settings(const Settings &s);
    void add_packet(std::vector<uint8_t> packet);
    void add_bizctl(uint32_t module, uint32_t code);
    void add_log(uint32_t module, uint32_t level, const std::string &text);

    std::vector<Result> results();
    std::vector<Settings> settings();
    std::vector<std::vector<uint8_t>> packets();
    std::vector<Bizctl> bizctls();
    // Lines of the tunnel module (module 8) that contain `part`.
    size_t count_log(const std::string &part);
    std::string log_text();

private:
    std::mutex mu_;
    std::vector<Result> results_;
    std::vector<Settings> settings_;
    std::vector<std::vector<uint8_t>> packets_;
    std::vector<Bizctl> bizctls_;
    std::vector<std::string> log_;
};

// While held, the packet callback waits, once it has recorded a packet,
// until released: the event loop reads nothing meanwhile. A test's end
// releases it.
void hold_packet_callback();
void release_packet_callback();

// While held, a thread that logs a line of the tunnel module holding `part`
// waits right after logging it, until released: a case stops the tunnel
// task or the event loop at a chosen step. A test's end releases them all.
void hold_at_log_line(const std::string &part);
// True once a thread waits at the line.
bool held_at_log_line(const std::string &part);
void release_log_line(const std::string &part);
void release_log_lines();

// Waits generously for `pred`; false when it never held.
bool eventually(const std::function<bool()> &pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// The static network configuration most cases start from: addresses from
// 198.18.0.0/15, no routes (route type 2).
pelk::tunnel::peer::NetCfgReply static_reply();
std::vector<uint8_t> frame(uint16_t cmd, std::span<const uint8_t> payload = {});
std::vector<uint8_t> vip_frame(const pelk::tunnel::peer::NetCfgReply &reply);
std::vector<uint8_t> data_frame(uint16_t total);
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts);

// The address a DHCP set-up gives, and the lease times of the server's
// ACKs, in seconds.
inline constexpr uint32_t kDhcpAddress = 0xC612640A;  // 198.18.100.10
struct Lease {
    uint32_t lease_s = 3600;
    uint32_t t1_s = 1800;
    uint32_t t2_s = 3150;
};
// The network configuration that asks for the address by DHCP.
pelk::tunnel::peer::NetCfgReply dhcp_netcfg();

class CnemTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Client option 17 (not set when never called).
    void set_tunnel_mode(uint32_t mode);
    // Without a packet callback the module has nowhere to deliver.
    static void set_packet_callback_present(bool present);
    // Request 0; the ioctl's result.
    int32_t start();
    // Start, then the set-up up to the VIP request; checks each request on
    // the wire and the status it leaves.
    void start_to_vip_request();
    // The whole set-up with `reply`; true once the settings were handed over.
    bool bring_up(const pelk::tunnel::peer::NetCfgReply &reply);
    // The whole set-up with the address by DHCP: DISCOVER, OFFER, REQUEST
    // and the ACK of kDhcpAddress with `lease`; true once the settings were
    // handed over and the keepalive tick is armed.
    bool bring_up_dhcp(const Lease &lease);
    // A server message of `type` (OFFER 2, ACK 5, NAK 6) for kDhcpAddress,
    // an ACK with `lease`, in its CMDType 5 frame.
    std::vector<uint8_t> dhcp_frame(uint8_t type, const Lease &lease = {});
    // Reads the client's frames until a DHCP REQUEST (DISCOVER retries and
    // packets are passed over); false when none came in time.
    bool read_dhcp_request();
    CnemCtx *ctx();
    uint32_t status();
    // Posts business-control code `code` to the module's task.
    void send_bizctl(uint32_t code);
    // Waits until `n` results arrived, then lets a little more happen.
    bool wait_results(size_t n);

    std::unique_ptr<netc_test::TempDir> home_;
    std::unique_ptr<TunnelPeer> peer_;
    // The client's hardware address, from its first DISCOVER.
    DhcpMac mac_{};
    wsdk_client *client_ = nullptr;
};

}  // namespace cnem_test
