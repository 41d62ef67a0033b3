// The main screen's readers without the screen: the result table, the
// tunnel events, the notification row and the probe's page and pauses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/screens/connection/connect_result_alerts.h"
#include "app/screens/connection/network_access_probe.h"

namespace pelk::app {
namespace {

ios::Dictionary cnem(std::optional<std::string> result, std::string type = "cnem") {
    ios::Dictionary d{{"type", ios::Value(type)}};
    if (result) {
        d["result"] = ios::Value(*result);
    }
    return d;
}

TEST(MainScreenReadersTest, TheResultTableHoldsEachRowOnce) {
    for (int n = 1; n <= kResultRowCount; ++n) {
        const ResultAlertRow &r = resultAlertRow(static_cast<ResultRow>(n));
        EXPECT_EQ(static_cast<int>(r.row), n);
        // A row with an alert has a button; the rows without one (2, 11)
        // have neither.
        EXPECT_EQ(r.messageKey == nullptr, r.buttonKey == nullptr) << n;
        // Only the monitor's alerts use the cancel style.
        EXPECT_EQ(r.buttonStyle == ui::AlertActionStyle::kCancel, (n >= 12 && n <= 14) || n == 16)
            << n;
        // Every button that stops the tunnel settles the waiter, but row 15's
        // (the reconnection's own waiter).
        if (r.disconnect && n != 15) {
            EXPECT_TRUE(r.clearWaiterFlag) << n;
        }
    }
    EXPECT_TRUE(resultAlertRow(ResultRow::kFirstConnectFailed).clearFirstConnFailFlag);
    EXPECT_TRUE(resultAlertRow(ResultRow::kReconnectionFailed).reconnect);
    EXPECT_TRUE(resultAlertRow(ResultRow::kWrongPassword).openLogin);
    EXPECT_FALSE(resultAlertRow(ResultRow::kWrongPassword).disconnect);
}

TEST(MainScreenReadersTest, OnlyTheTunnelEventsReachTheMonitor) {
    const auto refused = [](const char *cause) {
        ios::Dictionary record = cnem("458753");
        record["content"] = ios::Value(ios::Dictionary{{"SettingsRefused", ios::Value(cause)}});
        return record;
    };
    struct Case {
        std::optional<ios::Value> item;
        // Whether the tunnel was up before the item.
        bool up;
        std::optional<ResultRow> row;
    };
    const std::vector<Case> cases{
        {ios::Value(cnem("720898")), true, ResultRow::kReconnectionFailed},
        {ios::Value(cnem("720896")), true, ResultRow::kForcedOffline},
        {ios::Value(cnem("720900")), true, ResultRow::kAddressFailed},
        {ios::Value(cnem("720896")), false, ResultRow::kForcedOffline},
        // The UDP tunnel of a running tunnel stopped; on the way up the
        // same result is the waiter's.
        {ios::Value(cnem("458754")), true, ResultRow::kUdpStopped},
        {ios::Value(cnem("458754")), false, std::nullopt},
        // A running tunnel whose address the gateway took back (IP
        // UNAVAILABLE) is told with the address text; on the way up the
        // same result is the waiter's.
        {ios::Value(cnem("458753")), true, ResultRow::kAddressFailed},
        {ios::Value(cnem("458753")), false, std::nullopt},
        // A reconnection whose settings the system refused could not start
        // the tunnel again: the failed start's row, whatever the cause.
        {ios::Value(refused("hostNetworkInUse")), true, ResultRow::kTunnelFailed},
        {ios::Value(refused("settings: route refused")), true, ResultRow::kTunnelFailed},
        {ios::Value(refused("hostNetworkInUse")), false, std::nullopt},
        {ios::Value(cnem("458752")), true, std::nullopt},
        {ios::Value(cnem(std::nullopt)), true, std::nullopt},
        {ios::Value(cnem("0xb0000")), true, std::nullopt},
        {ios::Value(cnem("720896", "auth")), true, std::nullopt},
        {ios::Value(cnem("458754", "auth")), true, std::nullopt},
        {ios::Value("720896"), true, std::nullopt},
        {std::nullopt, true, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(connectedEventRow(cases[i].item, cases[i].up), cases[i].row) << "case " << i;
    }
}

TEST(MainScreenReadersTest, TheTunnelIsUpFromItsSettingsToTheNextConnection) {
    struct Case {
        std::optional<ios::Value> item;
        bool before;
        bool after;
    };
    const std::vector<Case> cases{
        {ios::Value(cnem("458752")), false, true},
        {ios::Value(cnem("458754")), false, false},
        {ios::Value(cnem("720898")), true, true},
        {ios::Value(cnem("65536", "firstConnect")), true, false},
        {ios::Value(cnem("65540", "linkSel")), true, false},
        {ios::Value(cnem("131072", "auth")), true, false},
        {ios::Value(cnem("262144", "modifyPassword")), true, true},
        {ios::Value(cnem("458752", "modifyPassword")), false, false},
        {ios::Value("458752"), false, false},
        {ios::Value(ios::Dictionary{}), true, true},
        {std::nullopt, true, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(tunnelUpAfter(cases[i].item, cases[i].before), cases[i].after) << "case " << i;
    }
}

TEST(MainScreenReadersTest, ANotificationsRowIsItsNumberOrZero) {
    struct Case {
        std::optional<ios::Value> text;
        long row;
    };
    for (const Case &c : std::vector<Case>{{ios::Value("3"), 3},
                                           {ios::Value("12abc"), 12},
                                           {ios::Value("x"), 0},
                                           {ios::Value(int64_t{4}), 4},
                                           {ios::Value(ios::Dictionary{}), 0},
                                           {std::nullopt, 0}}) {
        ios::Dictionary info;
        if (c.text) {
            info["text"] = *c.text;
        }
        EXPECT_EQ(notificationRow(info), c.row) << ios::describe(ios::Value(info));
    }
}

TEST(MainScreenReadersTest, TheProbePageNamesAHostAndPort) {
    struct Case {
        std::string page;
        std::optional<std::string> host;
        std::string port;
    };
    for (const Case &c :
         std::vector<Case>{{"https://198.18.0.1/", "198.18.0.1", "443"},
                           {"http://198.18.0.1", "198.18.0.1", "80"},
                           {"https://probe.example:8443/a?b#c", "probe.example", "8443"},
                           {"https://[2001:db8::1]:444/", "2001:db8::1", "444"},
                           {"https://user@host/", std::nullopt, ""},
                           {"https://host:0/", std::nullopt, ""},
                           {"https://host:65536/", std::nullopt, ""},
                           {"https://host:/", std::nullopt, ""},
                           {"https:///", std::nullopt, ""},
                           {"https://[::1/", std::nullopt, ""},
                           {"https://a b/", std::nullopt, ""},
                           {"ftp://host/", std::nullopt, ""},
                           {"", std::nullopt, ""},
                           {"https://" + std::string(254, 'a') + "/", std::nullopt, ""}}) {
        SCOPED_TRACE(c.page);
        const std::optional<ProbeTarget> t = probeTarget(c.page);
        ASSERT_EQ(t.has_value(), c.host.has_value());
        if (t) {
            EXPECT_EQ(t->host, *c.host);
            EXPECT_EQ(t->port, c.port);
        }
    }
}

TEST(MainScreenReadersTest, TheProbesPauseDoublesUpToFiveMinutes) {
    const std::vector<long> expected{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(probeRetryDelay(static_cast<int>(i) + 1).count(), expected[i]) << i + 1;
    }
    EXPECT_EQ(probeRetryDelay(1000).count(), 300);
}

TEST(MainScreenReadersTest, TheTcpProbeReachesAListeningHostOnly) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const std::string page = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    const std::shared_ptr<NetworkAccessProbe> probe = tcpNetworkAccessProbe();
    EXPECT_TRUE(probe->fetch(page));
    ::close(listener);
    EXPECT_FALSE(probe->fetch(page)) << "nobody listens any more";
    EXPECT_FALSE(probe->fetch("not a page"));
}

}  // namespace
}  // namespace pelk::app
