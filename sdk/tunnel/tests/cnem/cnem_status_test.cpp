// The tunnel status's transition table: every move the set-up, the UDP path,
// DHCP and the reconnect make is allowed, every other is refused and leaves
// the status as it was, and both are logged with the old and the new name.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_ctx.h"
#include "sdk/tunnel/cnem/cnem_module.h"

namespace {

std::mutex g_mu;
std::vector<std::string> g_lines;

int32_t Capture(uint32_t module, uint32_t /*level*/, const char *text) {
    if (module == DDM_MOD_CNEM) {
        const std::lock_guard lock(g_mu);
        g_lines.emplace_back(text);
    }
    return 0;
}

struct MoveCase {
    uint32_t from;
    uint32_t to;
    bool legal;
};

// The moves of the tunnel's life, then moves no path makes.
const std::vector<MoveCase> kCases = {
    // Set-up over TLS with a static address.
    {CNEM_SM_PUSHCOND_INIT, CNEM_SM_PUSHCOND_INIT, true},
    {CNEM_SM_PUSHCOND_INIT, CNEM_SM_SSL_CONN_OK, true},
    {CNEM_SM_SSL_CONN_OK, CNEM_SM_GETACL_REQ, true},
    {CNEM_SM_GETACL_REQ, CNEM_SM_GETACL_OK, true},
    {CNEM_SM_GETACL_OK, CNEM_SM_GETVIP_REQ, true},
    {CNEM_SM_GETVIP_REQ, CNEM_SM_GETVIP_OK, true},
    {CNEM_SM_GETVIP_OK, CNEM_SM_NEM_START_OK, true},
    // The UDP path.
    {CNEM_SM_GETVIP_OK, CNEM_SM_GETKEY_REQ, true},
    {CNEM_SM_GETKEY_REQ, CNEM_SM_GETKEY_OK, true},
    {CNEM_SM_GETKEY_OK, CNEM_SM_GETPORT_REQ, true},
    {CNEM_SM_GETPORT_REQ, CNEM_SM_GETPORT_OK, true},
    {CNEM_SM_GETPORT_OK, CNEM_SM_UDPS_CONN_OK, true},
    {CNEM_SM_UDPS_CONN_OK, CNEM_SM_UDP_DETECT_OK, true},
    {CNEM_SM_UDPS_CONN_OK, CNEM_SM_NEM_START_OK, true},
    {CNEM_SM_UDP_DETECT_OK, CNEM_SM_NEM_START_OK, true},
    // Reconnects, static and DHCP, and a second one before the first is
    // confirmed.
    {CNEM_SM_NEM_START_OK, CNEM_SM_RECONNECT_OK, true},
    {CNEM_SM_RECONNECT_OK, CNEM_SM_GETVIP_REQ, true},
    {CNEM_SM_GETVIP_REQ, CNEM_SM_RECONNECT_OK, true},
    {CNEM_SM_RECONNECT_OK, CNEM_SM_RECONNECT_OK, true},
    // A new lease after a refused renewal, and a withdrawn address.
    {CNEM_SM_NEM_START_OK, CNEM_SM_GETVIP_OK, true},
    {CNEM_SM_GETKEY_OK, CNEM_SM_IP_UNAVAILABLE, true},
    {CNEM_SM_NEM_START_OK, CNEM_SM_PUSHCOND_INIT, true},
    // Steps skipped, taken backwards or out of the set-up.
    {CNEM_SM_PUSHCOND_INIT, CNEM_SM_NEM_START_OK, false},
    {CNEM_SM_PUSHCOND_INIT, CNEM_SM_GETACL_REQ, false},
    {CNEM_SM_SSL_CONN_OK, CNEM_SM_GETACL_OK, false},
    {CNEM_SM_GETACL_OK, CNEM_SM_SSL_CONN_OK, false},
    {CNEM_SM_GETVIP_REQ, CNEM_SM_NEM_START_OK, false},
    {CNEM_SM_GETVIP_OK, CNEM_SM_GETPORT_REQ, false},
    {CNEM_SM_GETKEY_REQ, CNEM_SM_GETPORT_OK, false},
    {CNEM_SM_GETPORT_OK, CNEM_SM_UDP_DETECT_OK, false},
    {CNEM_SM_NEM_START_OK, CNEM_SM_SSL_CONN_OK, false},
    {CNEM_SM_GETKEY_REQ, CNEM_SM_NEM_START_OK, false},
    // No reconnect before the tunnel was first up; no way out of a withdrawn
    // address but the end.
    {CNEM_SM_GETACL_REQ, CNEM_SM_RECONNECT_OK, false},
    {CNEM_SM_PUSHCOND_INIT, CNEM_SM_RECONNECT_OK, false},
    {CNEM_SM_IP_UNAVAILABLE, CNEM_SM_NEM_START_OK, false},
    // A number that is no status.
    {CNEM_SM_PUSHCOND_INIT, 7, false},
};

class CnemStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            const std::lock_guard lock(g_mu);
            g_lines.clear();
        }
        ddm_log_SetCallBack(&Capture);
    }
    void TearDown() override { ddm_log_SetCallBack(nullptr); }

    static std::vector<std::string> lines() {
        const std::lock_guard lock(g_mu);
        return g_lines;
    }
};

