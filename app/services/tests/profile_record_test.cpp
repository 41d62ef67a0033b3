// The profile record and its dictionary form, and the steps on the shared
// list "vpnInfo": reading whatever another writer left, replacing in place,
// the edit's and the delete's halves, the hand-over key's first creation,
// and read-modify-writes that never lose each other's changes.
#include <gtest/gtest.h>

#include <thread>

#include "app/services/connection_configuration.h"
#include "app/services/tests/app_keychain_fixture.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/handover_cipher.h"
#include "extension/shared/keychain_manager.h"
#include "ios_layer/foundation/keyed_archive.h"

namespace pelk::app::test {
namespace {

using ios::Array;
using ios::Data;
using ios::Dictionary;
using ios::Value;

Dictionary entry(const std::string &name, const std::string &server = "198.18.0.1",
                 const std::string &password = "") {
    return Dictionary{{"connectionName", Value(name)},  {"connectionType", Value("SSL")},
                      {"userName", Value("alice")},     {"passWord", Value(password)},
                      {"serverAddress", Value(server)}, {"serverPort", Value("443")},
                      {"transferMode", Value("1")},     {"autoReconnect", Value("1")},
                      {"isSecurity", Value("0")}};
}

ConnectionConfiguration profile(const std::string &name, const std::string &server = "198.18.0.1") {
    ConnectionConfiguration c;
    c.setConnectionName(name);
    c.setConnectionType(std::string("SSL"));
    c.setServerAddress(server);
    c.setServerPort(std::string("443"));
    return c;
}

std::vector<std::string> namesOf(const std::optional<std::vector<ConnectionConfiguration>> &list) {
    std::vector<std::string> names;
    if (list) {
        for (const ConnectionConfiguration &c : *list) {
            names.push_back(c.connectionName().value_or("<nil>"));
        }
    }
    return names;
}

std::optional<Value> storedVpnInfo() {
    return ext::KeyChainManager::getInstance().load(ext::kVpnInfoKey);
}

TEST(ConnectionConfigurationTest, InitHasTheDefaultsAndNineKeys) {
    const ConnectionConfiguration c;
    EXPECT_TRUE(c.autoReconnect());
    EXPECT_FALSE(c.isSecurity());
    EXPECT_EQ(c.transferMode(), 0u);
    for (const auto *text : {&c.userName(), &c.password(), &c.connectionName(), &c.connectionType(),
                             &c.serverAddress(), &c.serverPort()}) {
        EXPECT_EQ(*text, std::optional<std::string>(""));
    }
    const Dictionary d = ConnectionConfiguration::transConfigToDictionary(c);
    EXPECT_EQ(d, (Dictionary{{"connectionName", Value("")},
                             {"connectionType", Value("")},
                             {"userName", Value("")},
                             {"passWord", Value("")},
                             {"serverAddress", Value("")},
                             {"serverPort", Value("")},
                             {"transferMode", Value("0")},
                             {"autoReconnect", Value("1")},
                             {"isSecurity", Value("0")}}));
    EXPECT_EQ(ConnectionConfiguration::transConfigToDictionary(nullptr), std::nullopt);
}

TEST(ConnectionConfigurationTest, RecordToDictionaryFormatsAndLeavesNilFieldsOut) {
    ConnectionConfiguration c = profile("office", "vpn.example");
    c.setUserName(std::string("bob"));
    c.setPassword(std::string(64, 'A'));
    c.setTransferMode(2);
    c.setAutoReconnect(false);
    c.setIsSecurity(true);
    Dictionary d = *ConnectionConfiguration::transConfigToDictionary(&c);
    EXPECT_EQ(d, (Dictionary{{"connectionName", Value("office")},
                             {"connectionType", Value("SSL")},
                             {"userName", Value("bob")},
                             {"passWord", Value(std::string(64, 'A'))},
                             {"serverAddress", Value("vpn.example")},
                             {"serverPort", Value("443")},
                             {"transferMode", Value("2")},
                             {"autoReconnect", Value("0")},
                             {"isSecurity", Value("1")}}));
    // Back again: the same record.
    EXPECT_EQ(ConnectionConfiguration::transDictionaryToConfig(d), c);

    c.setServerPort(std::nullopt);
    c.setPassword(std::nullopt);
    d = ConnectionConfiguration::transConfigToDictionary(c);
    EXPECT_EQ(d.count("serverPort"), 0u);
    EXPECT_EQ(d.count("passWord"), 0u);
    EXPECT_EQ(d.size(), 7u);
}

TEST(ConnectionConfigurationTest, DictionaryToRecordReadsKnownFormsAndDefaultsTheRest) {
    struct Case {
        const char *name;
        Dictionary in;
        uint64_t mode;
        bool autoReconnect;
        bool isSecurity;
        std::string userName;
        std::string port;
    };
    const Dictionary full = entry("office");
    auto with = [&](std::initializer_list<std::pair<const std::string, Value>> changes,
                    std::initializer_list<const char *> removed = {}) {
        Dictionary d = full;
        for (const auto &[k, v] : changes) {
            d[k] = v;
        }
        for (const char *k : removed) {
            d.erase(k);
        }
        return d;
    };
    const std::vector<Case> cases = {
        {"as stored", full, 1, true, false, "alice", "443"},
        {"mode 2", with({{"transferMode", Value("2")}}), 2, true, false, "alice", "443"},
        {"mode 3 is 0", with({{"transferMode", Value("3")}}), 0, true, false, "alice", "443"},
        {"mode x is 0", with({{"transferMode", Value("x")}}), 0, true, false, "alice", "443"},
        {"mode with a space is 0", with({{"transferMode", Value(" 1")}}), 0, true, false, "alice",
         "443"},
        {"mode as a number is 0", with({{"transferMode", Value(int64_t{2})}}), 0, true, false,
         "alice", "443"},
        {"no mode", with({}, {"transferMode"}), 0, true, false, "alice", "443"},
        {"no autoReconnect is off", with({}, {"autoReconnect"}), 1, false, false, "alice", "443"},
        {"switches as truth words",
         with({{"autoReconnect", Value("YES")}, {"isSecurity", Value("true")}}), 1, true, true,
         "alice", "443"},
        {"switch 0", with({{"autoReconnect", Value("0")}}), 1, false, false, "alice", "443"},
        {"switch not a string", with({{"autoReconnect", Value(true)}}), 1, false, false, "alice",
         "443"},
        {"text not a string reads as absent",
         with({{"userName", Value(Data{1, 2})}, {"serverPort", Value(int64_t{443})}}), 1, true,
         false, "", ""},
        {"missing texts are empty", with({}, {"userName", "serverPort"}), 1, true, false, "", ""},
        {"empty dictionary", Dictionary{}, 0, false, false, "", ""},
    };
    for (const Case &c : cases) {
        const ConnectionConfiguration r = ConnectionConfiguration::transDictionaryToConfig(c.in);
        EXPECT_EQ(r.transferMode(), c.mode) << c.name;
        EXPECT_EQ(r.autoReconnect(), c.autoReconnect) << c.name;
        EXPECT_EQ(r.isSecurity(), c.isSecurity) << c.name;
        EXPECT_EQ(r.userName(), std::optional<std::string>(c.userName)) << c.name;
        EXPECT_EQ(r.serverPort(), std::optional<std::string>(c.port)) << c.name;
        // A record read from a dictionary never holds a nil text.
        EXPECT_TRUE(r.connectionName() && r.password() && r.connectionType() && r.serverAddress())
            << c.name;
    }
}

TEST(ConnectionConfigurationTest, TheLogFormShowsThePasswordByItsLengthOnly) {
    const std::string secret = "3F2A9C0D11E4B7A85D6E0F9A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E";
    ConnectionConfiguration c = profile("office");
    c.setPassword(secret);
    const std::string text = c.logDescription();
    EXPECT_EQ(text.find(secret.substr(0, 8)), std::string::npos) << text;
    EXPECT_NE(text.find("passWord = <64 characters>"), std::string::npos) << text;
    EXPECT_NE(text.find("connectionName = \"office\""), std::string::npos) << text;
    c.setPassword(std::nullopt);
    EXPECT_NE(c.logDescription().find("passWord = (null)"), std::string::npos);
}

using VpnInfoTest = AppKeychainTest;

TEST_F(VpnInfoTest, WhatIsNoListReadsAsNoProfilesAndTheNextSaveStartsANewOne) {
    struct Case {
        const char *name;
        std::function<void()> store;
    };
    const std::vector<Case> cases = {
        {"absent", [] {}},
        {"undecodable",
         [this] {
             storeRawVpnInfo({'b', 'p', 'l', 'i', 's', 't', 0, 0, 1});
         }},
        {"a string",
         [] { ext::KeyChainManager::getInstance().save(ext::kVpnInfoKey, Value("x")); }},
        {"a dictionary",
         [] { ext::KeyChainManager::getInstance().save(ext::kVpnInfoKey, Value(entry("a"))); }},
        {"an empty array",
         [] { ext::KeyChainManager::getInstance().save(ext::kVpnInfoKey, Value(Array{})); }},
        {"only entries that are no dictionaries",
         [] {
             ext::KeyChainManager::getInstance().save(ext::kVpnInfoKey,
                                                      Value(Array{Value("a"), Value(Data{1})}));
         }},
    };
    for (const Case &c : cases) {
        ext::KeyChainManager::getInstance().deleteItem(ext::kVpnInfoKey);
        c.store();
        auto manager = VPNManager::shareInstance();
        EXPECT_EQ(manager->getAllConnnectionConfigurations(), std::nullopt) << c.name;
        EXPECT_EQ(manager->modifyConfigurationInLocal(profile("a")), VpnInfoStep::kNotFound)
            << c.name;
        EXPECT_EQ(manager->deleteConfigurationInLocal("a"), VpnInfoStep::kNotFound) << c.name;
        ASSERT_TRUE(manager->saveConfigurationToLocal(profile("office"))) << c.name;
        EXPECT_EQ(namesOf(manager->getAllConnnectionConfigurations()),
                  std::vector<std::string>{"office"})
            << c.name;
    }
}

TEST_F(VpnInfoTest, ASaveReplacesItsNameInPlaceAndAppendsANewOne) {
    auto manager = VPNManager::shareInstance();
    // Entries another writer left that are no profiles stay where they are.
    ASSERT_EQ(ext::KeyChainManager::getInstance().save(
                  ext::kVpnInfoKey, Value(Array{Value(entry("a")), Value("junk"), Value(entry("b")),
                                                Value(entry("a"))})),
              ios::errSecSuccess);
    EXPECT_EQ(namesOf(manager->getAllConnnectionConfigurations()),
              (std::vector<std::string>{"a", "b", "a"}));

    ConnectionConfiguration a = profile("a", "198.18.7.7");
    a.setTransferMode(2);
    ASSERT_TRUE(manager->saveConfigurationToLocal(a));
    ASSERT_TRUE(manager->saveConfigurationToLocal(profile("c")));
    const std::optional<Value> stored = storedVpnInfo();
    ASSERT_TRUE(stored && stored->as_array());
    const Array &list = *stored->as_array();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0], Value(ConnectionConfiguration::transConfigToDictionary(a)));
    EXPECT_EQ(list[1], Value("junk"));
    EXPECT_EQ(list[2], Value(entry("b")));
    EXPECT_EQ(list[3], Value(entry("a")));  // only the first of a name is replaced
    EXPECT_EQ(*connectionNameOfEntry(list[4]), "c");
    EXPECT_TRUE(ConsoleCapture::has("save status : 0"));
}

