// Cuts of the path between client and gateway that end within about a
// minute of the gateway's last frame, across the real processes: every
// packet both ways dropped in the client's namespace for the cut's length,
// then passed again. The tunnel heals by itself, on the same login and the
// same session: a 45 s cut begun just before a keepalive, in the quick mode
// carrying traffic and in the reliable mode idle, and a 30 s cut begun just
// before the second keepalive after a reconnect. And a gateway name whose
// first address is silent: the connect goes on to the second address, and
// the tunnel then reconnects there alone. And a stop during a reconnect
// attempt into a cut is not held by the attempt. And a path back late in an
// attempt gives the gateway one new connection. And a connection replaced
// during a cut sends nothing more once the path heals.
//
// The keepalive's phase is read from the wire: the data segments of the
// gateway's TLS port to the client, counted by nftables, are the keepalive
// answers once the tunnel is up and idle on TLS (every 15 s: the 10 s tick
// and the 5 s the answer is given before the next tick is armed).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_tunnel_fixture.h"

namespace pelk::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The keepalive's period on an idle TLS channel.
constexpr std::chrono::seconds kKeepalivePeriod{15};
// A cut that ends this much before the next keepalive is "just before" it.
constexpr std::chrono::seconds kBeforeKeepalive{1};
// Traffic again after a cut: the attempt that is trying connects within a
// second; the rest is the next attempt's tick and a loaded sanitizer build.
constexpr std::chrono::seconds kHealBound{45};
// A keepalive answer comes every 15 s; two of them, and slack.
constexpr std::chrono::seconds kKeepaliveBound{60};
// A stop ends in this much, with the logout's wait for a gateway that the
// cut keeps from answering.
constexpr std::chrono::seconds kStopBound{9};
// The gateway's silent first address and its name.
constexpr const char *kSilentAddress = "198.18.7.7";
// A path back this long after an attempt's first SYN is "late in the
// attempt": its connect has been trying for most of its time.
constexpr std::chrono::seconds kLateInAttempt{7};
constexpr const char *kGatewayName = "gateway.test";

class EndToEndCuts : public TunnelFixture {
protected:
    std::string Hosts() const override {
        // The resolver lists the silent address first.
        return std::string("127.0.0.1 localhost\n") + kSilentAddress + " " + kGatewayName + "\n" +
               kGatewayTls + " " + kGatewayName + "\n";
    }

    // The client's namespace's table of this suite: a counter of the
    // gateway's TLS packets to the client, and of the connects to the
    // silent address, which is dropped for good.
    void Watch() {
        const std::string nft = Nft();
        ASSERT_FALSE(nft.empty()) << "no nft (nftables; scripts/setup installs it)";
        MustRunInClient({{nft, "add", "table", "inet", "pelkwatch"},
                         {nft, "add", "chain", "inet", "pelkwatch", "in", "{", "type", "filter",
                          "hook", "input", "priority", "-10", ";", "}"},
                         {nft, "add", "chain", "inet", "pelkwatch", "out", "{", "type", "filter",
                          "hook", "output", "priority", "-10", ";", "}"},
                         // Segments that carry data: the gateway's bare ACKs say
                         // nothing of the keepalive.
                         {nft, "add", "rule", "inet", "pelkwatch", "in", "ip", "saddr", kGatewayTls,
                          "tcp", "sport", "4433", "ip", "length", "gt", "60", "counter"},
                         {nft, "add", "rule", "inet", "pelkwatch", "out", "ip", "daddr",
                          kSilentAddress, "counter", "drop"}});
    }

