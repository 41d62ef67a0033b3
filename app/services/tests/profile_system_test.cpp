// The profile steps on the system VPN configurations, against the tunnel
// managers in memory: the save's codes, the edit and the delete in both
// places with their failures and time-outs, the enabling, and overlapping
// saves from the global queue.
#include <gtest/gtest.h>

#include "app/services/tests/app_keychain_fixture.h"
#include "app/services/tests/fake_tunnel_managers.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/keychain_manager.h"
#include "ios_layer/foundation/dispatch.h"

namespace pelk::app::test {
namespace {

using ios::Array;
using ios::Dictionary;
using ios::NEError;
using ios::NEVPNError;
using ios::Value;

// Short, so that a case whose framework never answers ends soon; the
// answering cases take microseconds.
constexpr std::chrono::milliseconds kTestBound{300};
// For waits of the test itself (reached only when a case fails).
constexpr std::chrono::seconds kEventBound{60};

ConnectionConfiguration profile(const std::string &name, const std::string &server = "198.18.0.1") {
    ConnectionConfiguration c;
    c.setConnectionName(name);
    c.setConnectionType(std::string("SSL"));
    c.setUserName(std::string("alice"));
    c.setPassword(std::string("0011"));
    c.setServerAddress(server);
    c.setServerPort(std::string("443"));
    c.setAutoReconnect(false);
    return c;
}

FakeRecord record(const std::string &name, const std::string &server = "198.18.5.5",
                  bool enabled = false) {
    return FakeRecord{"", name, enabled,
                      ios::NETunnelProviderProtocol{server, name, "", {}, false}};
}

std::vector<std::string> systemNames(const FakeTunnelManagers &fake) {
    std::vector<std::string> names;
    for (const FakeRecord &r : fake.records()) {
        names.push_back(r.description);
    }
    return names;
}

std::vector<std::string> enabledNames(const FakeTunnelManagers &fake) {
    std::vector<std::string> names;
    for (const FakeRecord &r : fake.records()) {
        if (r.enabled) {
            names.push_back(r.description);
        }
    }
    return names;
}

std::optional<Value> storedVpnInfo() {
    return ext::KeyChainManager::getInstance().load(ext::kVpnInfoKey);
}

std::vector<std::string> localNames() {
    std::vector<std::string> names;
    const std::optional<Value> stored = storedVpnInfo();
    if (stored && stored->as_array()) {
        for (const Value &e : *stored->as_array()) {
            const std::string *n = connectionNameOfEntry(e);
            names.push_back(n != nullptr ? *n : "<none>");
        }
    }
    return names;
}

class ProfileSystemTest : public AppKeychainTest {
public:
    void SetUp() override {
        AppKeychainTest::SetUp();
        fresh();
    }

    // A new manager over new, empty configurations and an empty list.
    void fresh() {
        ext::KeyChainManager::getInstance().deleteItem(ext::kVpnInfoKey);
        VPNManager::resetInstance();
        fake_ = FakeTunnelManagers::make();
        manager_ = VPNManager::shareInstance();
        manager_->setTunnelManagers(fake_);
        manager_->setFrameworkCallBound(kTestBound);
    }

    void storeLocal(const std::vector<std::string> &names) {
        for (const std::string &n : names) {
            ASSERT_TRUE(manager_->saveConfigurationToLocal(profile(n, "198.18.3.3")));
        }
    }

