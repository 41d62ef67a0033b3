// Whole sessions inside one process: the app's managers and connections
// against the real service on a thread of its own, with the test provider as
// the extension, datagram socket pairs as TUN devices and recorded settings.
// Statuses, provider messages, settings, packets and stops as the app and
// the extension see them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/foundation/value_json.h"
#include "ios_layer/network_extension/ipv4_text.h"
#include "ios_layer/network_extension/service/vpnd_service.h"
#include "ios_layer/network_extension/service_client.h"
#include "ios_layer/network_extension/tests/in_process_platform.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "ios_layer/network_extension/tests/test_provider.h"
#include "ios_layer/network_extension/tunnel_provider_manager.h"
#include "platform/bytes/byte_io.h"

namespace pelk::ios::test {
namespace {

using ManagerPtr = std::shared_ptr<NETunnelProviderManager>;

// One status notification as the observer in start_service records it. The identifier is empty
// when the notification carried none, so such an event matches no saved configuration.
struct StatusEvent {
    std::string identifier;
    NEVPNStatus status;
};

// Copies the characters as raw bytes, with no terminating zero, so that answers can be compared
// byte by byte.
Data text(const std::string &s) {
    return Data(s.begin(), s.end());
}

// Keeps a nil answer apart from an empty one: nullopt gives "<nil>", while data of no bytes gives
// "".
std::string text_of(const std::optional<Data> &d) {
    return d ? std::string(d->begin(), d->end()) : "<nil>";
}

// Builds the JSON message the test provider acts on. The name goes in as it is, without escaping,
// so it must hold no quote or backslash.
Data action(const std::string &name) {
    return text("{\"action\":\"" + name + "\"}");
}

Dictionary tunnel_options(Dictionary extra = {}) {
    Dictionary o = {{"connectionName", Value("office")},
                    {"remote", Value("198.18.200.1")},
                    {"address", Value("198.18.100.2")},
                    {"mask", Value("255.255.255.0")},
                    {"routes", Value("198.19.0.0/255.255.0.0")},
                    {"dns", Value("198.18.0.53")},
                    {"search", Value("corp.example")}};
    for (auto &[k, v] : extra) {
        o[k] = v;
    }
    return o;
}

// Holds a service, the thread that runs it and a record of what both sides saw. The thread uses
// service_ through a plain pointer, so every teardown here asks for shutdown, joins the thread and
// then destroys the service, in that order. A test that ends the service itself must do the same
// and leave service_ null.
class InProcessSession : public ::testing::Test {
protected:
    void SetUp() override { start_service(ne::Session::Bounds{}); }

    // Used by SetUp and by restart_service. A second call opens the same state and runtime
    // folders, while log_ and statuses_ keep what they recorded before, so counts taken after a
    // restart include earlier events.
    void start_service(ne::Session::Bounds bounds) {
        // Set once and kept over restarts: the app's side finds the socket through this variable,
        // and the folder stays the same.
        if (!env_) {
            env_ = std::make_unique<ScopedEnv>("PELK_RUNTIME_DIR", tmp_.file("run"));
        }
        ne::ServiceOptions o;
        o.state_dir = tmp_.path();
        o.runtime_dir = tmp_.file("run");
        // App and service share one process here, so the user to be served is the one the test
        // runs as.
        o.user = ::geteuid();
        o.group = ::getegid();
        o.bounds = bounds;
        service_ = std::make_unique<ne::Service>(o);
        std::string why;
        // Opened on the test's thread, before run() gets a thread of its own: a failure is
        // reported with its reason and no thread is left behind. The platform made here shares
        // log_, through which tests read events and order failures.
        ASSERT_TRUE(service_->open(
            [this](const ne::PrivateDir &) { return in_process_platform(log_); }, &why))
            << why;
        thread_ = std::thread([this] { service_->run(); });
        // Records the status changes of every configuration in one list, in the order they are
        // posted. That shared order is what lets a test compare the moments of two tunnels.
        observer_ = NotificationCenter::default_center().add_observer(
            NEVPNStatusDidChangeNotification, [this](const Notification &n) {
                const std::string *id = string_for_key(n.user_info, kNEVPNConnectionIdentifierKey);
                statuses_.add({id != nullptr ? *id : "", status_of_notification(n)});
            });
    }

    // A service with other bounds in place of the fixture's.
    void restart_service(ne::Session::Bounds bounds) {
        // Removed first, so that the statuses caused by taking the old service down stay out of
        // the record.
        NotificationCenter::default_center().remove_observer(observer_);
        service_->request_shutdown();
        thread_.join();
        // The client is one object for the whole process and outlives the service, so it has to
        // let go of the old connection before a new service takes the same socket path.
        ne::ServiceClient::shared().disconnect();
        // Possible only after the join: until run() returns, the thread still uses the object.
        service_.reset();
        start_service(bounds);
    }