    // The counters of Watch(), in their order.
    std::vector<long> Counters() const {
        const ToolResult r =
            world_->Exec(world_->client_ns(), {Nft(), "list", "table", "inet", "pelkwatch"});
        std::vector<long> counts;
        static const std::regex packets("packets ([0-9]+)");
        for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), packets);
             it != std::sregex_iterator(); ++it) {
            counts.push_back(std::stol((*it)[1].str()));
        }
        return counts;
    }
    long GatewayTlsPackets() const {
        const std::vector<long> c = Counters();
        return c.empty() ? -1 : c[0];
    }
    long SilentAddressPackets() const {
        const std::vector<long> c = Counters();
        return c.size() < 2 ? -1 : c[1];
    }

    // A third counter after Watch(): the SYNs of the connects to the gateway.
    void WatchSyns() {
        MustRunInClient({{Nft(), "add", "rule", "inet", "pelkwatch", "out", "ip", "daddr",
                          kGatewayTls, "tcp", "flags", "syn", "counter"}});
    }
    long Syns() const {
        const std::vector<long> c = Counters();
        return c.size() < 3 ? -1 : c[2];
    }

    // Waits for a keepalive answer that follows the gateway's packets before
    // it by `spacing` at least (so that the set-up's frames are behind): its
    // time.
    std::optional<Clock::time_point> KeepaliveAnswer(
        std::chrono::seconds spacing = kKeepalivePeriod - std::chrono::seconds(2)) const {
        return SpacedChange([&] { return GatewayTlsPackets(); }, spacing, kKeepaliveBound);
    }

    // Every packet between the client and the gateway dropped, both ways.
    void Cut(bool cut) {
        const std::string nft = Nft();
        ASSERT_FALSE(nft.empty());
        if (!cut) {
            MustRunInClient({{nft, "delete", "table", "inet", "pelkcut"}});
            return;
        }
        MustRunInClient(
            {{nft, "add", "table", "inet", "pelkcut"},
             {nft, "add", "chain", "inet", "pelkcut", "out", "{", "type", "filter", "hook",
              "output", "priority", "0", ";", "}"},
             {nft, "add", "chain", "inet", "pelkcut", "in", "{", "type", "filter", "hook", "input",
              "priority", "0", ";", "}"},
             {nft, "add", "rule", "inet", "pelkcut", "out", "ip", "daddr", kGatewayTls, "drop"},
             {nft, "add", "rule", "inet", "pelkcut", "in", "ip", "saddr", kGatewayTls, "drop"}});
    }

    // A cut of `length` from now; then traffic must pass again on the same
    // login and session. The seconds from the cut's end to traffic.
    void CutAndHeal(std::chrono::seconds length, const std::string &what) {
        const size_t logins = AcceptedLogins();
        const std::optional<nlohmann::json> before = Session();
        ASSERT_TRUE(before);
        ASSERT_NO_FATAL_FAILURE(Cut(true));
        // The cut is the case's input, not a wait for an event.
        std::this_thread::sleep_for(length);
        ASSERT_NO_FATAL_FAILURE(Cut(false));
        const auto back = Clock::now();
        ASSERT_TRUE(Eventually([&] { return Ping(); }, kHealBound))
            << what << ": result " << ResultRecordJson().value_or("(none)");
        const double healed = Seconds(Clock::now() - back);
        RecordProperty("seconds_from_cut_end_to_traffic: " + what, std::to_string(healed));
        std::printf("%s: end of the cut -> traffic again: %.1f s\n", what.c_str(), healed);
        ASSERT_NO_FATAL_FAILURE(ExpectSameTunnel(what, logins, *before));
        const std::optional<bool> udp = SessionUdp();
        std::printf("%s: the session carries data by %s\n", what.c_str(),
                    udp.value_or(false) ? "UDP" : "TLS");
    }

    // The gateway's records of connections that ended in or before the TLS
    // handshake (its request log).
    size_t HandshakeRecords() {
        return CountOf(world_->ReadFile(world_->folder() + "/gateway.log"), "kind=handshake");
    }
};

struct CutCase {
    const char *name;
    const char *transfer_mode;
    bool traffic;
};

// The cut begins a second before a keepalive: the keepalive is lost, the
// loss is found 5 s later and the attempts that follow still run when the
// path comes back 45 s into the cut, 60 s after the gateway's last frame.
TEST_F(EndToEndCuts, AFortyFiveSecondCutBegunJustBeforeAKeepaliveHeals) {
    const std::vector<CutCase> cases = {
        {"quick mode carrying traffic", "1", true},
        {"reliable mode, idle", "0", false},
    };
    for (const CutCase &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(ConnectUp(k.transfer_mode));
        ASSERT_TRUE(Ping());
        ASSERT_NO_FATAL_FAILURE(Watch());
        if (k.traffic) {
            ASSERT_NO_FATAL_FAILURE(StartPings());
        }
        const std::optional<Clock::time_point> answer = KeepaliveAnswer();
        ASSERT_TRUE(answer) << "no keepalive answers every " << kKeepalivePeriod.count() << " s";
        std::this_thread::sleep_until(*answer + kKeepalivePeriod - kBeforeKeepalive);
        ASSERT_NO_FATAL_FAILURE(CutAndHeal(std::chrono::seconds(45), k.name));
        StopPings();
        ASSERT_NO_FATAL_FAILURE(Disconnect());
        world_->Exec(world_->client_ns(), {Nft(), "delete", "table", "inet", "pelkwatch"});
    }
}