    std::shared_ptr<FakeTunnelManagers> fake_;
    std::shared_ptr<VPNManager> manager_;
};

TEST_F(ProfileSystemTest, SaveCodes) {
    const NEError read_write{"SomeOtherDomain", 5, "store could not be written"};
    struct Case {
        const char *name;
        std::function<void(ProfileSystemTest &)> setup;
        std::optional<ConnectionConfiguration> config;
        int code;
        std::vector<std::string> system;
        std::vector<std::string> local;
    };
    const std::vector<Case> cases = {
        {"new profile",
         [](ProfileSystemTest &) {},
         profile("office"),
         kSaveSucceeded,
         {"office"},
         {"office"}},
        {"name taken in the system",
         [](ProfileSystemTest &t) { t.fake_->add(record("office")); },
         profile("office"),
         kSaveNameTaken,
         {"office"},
         {}},
        {"name only in vpnInfo",
         [](ProfileSystemTest &t) {
             t.storeLocal({"lab", "office"});
         },
         profile("office"),
         kSaveSucceeded,
         {"office"},
         {"lab", "office"}},
        {"no profile", [](ProfileSystemTest &) {}, std::nullopt, kSaveNoName, {}, {}},
        {"nil name",
         [](ProfileSystemTest &) {},
         [] {
             ConnectionConfiguration c = profile("x");
             c.setConnectionName(std::nullopt);
             return c;
         }(),
         kSaveNoName,
         {},
         {}},
        {"empty name", [](ProfileSystemTest &) {}, profile(""), kSaveNoName, {}, {}},
        {"framework read-write failure",
         [](ProfileSystemTest &t) {
             t.fake_->saveFault.error =
                 NEError::vpn(NEVPNError::kConfigurationReadWriteFailed, "no service");
         },
         profile("office"),
         kSaveReadWriteFailed,
         {},
         {}},
        {"code 5 of another domain",
         [read_write](ProfileSystemTest &t) { t.fake_->saveFault.error = read_write; },
         profile("office"),
         kSaveReadWriteFailed,
         {},
         {}},
        {"other save error",
         [](ProfileSystemTest &t) {
             t.fake_->saveFault.error = NEError::vpn(NEVPNError::kConfigurationStale, "stale");
         },
         profile("office"),
         kSaveFailed,
         {},
         {}},
        {"invalid configuration (no server)",
         [](ProfileSystemTest &) {},
         profile("office", ""),
         kSaveFailed,
         {},
         {}},
        {"load of the new configuration fails",
         [](ProfileSystemTest &t) {
             t.fake_->loadFault.error = NEError::vpn(NEVPNError::kConfigurationUnknown, "x");
         },
         profile("office"),
         kSaveFailed,
         {},
         {}},
        {"save never answers",
         [](ProfileSystemTest &t) { t.fake_->saveFault.silent = true; },
         profile("office"),
         kSaveFailed,
         {},
         {}},
        {"vpnInfo save fails: the configuration goes again",
         [](ProfileSystemTest &t) { t.entitleVpnInfo(false); },
         profile("office"),
         kSaveFailed,
         {},
         {}},
        {"list not loadable: the name counts as free",
         [](ProfileSystemTest &t) {
             t.fake_->loadAllFault.error =
                 NEError::vpn(NEVPNError::kConfigurationReadWriteFailed, "x");
         },
         profile("office"),
         kSaveSucceeded,
         {"office"},
         {"office"}},
    };
    for (const Case &c : cases) {
        fresh();
        c.setup(*this);
        const std::vector<FakeRecord> before = fake_->records();
        const int code = manager_->saveConnectionConfiguration(c.config ? &*c.config : nullptr);
        entitleVpnInfo(true);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(systemNames(*fake_), c.system) << c.name;
        EXPECT_EQ(localNames(), c.local) << c.name;
        if (code == kSaveSucceeded) {
            // The configuration names the gateway and the profile, and is the
            // one enabled; the entry is the whole profile.
            const FakeRecord saved = fake_->records().back();
            EXPECT_EQ(saved.protocol->server_address, "198.18.0.1") << c.name;
            EXPECT_EQ(saved.protocol->username, "office") << c.name;
            EXPECT_TRUE(saved.protocol->provider_bundle_identifier.empty()) << c.name;
            EXPECT_EQ(enabledNames(*fake_), std::vector<std::string>{"office"}) << c.name;
            const auto profiles = manager_->getAllConnnectionConfigurations();
            ASSERT_TRUE(profiles) << c.name;
            for (const ConnectionConfiguration &p : *profiles) {
                if (p.connectionName() == "office") {
                    EXPECT_EQ(p, *c.config) << c.name;
                }
            }
        } else if (c.code == kSaveNameTaken) {
            EXPECT_EQ(fake_->saveCalls(), 0) << c.name;
            EXPECT_EQ(fake_->records().front().protocol, before.front().protocol) << c.name;
        }
    }
}

TEST_F(ProfileSystemTest, TheCodesReachTheCompletionOffTheCallersThread) {
    struct Outcome {
        int code;
        bool main;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Outcome> outcomes;
    auto done = [&](int code) {
        std::lock_guard<std::mutex> lock(mu);
        outcomes.push_back({code, ios::is_main_thread()});
        cv.notify_all();
    };
    manager_->saveConnectionConfiguration(profile("office"), done);
    manager_->saveConnectionConfiguration(std::nullopt, done);
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kEventBound, [&] { return outcomes.size() == 2; }));
    std::vector<int> codes = {outcomes[0].code, outcomes[1].code};
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{kSaveSucceeded, kSaveNoName}));
    EXPECT_FALSE(outcomes[0].main || outcomes[1].main);
}