    void TearDown() override {
        // The callback writes to statuses_, a member, so it must be gone before the fixture is
        // destroyed.
        NotificationCenter::default_center().remove_observer(observer_);
        ne::ServiceClient::shared().disconnect();
        // Null when the test has already shut the service down and joined the thread; a second
        // join would throw.
        if (service_) {
            service_->request_shutdown();
            thread_.join();
            service_.reset();
        }
    }

    // Saves a new configuration under an identifier of its own. The name is also the username, so
    // a provider asked for "protocol" later answers "gw.example|office" for the name "office".
    // Saving with enabled set switches off the configuration enabled before and stops its tunnel
    // if one runs.
    ManagerPtr save(const std::string &name, bool enabled) {
        ManagerPtr m = NETunnelProviderManager::create();
        m->set_localized_description(name);
        m->set_enabled(enabled);
        auto p = std::make_shared<NETunnelProviderProtocol>();
        p->server_address = "gw.example";
        p->username = name;
        m->set_protocol_configuration(p);
        EXPECT_EQ(save_manager(m), std::nullopt);
        return m;
    }

    // Turns the asynchronous save into a blocking call. nullopt means it was saved; an error is
    // handed back for the caller to judge, not reported here.
    std::optional<NEError> save_manager(const ManagerPtr &m) {
        Recorder<std::optional<NEError>> done;
        m->save_to_preferences([&](std::optional<NEError> e) { done.add(e); });
        EXPECT_TRUE(done.wait_for_count(1));
        return done.values().front();
    }

    // The blocking form of a removal, with the same result convention as save_manager. After a
    // success the manager's identifier is empty.
    std::optional<NEError> remove_manager(const ManagerPtr &m) {
        Recorder<std::optional<NEError>> done;
        m->remove_from_preferences([&](std::optional<NEError> e) { done.add(e); });
        EXPECT_TRUE(done.wait_for_count(1));
        return done.values().front();
    }

    // Returns manager objects separate from those the test already holds: an edit saved through
    // one of them makes the others stale. The tests rely on the order of saving, with the newest
    // last.
    std::vector<ManagerPtr> load_all() {
        Recorder<std::vector<ManagerPtr>> done;
        NETunnelProviderManager::load_all_from_preferences(
            [&](std::vector<ManagerPtr> list, std::optional<NEError> e) {
                // The message is evaluated only when the expectation fails, which is just when e
                // holds an error, so the dereference is valid.
                EXPECT_FALSE(e) << describe(*e);
                done.add(std::move(list));
            });
        EXPECT_TRUE(done.wait_for_count(1));
        return done.values().front();
    }

    // The statuses reported for m, in order.
    std::vector<NEVPNStatus> statuses_of(const ManagerPtr &m) {
        std::vector<NEVPNStatus> out;
        for (const StatusEvent &e : statuses_.values()) {
            // The identifier is read from the manager at this moment, so this has to be called
            // before the configuration is removed through m, which empties it.
            if (e.identifier == m->identifier()) {
                out.push_back(e.status);
            }
        }
        return out;
    }

    // Waits until status has been reported for m the given number of times
    // (a saved configuration starts with one "disconnected").
    bool wait_status(const ManagerPtr &m, NEVPNStatus status, size_t times = 1) {
        // Copied once, so that each evaluation of the predicate compares with the same identifier.
        const std::string id = m->identifier();
        return statuses_.wait_until([&](const std::vector<StatusEvent> &v) {
            // Counts over the whole record, not from the moment of the call, and accepts more than
            // asked for. The end of a first tunnel is therefore the second "disconnected", and the
            // end of a second tunnel the third.
            return static_cast<size_t>(std::count_if(v.begin(), v.end(), [&](const StatusEvent &e) {
                       return e.identifier == id && e.status == status;
                   })) >= times;
        });
    }

    // Sends message and waits for the one answer (or for none, when
    // expect_answer is false, which only a later answered message can show).
    std::optional<Data> ask(const ManagerPtr &m, const Data &message) {
        // Sends one message and blocks until its handler has run. A result of nullopt is the
        // provider's nil answer; if no answer came in time the result is nullopt too, but the wait
        // has then failed the test.
        Recorder<std::optional<Data>> reply;
        NEError error;
        EXPECT_TRUE(m->connection().send_provider_message(
            message, &error, [&](std::optional<Data> d) { reply.add(std::move(d)); }))
            << describe(error);
        EXPECT_TRUE(reply.wait_for_count(1));
        return reply.values().empty() ? std::nullopt : reply.values().front();
    }

