// The manager's steps on the tunnel against the configurations in memory:
// the lookup of the running configuration, connect, disconnect, the status
// reposts, the connected notice, the password change, and dropping the manager
// while a status delivery runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/services/result_wait.h"
#include "app/services/tests/app_keychain_fixture.h"
#include "app/services/tests/fake_tunnel_managers.h"
#include "app/services/tests/tunnel_test_kit.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/keychain_manager.h"
#include "ios_layer/uikit/window.h"
#include "ios_layer/user_notifications/user_notifications.h"
#include "platform/tests/support/eventually.h"
#include "platform/tests/support/thread_state.h"

namespace pelk::app::test {
namespace {

using ios::Dictionary;
using ios::NEVPNStatus;
using ios::Value;

// Checks the manager's tunnel operations against a fake configuration list that records starts,
// stops and messages and can be made to fail or stay silent. The fixture's helpers turn each
// asynchronous operation into a blocking call, and an observer collects the manager's status
// reposts for tests to compare. Most checks combine three views of one operation: what the fake
// recorded, which manager is current afterwards, and what the log says. Operations that start or
// stop tunnels are followed by a drain, so that the status changes they cause are posted before
// anything is compared. This short bound keeps the cases that wait for a missing answer quick.
constexpr std::chrono::milliseconds kTestBound{300};

// A password of nullopt stands for a profile without a stored password, which the connect test
// needs to see how the start options fill the gap.
ConnectionConfiguration profile(const std::string &name, std::optional<std::string> password) {
    ConnectionConfiguration c;
    c.setConnectionName(name);
    c.setConnectionType(std::string("SSL"));
    c.setUserName(std::string("alice"));
    c.setPassword(std::move(password));
    c.setServerAddress(std::string("198.18.0.1"));
    c.setServerPort(std::string("443"));
    c.setAutoReconnect(true);
    return c;
}

// The members are public because the password cases reach add() and fake_ through a TunnelTest
// reference from inside lambdas, where protected access would not compile.
class TunnelTest : public AppKeychainTest {
public:
    void SetUp() override {
        AppKeychainTest::SetUp();
        fake_ = FakeTunnelManagers::make();
        manager_ = VPNManager::shareInstance();
        manager_->setTunnelManagers(fake_);
        manager_->setFrameworkCallBound(kTestBound);
        // The callback captures the fixture, so the token must be kept and the observer removed
        // before the fixture goes away.
        reposts_token_ = ios::NotificationCenter::default_center().add_observer(
            kVpnStateName, [this](const ios::Notification &n) { reposts_.add(n.user_info); });
    }
    // The observer goes first, so status changes still delivered by the drain are no longer
    // recorded in reposts_.
    void TearDown() override {
        ios::NotificationCenter::default_center().remove_observer(reposts_token_);
        fake_->drain();
        AppKeychainTest::TearDown();
    }

    // Stores a configuration; its identifier.
    std::string add(const std::string &name, NEVPNStatus status, bool enabled = false) {
        FakeRecord r{"", name, enabled,
                     ios::NETunnelProviderProtocol{"198.18.5.5", name, "", {}, false}, status};
        fake_->add(r);
        return fake_->records().back().identifier;
    }

    // Both a nil manager and a missing callback give "<nil>", but the missing callback also fails
    // the test through the wait. A test that expects "<nil>" therefore still proves that the
    // lookup completed.
    std::string lookup() {
        Recorder<TunnelManagerPtr> found;
        manager_->getCurrentConnectedVPNConnectionName(
            [&](TunnelManagerPtr m) { found.add(std::move(m)); });
        EXPECT_TRUE(found.wait_for_count(1));
        const auto v = found.values();
        return v.empty() || !v[0] ? "<nil>" : v[0]->localizedDescription();
    }

    std::string current() {
        const TunnelManagerPtr m = manager_->currentManager();
        return m ? m->localizedDescription() : "<nil>";
    }

    // The completion does not cover the status changes that follow a start or stop, hence the
    // drain after it. ASSERT_TRUE leaves only this helper: after a timeout the drain is skipped
    // and the calling test goes on.
    void connect(const ConnectionConfiguration &c) {
        ASSERT_TRUE(Await([&](std::function<void()> done) {
            manager_->connectVPNByConnectionConfig(c, std::move(done));
        }));
        fake_->drain();
    }

