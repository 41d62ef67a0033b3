// How a tunnel ends: the gateway's kick out, a lost or unframeable channel,
// the logout's module stop, the stop request, and a start after an end.
#include <gtest/gtest.h>

#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/tests/cnem/cnem_test_kit.h"

namespace cnem_test {
namespace {

namespace peer = pelk::tunnel::peer;

const std::vector<Result> kKickedOut = {{CNEM_MSGTYPE_SESSION, CNEM_CODE_KICKOUT}};

TEST_F(CnemTest, KickOutEndsTheTunnelOnce) {
    ASSERT_TRUE(bring_up(static_reply()));
    // Two kick outs in one record, then one more after the teardown.
    ASSERT_TRUE(peer_->write(concat({frame(CNEM_CMD_KICKOUT), frame(CNEM_CMD_KICKOUT)})));
    ASSERT_TRUE(wait_results(1));
    EXPECT_TRUE(peer_->wait_closed());
    (void)peer_->write(frame(CNEM_CMD_KICKOUT));
    EXPECT_EQ(Recorder::get().results(), kKickedOut);
    EXPECT_EQ(Recorder::get().count_log("[CMDtype is KICKOUT]"), 1u);
    EXPECT_EQ(Recorder::get().count_log("[Cnem err handle][nem module kick out]"), 1u);
    EXPECT_EQ(Recorder::get().count_log("[Cnem uninit ok]"), 1u);
    EXPECT_EQ(ctx_get_status(client_, CNEM_BIZTYPE), CLIENT_CTX_ENDED);
    // Packets after the end are dropped, not sent.
    const std::vector<uint8_t> out = peer::ipv4_packet(40, 0xC6120A05, 0xC6120001);
    CNEM_NetfPacket_Read(out.data(), static_cast<uint32_t>(out.size()));
    EXPECT_EQ(Recorder::get().count_log("[reason:recv packet from vnic failed]"), 1u);
}

TEST_F(CnemTest, DataWithoutAPacketCallbackEndsTheTunnel) {
    ASSERT_TRUE(bring_up(static_reply()));
    set_packet_callback_present(false);
    ASSERT_TRUE(peer_->write(data_frame(60)));
    ASSERT_TRUE(wait_results(1));
    EXPECT_EQ(Recorder::get().results(), kKickedOut);
    EXPECT_EQ(Recorder::get().count_log("[Send buf to vnic failed][reason:func is null]"), 1u);
    EXPECT_EQ(Recorder::get().count_log("[reason:SSL send packet to vnic failed]"), 1u);
    EXPECT_TRUE(Recorder::get().packets().empty());
}

TEST_F(CnemTest, MissingSettingsCallbackFailsTheStart) {
    SETNEMINFO_SetCallBack(nullptr);
    start_to_vip_request();
    ASSERT_TRUE(peer_->write(vip_frame(static_reply())));
    ASSERT_TRUE(wait_results(1));
    EXPECT_EQ(Recorder::get().results(),
              (std::vector<Result>{{CNEM_MSGTYPE_START, CNEM_CODE_START_FAILED}}));
    EXPECT_EQ(Recorder::get().count_log("[Send nem info to ios failed][reason:func is null]"), 1u);
}

// A stream that can no longer be framed, or that ends, loses the channel:
// during the set-up the start fails, once up the tunnel cannot be kept.
struct Broken {
    const char *name;
    std::vector<uint8_t> bytes;  // empty: the gateway closes the connection
    const char *line;
};

std::vector<Broken> broken_streams() {
    std::vector<uint8_t> bad_mark = frame(CNEM_CMD_KEEPALIVE);
    bad_mark[5] ^= 0x01;
    std::vector<uint8_t> bad_length = frame(CNEM_CMD_DATA, std::vector<uint8_t>(40, 0x45));
    bad_length[14] = 0x3F;  // 16369 payload bytes: past the largest frame
    bad_length[15] = 0xF1;
    return {
        {"bad mark", bad_mark, "[reason:frame marks are wrong]"},
        {"bad length", bad_length, "[reason:frame length 16369 > 16368]"},
        {"end of stream", {}, "[reason:SSL channel closed]"},
    };
}

void Break(TunnelPeer &p, const Broken &b) {
    if (b.bytes.empty()) {
        p.close_conn();
    } else {
        ASSERT_TRUE(p.write(b.bytes));
    }
}

TEST_F(CnemTest, ABrokenChannelDuringSetUpFailsTheStart) {
    for (const Broken &b : broken_streams()) {
        SCOPED_TRACE(b.name);
        Recorder::get().clear();
        start_to_vip_request();
        Break(*peer_, b);
        ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().results(),
                  (std::vector<Result>{{CNEM_MSGTYPE_START, CNEM_CODE_START_FAILED}}));
        EXPECT_EQ(Recorder::get().count_log(b.line), 1u) << Recorder::get().log_text();
        EXPECT_TRUE(Recorder::get().settings().empty());
    }
}

TEST_F(CnemTest, ABrokenChannelOnceUpIsReconnected) {
    CNEM_Keepalive_SetSeconds(1, 1);
    const std::vector<uint8_t> vip_request = {0xFE, 0xFC, 0xEF, 0xBE, 0xC1, 0x92, 0xA4, 0xD6,
                                              0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x03, 0x00, 0x00};
    for (const Broken &b : broken_streams()) {
        SCOPED_TRACE(b.name);
        Recorder::get().clear();
        ASSERT_TRUE(bring_up(static_reply()));
        Break(*peer_, b);
        // The channel is unbound at once (reported once, not read again and
        // again); the keepalive finds the silence and a new connection asks
        // for the address, without access control.
        ASSERT_TRUE(peer_->accept()) << Recorder::get().log_text();
        EXPECT_EQ(peer_->read_frame(), vip_request);
        ASSERT_TRUE(peer_->write(vip_frame(static_reply())));
        ASSERT_TRUE(eventually([] {
            return Recorder::get().count_log("[Cnem run][reconnect success create timer]") == 1;
        })) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().count_log(b.line), 1u) << Recorder::get().log_text();
        EXPECT_TRUE(Recorder::get().results().empty());
        EXPECT_EQ(Recorder::get().settings().size(), 1u);
        // Data flows on the new connection.
        ASSERT_TRUE(peer_->write(data_frame(60)));
        ASSERT_TRUE(eventually([] { return Recorder::get().packets().size() == 1; }));
        send_bizctl(CNEM_BIZCTL_STOP);
        ASSERT_TRUE(eventually([] { return Recorder::get().bizctls().size() == 1; }));
        EXPECT_EQ(Recorder::get().count_log("[Cnem uninit ok]"), 1u);
    }
}