    // Saves a fresh configuration and returns once its tunnel is connected. As the identifier is
    // new, one "connected" is enough to wait for, even if earlier tunnels ran in the same test.
    ManagerPtr running(Dictionary extra = {}) {
        ManagerPtr m = save("office", true);
        NEError error;
        EXPECT_TRUE(m->connection().start_vpn_tunnel(tunnel_options(std::move(extra)), &error))
            << describe(error);
        EXPECT_TRUE(wait_status(m, NEVPNStatus::kConnected));
        return m;
    }

    // Declared first and so destroyed last: the environment variable and the service's folders
    // refer to paths inside it.
    TempDir tmp_;
    std::unique_ptr<ScopedEnv> env_;
    // Shared with the platform of each service the fixture starts, so a test can still read it
    // after the service is gone.
    std::shared_ptr<PlatformLog> log_ = std::make_shared<PlatformLog>();
    std::unique_ptr<ne::Service> service_;
    std::thread thread_;
    ObserverToken observer_ = 0;
    Recorder<StatusEvent> statuses_;
};

// A manager is a copy of the stored configuration. A save through another copy makes it stale, and
// it can be saved again only after loading. The test walks through that cycle with a and all[0],
// two objects for one configuration.
TEST_F(InProcessSession, ConfigurationsAreSavedLoadedAndRemoved) {
    ManagerPtr a = save("a", true);
    ASSERT_FALSE(a->identifier().empty());
    EXPECT_EQ(a->connection().status(), NEVPNStatus::kDisconnected);
    ManagerPtr b = save("b", true);

    std::vector<ManagerPtr> all = load_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->identifier(), a->identifier());
    EXPECT_EQ(all[0]->localized_description(), "a");
    EXPECT_FALSE(all[0]->is_enabled()) << "enabling b disabled a";
    EXPECT_TRUE(all[1]->is_enabled());
    EXPECT_EQ(all[1]->protocol_configuration()->username, "b");
    EXPECT_EQ(all[1]->protocol_configuration()->server_address, "gw.example");

    // An edit through the protocol object is saved with the configuration.
    all[0]->protocol_configuration()->server_address = "gw2.example";
    // Binary data of two bytes, to show that a value JSON has no type for comes back from the
    // store unchanged.
    all[0]->protocol_configuration()->provider_configuration["k"] = Value(Data{1, 2});
    all[0]->set_enabled(true);
    ASSERT_EQ(save_manager(all[0]), std::nullopt);
    // a was loaded before that save: it is stale now.
    const std::optional<NEError> stale = save_manager(a);
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->is(NEVPNError::kConfigurationStale)) << describe(*stale);

    Recorder<std::optional<NEError>> loaded;
    a->load_from_preferences([&](std::optional<NEError> e) { loaded.add(e); });
    ASSERT_TRUE(loaded.wait_for_count(1));
    EXPECT_EQ(loaded.values().front(), std::nullopt);
    EXPECT_EQ(a->protocol_configuration()->server_address, "gw2.example");
    EXPECT_EQ(a->protocol_configuration()->provider_configuration.at("k"), Value(Data{1, 2}));
    EXPECT_TRUE(a->is_enabled());
    ASSERT_EQ(save_manager(a), std::nullopt) << "loaded again, it saves";

    ASSERT_EQ(remove_manager(b), std::nullopt);
    EXPECT_TRUE(b->identifier().empty());
    EXPECT_EQ(load_all().size(), 1u);
    // Two objects of the same removed configuration get different errors. b performed the removal
    // and lost its identifier, so it counts as never saved; all[1] still carries the identifier,
    // which the service no longer knows.
    EXPECT_TRUE(remove_manager(b)->is(NEVPNError::kConfigurationInvalid));
    EXPECT_TRUE(remove_manager(all[1])->is(NEVPNError::kConfigurationStale));

    ManagerPtr bare = NETunnelProviderManager::create();
    // Refused without any protocol and, below, with a protocol whose fields are still at their
    // defaults.
    EXPECT_TRUE(save_manager(bare)->is(NEVPNError::kConfigurationInvalid));
    bare->set_protocol_configuration(std::make_shared<NETunnelProviderProtocol>());
    EXPECT_TRUE(save_manager(bare)->is(NEVPNError::kConfigurationInvalid));
}