    void disconnect() {
        ASSERT_TRUE(Await([&](std::function<void()> done) {
            manager_->disconnectCurrentVPNConnection(std::move(done));
        }));
        fake_->drain();
    }

    // The callback's number is passed through unchanged; -1 is returned only when none arrived,
    // and the failed wait has then already marked the test as failed.
    int changePassword(const std::string &oldPassword, const std::string &newPassword) {
        Recorder<int> result;
        manager_->modifyPasswordWithOldPassword(oldPassword, newPassword,
                                                [&](int r) { result.add(r); });
        EXPECT_TRUE(result.wait_for_count(1));
        const auto v = result.values();
        return v.empty() ? -1 : v[0];
    }

    std::shared_ptr<FakeTunnelManagers> fake_;
    std::shared_ptr<VPNManager> manager_;
    ios::ObserverToken reposts_token_ = 0;
    Recorder<Dictionary> reposts_;
};

TEST_F(TunnelTest, LookupTakesTheFirstRunningInListOrder) {
    struct Case {
        const char *name;
        std::vector<NEVPNStatus> statuses;  // configurations "c0", "c1", ...
        std::string found;
    };
    const std::vector<Case> cases = {
        {"connecting first, connected second",
         {NEVPNStatus::kConnecting, NEVPNStatus::kConnected},
         "c0"},
        {"connected after a disconnected one",
         {NEVPNStatus::kDisconnected, NEVPNStatus::kConnected},
         "c1"},
        {"reasserting and disconnecting do not count",
         {NEVPNStatus::kReasserting, NEVPNStatus::kDisconnecting, NEVPNStatus::kConnecting},
         "c2"},
        {"all disconnected", {NEVPNStatus::kDisconnected, NEVPNStatus::kInvalid}, "<nil>"},
        {"no configuration", {}, "<nil>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own list, so configurations of the case before cannot be found, while
        // the manager itself stays the same throughout.
        fake_ = FakeTunnelManagers::make();
        manager_->setTunnelManagers(fake_);
        // A configuration found before stays current when none runs now.
        const std::string before = add("before", NEVPNStatus::kConnected);
        ASSERT_EQ(lookup(), "before");
        // "before" is first in the list, so it has to be down here or it would win every lookup
        // that follows.
        fake_->setStatus(before, NEVPNStatus::kDisconnected);
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            add("c" + std::to_string(i), c.statuses[i]);
        }
        EXPECT_EQ(lookup(), c.found);
        // The lookup's answer and the current manager differ when nothing runs: with all
        // configurations disconnected the callback gets nil while current() still says "before".
        // With connecting first and connected second both say "c0".
        EXPECT_EQ(current(), c.found == "<nil>" ? "before" : c.found);
        fake_->drain();
    }
}

TEST_F(TunnelTest, ALookupWhoseLoadFailsCompletesWithNil) {
    add("office", NEVPNStatus::kConnected);
    fake_->loadAllFault.error =
        ios::NEError::vpn(ios::NEVPNError::kConfigurationReadWriteFailed, "no service");
    EXPECT_EQ(lookup(), "<nil>");
    EXPECT_NE(logText().find("loadAllFromPreferencesWithCompletionHandler error : "),
              std::string::npos);
    fake_->loadAllFault = FakeFault{std::nullopt, true};  // never answers
    // Nothing answers this load, so the completion can only come from the framework call bound set
    // in SetUp().
    EXPECT_EQ(lookup(), "<nil>");
    // No earlier lookup succeeded in this test, so there is no manager that could have stayed
    // current.
    EXPECT_EQ(current(), "<nil>");
}

TEST_F(TunnelTest, ConnectStopsTheCurrentOneAndStartsWithTheProfile) {
    const std::string home = add("home", NEVPNStatus::kConnected);
    const std::string office = add("office", NEVPNStatus::kDisconnected, true);
    // The lookup makes "home" the current manager, which is the one connect has to stop before it
    // starts "office".
    ASSERT_EQ(lookup(), "home");

    const ConnectionConfiguration p = profile("office", std::nullopt);
    connect(p);
    EXPECT_EQ(fake_->stops(), std::vector<std::string>{home});
    const std::vector<FakeStart> starts = fake_->starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].identifier, office);
    ASSERT_TRUE(starts[0].options.has_value());
    const Dictionary &options = *starts[0].options;
    Dictionary want = ConnectionConfiguration::transConfigToDictionary(p);
    // The profile has no password, and the start options must still carry the key with an empty
    // text. try_emplace adds it only if the profile's dictionary has no such key.
    want.try_emplace("passWord", Value(""));
    EXPECT_EQ(options, want);
    // The expected dictionary is itself built by transConfigToDictionary, so a key lost there
    // could pass the comparison above unnoticed. The fixed count catches that.
    EXPECT_EQ(options.size(), 9u);
    for (const auto &[key, value] : options) {
        EXPECT_NE(value.as_string(), nullptr) << key << " is no text";
    }
    EXPECT_EQ(options.at("passWord"), Value(""));
    EXPECT_EQ(options.at("connectionName"), Value("office"));
    EXPECT_EQ(current(), "office");
    EXPECT_NE(logText().find("startVPNTunnelWithOptions result : 1"), std::string::npos);
}