TEST_F(CnemStatusTest, TableAllowsEveryMoveOfTheTunnelAndRefusesTheRest) {
    for (const MoveCase &c : kCases) {
        SCOPED_TRACE(std::string(CNEM_Status_Name(c.from)) + " -> " + CNEM_Status_Name(c.to));
        SetUp();
        CnemCtx ctx{};
        ctx.ulStatus = c.from;
        EXPECT_EQ(CNEM_Status_Legal(c.from, c.to), c.legal);
        EXPECT_EQ(CNEM_Set_Status(&ctx, c.to), c.legal);
        EXPECT_EQ(CNEM_Get_Status(&ctx), c.legal ? c.to : c.from);
        const std::string expected =
            std::string(c.legal ? "[Cnem set status][" : "[Cnem set status refused][") +
            CNEM_Status_Name(c.from) + " -> " + CNEM_Status_Name(c.to) + "]";
        const auto got = lines();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NE(got[0].find(expected), std::string::npos) << got[0];
    }
}

TEST_F(CnemStatusTest, EveryStatusHasItsOwnName) {
    const std::vector<std::pair<uint32_t, std::string>> names = {
        {CNEM_SM_PUSHCOND_INIT, "CNEM_SM_PUSHCOND_INIT"},
        {CNEM_SM_SSL_CONN_OK, "CNEM_SM_SSL_CONN_OK"},
        {CNEM_SM_UDPS_CONN_OK, "CNEM_SM_UDPS_CONN_OK"},
        {CNEM_SM_GETVIP_REQ, "CNEM_SM_GETVIP_REQ"},
        {CNEM_SM_GETVIP_OK, "CNEM_SM_GETVIP_OK"},
        {CNEM_SM_IP_UNAVAILABLE, "CNEM_SM_IP_UNAVAILABLE"},
        {CNEM_SM_GETACL_REQ, "CNEM_SM_GETACL_REQ"},
        {CNEM_SM_GETACL_OK, "CNEM_SM_GETACL_OK"},
        {CNEM_SM_GETKEY_REQ, "CNEM_SM_GETKEY_REQ"},
        {CNEM_SM_GETKEY_OK, "CNEM_SM_GETKEY_OK"},
        {CNEM_SM_GETPORT_REQ, "CNEM_SM_GETPORT_REQ"},
        {CNEM_SM_GETPORT_OK, "CNEM_SM_GETPORT_OK"},
        {CNEM_SM_UDP_DETECT_OK, "CNEM_SM_UDP_DETECT_OK"},
        {CNEM_SM_NEM_START_OK, "CNEM_SM_NEM_START_OK"},
        {CNEM_SM_RECONNECT_OK, "CNEM_SM_RECONNECT_OK"},
        {999, "unknown"},
    };
    for (const auto &[status, name] : names) {
        EXPECT_EQ(CNEM_Status_Name(status), name) << status;
    }
}

}  // namespace