TEST_F(VpnInfoTest, TheEditKeepsTheCredentialsAndTheDeleteRemovesTheEntry) {
    auto manager = VPNManager::shareInstance();
    Dictionary office = entry("office", "198.18.0.1", "ABCDEF");
    office["autoReconnect"] = Value("0");
    ASSERT_EQ(ext::KeyChainManager::getInstance().save(
                  ext::kVpnInfoKey, Value(Array{Value(entry("lab")), Value(office)})),
              ios::errSecSuccess);

    ConnectionConfiguration edited = profile("office", "198.18.9.9");
    edited.setServerPort(std::nullopt);
    edited.setUserName(std::string("mallory"));
    edited.setPassword(std::string("00"));
    edited.setAutoReconnect(true);
    edited.setTransferMode(2);
    edited.setIsSecurity(true);
    EXPECT_EQ(manager->modifyConfigurationInLocal(edited), VpnInfoStep::kSaved);
    Dictionary expected = office;
    expected["serverAddress"] = Value("198.18.9.9");
    expected.erase("serverPort");
    expected["transferMode"] = Value("2");
    expected["isSecurity"] = Value("1");
    EXPECT_EQ(*storedVpnInfo(), Value(Array{Value(entry("lab")), Value(expected)}));
    EXPECT_TRUE(ConsoleCapture::has("edit status : 0"));

    EXPECT_EQ(manager->modifyConfigurationInLocal(profile("nobody")), VpnInfoStep::kNotFound);
    EXPECT_EQ(manager->changeConfigurationInLocal("nobody", [](Dictionary &) { ADD_FAILURE(); }),
              VpnInfoStep::kNotFound);
    EXPECT_EQ(manager->deleteConfigurationInLocal("nobody"), VpnInfoStep::kNotFound);
    EXPECT_EQ(manager->deleteConfigurationInLocal("lab"), VpnInfoStep::kSaved);
    EXPECT_EQ(*storedVpnInfo(), Value(Array{Value(expected)}));
    EXPECT_TRUE(ConsoleCapture::has("delet status : 0"));
    EXPECT_EQ(manager->deleteConfigurationInLocal("office"), VpnInfoStep::kSaved);
    EXPECT_EQ(manager->getAllConnnectionConfigurations(), std::nullopt);
}

