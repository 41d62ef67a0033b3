// The gateway kicks the client out and resets the connection just before a
// request of the state machine leaves (the access-control request or the
// address request of the set-up, the address request or the DHCP REQUEST of
// a reconnect): the request's send fails, but the kick out lies in the
// client's receive queue ahead of the reset. The reader alone decides about
// the connection, and it reads the kick out first: the tunnel ends as kicked
// out (0xb0000), never as a start failure that the failed send would
// report (0x70001).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/tests/cnem/cnem_test_kit.h"

namespace cnem_test {
namespace {

// The tunnel task's line as it takes a status message in a status.
std::string run_line(uint32_t status, uint32_t msg) {
    return "[Cnem run][the current status " + std::to_string(status) + " and msgtype " +
           std::to_string(msg) + "]";
}

struct RequestCase {
    const char *name;
    // The tunnel task stops as it takes this message, before its request
    // leaves.
    uint32_t status;
    uint32_t msg;
    // What the failed send logs.
    const char *not_sent;
};

class RequestKickTest : public CnemTest {
protected:
    // Brings the tunnel to the point where the case's request is about to
    // leave on the gateway's current connection (the tunnel task waits at
    // the case's line).
    void drive_to(const RequestCase &k) {
        switch (k.msg) {
            case CNEM_MSG_ACL_REQ:
                ASSERT_EQ(start(), 0);
                ASSERT_TRUE(peer_->accept());
                return;
            case CNEM_MSG_VIP_REQ:
                if (k.status == CNEM_SM_GETACL_OK) {
                    ASSERT_EQ(start(), 0);
                    ASSERT_TRUE(peer_->accept());
                    ASSERT_TRUE(peer_->read_frame().has_value());
                    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_ACL, std::vector<uint8_t>(4))));
                    return;
                }
                ASSERT_TRUE(bring_up(static_reply()));
                reconnect();
                return;
            default:
                ASSERT_TRUE(bring_up_dhcp({}));
                reconnect();
                ASSERT_TRUE(peer_->read_frame().has_value()) << "the VIP request";
                ASSERT_TRUE(peer_->write(vip_frame(dhcp_netcfg())));
                return;
        }
    }
    // The gateway closes the connection; the client connects anew.
    void reconnect() {
        peer_->close_conn();
        ASSERT_TRUE(peer_->accept()) << Recorder::get().log_text();
    }
};

TEST_F(RequestKickTest, AKickOutBeforeARequestLeavesIsToldAsAKickOut) {
    // Only the closed connection starts the reconnect within these cases.
    CNEM_Keepalive_SetSeconds(600, 60);
    const std::vector<RequestCase> cases = {
        {"the set-up's access-control request", CNEM_SM_SSL_CONN_OK, CNEM_MSG_ACL_REQ,
         "[reason:acl request send to gateway failed]"},
        {"the set-up's address request", CNEM_SM_GETACL_OK, CNEM_MSG_VIP_REQ,
         "[reason:vip request send to gateway failed]"},
        {"a reconnect's address request", CNEM_SM_RECONNECT_OK, CNEM_MSG_VIP_REQ,
         "[reason:vip request send to gateway failed]"},
        {"a reconnect's DHCP REQUEST", CNEM_SM_RECONNECT_OK, CNEM_MSG_DHCP_REQUEST,
         "[reason:dhcp request send to gateway failed]"},
    };
    for (const RequestCase &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder::get().clear();
        const std::string line = run_line(k.status, k.msg);
        hold_at_log_line(line);
        drive_to(k);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(eventually([&] { return held_at_log_line(line); }))
            << Recorder::get().log_text();
        // The kick out reaches the client, then the reset: the request's
        // send finds the connection reset.
        ASSERT_TRUE(peer_->write(frame(CNEM_CMD_KICKOUT)));
        ASSERT_TRUE(peer_->reset_conn());
        release_log_line(line);
        ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().results(),
                  (std::vector<Result>{{CNEM_MSGTYPE_SESSION, CNEM_CODE_KICKOUT}}))
            << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().count_log(k.not_sent), 1u) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().count_log("[CMDtype is KICKOUT]"), 1u);
        EXPECT_EQ(Recorder::get().count_log("[nem module start fail]"), 0u);
        EXPECT_EQ(Recorder::get().count_log("[Cnem uninit ok]"), 1u);
    }
}

// A request whose send fails on a connection the gateway closed without a
// last frame: the reader finds the end. During the set-up the start fails
// (0x70001); a reconnect's attempt is counted by the reconnect tick, which
// gives up after three attempts without a backup link (0xb0002).
TEST_F(RequestKickTest, ARequestTheClosedConnectionRefusedIsALostConnection) {
    struct LostCase {
        RequestCase request;
        Result result;
    };
    CNEM_Keepalive_SetSeconds(600, 1);
    const std::vector<LostCase> cases = {
        {{"the set-up's address request", CNEM_SM_GETACL_OK, CNEM_MSG_VIP_REQ,
          "[reason:vip request send to gateway failed]"},
         {CNEM_MSGTYPE_START, CNEM_CODE_START_FAILED}},
        {{"a reconnect's address request", CNEM_SM_RECONNECT_OK, CNEM_MSG_VIP_REQ,
          "[reason:vip request send to gateway failed]"},
         {CNEM_MSGTYPE_SESSION, CNEM_CODE_RECONNECT_FAILED}},
    };
    for (const LostCase &k : cases) {
        SCOPED_TRACE(k.request.name);
        Recorder::get().clear();
        const std::string line = run_line(k.request.status, k.request.msg);
        hold_at_log_line(line);
        drive_to(k.request);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(eventually([&] { return held_at_log_line(line); }))
            << Recorder::get().log_text();
        ASSERT_TRUE(peer_->reset_conn());
        release_log_line(line);
        // Later attempts find the gateway's port, and no gateway behind it.
        ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().results(), std::vector<Result>{k.result})
            << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().count_log(k.request.not_sent), 1u);
    }
}

}  // namespace
}  // namespace cnem_test