TEST_F(ProfileSystemTest, OverlappingSavesOfDifferentNamesAllLand) {
    constexpr int kSaves = 8;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> codes;
    for (int i = 0; i < kSaves; ++i) {
        manager_->saveConnectionConfiguration(profile("p" + std::to_string(i)), [&](int code) {
            std::lock_guard<std::mutex> lock(mu);
            codes.push_back(code);
            cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kEventBound, [&] { return codes.size() == kSaves; }));
    EXPECT_EQ(codes, std::vector<int>(kSaves, kSaveSucceeded));
    EXPECT_EQ(fake_->records().size(), static_cast<size_t>(kSaves));
    EXPECT_EQ(enabledNames(*fake_).size(), 1u);
    std::vector<std::string> local = localNames();
    std::sort(local.begin(), local.end());
    std::vector<std::string> expected;
    for (int i = 0; i < kSaves; ++i) {
        expected.push_back("p" + std::to_string(i));
    }
    EXPECT_EQ(local, expected);
}

TEST_F(ProfileSystemTest, TheEditChangesBothPlacesOrNeither) {
    const ConnectionConfiguration edited = [] {
        ConnectionConfiguration c = profile("office", "198.18.9.9");
        c.setServerPort(std::string("8443"));
        c.setUserName(std::string("mallory"));
        return c;
    }();
    struct Case {
        const char *name;
        std::function<void(ProfileSystemTest &)> setup;
        bool result;
        bool systemEdited;
        bool localEdited;
    };
    const auto both = [](ProfileSystemTest &t) {
        t.fake_->add(record("lab", "198.18.5.6", true));
        t.fake_->add(record("office"));
        t.storeLocal({"office"});
    };
    const std::vector<Case> cases = {
        {"in both places", both, true, true, true},
        {"system save fails",
         [&](ProfileSystemTest &t) {
             both(t);
             t.fake_->saveFault.error = NEError::vpn(NEVPNError::kConfigurationStale, "stale");
         },
         false, false, false},
        {"system save never answers",
         [&](ProfileSystemTest &t) {
             both(t);
             t.fake_->saveFault.silent = true;
         },
         false, false, false},
        {"list not loadable",
         [&](ProfileSystemTest &t) {
             both(t);
             t.fake_->loadAllFault.error = NEError::vpn(NEVPNError::kConfigurationUnknown, "x");
         },
         false, false, false},
        {"list never answers",
         [&](ProfileSystemTest &t) {
             both(t);
             t.fake_->loadAllFault.silent = true;
         },
         false, false, false},
        {"only in vpnInfo: the keychain decides",
         [](ProfileSystemTest &t) { t.storeLocal({"office"}); }, true, false, true},
        {"only in the system", [](ProfileSystemTest &t) { t.fake_->add(record("office")); }, true,
         true, false},
        {"nowhere", [](ProfileSystemTest &) {}, false, false, false},
    };
    for (const Case &c : cases) {
        fresh();
        c.setup(*this);
        const std::optional<Value> localBefore = storedVpnInfo();
        const std::vector<FakeRecord> systemBefore = fake_->records();
        EXPECT_EQ(manager_->modifyConnectionConfiguration(edited), c.result) << c.name;
        // The fake's completions that came too late must change nothing now.
        fake_->saveFault = {};
        fake_->loadAllFault = {};
        if (c.systemEdited) {
            const FakeRecord office = fake_->records().back();
            EXPECT_EQ(office.protocol->server_address, "198.18.9.9") << c.name;
            // The user name stays the connection name: a start by the system
            // finds the profile by it.
            EXPECT_EQ(office.protocol->username, "office") << c.name;
            EXPECT_EQ(enabledNames(*fake_), std::vector<std::string>{"office"}) << c.name;
        } else {
            EXPECT_EQ(fake_->records().size(), systemBefore.size()) << c.name;
            for (size_t i = 0; i < systemBefore.size(); ++i) {
                EXPECT_EQ(fake_->records()[i].protocol, systemBefore[i].protocol) << c.name;
                EXPECT_EQ(fake_->records()[i].enabled, systemBefore[i].enabled) << c.name;
            }
        }
        if (c.localEdited) {
            const auto profiles = manager_->getAllConnnectionConfigurations();
            ASSERT_TRUE(profiles) << c.name;
            const ConnectionConfiguration &p = profiles->front();
            EXPECT_EQ(p.serverAddress(), std::optional<std::string>("198.18.9.9")) << c.name;
            EXPECT_EQ(p.serverPort(), std::optional<std::string>("8443")) << c.name;
            EXPECT_EQ(p.userName(), std::optional<std::string>("alice")) << c.name;
        } else {
            EXPECT_EQ(storedVpnInfo(), localBefore) << c.name;
        }
    }
}

TEST_F(ProfileSystemTest, TheDeleteRemovesBothOrNeither) {
    struct Case {
        const char *name;
        std::function<void(ProfileSystemTest &)> setup;
        bool result;
        std::vector<std::string> system;
        std::vector<std::string> local;
    };
    const auto both = [](ProfileSystemTest &t) {
        t.fake_->add(record("lab"));
        t.fake_->add(record("office"));
        t.storeLocal({"lab", "office"});
    };
    const std::vector<Case> cases = {
        {"in both places", both, true, {"lab"}, {"lab"}},
        {"remove fails",
         [&](ProfileSystemTest &t) {
             both(t);
             t.fake_->removeFault.error =
                 NEError::vpn(NEVPNError::kConfigurationReadWriteFailed, "x");
         },
         false,
         {"lab", "office"},
         {"lab", "office"}},
        {"remove never answers",
         [&](ProfileSystemTest &t) {
             both(t);
             t.fake_->removeFault.silent = true;
         },
         false,
         {"lab", "office"},
         {"lab", "office"}},
        {"list not loadable",
         [&](ProfileSystemTest &t) {
             both(t);
             t.fake_->loadAllFault.error = NEError::vpn(NEVPNError::kConfigurationUnknown, "x");
         },
         false,
         {"lab", "office"},
         {"lab", "office"}},
        {"only in vpnInfo: the keychain decides",
         [](ProfileSystemTest &t) { t.storeLocal({"office"}); },
         true,
         {},
         {}},
        {"only in the system",
         [](ProfileSystemTest &t) { t.fake_->add(record("office")); },
         true,
         {},
         {}},
        {"nowhere", [](ProfileSystemTest &) {}, false, {}, {}},
    };
    for (const Case &c : cases) {
        fresh();
        c.setup(*this);
        EXPECT_EQ(manager_->deleteConnectionConfigurationByConnectionName("office"), c.result)
            << c.name;
        EXPECT_EQ(systemNames(*fake_), c.system) << c.name;
        EXPECT_EQ(localNames(), c.local) << c.name;
    }
}

TEST_F(ProfileSystemTest, NoEditOrDeleteReachesAConfigurationWithoutAName) {
    fake_->add(record(""));
    storeLocal({""});
    EXPECT_FALSE(manager_->modifyConnectionConfiguration(profile("", "198.18.9.9")));
    EXPECT_FALSE(manager_->deleteConnectionConfigurationByConnectionName(""));
    EXPECT_EQ(fake_->records().size(), 1u);
    EXPECT_EQ(fake_->records().front().protocol->server_address, "198.18.5.5");
    EXPECT_EQ(localNames(), std::vector<std::string>{""});
}

TEST_F(ProfileSystemTest, EditAndDeleteReportThroughTheirCompletions) {
    fake_->add(record("office"));
    storeLocal({"office"});
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    auto note = [&](std::string e) {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(std::move(e));
        cv.notify_all();
    };
    manager_->modifyConnectionConfiguration(profile("office", "198.18.4.4"), [&](bool ok) {
        note(std::string("edit ") + (ok ? "YES" : "NO"));
        manager_->deleteConnectionConfigurationByConnectionName(
            "office", [&](bool ok2) { note(std::string("delete ") + (ok2 ? "YES" : "NO")); });
    });
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kEventBound, [&] { return events.size() == 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"edit YES", "delete YES"}));
    EXPECT_TRUE(fake_->records().empty());
    EXPECT_EQ(manager_->getAllConnnectionConfigurations(), std::nullopt);
}