TEST_F(InProcessSession, ATunnelRunsConnectingConnectedDisconnectingDisconnected) {
    ManagerPtr m = save("office", true);
    NEError error;
    // A true result says only that the start was accepted. The connection comes up later, and is
    // seen through the status.
    ASSERT_TRUE(m->connection().start_vpn_tunnel(tunnel_options(), &error)) << describe(error);
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kConnected));
    EXPECT_EQ(m->connection().status(), NEVPNStatus::kConnected);

    ASSERT_TRUE(log_->applied.wait_for_count(1));
    const ne::ValidatedSettings s = log_->applied.values().front();
    EXPECT_EQ(format_ipv4(s.remote_address), "198.18.200.1");
    EXPECT_EQ(s.addresses, (std::vector<ne::Ipv4Prefix>{{*parse_ipv4("198.18.100.2"), 24}}));
    EXPECT_EQ(s.included_routes, (std::vector<ne::Ipv4Prefix>{{*parse_ipv4("198.19.0.0"), 16}}));
    EXPECT_EQ(s.dns_servers, (std::vector<uint32_t>{*parse_ipv4("198.18.0.53")}));
    EXPECT_EQ(s.search_domains, (std::vector<std::string>{"corp.example"}));
    // The options name no MTU, so this is the value used in its absence.
    EXPECT_EQ(s.mtu, 1500);

    // The extension got the options as they were given, and the protocol.
    EXPECT_EQ(value_from_json(text_of(ask(m, action("options")))), Value(tunnel_options()));
    EXPECT_EQ(text_of(ask(m, action("protocol"))), "gw.example|office");

    m->connection().stop_vpn_tunnel();
    // The second "disconnected": the first was reported when the configuration was saved.
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kDisconnected, 2));
    EXPECT_EQ(statuses_of(m),
              (std::vector<NEVPNStatus>{NEVPNStatus::kDisconnected, NEVPNStatus::kConnecting,
                                        NEVPNStatus::kConnected, NEVPNStatus::kDisconnecting,
                                        NEVPNStatus::kDisconnected}));
    EXPECT_EQ(log_->events.values(), (std::vector<std::string>{"apply", "clear"}));
    // Waited for, not checked at once, because the applier may be destroyed a little after the
    // status is reported.
    EXPECT_TRUE(eventually([&] { return log_->appliers_alive == 0; }));
    EXPECT_EQ(m->connection().status(), NEVPNStatus::kDisconnected);
}

TEST_F(InProcessSession, ProviderMessagesAreAnsweredOnceOrNever) {
    ManagerPtr m = running();
    const Data echo = action("echo");
    EXPECT_EQ(ask(m, echo), echo);
    // The handler is called, with no data. That differs from the "never" action below, where it is
    // not called at all.
    EXPECT_EQ(ask(m, action("nil")), std::nullopt);
    EXPECT_EQ(ask(m, action("empty")), Data{}) << "empty data is an answer of its own";
    // The provider answers this message twice; the handler's recorder gets the first answer, and
    // the second must not disturb what follows.
    EXPECT_EQ(text_of(ask(m, action("twice"))), "first");

    Recorder<std::optional<Data>> never;
    ASSERT_TRUE(m->connection().send_provider_message(
        action("never"), nullptr, [&](std::optional<Data> d) { never.add(std::move(d)); }));
    // Messages are answered in order: once a later one is answered, the
    // dropped one is known to stay unanswered.
    EXPECT_EQ(ask(m, echo), echo);
    // Without a handler nothing comes back, and nothing breaks.
    EXPECT_TRUE(m->connection().send_provider_message(echo));
    // A further round trip shows that the message sent without a handler did not upset the order
    // of answers.
    EXPECT_EQ(ask(m, echo), echo);
    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kDisconnected, 2));
    // The end of the tunnel does not complete the outstanding handler with nil either: an
    // unanswered message stays silent.
    EXPECT_TRUE(never.values().empty());

    NEError error;
    // With the tunnel gone the refusal is immediate, through the return value and error, not
    // through the handler.
    EXPECT_FALSE(m->connection().send_provider_message(echo, &error, [](std::optional<Data>) {}));
    EXPECT_TRUE(error.is(NEVPNError::kConnectionFailed)) << describe(error);
}

TEST_F(InProcessSession, StartsAreRefusedWithTheFrameworksCodes) {
    NEError error;
    // No save, no identifier: there is nothing the service could start, and the status is invalid,
    // not disconnected.
    ManagerPtr unsaved = NETunnelProviderManager::create();
    EXPECT_FALSE(unsaved->connection().start_vpn_tunnel(std::nullopt, &error));
    EXPECT_TRUE(error.is(NEVPNError::kConfigurationInvalid)) << describe(error);
    EXPECT_EQ(unsaved->connection().status(), NEVPNStatus::kInvalid);

    ManagerPtr off = save("off", false);
    EXPECT_FALSE(off->connection().start_vpn_tunnel(std::nullopt, &error));
    EXPECT_TRUE(error.is(NEVPNError::kConfigurationDisabled)) << describe(error);

    ManagerPtr gone = save("gone", true);
    // "gone" was saved last, so it is the last one loaded. The copy keeps its identifier when the
    // original is removed, which makes the start below fail as stale and not as invalid.
    ManagerPtr stale_copy = load_all().back();
    ASSERT_EQ(remove_manager(gone), std::nullopt);
    EXPECT_FALSE(stale_copy->connection().start_vpn_tunnel(std::nullopt, &error));
    EXPECT_TRUE(error.is(NEVPNError::kConfigurationStale)) << describe(error);
    EXPECT_EQ(stale_copy->connection().status(), NEVPNStatus::kInvalid);

    // This configuration is saved but has no running tunnel, so there is no extension to take the
    // message.
    EXPECT_FALSE(off->connection().send_provider_message(action("echo"), &error));
    EXPECT_TRUE(error.is(NEVPNError::kConnectionFailed)) << describe(error);
    // None of the refused starts got as far as creating something that applies settings.
    EXPECT_EQ(log_->appliers_alive, 0);
}

