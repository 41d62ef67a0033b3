// The keepalive of a tunnel that is up: a quiet channel gets a keepalive
// frame after a 10-second tick; an answer keeps the tunnel, silence for 5
// more seconds loses the channel.
#include <gtest/gtest.h>

#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/tests/cnem/cnem_test_kit.h"

namespace cnem_test {
namespace {

constexpr int kTickBoundMs = 30000;

TEST_F(CnemTest, KeepaliveKeepsAnAnsweringGatewayAndLosesASilentOne) {
    ASSERT_TRUE(bring_up(static_reply()));
    const std::vector<uint8_t> keepalive = {0xFE, 0xFC, 0xEF, 0xBE, 0xC1, 0x92, 0xA4, 0xD6,
                                            0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x07, 0x00, 0x00};
    // First tick: nothing arrived since the tunnel came up.
    EXPECT_EQ(peer_->read_frame(kTickBoundMs), keepalive);
    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_KEEPALIVE)));
    // Answered: the next keepalive comes a tick later, without a reconnect.
    EXPECT_EQ(peer_->read_frame(kTickBoundMs), keepalive);
    EXPECT_TRUE(Recorder::get().results().empty());
    EXPECT_EQ(Recorder::get().count_log("[Cnem reconnect][connect not exist,so RECONNECT]"), 0u);
    // Not answered: the reconnect tick finds the channel silent.
    ASSERT_TRUE(wait_results(1));
    EXPECT_EQ(Recorder::get().results(),
              (std::vector<Result>{{CNEM_MSGTYPE_SESSION, CNEM_CODE_RECONNECT_FAILED}}));
    EXPECT_EQ(Recorder::get().count_log("[Cnem reconnect][connect not exist,so RECONNECT]"), 1u);
    EXPECT_TRUE(peer_->wait_closed());
}

}  // namespace
}  // namespace cnem_test
