// Recording doubles for the controller's suites: every layer entry, the
// client side of the SDK core and the host network layer record their calls
// and answer as a test sets them; step messages queue here and run when the
// test pumps them, one at a time, as the controller's task would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc/ctrl/ipsc_ctrl.h"
#include "sdk/ipsc/ctrl/ipsc_route.h"
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"

namespace ipsc_test {

struct Report {
    uint32_t client;
    uint32_t module;
    uint32_t type;
    uint32_t code;
    bool operator==(const Report &) const = default;
};

struct Recorder {
    std::vector<std::string> calls;            // layer and host calls in order
    std::vector<uint32_t> steps;               // steps run, in order
    std::deque<IPSC_BizCtrlMsg> queue;         // posted, not yet run
    std::vector<Report> reports;               // business events to the client
    std::map<std::string, uint32_t> results;   // an entry's answer (default 0)
    std::map<std::string, uint32_t> resolved;  // host name -> host-order address
    uint32_t local_ip = 0;                     // network order; 0: no route
    bool client_exists = true;
    bool post_fails = false;
    uint32_t client_status = 3;
    std::vector<IPSC_VNIC_SETTINGS_S> vnic_settings;
    std::vector<std::vector<PPP_RouteEntry>> route_lists;
    std::vector<IPSC_ROUTE_MODEL_S> route_models;
    std::vector<uint32_t> route_modes;
    uint16_t ike_port = 0;  // network order
    uint16_t l2tp_port = 0;
    PPP_NegoResult nego{};          // what IOInner_PPPGetNegoResult gives
    std::vector<uint32_t> modecfg;  // {network, mask} pairs, network order
    uint32_t transaction = 0;

    size_t Count(const std::string &call) const;
    bool Called(const std::string &call) const { return Count(call) != 0; }
};

Recorder &Rec();
// Installs every double and clears the records.
void Install();
void Uninstall();
// Runs the queued steps until none is left.
void Pump();
// Posts an ioctl request as the SDK core would hand it over (client 1).
void Ioctl(uint32_t ioctl, uint32_t client = 1);
// A configuration for L2TP only towards 198.18.60.1 with host name "lac".
void DefaultConfig();

class IpscTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Ioctl 2, then every step up to the wait for L2TP (or the IKE).
    void Start();
    // L2TP's, then PPP's completion, each with the steps they start.
    void BringUp();
    // The failure reports sent so far (types 8 and 9).
    std::vector<Report> Failures() const;
    // The progress codes sent so far (type 8 with a progress code, and 10).
    std::vector<uint32_t> Codes() const;

    pelk::ipsc::LogRecorder log_;
};

}  // namespace ipsc_test
