// The packet thread keeps sending while the gateway kicks the client out:
// the teardown on the tunnel task must wait for neither long nor forever,
// free nothing a sender still uses, and report the end once; a send that
// the closing connection refuses must not overtake the kick out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/tests/cnem/cnem_test_kit.h"

namespace cnem_test {
namespace {

namespace peer = pelk::tunnel::peer;

TEST_F(CnemTest, PacketThreadSendingWhileTheGatewayKicksOut) {
    ASSERT_TRUE(bring_up(static_reply()));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    std::thread sender([&] {
        const std::vector<uint8_t> packet = peer::ipv4_packet(1200, 0xC6120A05, 0xC6120001);
        while (!stop.load()) {
            CNEM_NetfPacket_Read(packet.data(), static_cast<uint32_t>(packet.size()));
            calls.fetch_add(1);
        }
    });
    // The gateway takes some of the traffic, answers with packets of its own
    // (the event loop delivers while the sender sends), then kicks out.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(peer_->read_frame().has_value());
        ASSERT_TRUE(peer_->write(data_frame(200)));
    }
    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_KICKOUT)));
    ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
    // The sender goes on against the ended tunnel until it has been told to stop.
    const uint64_t at_end = calls.load();
    ASSERT_TRUE(eventually([&] { return calls.load() > at_end + 100; }));
    stop.store(true);
    sender.join();
    EXPECT_EQ(Recorder::get().results(),
              (std::vector<Result>{{CNEM_MSGTYPE_SESSION, CNEM_CODE_KICKOUT}}));
    EXPECT_EQ(Recorder::get().count_log("[Cnem uninit ok]"), 1u);
    EXPECT_GE(Recorder::get().packets().size(), 1u);
    EXPECT_EQ(ctx_get_status(client_, CNEM_BIZTYPE), CLIENT_CTX_ENDED);
}

// The gateway kicks the client out and closes while the client is busy:
// the event loop is still handing an earlier packet to the shell, and the
// packet thread's next send finds the connection reset. The kick out,
// read in order after that packet, ends the tunnel; the failed send is no
// lost connection of its own, which would start a reconnect (and the
// gateway, which ended the session, would refuse it).
TEST_F(CnemTest, AKickOutBehindASendTheResetRefusedIsStillAKickOut) {
    ASSERT_TRUE(bring_up(static_reply()));
    hold_packet_callback();
    ASSERT_TRUE(peer_->write(data_frame(60)));
    ASSERT_TRUE(eventually([] { return Recorder::get().packets().size() == 1; }));
    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_KICKOUT)));
    ASSERT_TRUE(peer_->reset_conn());
    const std::vector<uint8_t> out = peer::ipv4_packet(60, 0xC6120A05, 0xC6120001);
    ASSERT_TRUE(eventually([&] {
        CNEM_NetfPacket_Read(out.data(), static_cast<uint32_t>(out.size()));
        return Recorder::get().count_log("[reason:SSL send packet to gateway failed]") >= 1;
    })) << Recorder::get().log_text();
    // Everything posted to the tunnel task before this has been handled,
    // unless a reconnect holds the task (it waits for the loop to leave the
    // connection).
    constexpr const char *kBarrier = "[Cnem module proc][Msg is error]";
    constexpr const char *kReconnect = "[SSL channel closed, reconnect now]";
    send_bizctl(0x7E57);
    ASSERT_TRUE(eventually([&] {
        return Recorder::get().count_log(kBarrier) + Recorder::get().count_log(kReconnect) >= 1;
    }));
    EXPECT_EQ(Recorder::get().count_log(kReconnect), 0u) << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().count_log("and msgtype 15]"), 0u);
    release_packet_callback();
    ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().results(),
              (std::vector<Result>{{CNEM_MSGTYPE_SESSION, CNEM_CODE_KICKOUT}}));
    EXPECT_EQ(Recorder::get().count_log("[CMDtype is KICKOUT]"), 1u);
    EXPECT_EQ(Recorder::get().count_log("[connect not exist,so RECONNECT]"), 0u);
}

}  // namespace
}  // namespace cnem_test