TEST_F(ProfileSystemTest, EnablingMakesOneConfigurationTheEnabledOne) {
    fake_->add(record("lab", "198.18.5.6", true));
    fake_->add(record("office"));
    manager_->modifyConnectionEnabledInSystem("office");
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    while (!ConsoleCapture::has("modifyConnectionEnabledInSystem success") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(enabledNames(*fake_), std::vector<std::string>{"office"});
    EXPECT_TRUE(ConsoleCapture::has("modifyConnectionEnabledInSystem connectionName : office"));

    const int saves = fake_->saveCalls();
    manager_->modifyConnectionEnabledInSystem("nobody");
    while (!ConsoleCapture::has("modifyConnectionEnabledInSystem connectionName not found") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ConsoleCapture::has("modifyConnectionEnabledInSystem connectionName not found"));
    EXPECT_EQ(fake_->saveCalls(), saves);
    EXPECT_EQ(enabledNames(*fake_), std::vector<std::string>{"office"});
}

TEST_F(ProfileSystemTest, NoSaveWritesThePasswordToTheLog) {
    const std::string secret = "9A8B7C6D5E4F30211203F4E5D6C7B8A9";
    ConnectionConfiguration c = profile("office");
    c.setPassword(secret);
    ASSERT_EQ(manager_->saveConnectionConfiguration(&c), kSaveSucceeded);
    ASSERT_TRUE(manager_->modifyConnectionConfiguration(c));
    const std::string log = logText();
    EXPECT_NE(log.find("passWord = <32 characters>"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret.substr(0, 12)), std::string::npos);
    for (const std::string &line : ConsoleCapture::all()) {
        EXPECT_EQ(line.find(secret.substr(0, 12)), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace pelk::app::test