TEST_F(TunnelTest, ANameWithoutConfigurationStartsNothing) {
    const std::string home = add("home", NEVPNStatus::kConnected);
    add("office", NEVPNStatus::kDisconnected, true);
    ASSERT_EQ(lookup(), "home");
    connect(profile("nowhere", std::string("00AA")));
    // The current tunnel is stopped even though the wanted name is not in the list, and no manager
    // is current afterwards. A failed search thus does not leave "home" running or selected.
    EXPECT_EQ(fake_->stops(), std::vector<std::string>{home});
    EXPECT_TRUE(fake_->starts().empty());
    EXPECT_EQ(current(), "<nil>");
    EXPECT_EQ(logText().find("startVPNTunnelWithOptions"), std::string::npos);
}

TEST_F(TunnelTest, ARefusedStartIsLoggedAndStaysCurrent) {
    add("office", NEVPNStatus::kDisconnected, true);
    fake_->startError = ios::NEError::vpn(ios::NEVPNError::kConfigurationDisabled, "off");
    connect(profile("office", std::string("00AA")));
    // The fake lists no start it refused, so the empty list together with "result : 0" in the log
    // shows that a start was tried and turned down.
    EXPECT_TRUE(fake_->starts().empty());
    EXPECT_EQ(current(), "office");
    const std::string log = logText();
    EXPECT_NE(log.find("startVPNTunnelWithOptions result : 0"), std::string::npos);
    EXPECT_NE(log.find("startVPNTunnelWithOptions error : "), std::string::npos);
}

// Disconnect covers more than the lookup does: "b" is reasserting, which a lookup passes over, yet
// it is stopped along with the connecting and the connected one. Disconnected and invalid
// configurations are left alone.
TEST_F(TunnelTest, DisconnectStopsEveryConfigurationThatIsUp) {
    const std::string a = add("a", NEVPNStatus::kConnecting);
    const std::string b = add("b", NEVPNStatus::kReasserting);
    add("c", NEVPNStatus::kDisconnected);
    add("d", NEVPNStatus::kInvalid);
    const std::string e = add("e", NEVPNStatus::kConnected);
    ASSERT_EQ(lookup(), "a");
    disconnect();
    EXPECT_EQ(fake_->stops(), (std::vector<std::string>{a, b, e}));
    // Although "e" was the last one stopped, the current manager is still the one the lookup
    // found.
    EXPECT_EQ(current(), "a");
    // The last one asked to stop stays observed: its way down is reposted
    // (disconnect() has waited for every change to be posted).
    std::vector<int64_t> of_e;
    for (const Dictionary &info : reposts_.values()) {
        const Dictionary *text = info.at("text").as_dictionary();
        ASSERT_NE(text, nullptr);
        // Reposts of several connections can be mixed in the recorder, so they are sorted out by
        // identifier before the order is compared.
        if (*ios::string_for_key(*text, ios::kNEVPNConnectionIdentifierKey) == e) {
            of_e.push_back(*ios::number_for_key(*text, ios::kNEVPNStatusKey));
        }
    }
    // 5 is disconnecting and 1 is disconnected, the two steps on the way down.
    EXPECT_EQ(of_e, (std::vector<int64_t>{5, 1}));

    // Nothing up: nothing stopped.
    disconnect();
    // The count is still the three stops of the first call, since the fake keeps its record for
    // the whole test.
    EXPECT_EQ(fake_->stops().size(), 3u);
}