TEST_F(VpnInfoTest, AFailedKeychainSaveIsReported) {
    auto manager = VPNManager::shareInstance();
    entitleVpnInfo(false);
    EXPECT_FALSE(manager->saveConfigurationToLocal(profile("office")));
    EXPECT_EQ(manager->getAllConnnectionConfigurations(), std::nullopt);
    entitleVpnInfo(true);
    EXPECT_EQ(manager->getAllConnnectionConfigurations(), std::nullopt);
}

TEST_F(VpnInfoTest, AHandOverKeyMadeNowBlanksEveryStoredPassword) {
    auto manager = VPNManager::shareInstance();
    Dictionary no_password = entry("c");
    no_password.erase("passWord");
    const Value before(Array{Value(entry("a", "198.18.0.1", "AAAA")), Value("junk"),
                             Value(entry("b", "198.18.0.1", "")), Value(no_password)});
    ASSERT_EQ(ext::KeyChainManager::getInstance().save(ext::kVpnInfoKey, before),
              ios::errSecSuccess);
    ASSERT_FALSE(ext::LoadHandOverKey());

    ASSERT_TRUE(manager->prepareHandOverKey());
    const std::optional<ext::HandOverKey> key = ext::LoadHandOverKey();
    ASSERT_TRUE(key);
    const Value blanked(Array{Value(entry("a", "198.18.0.1", "")), Value("junk"),
                              Value(entry("b", "198.18.0.1", "")), Value(no_password)});
    EXPECT_EQ(*storedVpnInfo(), blanked);

    // With the key in place a password saved now stays, and so does the key.
    ConnectionConfiguration a = profile("a");
    a.setPassword(*ext::EncryptPasswordHex("secret", *key));
    ASSERT_TRUE(manager->saveConfigurationToLocal(a));
    ASSERT_TRUE(manager->prepareHandOverKey());
    EXPECT_EQ(ext::LoadHandOverKey(), key);
    const auto profiles = manager->getAllConnnectionConfigurations();
    ASSERT_TRUE(profiles);
    EXPECT_EQ(ext::DecryptPasswordHex(*profiles->front().password(), *key),
              std::optional<std::string>("secret"));
}

