// The adapter with the engine's real modules against the test gateway: first
// connect, link selection, login and logout, each answered by the
// notification the extension reads, and the information requests that read
// the same results.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ios_layer/foundation/notification_center.h"
#include "platform/clock/vos_cputick.h"
#include "sdk/adapter/cadm_info.h"
#include "sdk/adapter/ios_adapter.h"
#include "sdk/adapter/oc_result.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/pref/pref_module.h"
#include "sdk/gateway/tests/pref/pref_test_kit.h"
#include "platform/tests/support/temp_dir.h"

// Failure messages show the strings a notification carries.
namespace pelk::ios {
void PrintTo(const Value &value, std::ostream *os) {
    if (const std::string *s = value.as_string()) {
        *os << '"' << *s << '"';
    } else if (const Dictionary *d = value.as_dictionary()) {
        *os << ::testing::PrintToString(*d);
    } else {
        *os << "(not a string)";
    }
}
}  // namespace pelk::ios

namespace {

using pelk::ios::Dictionary;
using pelk::ios::Notification;
using pelk::ios::NotificationCenter;
using pelk::ios::Value;

// "func=result" of a notification.
std::string FuncResult(const Dictionary &note) {
    const std::string *func = pelk::ios::string_for_key(note, "func");
    const std::string *result = pelk::ios::string_for_key(note, "result");
    return (func != nullptr ? *func : "?") + "=" + (result != nullptr ? *result : "?");
}

// "%d" of a word, as the notifications carry numbers.
std::string Decimal(uint32_t v) {
    return std::to_string(static_cast<int32_t>(v));
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pelk_test::UseProcessStateFolder("ios-engine"));
        std::string error;
        ASSERT_TRUE(
            pelk::gw::write_text_file(pelk_test::ProcessStateFolder() + "/" + NETC_GATEWAY_CA_FILE,
                                      pref_test::test_pem().ca_cert, false, error));
        vosGetCpuTick_SetCallBack(&vosMonotonicCpuTick);
        ios_engine_wire();
        // Frequent looks keep the suite quick; the controller still waits a
        // minute for a site, as a busy machine may need.
        PrefTimings t;
        t.poll_ms = 100;
        t.polls = 600;
        PREF_Set_Timings(t);
        token_ = NotificationCenter::default_center().add_observer(
            OC_NOTIFICATION_NAME, [this](const Notification &note) {
                const std::lock_guard lock(mu_);
                posted_.push_back(note.user_info);
            });
    }
    void TearDown() override { NotificationCenter::default_center().remove_observer(token_); }

    // The next notification, waiting generously (longer than the engine's
    // own limits); none when nothing came.
    std::optional<Dictionary> NextNote() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < until) {
            {
                const std::lock_guard lock(mu_);
                if (!posted_.empty()) {
                    Dictionary note = std::move(posted_.front());
                    posted_.erase(posted_.begin());
                    return note;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    // The next notification as "func=result"; empty when none came.
    std::string Next() {
        const std::optional<Dictionary> note = NextNote();
        return note ? FuncResult(*note) : "";
    }

    // First connect to the one site 127.0.0.1:port; the notification it ends with.
    Dictionary FirstConnect(uint32_t port) {
        SslFirstConnInfo first{};
        first.siteList.listFlag = 1;
        std::snprintf(first.siteList.sites[0].address, SSL_SITE_ADDRESS_SIZE, "127.0.0.1");
        first.siteList.sites[0].port = port;
        first.siteList.siteCount = 1;
        EXPECT_EQ(ios_SSL_FirstConn(&first), 0u);
        const std::optional<Dictionary> note = NextNote();
        EXPECT_TRUE(note.has_value());
        return note.value_or(Dictionary{});
    }
    // Link selection for the site 127.0.0.1; the notification it ends with.
    Dictionary SelectLink(uint32_t port) {
        SslLinkSelConnInfo link{};
        std::snprintf(link.serverAddress, SSL_SERVER_ADDRESS_SIZE, "127.0.0.1");
        link.serverPort = port;
        EXPECT_EQ(ios_SSL_LinkSelConn(&link), 0u);
        const std::optional<Dictionary> note = NextNote();
        EXPECT_TRUE(note.has_value());
        return note.value_or(Dictionary{});
    }
    void LogIn(const std::string &gateway, const char *user, const char *password) {
        SslLogInInfo login{};
        login.authType = 1;
        login.loginType = 1;
        std::snprintf(login.gatewayAddress, SSL_GATEWAY_ADDRESS_SIZE, "%s", gateway.c_str());
        std::snprintf(login.userName, SSL_USER_NAME_SIZE, "%s", user);
        std::snprintf(login.password, SSL_PASSWORD_SIZE, "%s", password);
        ASSERT_EQ(ios_SSL_LogIn(&login), 0u);
        EXPECT_EQ(Next(), "ssl_login_result=" + Decimal(MSG_LOGIN_SUCCESS));
    }
    // The logout ends with "ssl_login_out" 44, whatever comes before it.
    void LogOut() {
        ASSERT_EQ(ios_SSL_LogOut(), 0u);
        std::string last;
        for (std::string s = Next(); !s.empty(); s = Next()) {
            last = s;
            if (s.rfind("ssl_login_out=", 0) == 0) {
                break;
            }
        }
        EXPECT_EQ(last, "ssl_login_out=44");
    }

    std::mutex mu_;
    std::vector<Dictionary> posted_;
    uint64_t token_ = 0;
};

TEST_F(EngineTest, ConnectsLogsInAndOutAgainstTheGateway) {
    pelk::gw::Config config;
    config.listeners = {pref_test::listener("127.0.0.1")};
    pelk::gw::AccountConfig account;
    account.user = "alice";
    account.password = "p&ss word%";
    account.user_id = 7;
    config.accounts = {account};
    auto gw = pref_test::start_gateway(config);
    const std::string gateway = "127.0.0.1:" + std::to_string(gw->port(0));

    EXPECT_EQ(FuncResult(FirstConnect(gw->port(0))),
              "firstConnect_result=" + Decimal(MSG_FIRSTCONN_SUCCESS));
    EXPECT_EQ(FuncResult(SelectLink(gw->port(0))), "linkSelResult=" + Decimal(MSG_LINKSEL_SUCCESS));

    LogIn(gateway, "alice", "p&ss word%");

    LogOut();
}

// The reset after a logout frees the logged-in client with every module
// context it holds (AUTH's owns its user records), and the next session
// starts from scratch in the same process.
TEST_F(EngineTest, ResetAfterALoginFreesTheClientAndASecondSessionWorks) {
    pelk::gw::Config config;
    config.listeners = {pref_test::listener("127.0.0.1")};
    pelk::gw::AccountConfig account;
    account.user = "alice";
    account.password = "secret-1";
    account.user_id = 7;
    config.accounts = {account};
    auto gw = pref_test::start_gateway(config);
    const std::string gateway = "127.0.0.1:" + std::to_string(gw->port(0));

    for (int session = 0; session < 2; ++session) {
        EXPECT_EQ(FuncResult(FirstConnect(gw->port(0))),
                  "firstConnect_result=" + Decimal(MSG_FIRSTCONN_SUCCESS))
            << "session " << session;
        LogIn(gateway, "alice", "secret-1");
        LogOut();
        Ios_CSDK_Reset();
    }
}

// A gateway that asks for the host identity step: the login goes through the
// submit and verify exchange on CADM before it is reported.
TEST_F(EngineTest, LoginThroughTheHostIdentityStep) {
    pelk::gw::Config config;
    config.listeners = {pref_test::listener("127.0.0.1")};
    pelk::gw::AccountConfig account;
    account.user = "bob";
    account.password = "pw";
    account.host_id_required = true;
    config.accounts = {account};
    auto gw = pref_test::start_gateway(config);
    const std::string gateway = "127.0.0.1:" + std::to_string(gw->port(0));

    EXPECT_EQ(FuncResult(FirstConnect(gw->port(0))),
              "firstConnect_result=" + Decimal(MSG_FIRSTCONN_SUCCESS));

    LogIn(gateway, "bob", "pw");

    LogOut();
}

// An information request's reply in a buffer prefilled with 0xEE, so that
// what the reply leaves unwritten shows.
struct InfoReply {
    int32_t result = -2;
    std::vector<uint8_t> bytes;

    uint32_t Length() const { return Host32(0); }
    // Words and texts at an offset of the record behind the length word.
    uint32_t Host32(size_t at) const {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, sizeof v);
        return v;
    }
    uint32_t Be32(size_t at) const {
        const uint8_t *p = bytes.data() + 4 + at;
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    // A text field of `width` bytes: its text, and zero bytes after it.
    std::string Text(size_t at, size_t width) const {
        const char *p = reinterpret_cast<const char *>(bytes.data() + 4 + at);
        return std::string(p, strnlen(p, width));
    }
    bool ZeroAfterText(size_t at, size_t width) const {
        for (size_t i = Text(at, width).size(); i < width; ++i) {
            if (bytes[4 + at + i] != 0) {
                return false;
            }
        }
        return true;
    }
    bool Untouched(size_t from, size_t to) const {
        for (size_t i = from; i < to; ++i) {
            if (bytes[i] != 0xEE) {
                return false;
            }
        }
        return true;
    }
};

InfoReply Ask(uint32_t ioctl, uint32_t capacity) {
    InfoReply reply;
    reply.bytes.assign(capacity, 0xEE);
    CadmInfoBuffer buffer{reply.bytes.data(), capacity};
    reply.result = wsdk_client_ioctl(g_client, ioctl, &buffer);
    return reply;
}

// What the gateway announces in its first connect, and whether its link
// backup sends the selection to its second listener.
struct AnnounceCase {
    const char *name;
    bool link_backup;
    uint32_t auth_type;
    uint32_t verification;
    uint32_t version_ms;
    uint32_t version_ls;
    const char *client_name;
};

void PrintTo(const AnnounceCase &c, std::ostream *os) {
    *os << "link backup " << c.name;
}

class EngineAnnounceTest : public EngineTest, public ::testing::WithParamInterface<AnnounceCase> {};

// The success notifications of first connect and link selection, and the
// information requests 34, 35 and 36, carry exactly what the gateway
// announced; the login then goes to the link the notification named.
TEST_P(EngineAnnounceTest, NotificationsAndRepliesCarryTheGatewaysAnswer) {
    const AnnounceCase &c = GetParam();
    pelk::gw::Config config;
    config.listeners = {pref_test::listener("127.0.0.1"), pref_test::listener("127.0.0.2")};
    pelk::gw::FirstConnectConfig &fc = config.first_connect;
    fc.auth_type = c.auth_type;
    fc.verification = c.verification;
    fc.version_ms = c.version_ms;
    fc.version_ls = c.version_ls;
    fc.client_name = c.client_name;
    fc.link_backup = c.link_backup;
    // The link is announced either way; only the backup switch makes it count.
    pelk::gw::LinkConfig link;
    link.listener = 1;
    fc.links = {link};
    pelk::gw::AccountConfig account;
    account.user = "carol";
    account.password = "pw-carol";
    config.accounts = {account};
    auto gw = pref_test::start_gateway(config);
    const uint32_t site_port = gw->port(0);
    const std::string want_ip = c.link_backup ? "127.0.0.2" : "127.0.0.1";
    const uint32_t want_port = c.link_backup ? gw->port(1) : site_port;

    // First connect: the notification.
    const Dictionary first = FirstConnect(site_port);
    EXPECT_EQ(FuncResult(first), "firstConnect_result=" + Decimal(MSG_FIRSTCONN_SUCCESS));
    const Dictionary *content = pelk::ios::dictionary_for_key(first, "content");
    ASSERT_NE(content, nullptr);
    const std::string *delay_text = pelk::ios::string_for_key(*content, "GatewayListDelay");
    ASSERT_NE(delay_text, nullptr);
    // The delay is measured; it only has to be a plain non-negative number.
    ASSERT_FALSE(delay_text->empty());
    ASSERT_EQ(delay_text->find_first_not_of("0123456789"), std::string::npos) << *delay_text;
    const uint32_t delay = static_cast<uint32_t>(std::stoul(*delay_text));
    const Dictionary want_first{
        {"CauthType", Value(Decimal(c.auth_type))},
        {"Verification", Value(Decimal(c.verification))},
        {"VersionMS", Value(Decimal(c.version_ms))},
        {"VersionLS", Value(Decimal(c.version_ls))},
        {"GatewayListIP", Value("127.0.0.1")},
        {"GatewayListPort", Value(Decimal(site_port))},
        {"GatewayListDelay", Value(Decimal(delay))},
        {"BestGatewayListFlag", Value("1")},
        {"VpnclientClientName", Value(c.client_name)},
    };
    EXPECT_EQ(*content, want_first);

    // Request 34: the same result, numbers big-endian.
    const InfoReply best = Ask(WSDK_IOCTL_INFO_BEST_SITE, 4 + 412 + 8);
    ASSERT_EQ(best.result, 0);
    EXPECT_EQ(best.Length(), 412u);
    EXPECT_EQ(best.Be32(0), c.auth_type);
    EXPECT_EQ(best.Be32(4), c.verification);
    EXPECT_EQ(best.Be32(8), c.version_ms);
    EXPECT_EQ(best.Be32(12), c.version_ls);
    EXPECT_EQ(best.Text(16, 128), "127.0.0.1");
    EXPECT_TRUE(best.ZeroAfterText(16, 128));
    EXPECT_EQ(best.Be32(144), site_port);
    EXPECT_EQ(best.Be32(148), delay);
    EXPECT_EQ(best.Be32(152), 1u);
    EXPECT_EQ(best.Text(156, 256), c.client_name);
    EXPECT_TRUE(best.ZeroAfterText(156, 256));
    EXPECT_TRUE(best.Untouched(4 + 412, best.bytes.size()));

    // Request 35: one site row in host order, the other fifteen not written.
    const InfoReply sites = Ask(WSDK_IOCTL_INFO_ALL_SITES, 4 + 2240);
    ASSERT_EQ(sites.result, 0);
    EXPECT_EQ(sites.Length(), 2240u);
    EXPECT_EQ(sites.Text(0, 128), "127.0.0.1");
    EXPECT_TRUE(sites.ZeroAfterText(0, 128));
    EXPECT_EQ(sites.Host32(4 + 128), site_port);
    EXPECT_EQ(sites.Host32(4 + 132), delay);
    EXPECT_EQ(sites.Host32(4 + 136), 1u);
    EXPECT_TRUE(sites.Untouched(4 + 140, sites.bytes.size()));

    // Link selection: the notification names the link (backup on) or the
    // site itself (backup off).
    const Dictionary selected = SelectLink(site_port);
    EXPECT_EQ(FuncResult(selected), "linkSelResult=" + Decimal(MSG_LINKSEL_SUCCESS));
    const Dictionary *link_content = pelk::ios::dictionary_for_key(selected, "content");
    ASSERT_NE(link_content, nullptr);
    const Dictionary want_link{
        {"LinkSelectRet", Value("1")},
        {"GatewayIP", Value(want_ip)},
        {"LinkSelectPort", Value(Decimal(want_port))},
    };
    EXPECT_EQ(*link_content, want_link);
    // The gateway records a probe once the client has closed it, which can
    // be after the selection was reported: wait for the record, generously.
    auto count_probes = [&gw] {
        size_t n = 0;
        for (const pelk::gw::RequestRecord &r : gw->log().snapshot()) {
            n += r.kind == "link_probe" ? 1 : 0;
        }
        return n;
    };
    size_t probes = count_probes();
    for (int i = 0; c.link_backup && probes == 0 && i < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        probes = count_probes();
    }
    EXPECT_EQ(probes != 0, c.link_backup) << "link probes: " << probes;

    // Request 36: the same selection.
    const InfoReply sel = Ask(WSDK_IOCTL_INFO_LINK_SEL, 4 + 136);
    ASSERT_EQ(sel.result, 0);
    EXPECT_EQ(sel.Length(), 136u);
    EXPECT_EQ(sel.Be32(0), 1u);
    EXPECT_EQ(sel.Text(4, 128), want_ip);
    EXPECT_TRUE(sel.ZeroAfterText(4, 128));
    EXPECT_EQ(sel.Be32(132), want_port);

    // The extension logs in to the link the notification named.
    const std::string *ip = pelk::ios::string_for_key(*link_content, "GatewayIP");
    const std::string *port = pelk::ios::string_for_key(*link_content, "LinkSelectPort");
    ASSERT_NE(ip, nullptr);
    ASSERT_NE(port, nullptr);
    const std::string selected_gateway = *ip + ":" + *port;
    gw->log().clear();
    LogIn(selected_gateway, "carol", "pw-carol");
    bool login_seen = false;
    for (const pelk::gw::RequestRecord &r : gw->log().snapshot()) {
        if (r.kind == pelk::gw::request_kind_name(pelk::gw::RequestKind::kLogin)) {
            login_seen = true;
            EXPECT_EQ(r.listener, want_ip + ":" + std::to_string(want_port));
        }
    }
    EXPECT_TRUE(login_seen);

    // The results stay readable, unchanged, after the login.
    const InfoReply again = Ask(WSDK_IOCTL_INFO_LINK_SEL, 4 + 136);
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.bytes, sel.bytes);

    LogOut();
}

INSTANTIATE_TEST_SUITE_P(
    LinkBackup, EngineAnnounceTest,
    ::testing::Values(AnnounceCase{"on", true, 2, 5, 0x0007002A, 0x00020119, "pelk-client-on"},
                      // A second gateway with other values, so that nothing of the first
                      // run's result can pass for this one; a version with its top bit set
                      // travels as a negative "%d".
                      AnnounceCase{"off", false, 3, 9, 0x80010002, 0x00030004, "client name off"}),
    [](const ::testing::TestParamInfo<AnnounceCase> &info) {
        return std::string("Backup_") + info.param.name;
    });

}  // namespace