// Right after a reconnect (the gateway dropped the connection), a 30 s cut
// begun just before the second keepalive of the new connection heals too: a
// confirmed reconnect ends the outage, and the next one has all of its
// attempts. (The first keepalive answer comes 10 or 20 s after the
// reconnect, as the tick finds the set-up's frames or not.)
TEST_F(EndToEndCuts, AThirtySecondCutRightAfterAReconnectHeals) {
    ASSERT_NO_FATAL_FAILURE(ConnectUp("1"));
    ASSERT_TRUE(Ping());
    ASSERT_NO_FATAL_FAILURE(Watch());
    ASSERT_NO_FATAL_FAILURE(StartPings());
    const std::optional<nlohmann::json> before = Session();
    ASSERT_TRUE(before);
    const std::string old_peer = before->value("peer", "");
    ASSERT_NE(world_->Control(R"({"cmd":"drop_link"})").value_or("").find("\"ok\":true"),
              std::string::npos);
    ASSERT_TRUE(Eventually([&] { return ReconnectedFrom(old_peer); }, kHealBound));
    const auto reconnected = Clock::now();
    // The reconnect's own frames, then the first keepalive answer.
    const std::optional<Clock::time_point> answer = KeepaliveAnswer(std::chrono::seconds(8));
    ASSERT_TRUE(answer) << "no keepalive answer after the reconnect";
    std::printf("first keepalive answer %.1f s after the reconnect\n",
                Seconds(*answer - reconnected));
    std::this_thread::sleep_until(*answer + kKeepalivePeriod - kBeforeKeepalive);
    ASSERT_NO_FATAL_FAILURE(CutAndHeal(std::chrono::seconds(30), "30 s cut after a reconnect"));
    StopPings();
    ASSERT_NO_FATAL_FAILURE(Disconnect());
}

// The resolver gives the gateway's name as the silent 198.18.7.7 first and
// the gateway second: the first connect and the login go on to the second
// address, the tunnel runs there, and its reconnect goes there alone.
TEST_F(EndToEndCuts, ANameWhoseFirstAddressIsSilentConnectsThroughTheSecond) {
    ASSERT_NO_FATAL_FAILURE(Watch());
    Profile profile = MakeProfile("0");
    profile.server = kGatewayName;
    const auto begun = Clock::now();
    ASSERT_NO_FATAL_FAILURE(ConnectTo(profile));
    std::printf("name with a silent first address: connected in %.1f s\n",
                Seconds(Clock::now() - begun));
    ASSERT_EQ(ResultCode(), kTunnelUp);
    EXPECT_TRUE(Ping());
    EXPECT_GT(SilentAddressPackets(), 0) << "the silent address was tried first";
    const std::optional<nlohmann::json> before = Session();
    ASSERT_TRUE(before);
    // A reconnect goes to the address that answered, without trying the
    // silent one again.
    const long silent = SilentAddressPackets();
    ASSERT_NE(world_->Control(R"({"cmd":"drop_link"})").value_or("").find("\"ok\":true"),
              std::string::npos);
    ASSERT_TRUE(Eventually([&] { return ReconnectedFrom(before->value("peer", "")); }, kHealBound));
    EXPECT_TRUE(Ping());
    EXPECT_EQ(ResultCode(), kTunnelUp);
    EXPECT_EQ(SilentAddressPackets(), silent) << "the reconnect went to the answered address";
    EXPECT_EQ(Session()->value("session_id", 0u), before->value("session_id", 1u));
    ASSERT_NO_FATAL_FAILURE(Disconnect());
}