TEST_F(InProcessSession, EnablingAnotherConfigurationStopsTheRunningTunnel) {
    ManagerPtr a = running();
    // Nobody calls stop on a: saving b as enabled disables a, and that alone ends a's tunnel.
    ManagerPtr b = save("b", true);
    ASSERT_TRUE(wait_status(a, NEVPNStatus::kDisconnected, 2));
    EXPECT_EQ(statuses_of(a).back(), NEVPNStatus::kDisconnected);
    NEError error;
    ASSERT_TRUE(b->connection().start_vpn_tunnel(tunnel_options(), &error)) << describe(error);
    ASSERT_TRUE(wait_status(b, NEVPNStatus::kConnected));
    EXPECT_EQ(text_of(ask(b, action("protocol"))), "gw.example|b");
}

TEST_F(InProcessSession, ASecondStartWaitsForTheFirstTunnelToEnd) {
    // The first tunnel takes its time to stop.
    restart_service({std::chrono::milliseconds(500), ne::kExitBound});

    ManagerPtr a = running({{"stop", Value("never")}});
    // Begins the end of a. Its provider does not complete the stop, so a lingers until the 500 ms
    // bound, and b's start below falls into that time.
    ManagerPtr b = save("b", true);
    NEError error;
    ASSERT_TRUE(b->connection().start_vpn_tunnel(tunnel_options(), &error)) << describe(error);
    ASSERT_TRUE(wait_status(b, NEVPNStatus::kConnected));
    const std::vector<StatusEvent> all = statuses_.values();
    // a ended before b came up; b read connecting from its start on, while
    // a was still ending.
    size_t a_end = 0;
    size_t b_start = 0;
    size_t b_up = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        // Overwritten on each match, so it ends at a's last "disconnected" and not at the one from
        // saving. For b_start the first match counts instead; 0 can mean "not seen yet" because
        // a's events come before b's.
        if (all[i].identifier == a->identifier() && all[i].status == NEVPNStatus::kDisconnected) {
            a_end = i;
        }
        if (all[i].identifier == b->identifier() && all[i].status == NEVPNStatus::kConnecting &&
            b_start == 0) {
            b_start = i;
        }
        if (all[i].identifier == b->identifier() && all[i].status == NEVPNStatus::kConnected) {
            b_up = i;
        }
    }
    EXPECT_LT(b_start, a_end);
    EXPECT_LT(a_end, b_up);
}

TEST_F(InProcessSession, TheSettingsCheckAndItsFailuresReachTheExtension) {
    ManagerPtr m = running();
    // Settings that break a limit, four entries where three are allowed, are refused with code 1,
    // and the text the provider received names the numbers.
    const std::string bad = text_of(ask(m, action("bad-settings")));
    EXPECT_NE(bad.find("NETunnelProviderErrorDomain 1"), std::string::npos) << bad;
    EXPECT_NE(bad.find("4 entries > 3"), std::string::npos) << bad;
    // Makes one attempt fail: the next reapply succeeds without the flag being reset here.
    log_->fail_apply = true;
    const std::string failed = text_of(ask(m, action("reapply")));
    EXPECT_NE(failed.find("NETunnelProviderErrorDomain 3"), std::string::npos) << failed;
    EXPECT_EQ(text_of(ask(m, action("reapply"))), "ok");
    EXPECT_EQ(text_of(ask(m, action("clear"))), "ok");
    // The refused attempt adds no "apply". The two in the list are the start's and the successful
    // reapply's, with the old settings cleared in between.
    EXPECT_EQ(log_->events.values(),
              (std::vector<std::string>{"apply", "clear", "apply", "clear"}));
    // None of it touched the status.
    EXPECT_EQ(statuses_of(m).back(), NEVPNStatus::kConnected);
}