TEST_F(TunnelTest, StatusChangesOfTheObservedConnectionAreReposted) {
    const std::string office = add("office", NEVPNStatus::kDisconnected, true);
    const std::string other = add("other", NEVPNStatus::kDisconnected);
    connect(profile("office", std::nullopt));
    // The start's connecting and connected.
    ASSERT_TRUE(reposts_.wait_for_count(2));
    // Another connection, and numbers outside 0-5, are not reposted.
    fake_->setStatus(other, NEVPNStatus::kConnecting);
    fake_->postRawStatus(office, 9);
    fake_->postRawStatus(office, -1);
    // This last valid change closes the sequence: it must be the third repost. Had the other
    // connection's change or the numbers 9 and -1 been passed on, they would stand before it in
    // the list compared below.
    fake_->setStatus(office, NEVPNStatus::kDisconnected);
    fake_->drain();
    ASSERT_TRUE(reposts_.wait_for_count(3));
    std::vector<int64_t> statuses;
    for (const Dictionary &info : reposts_.values()) {
        const Dictionary *text = info.at("text").as_dictionary();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(*ios::string_for_key(*text, ios::kNEVPNConnectionIdentifierKey), office);
        statuses.push_back(*ios::number_for_key(*text, ios::kNEVPNStatusKey));
    }
    // 2 is connecting, 3 connected and 1 disconnected: two from the start and one from the change
    // made above.
    EXPECT_EQ(statuses, (std::vector<int64_t>{2, 3, 1}));
    const std::string log = logText();
    for (const char *line :
         {"vpn state changed to connecting", "vpn state changed to connected",
          "notice已经连接，时间 = ", "vpn state changed to disconnected", "the new VPN status is 3",
          "status change without a known status : skipped"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

TEST_F(TunnelTest, TheConnectedNoticeWaitsAndIsWithdrawn) {
    EXPECT_EQ(VPNManager::connectedNoticeText("office"),
              "office 已连接，您可能无法访问除公司外的网络资源");
    // The manual clock is not moved on in this test, so the request with its three-second trigger
    // stays pending until it is withdrawn and cannot fire on its own.
    auto clock = std::make_shared<ios::ManualClock>();
    auto queue = ios::SerialQueue::create("notices");
    {
        ios::UNUserNotificationCenter center(*queue, clock);
        manager_->setNotificationCenter(&center);
        EXPECT_FALSE(manager_->isNeedPresentNoti());
        manager_->sendLocalNotification("office");
        manager_->sendLocalNotification("lab");  // the later name waits
        EXPECT_TRUE(manager_->isNeedPresentNoti());
        EXPECT_EQ(manager_->presentNotificationConnectionName(), "lab");

        Recorder<bool> added;
        // The test adds the request itself and waits for the answer, so that there is something
        // pending to withdraw.
        center.add(
            ios::UNNotificationRequest{"cnemNotification",
                                       {"", VPNManager::connectedNoticeText("lab"), 1, "cnemID"},
                                       ios::UNTimeIntervalNotificationTrigger{3.0, false}},
            [&](std::optional<ios::UNError> e) { added.add(!e); });
        ASSERT_TRUE(added.wait_for_count(1));
        // The badge is set to 1 so that the zero found after the cancel is a real change and not
        // the starting value.
        ui::Application::shared().set_icon_badge_number(1);
        manager_->cancelLocalNotification();
        EXPECT_FALSE(manager_->isNeedPresentNoti());
        // Cancelling clears the flag but keeps the name, so the name alone does not tell whether a
        // notice is still wanted.
        EXPECT_EQ(manager_->presentNotificationConnectionName(), "lab");
        EXPECT_TRUE(center.pending_notification_requests().empty());
        EXPECT_EQ(ui::Application::shared().icon_badge_number(), 0);
        // The manager was given a plain pointer to a center that lives in this block, so it is
        // taken back before the block ends.
        manager_->setNotificationCenter(nullptr);
        ios::Semaphore drained;
        // The queue is serial: once this block has run, everything queued before it has ended, and
        // the center can be destroyed.
        queue->async([&] { drained.signal(); });
        ASSERT_TRUE(drained.wait_for(kEventBound));
    }
}

TEST_F(TunnelTest, APasswordChangeCompletesWithTheExtensionsResult) {
    const std::string office = add("office", NEVPNStatus::kConnected);
    // A result from before the request never counts.
    ext::KeyChainManager::getInstance().save(ext::kTransBridgeForUIKey,
                                             Value(Dictionary{{"source", Value("appex")},
                                                              {"type", Value("modifyPassword")},
                                                              {"result", Value("262145")}}));
    fake_->setResponder([](const FakeMessage &m) -> std::optional<std::optional<ios::Data>> {
        const nlohmann::json j = nlohmann::json::parse(m.body.begin(), m.body.end());
        // The answer is stored only for a message with exactly these three keys and values. With
        // anything else no result is saved, and the request cannot complete with 0x40000.
        if (j.value("action", "") == "modifyPassword" && j.value("oldPassword", "") == "Old-Zq7" &&
            j.value("newPassword", "") == "New-Zq7" && j.size() == 3) {
            ext::KeyChainManager::getInstance().save(
                ext::kTransBridgeForUIKey, Value(Dictionary{{"source", Value("appex")},
                                                            {"type", Value("modifyPassword")},
                                                            {"result", Value("262144")}}));
        }
        return std::nullopt;  // no reply is asked for
    });
    EXPECT_EQ(changePassword("Old-Zq7", "New-Zq7"), 0x40000);
    const std::vector<FakeMessage> sent = fake_->messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].identifier, office);
    EXPECT_NE(Text(sent[0].body).find('\n'), std::string::npos) << "pretty-printed";
    // Both passwords end in "Zq7", so one search covers the old and the new one.
    EXPECT_EQ(logText().find("Zq7"), std::string::npos) << "no password in the log";
}

TEST_F(TunnelTest, APasswordChangeThatCannotBeSentOrAnsweredFails) {
    // The last case waits for a result that is never stored, so this bound sets how long it takes.
    manager_->setPasswordResultBound(kTestBound);
    struct Case {
        const char *name;
        // The setup gets the fixture and not a fake, because fake_ is replaced for each case just
        // before the setup runs.
        std::function<void(TunnelTest &)> setup;
        bool sent;
        int result = kModifyPasswordFailed;
    };
    // This error has the same code, kConnectionFailed, as the plain refusals below. The differing
    // results therefore show that the code alone does not decide between "failed" and "no
    // service".
    const ios::NEError unreachable =
        ios::NEError::service_unreachable_error(ios::NEVPNError::kConnectionFailed);
    const std::vector<Case> cases = {
        {"no tunnel", [](TunnelTest &t) { t.add("office", NEVPNStatus::kDisconnected); }, false,
         kModifyPasswordNoTunnel},
        {"send refused",
         [](TunnelTest &t) {
             t.add("office", NEVPNStatus::kConnected);
             t.fake_->sendError = ios::NEError::vpn(ios::NEVPNError::kConnectionFailed, "gone");
         },
         false},
        // Only the error's flag says the service was not reached, not a
        // text that reads like it.
        {"send refused by a service whose text reads as unreachable",
         [](TunnelTest &t) {
             t.add("office", NEVPNStatus::kConnected);
             t.fake_->sendError = ios::NEError::vpn(
                 ios::NEVPNError::kConnectionFailed,
                 std::string(ios::kServiceUnreachableDescription) + " by the extension");
         },
         false},
        {"no service to find the tunnel",
         [&](TunnelTest &t) {
             t.add("office", NEVPNStatus::kConnected);
             t.fake_->loadAllFault.error = unreachable;
         },
         false, kModifyPasswordNoService},
        {"the service went before the send",
         [&](TunnelTest &t) {
             t.add("office", NEVPNStatus::kConnected);
             t.fake_->sendError = unreachable;
         },
         false, kModifyPasswordNoService},
        {"no result in time", [](TunnelTest &t) { t.add("office", NEVPNStatus::kConnected); },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = FakeTunnelManagers::make();
        manager_->setTunnelManagers(fake_);
        c.setup(*this);
        EXPECT_EQ(changePassword("Old-Zq7", "New-Zq7"), c.result);
        // A refused send leaves no message in the fake, so only the case without a result in time
        // expects one.
        EXPECT_EQ(fake_->messages().size(), c.sent ? 1u : 0u);
        fake_->drain();
    }
    // The log is read once after the loop, so the password check covers the output of all the
    // cases together.
    const std::string log = logText();
    EXPECT_NE(log.find("send message failed"), std::string::npos);
    EXPECT_NE(log.find("no modifyPassword result from the extension in time"), std::string::npos);
    EXPECT_EQ(log.find("Zq7"), std::string::npos);
}

// Dropping the manager while a status delivery runs on another thread: the
// manager's destructor waits for that delivery to end, and an observer in it
// asks for the manager again. The drop must not hold the instance's lock
// while it waits, or neither thread ever moves on.
TEST_F(TunnelTest, DroppingTheManagerDuringADeliveryThatAsksForItEnds) {
    add("office", NEVPNStatus::kConnected);
    ASSERT_EQ(lookup(), "office");  // the manager now observes the status
    // The weak pointer lets the test count the owners and later see the destruction without
    // keeping the manager alive itself.
    const std::weak_ptr<VPNManager> old = manager_;
    manager_.reset();
    // Work that still holds the manager ends first: the drop below must be
    // the one that destroys it.
    const std::chrono::milliseconds bound = Recorder<bool>::kBound;
    // The one owner left is the shared instance itself, so resetInstance() will run the destructor
    // on the thread that calls it.
    ASSERT_TRUE(pelk_test::Eventually([&] { return old.use_count() == 1; }, bound));

    std::atomic<pid_t> dropper{0};
    std::atomic<bool> asked{false};
    Recorder<bool> inside;
    Recorder<bool> finished;
    ios::NotificationCenter &center = ios::NotificationCenter::default_center();
    const ios::ObserverToken token =
        center.add_observer(ios::NEVPNStatusDidChangeNotification, [&](const ios::Notification &) {
            // Tells the main thread that the delivery is under way. The drop starts only after
            // that, which fixes the order of the two threads.
            inside.add(true);
            // The dropper waits in the manager's destructor for this delivery.
            const bool waited = pelk_test::Eventually(
                [&] { return pelk_test::ThreadBlocked(dropper.load()); }, bound);
            EXPECT_TRUE(waited) << "the drop never waited for the delivery";
            asked.store(VPNManager::shareInstance() != nullptr);
        });
    std::thread poster([&] {
        center.post(ios::NEVPNStatusDidChangeNotification, Dictionary{});
        finished.add(true);
    });
    ASSERT_TRUE(inside.wait_for_count(1));
    std::thread dropping([&] {
        // The thread id is stored before the drop, because the observer needs it to watch a thread
        // that will then be blocked.
        dropper.store(static_cast<pid_t>(gettid()));
        VPNManager::resetInstance();
        finished.add(true);
    });
    if (!finished.wait_for_count(2)) {
        // Deadlocked threads cannot be joined, and the fixture's own reset
        // would wait for them as well: end the program with the failure.
        ADD_FAILURE() << "the drop and the delivery wait for each other";
        // _Exit ends the program without flushing the streams, so the failure text would be lost
        // without this.
        std::fflush(stdout);
        std::_Exit(1);
    }
    poster.join();
    dropping.join();
    // The observer refers to local variables of this test, so it is removed before they go out of
    // scope.
    center.remove_observer(token);
    EXPECT_TRUE(asked.load());
    EXPECT_TRUE(old.expired());
    // The manager asked for during the drop is the process's manager now.
    manager_ = VPNManager::shareInstance();
    // The old manager had "office" as current after its lookup; having none shows that this one is
    // new.
    EXPECT_EQ(current(), "<nil>");
}

}  // namespace
}  // namespace pelk::app::test