// The path comes back late in a reconnect attempt: the attempt has kept one
// connect in flight at a time all along, and the gateway sees one new
// connection, which carries the tunnel; none closes without a TLS word.
TEST_F(EndToEndCuts, APathBackLateInAnAttemptMakesOneConnectionAtTheGateway) {
    const std::string ss = Ss();
    ASSERT_FALSE(ss.empty()) << "no ss (iproute2)";
    ASSERT_NO_FATAL_FAILURE(ConnectUp("0"));
    ASSERT_TRUE(Ping());
    ASSERT_NO_FATAL_FAILURE(Watch());
    // The chains list their rules in order: in: the gateway's data
    // segments; out: the silent address, then the SYNs to the gateway. The
    // gateway's SYN-ACKs are not counted: one for a connect closed a moment
    // before is answered by the client's reset (RFC 9293 3.10.7.1) and never
    // becomes a connection there; what the gateway made of the connects is
    // read from its own log.
    ASSERT_NO_FATAL_FAILURE(WatchSyns());
    // Connects of the client to the gateway that wait for an answer.
    const auto in_flight = [&] {
        const ToolResult r = world_->Exec(world_->client_ns(),
                                          {ss, "-Htn", "state", "syn-sent", "dst", kGatewayTls});
        return CountOf(r.output, "\n");
    };
    ASSERT_EQ(Syns(), 0);
    const size_t failed_handshakes = HandshakeRecords();
    const std::optional<nlohmann::json> before = Session();
    ASSERT_TRUE(before);
    ASSERT_NO_FATAL_FAILURE(Cut(true));
    ASSERT_TRUE(Eventually([&] { return Syns() >= 1; }, kKeepaliveBound));
    const auto attempt = Clock::now();
    // The cut lasts until late in the attempt; meanwhile its connects in
    // flight are counted.
    size_t most = 0;
    ASSERT_TRUE(Eventually(
        [&] {
            most = std::max(most, in_flight());
            return Clock::now() >= attempt + kLateInAttempt;
        },
        kKeepaliveBound));
    const long syns_in_cut = Syns();
    ASSERT_NO_FATAL_FAILURE(Cut(false));
    const auto back = Clock::now();
    ASSERT_TRUE(Eventually([&] { return ReconnectedFrom(before->value("peer", "")); }, kHealBound))
        << "result " << ResultRecordJson().value_or("(none)");
    ASSERT_TRUE(Eventually([&] { return Ping(); }, kHealBound));
    std::printf(
        "path back %.0f s into an attempt: traffic again %.1f s later; %ld SYNs in the "
        "cut, at most %zu connects in flight\n",
        Seconds(back - attempt), Seconds(Clock::now() - back), syns_in_cut, most);
    EXPECT_EQ(most, 1u) << "one connect in flight at a time";
    EXPECT_EQ(HandshakeRecords(), failed_handshakes) << "no connection closed without TLS";
    EXPECT_EQ(ResultCode(), kTunnelUp);
    ASSERT_NO_FATAL_FAILURE(Disconnect());
}

// A stop while a reconnect attempt sends its SYNs into the cut: the logout
// gives the attempt up, so the stop is not held for the rest of the
// attempt's 12.5 s connect (it was: Disconnected 12.5 s after the stop).
TEST_F(EndToEndCuts, AStopDuringAReconnectAttemptIsNotHeldByIt) {
    ASSERT_NO_FATAL_FAILURE(ConnectUp("1"));
    ASSERT_TRUE(Ping());
    ASSERT_NO_FATAL_FAILURE(Watch());
    ASSERT_NO_FATAL_FAILURE(WatchSyns());
    ASSERT_EQ(Syns(), 0);
    ASSERT_NO_FATAL_FAILURE(Cut(true));
    // The loss is found 15-25 s into the cut; the attempt then sends a fresh
    // SYN every second. Its second one: the stop comes a second into it.
    ASSERT_TRUE(Eventually([&] { return Syns() >= 2; }, kKeepaliveBound));
    const auto stop = Clock::now();
    manager_->connection().stop_vpn_tunnel();
    ASSERT_TRUE(WaitStatus(manager_, ios::NEVPNStatus::kDisconnected, kEventBound));
    const double took = Seconds(Clock::now() - stop);
    RecordProperty("seconds_from_stop_to_disconnected", std::to_string(took));
    std::printf("stop during a reconnect attempt -> Disconnected: %.1f s\n", took);
    // What a user waits for a stop, as when no attempt runs.
    EXPECT_LT(took, kStopBound.count());
    ASSERT_NO_FATAL_FAILURE(Cut(false));
}