TEST_F(InProcessSession, AFailedStartEndsTheSessionWithoutConnecting) {
    for (const char *mode : {"fail", "apply-refused"}) {
        ManagerPtr m = save(mode, true);
        Dictionary extra = {{"start", Value(std::string(mode) == "fail" ? "fail" : "apply")}};
        // In the first round the provider reports the failure itself; in the second it tries to
        // apply settings and the platform refuses them. Both must end without a moment of
        // "connected".
        log_->fail_apply = std::string(mode) == "apply-refused";
        ASSERT_TRUE(m->connection().start_vpn_tunnel(tunnel_options(extra)));
        ASSERT_TRUE(wait_status(m, NEVPNStatus::kDisconnected, 2)) << mode;
        const std::vector<NEVPNStatus> seen = statuses_of(m);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), NEVPNStatus::kConnected), 0) << mode;
        EXPECT_EQ(seen.back(), NEVPNStatus::kDisconnected) << mode;
    }
}

TEST_F(InProcessSession, ARepeatedStartCompletionChangesNothing) {
    ManagerPtr m = running({{"start", Value("twice")}});
    // The round trip comes before the statuses are read, so that a change caused by the second
    // completion has had time to show.
    EXPECT_EQ(text_of(ask(m, action("echo"))), "{\"action\":\"echo\"}");
    EXPECT_EQ(statuses_of(m),
              (std::vector<NEVPNStatus>{NEVPNStatus::kDisconnected, NEVPNStatus::kConnecting,
                                        NEVPNStatus::kConnected}));
}

TEST_F(InProcessSession, ReassertingAndCancelShowInTheStatus) {
    ManagerPtr m = running();
    EXPECT_EQ(text_of(ask(m, action("reassert"))), "ok");
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kReasserting));
    EXPECT_EQ(text_of(ask(m, action("assert"))), "ok");
    // The second "connected", since the first belongs to the start. Waiting for one would return
    // at once.
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kConnected, 2));
    // The extension ends its own tunnel, yet the app sees the same way down as after its own stop:
    // disconnecting, then disconnected.
    EXPECT_EQ(text_of(ask(m, action("cancel"))), "cancelled");
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kDisconnected, 2));
    EXPECT_EQ(statuses_of(m),
              (std::vector<NEVPNStatus>{NEVPNStatus::kDisconnected, NEVPNStatus::kConnecting,
                                        NEVPNStatus::kConnected, NEVPNStatus::kReasserting,
                                        NEVPNStatus::kConnected, NEVPNStatus::kDisconnecting,
                                        NEVPNStatus::kDisconnected}));
}

TEST_F(InProcessSession, AStopTheExtensionNeverCompletesIsBounded) {
    // Both bounds are short, so the test does not have to wait for the default ones.
    restart_service({std::chrono::milliseconds(200), std::chrono::milliseconds(200)});

    ManagerPtr m = running({{"stop", Value("never")}});
    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kDisconnected, 2));
    // Even though the extension did not finish its stop, the settings are cleared, and once only.
    EXPECT_EQ(log_->events.values(), (std::vector<std::string>{"apply", "clear"}));
}

TEST_F(InProcessSession, OnlyATunnelNobodyStoppedEndsWithTheExtensionsError) {
    struct Case {
        const char *name;
        Dictionary extra;
        // How this case ends the tunnel; called once the tunnel is connected.
        std::function<void(const ManagerPtr &)> end;
        bool error;
    };
    const std::vector<Case> cases = {
        {"the extension ends while connected",
         {},
         [this](const ManagerPtr &) { log_->end_extension(); },
         true},
        {"the app stops",
         {},
         [](const ManagerPtr &m) { m->connection().stop_vpn_tunnel(); },
         false},
        {"the extension ends after it was asked to stop",
         {{"stop", Value("never")}},
         [this](const ManagerPtr &m) {
             m->connection().stop_vpn_tunnel();
             // The stop must have taken effect before the extension ends. Otherwise the end could
             // count as one nobody asked for, which leaves an error.
             ASSERT_TRUE(wait_status(m, NEVPNStatus::kDisconnecting));
             log_->end_extension();
         },
         false},
        {"the extension cancels its tunnel",
         {},
         [this](const ManagerPtr &m) { EXPECT_EQ(text_of(ask(m, action("cancel"))), "cancelled"); },
         false},
        {"the configuration is enabled elsewhere",
         {},
         [this](const ManagerPtr &) { save("other", true); },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ManagerPtr m = running(c.extra);
        c.end(m);
        ASSERT_TRUE(wait_status(m, NEVPNStatus::kDisconnected, 2));
        EXPECT_EQ(statuses_of(m).back(), NEVPNStatus::kDisconnected);
        const std::optional<NEError> error = m->connection().last_disconnect_error();
        // The comparison can fail with or without an error present, so the message falls back to a
        // default one instead of dereferencing an empty optional.
        ASSERT_EQ(error.has_value(), c.error) << describe(error.value_or(NEError{}));
        if (c.error) {
            EXPECT_TRUE(error->is(NEVPNConnectionError::kPluginFailed)) << describe(*error);
            // Position 0 means the text begins with these words; what follows the bracket is left
            // open.
            EXPECT_EQ(error->localized_description.rfind("the extension ended (", 0), 0u)
                << describe(*error);
        }
    }
}

TEST_F(InProcessSession, TheLastDisconnectErrorIsThatOfTheLastEnd) {
    ManagerPtr m = running();
    log_->end_extension();
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kDisconnected, 2));
    ASSERT_TRUE(m->connection().last_disconnect_error());
    // A new tunnel of the same configuration, stopped by the app.
    NEError error;
    ASSERT_TRUE(m->connection().start_vpn_tunnel(tunnel_options(), &error)) << describe(error);
    // Counts go on from the first run: this is the second "connected", and the stop below gives
    // the third "disconnected" after those of the save and the first end.
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kConnected, 2));
    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kDisconnected, 3));
    // A stop by the app replaces the earlier result, so the error of the previous tunnel does not
    // linger.
    EXPECT_EQ(m->connection().last_disconnect_error(), std::nullopt);

    // The error goes with the service: one that is gone tells nothing.
    ASSERT_TRUE(m->connection().start_vpn_tunnel(tunnel_options(), &error)) << describe(error);
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kConnected, 3));
    log_->end_extension();
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kDisconnected, 4));
    ASSERT_TRUE(m->connection().last_disconnect_error());
    // The new service opens the same state folder, so this also shows that the error is not
    // brought back from there.
    restart_service(ne::Session::Bounds{});
    EXPECT_EQ(m->connection().last_disconnect_error(), std::nullopt);
}