TEST_F(CnemTest, ModuleStopAnswersOnceTornDown) {
    ASSERT_TRUE(bring_up(static_reply()));
    send_bizctl(CNEM_BIZCTL_STOP);
    ASSERT_TRUE(eventually([] { return Recorder::get().bizctls().size() == 1; }));
    EXPECT_TRUE(peer_->wait_closed());
    const auto answers = Recorder::get().bizctls();
    EXPECT_EQ(answers[0].module, CNEM_BIZCTL_ANSWER_SOURCE);
    EXPECT_EQ(answers[0].code, CNEM_BIZCTL_STOPPED);
    EXPECT_EQ(ctx_get_status(client_, CNEM_BIZTYPE), CLIENT_CTX_ENDED);
    EXPECT_EQ(Recorder::get().count_log("[Cnem uninit ok]"), 1u);
    EXPECT_EQ(Recorder::get().count_log("[Cnem module proc][Cnem moudle stop success]"), 1u);
    // No quit frame and no result: the logout reports the end.
    EXPECT_TRUE(Recorder::get().results().empty());
    EXPECT_EQ(Recorder::get().count_log("[Cnem send quit request begin]"), 0u);
}

TEST_F(CnemTest, ModuleStopAfterAKickOutAnswersWithoutASecondTeardown) {
    ASSERT_TRUE(bring_up(static_reply()));
    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_KICKOUT)));
    ASSERT_TRUE(wait_results(1));
    send_bizctl(CNEM_BIZCTL_STOP);
    ASSERT_TRUE(eventually([] { return Recorder::get().bizctls().size() == 1; }));
    EXPECT_EQ(Recorder::get().bizctls()[0].code, CNEM_BIZCTL_STOPPED);
    EXPECT_EQ(Recorder::get().count_log("[Cnem uninit ok]"), 1u);
    EXPECT_EQ(Recorder::get().results(), kKickedOut);
}

TEST_F(CnemTest, StopRequestTellsTheGatewayAndReportsTheStop) {
    ASSERT_TRUE(bring_up(static_reply()));
    ASSERT_EQ(wsdk_client_ioctl(client_, CNEM_IOCTL_STOP, nullptr), 0);
    const auto quit = peer_->read_frame();
    ASSERT_TRUE(quit.has_value());
    const std::vector<uint8_t> expected = {0xFE, 0xFC, 0xEF, 0xBE, 0xC1, 0x92, 0xA4, 0xD6,
                                           0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x04, 0x00, 0x00};
    EXPECT_EQ(*quit, expected);
    ASSERT_TRUE(wait_results(1));
    EXPECT_EQ(Recorder::get().results(),
              (std::vector<Result>{{CNEM_MSGTYPE_START, CNEM_CODE_STOPPED}}));
    EXPECT_TRUE(peer_->wait_closed());
}

TEST_F(CnemTest, ASecondStartReusesTheContextWithItsFieldsReset) {
    peer::NetCfgReply first = static_reply();
    first.route_type = CNEM_ROUTE_TYPE_LIST;
    first.route_num = 1;
    first.rows = {{0xC6130000, 0xFFFF0000, 0}};
    ASSERT_TRUE(bring_up(first));
    CnemCtx *const before = ctx();
    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_KICKOUT)));
    ASSERT_TRUE(wait_results(1));
    EXPECT_EQ(before->ulErrReason, CNEM_ERR_KICKOUT);

    Recorder::get().clear();
    peer::NetCfgReply second = static_reply();
    second.word0 = 0xC6120A09;
    second.dns[0] = 0;
    second.dns[2] = 0;
    start_to_vip_request();
    EXPECT_EQ(ctx(), before);
    // Nothing of the first tunnel is left before the new reply arrives.
    EXPECT_EQ(before->ulErrReason, 0u);
    EXPECT_EQ(before->ulVirtualIP, 0u);
    EXPECT_EQ(before->ulDNSNum, 0u);
    EXPECT_EQ(before->ulRouteNum, 0u);
    EXPECT_EQ(before->ulDetecTimer, 0u);
    EXPECT_EQ(ctx_get_status(client_, CNEM_BIZTYPE), CLIENT_CTX_STORED);
    ASSERT_TRUE(peer_->write(vip_frame(second)));
    ASSERT_TRUE(eventually([] { return Recorder::get().settings().size() == 1; }));
    const cnemInfo info = Recorder::get().settings()[0].info;
    EXPECT_EQ(info.ulVirtualIP, 0xC6120A09u);
    EXPECT_EQ(info.ulDNSNum, 0u);
    EXPECT_EQ(info.ulRouteNum, 0u);
    EXPECT_EQ(info.ulRouteMode, 2u);
    EXPECT_TRUE(Recorder::get().results().empty());
}

}  // namespace
}  // namespace cnem_test