// The connection a reconnect replaces during a cut takes with it what it
// still had queued (the unanswered keepalive, and in the reliable mode the
// packets written before the loss was found): it is gone from the client's
// kernel as soon as the attempt begins, and once the path heals none of it
// reaches the gateway, which might still hold that connection and act on a
// stale frame.
TEST_F(EndToEndCuts, AConnectionReplacedDuringACutSendsNothingAfterTheHeal) {
    const std::string ss = Ss();
    ASSERT_FALSE(ss.empty()) << "no ss (iproute2)";
    ASSERT_NO_FATAL_FAILURE(ConnectUp("0"));
    ASSERT_TRUE(Ping());
    ASSERT_NO_FATAL_FAILURE(Watch());
    ASSERT_NO_FATAL_FAILURE(WatchSyns());
    const std::optional<nlohmann::json> before = Session();
    ASSERT_TRUE(before);
    const std::string old_peer = before->value("peer", "");
    const size_t colon = old_peer.rfind(':');
    ASSERT_NE(colon, std::string::npos) << old_peer;
    const std::string old_port = old_peer.substr(colon + 1);
    // The old connection's segments that carry data and leave the client: a
    // counter after the output hook, where the cut has dropped its own.
    const std::string nft = Nft();
    ASSERT_NO_FATAL_FAILURE(MustRunInClient(
        {{nft, "add", "table", "inet", "pelkstale"},
         {nft, "add", "chain", "inet", "pelkstale", "post", "{", "type", "filter", "hook",
          "postrouting", "priority", "0", ";", "}"},
         {nft, "add", "rule", "inet", "pelkstale", "post", "ip", "daddr", kGatewayTls, "tcp",
          "sport", old_port, "ip", "length", "gt", "52", "counter"}}));
    const auto stale_segments = [&] {
        const ToolResult r =
            world_->Exec(world_->client_ns(), {nft, "list", "table", "inet", "pelkstale"});
        const size_t at = r.output.find("packets ");
        return at == std::string::npos ? -1 : std::stol(r.output.substr(at + 8));
    };
    const auto old_connection = [&] {
        return world_
            ->Exec(world_->client_ns(), {ss, "-Htan", "state", "all", "sport", "=", ":" + old_port})
            .output;
    };
    ASSERT_FALSE(old_connection().empty());
    // Packets go into the TLS connection while the cut keeps them.
    ASSERT_NO_FATAL_FAILURE(StartPings());
    ASSERT_NO_FATAL_FAILURE(Cut(true));
    // The attempt's first SYN: the old connection has been replaced.
    ASSERT_TRUE(Eventually([&] { return Syns() >= 1; }, kKeepaliveBound));
    EXPECT_TRUE(Eventually([&] { return old_connection().empty(); }, std::chrono::seconds(5)))
        << "still in the client's kernel: " << old_connection();
    // What it sent before the cut; nothing passes during it.
    const long sent_before = stale_segments();
    ASSERT_NO_FATAL_FAILURE(Cut(false));
    const auto back = Clock::now();
    ASSERT_TRUE(Eventually([&] { return ReconnectedFrom(old_peer); }, kHealBound))
        << "result " << ResultRecordJson().value_or("(none)");
    ASSERT_TRUE(Eventually([&] { return Ping(); }, kHealBound));
    std::printf("replaced in a cut: traffic again %.1f s after the heal\n",
                Seconds(Clock::now() - back));
    // The next keepalive answer on the idle new connection gives the old
    // one's retransmissions, were there any, their time.
    StopPings();
    ASSERT_TRUE(KeepaliveAnswer()) << "no keepalive answer after the heal";
    EXPECT_EQ(stale_segments(), sent_before) << "the old connection sent data after the heal";
    EXPECT_EQ(ResultCode(), kTunnelUp);
    ASSERT_NO_FATAL_FAILURE(Disconnect());
}

}  // namespace
}  // namespace pelk::e2e