// An ICMP echo request from 198.18.100.9 to 198.19.0.1.
Data echo_request() {
    // A 20-byte IPv4 header and 8 bytes of ICMP make 28 bytes, the total length the header states.
    ByteWriter w;
    const uint8_t header[20] = {0x45, 0, 0,   28, 0,   1, 0,   0,  64, 1,
                                0,    0, 198, 18, 100, 9, 198, 19, 0,  1};
    w.bytes(header, sizeof header);
    const uint8_t icmp[8] = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
    w.bytes(icmp, sizeof icmp);
    return w.take();
}

TEST_F(InProcessSession, PacketsFlowBothWaysThroughTheDevice) {
    ManagerPtr m = running({{"echo", Value("1")}});
    // The test's end of the socket pair that stands in for the TUN device: what is sent here
    // reaches the extension as a packet from the system.
    const int far = log_->far_end("faketun0");
    ASSERT_GE(far, 0);
    const Data request = echo_request();
    ASSERT_EQ(::send(far, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    pollfd p{far, POLLIN, 0};
    // A bounded wait, because the blocking recv below would hang the test if no reply came.
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kEventBound).count())), 1);
    // Larger than the 28 bytes expected, so a reply that is too long shows in the length check and
    // is not cut to fit.
    Data reply(100);
    const ssize_t n = ::recv(far, reply.data(), reply.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(request.size()));
    reply.resize(static_cast<size_t>(n));
    EXPECT_EQ(reply, *icmp_echo_reply(request));
    // Byte 20 is the first after the IP header, the ICMP type, where 0 means echo reply.
    EXPECT_EQ(reply[20], 0) << "an echo reply";
    // Bytes 12 to 15 hold the source address: the reply comes from the address the request was
    // sent to.
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 12, reply.begin() + 16),
              (std::vector<uint8_t>{198, 19, 0, 1}));
    EXPECT_EQ(text_of(ask(m, action("packets"))), "1");
}

TEST_F(InProcessSession, AShutdownEndsTheTunnelAndTheAppSeesTheServiceGo) {
    ManagerPtr m = running();
    service_->request_shutdown();
    // Returns only when run() has ended, by which time the running tunnel has been taken down.
    thread_.join();
    service_.reset();
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kInvalid));
    // The shutdown takes the tunnel through an ordinary stop first. "Invalid" comes last, when the
    // app's side notices that the service is gone.
    EXPECT_EQ(statuses_of(m),
              (std::vector<NEVPNStatus>{NEVPNStatus::kDisconnected, NEVPNStatus::kConnecting,
                                        NEVPNStatus::kConnected, NEVPNStatus::kDisconnecting,
                                        NEVPNStatus::kDisconnected, NEVPNStatus::kInvalid}));
    EXPECT_EQ(log_->events.values(), (std::vector<std::string>{"apply", "clear"}));
    EXPECT_EQ(m->connection().status(), NEVPNStatus::kInvalid);
    NEError error;
    // The same absence gives different codes: a start fails as a failed connection, a save below
    // as a failed read or write of the configuration.
    EXPECT_FALSE(m->connection().start_vpn_tunnel(std::nullopt, &error));
    EXPECT_TRUE(error.is(NEVPNError::kConnectionFailed)) << describe(error);
    Recorder<std::optional<NEError>> done;
    m->save_to_preferences([&](std::optional<NEError> e) { done.add(e); });
    ASSERT_TRUE(done.wait_for_count(1));
    EXPECT_TRUE(done.values().front()->is(NEVPNError::kConfigurationReadWriteFailed));
}

