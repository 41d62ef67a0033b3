// A packet thread sends all the while the gateway, fifty times, either kicks
// the client out or drops its link: every kick out ends the tunnel with one
// 0xb0000 and a new tunnel starts after a new login; every dropped link is
// reconnected without a result. Teardown and reconnect must never free or
// replace what the packet thread or the event loop still uses (run under
// TSan and ASan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/fuzz/codec/codec_peer.h"
#include "sdk/tunnel/tests/cnem/cnem_gw_kit.h"

namespace cnem_test {
namespace {

constexpr int kRounds = 50;
constexpr uint64_t kEchoEvery = 64;
constexpr std::chrono::microseconds kPacketGap{100};

TEST_F(GwCnemTest, PacketThreadSendingWhileTheGatewayKicksOrDropsTheLink) {
    // Short ticks: a dropped link is reconnected within about 3 seconds.
    CNEM_Keepalive_SetSeconds(1, 2);
    start_gateway(base_config());
    ASSERT_TRUE(bring_up_gw());
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    // Mostly packets the gateway takes without an answer, now and then an
    // echo request whose reply comes back through the event loop.
    std::thread sender([&] {
        const std::vector<uint8_t> packet =
            pelk::tunnel::peer::ipv4_packet(600, kFirstAddress, kGatewayInner);
        const std::vector<uint8_t> echo = echo_request(kFirstAddress, kGatewayInner, 1, 600);
        for (uint64_t n = 0; !stop.load(); ++n) {
            const std::vector<uint8_t> &p = n % kEchoEvery == 0 ? echo : packet;
            CNEM_NetfPacket_Read(p.data(), static_cast<uint32_t>(p.size()));
            calls.fetch_add(1);
            // A steady stream rather than a flood: the loopback gateway must
            // keep reading, so that a late keepalive answer is never taken
            // for a lost link.
            std::this_thread::sleep_for(kPacketGap);
        }
    });
    // Joined however the test ends.
    struct Joiner {
        std::atomic<bool> &stop;
        std::thread &thread;
        ~Joiner() {
            stop.store(true);
            if (thread.joinable()) {
                thread.join();
            }
        }
    } joiner{stop, sender};
    const std::string session = std::to_string(kSession);
    size_t kicks = 0;
    size_t reconnects = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const uint64_t before = calls.load();
        // Let the sender and the echo replies run against this connection.
        ASSERT_TRUE(eventually([&] { return calls.load() > before + 20; }));
        if (round % 2 == 0) {
            ASSERT_NE(
                control(R"({"cmd":"drop_link","session":)" + session + "}").find("\"ok\":true"),
                std::string::npos);
            ++reconnects;
            ASSERT_TRUE(eventually(
                [&] {
                    return Recorder::get().count_log(
                               "[Cnem run][reconnect success create timer]") == reconnects;
                },
                std::chrono::seconds(60)))
                << Recorder::get().log_text();
            continue;
        }
        ASSERT_NE(control(R"({"cmd":"kick","session":)" + session + "}").find("\"ok\":true"),
                  std::string::npos);
        ++kicks;
        ASSERT_TRUE(wait_results(kicks)) << Recorder::get().log_text();
        ASSERT_TRUE(
            eventually([&] { return ctx_get_status(client_, CNEM_BIZTYPE) == CLIENT_CTX_ENDED; }));
        // The kick out ended the login: the client logs in again first.
        ASSERT_NO_FATAL_FAILURE(login());
        const size_t settings = Recorder::get().settings().size();
        ASSERT_EQ(start(), 0);
        ASSERT_TRUE(eventually([&] {
            return Recorder::get().settings().size() == settings + 1 &&
                   status() == CNEM_SM_NEM_START_OK;
        })) << Recorder::get().log_text();
    }
    stop.store(true);
    sender.join();
    const std::vector<Result> want(kicks, Result{CNEM_MSGTYPE_SESSION, CNEM_CODE_KICKOUT});
    EXPECT_EQ(Recorder::get().results(), want);
    EXPECT_EQ(Recorder::get().count_log("[Cnem uninit ok]"), kicks);
    EXPECT_GE(Recorder::get().packets().size(), 1u);
}

}  // namespace
}  // namespace cnem_test