TEST_F(VpnInfoTest, WithoutTheListTheKeyIsNotMadeAndThePasswordsStay) {
    auto manager = VPNManager::shareInstance();
    ASSERT_EQ(ext::KeyChainManager::getInstance().save(
                  ext::kVpnInfoKey, Value(Array{Value(entry("a", "198.18.0.1", "AAAA"))})),
              ios::errSecSuccess);
    // The list cannot be read, so its passwords cannot be blanked: no key
    // may be made that they would outlive.
    entitleVpnInfo(false);
    EXPECT_FALSE(manager->prepareHandOverKey());
    EXPECT_FALSE(ext::LoadHandOverKey());
    entitleVpnInfo(true);
    EXPECT_EQ(*storedVpnInfo(), Value(Array{Value(entry("a", "198.18.0.1", "AAAA"))}));
    EXPECT_TRUE(manager->prepareHandOverKey());
    EXPECT_TRUE(ext::LoadHandOverKey());
    EXPECT_EQ(*storedVpnInfo(), Value(Array{Value(entry("a", "198.18.0.1", ""))}));
}

TEST_F(VpnInfoTest, ConcurrentChangesAreNeverLost) {
    auto manager = VPNManager::shareInstance();
    ASSERT_TRUE(manager->saveConfigurationToLocal(profile("base")));
    constexpr int kWriters = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([i, manager] {
            ConnectionConfiguration c = profile("p" + std::to_string(i));
            EXPECT_TRUE(manager->saveConfigurationToLocal(c));
            // A second writer of the same item, as a screen or the extension
            // changes one field of one entry.
            EXPECT_EQ(manager->changeConfigurationInLocal(
                          "p" + std::to_string(i),
                          [](Dictionary &e) { e["autoReconnect"] = Value("0"); }),
                      VpnInfoStep::kSaved);
            ConnectionConfiguration edited = c;
            edited.setServerAddress(std::string("198.18.1.") + std::to_string(i));
            EXPECT_EQ(manager->modifyConfigurationInLocal(edited), VpnInfoStep::kSaved);
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    const auto profiles = manager->getAllConnnectionConfigurations();
    ASSERT_TRUE(profiles);
    ASSERT_EQ(profiles->size(), static_cast<size_t>(kWriters + 1));
    for (const ConnectionConfiguration &c : *profiles) {
        if (c.connectionName() == "base") {
            continue;
        }
        const std::string n = c.connectionName()->substr(1);
        EXPECT_EQ(c.serverAddress(), std::optional<std::string>("198.18.1." + n));
        EXPECT_FALSE(c.autoReconnect()) << n;
    }
}

}  // namespace
}  // namespace pelk::app::test
