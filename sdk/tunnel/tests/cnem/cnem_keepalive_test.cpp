// The keepalive of a tunnel that is up, against the scripted gateway: a
// quiet channel gets a keepalive frame after a tick; an answer keeps the
// tunnel, silence for one more (reconnect) tick makes the client open a new
// connection and ask for its address again, and another address ends the
// tunnel with 0xb0002. The ticks are shortened (2 and 1 seconds).
#include <gtest/gtest.h>

#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/tests/cnem/cnem_test_kit.h"

namespace cnem_test {
namespace {

constexpr int kTickBoundMs = 30000;

TEST_F(CnemTest, KeepaliveKeepsAnAnsweringGatewayAndReconnectsASilentOne) {
    CNEM_Keepalive_SetSeconds(2, 1);
    ASSERT_TRUE(bring_up(static_reply()));
    const std::vector<uint8_t> keepalive = {0xFE, 0xFC, 0xEF, 0xBE, 0xC1, 0x92, 0xA4, 0xD6,
                                            0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x07, 0x00, 0x00};
    const std::vector<uint8_t> vip_request = {0xFE, 0xFC, 0xEF, 0xBE, 0xC1, 0x92, 0xA4, 0xD6,
                                              0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x03, 0x00, 0x00};
    // First tick: nothing arrived since the tunnel came up.
    EXPECT_EQ(peer_->read_frame(kTickBoundMs), keepalive);
    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_KEEPALIVE)));
    // Answered: the next keepalive comes a tick later, without a reconnect.
    EXPECT_EQ(peer_->read_frame(kTickBoundMs), keepalive);
    EXPECT_TRUE(Recorder::get().results().empty());
    EXPECT_EQ(Recorder::get().count_log("[Cnem reconnect][connect not exist,so RECONNECT]"), 0u);
    // Not answered: the reconnect tick opens a new connection, which asks
    // for the address at once; the old one is closed.
    ASSERT_TRUE(peer_->accept(kTickBoundMs));
    EXPECT_EQ(peer_->read_frame(kTickBoundMs), vip_request);
    EXPECT_EQ(status(), CNEM_SM_GETVIP_REQ);
    EXPECT_EQ(ctx()->ulOldVirtualIP, 0xC6120A05u);
    EXPECT_EQ(Recorder::get().count_log("[Cnem reconnect][connect not exist,so RECONNECT]"), 1u);
    EXPECT_EQ(Recorder::get().count_log("[Cnem Reconnect OK]"), 1u);
    // Another address: the tunnel cannot go on.
    pelk::tunnel::peer::NetCfgReply other = static_reply();
    other.word0 = 0xC6120A06;
    ASSERT_TRUE(peer_->write(vip_frame(other)));
    ASSERT_TRUE(wait_results(1));
    EXPECT_EQ(Recorder::get().results(),
              (std::vector<Result>{{CNEM_MSGTYPE_SESSION, CNEM_CODE_RECONNECT_FAILED}}));
    EXPECT_TRUE(peer_->wait_closed());
    EXPECT_EQ(Recorder::get().count_log("[Cnem uninit ok]"), 1u);
}

// A gateway that takes the new connection but never answers its address
// request is found by the keepalive armed at the reconnect.
TEST_F(CnemTest, AReconnectThatIsNeverAnsweredIsTriedAgain) {
    CNEM_Keepalive_SetSeconds(1, 1);
    ASSERT_TRUE(bring_up(static_reply()));
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(peer_->accept(kTickBoundMs));
        const auto first = peer_->read_frame(kTickBoundMs);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ((*first)[13], CNEM_CMD_VIP);
    }
    EXPECT_EQ(Recorder::get().count_log("[Cnem Reconnect OK]"), 2u);
    EXPECT_TRUE(Recorder::get().results().empty());
    ASSERT_TRUE(peer_->write(vip_frame(static_reply())));
    ASSERT_TRUE(eventually([] {
        return Recorder::get().count_log("[Cnem run][reconnect success create timer]") == 1;
    })) << Recorder::get().log_text();
    EXPECT_TRUE(Recorder::get().results().empty());
}

}  // namespace
}  // namespace cnem_test