// A raw peer on the service's socket.
ne::UniqueFd raw_connect(const std::string &dir) {
    // Goes around the shared client, so the test decides which bytes are sent and the app's own
    // connection stays untouched.
    return ne::connect_unix(dir + "/" + ne::kServiceSocketName);
}

// Returns the first whole frame, however many reads it takes, or nullopt when the peer closes, a
// read fails or nothing arrives within the bound. The reader is local, so bytes received after
// that frame are lost; call it where one answer is expected.
std::optional<ne::Frame> raw_read(int fd) {
    ne::FrameReader reader;
    uint8_t buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The bound applies to each wait anew, not to the frame as a whole.
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kEventBound).count())) != 1) {
            return std::nullopt;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        reader.append(buf, static_cast<size_t>(n));
        ne::Frame f;
        if (reader.next(f) == ne::FrameReader::Status::kFrame) {
            return f;
        }
    }
}

TEST_F(InProcessSession, AMalformedFrameClosesOnlyItsOwnConnection) {
    ManagerPtr m = running();
    ne::UniqueFd peer = raw_connect(tmp_.file("run"));
    ASSERT_TRUE(peer);
    // A hello first: the statuses as they stand.
    ne::Frame hello;
    hello.type = ne::MessageType::kHello;
    // An arbitrary number that the answer has to repeat, which ties the two together.
    hello.id = 9;
    const std::vector<uint8_t> bytes = ne::encode_frame(hello).value();
    ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    const std::optional<ne::Frame> answer = raw_read(peer.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 9u);
    // One saved configuration gives one entry; 3 is the number of the connected status on the
    // wire.
    EXPECT_EQ(answer->body["statuses"],
              nlohmann::json::array({{{"identifier", m->identifier()}, {"status", 3}}}));
    // Then garbage: the service hangs up.
    // A whole frame of a type nobody knows.
    const uint8_t junk[] = {0, 0, 0, 11, 0xee, 0, 0, 0, 1, 0, 0, 0, 2, '{', '}'};
    ASSERT_EQ(::send(peer.get(), junk, sizeof junk, 0), static_cast<ssize_t>(sizeof junk));
    EXPECT_FALSE(raw_read(peer.get()));
    // The app's own connection and the tunnel carry on.
    EXPECT_EQ(text_of(ask(m, action("echo"))), "{\"action\":\"echo\"}");
    EXPECT_EQ(load_all().size(), 1u);
}

}  // namespace
}  // namespace pelk::ios::test

namespace pelk::ios::test {
namespace {

// A name the user gives a configuration never starts a line of the
// service's log of its own: every line that names it carries it escaped.
TEST_F(InProcessSession, AConfigurationsNameStaysOnTheLineThatNamesIt) {
    // Shaped like the beginning of a log line. Placed after a line break in the name, it would
    // pass for a line of its own if the break were written raw.
    const std::string forged = "pelk-ios[1]: pelkvpnd: FORGED LINE";
    Recorder<std::string> log;
    // The hook refers to the local recorder, so it is taken out again before the test returns.
    set_foundation_log_hook([&](LogLevel, std::string_view l) { log.add(std::string(l)); });
    ManagerPtr m = save("office\n" + forged, true);
    NEError error;
    ASSERT_TRUE(m->connection().start_vpn_tunnel(tunnel_options(), &error)) << describe(error);
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kConnected));
    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_status(m, NEVPNStatus::kDisconnected, 2));
    // The service is ended completely before the lines are read, so that the line about the
    // session's end is among them and no thread logs while the hook is removed.
    ne::ServiceClient::shared().disconnect();
    service_->request_shutdown();
    thread_.join();
    service_.reset();
    set_foundation_log_hook({});

    size_t naming = 0;
    std::string all;
    for (const std::string &line : log.values()) {
        all += line + "\n";
        // Each call of the hook must deliver one line: a raw line break inside it would split it
        // in the real log.
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        if (line.find(forged) != std::string::npos) {
            // The break has to appear as a backslash and an n inside the quoted name, with the
            // forged text still behind it on the same line.
            EXPECT_NE(line.find("session \"office\\n" + forged + "\""), std::string::npos) << line;
            ++naming;
        }
    }
    // Started, connecting -> connected, connected -> disconnecting, ended.
    EXPECT_GE(naming, 4u) << all;
}

}  // namespace
}  // namespace pelk::ios::test
