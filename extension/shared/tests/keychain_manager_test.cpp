/*
 * Drives KeyChainManager's save, load, update, delete and version calls against a keychain kept in
 * a fresh temporary folder, and checks values, status codes and console lines. The fixture sets
 * the process-wide state (home folder, access groups, bundle info, console writer) before each
 * test, and several tests change it on the way. Sharing between programs is tested with forked
 * children that take other access groups and report back through their exit code. A child's memory
 * is its own, so what parent and child exchange goes through the keychain's files. The last tests
 * look for a leaked password and feed damaged archives to the fuzz entry point.
 */
#include "extension/shared/keychain_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "extension/shared/fuzz/fuzz_entries.h"
#include "extension/shared/console.h"
#include "extension/shared/tests/console_capture.h"
#include "extension/shared/documents.h"
#include "extension/shared/log_service.h"
#include "extension/shared/tests/test_dir.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/keyed_archive.h"

namespace pelk::ext {
namespace {

namespace fs = std::filesystem;
using ios::Array;
using ios::Dictionary;
using ios::Keychain;
using ios::KeychainItem;
using test::ConsoleCapture;

// A text distinctive enough that finding it in a file or a console line can only mean the password
// was leaked there.
const std::string kCanary = "canary-Pa55w0rd-7f3c";

// Each value is a string, the numbers and flags too. The result depends on the two arguments
// alone, so IsWholeList can rebuild a profile from its name and compare the whole dictionary.
Dictionary Profile(const std::string &name, const std::string &password = "") {
    return Dictionary{{"connectionName", Value(name)},     {"connectionType", Value("SSL")},
                      {"userName", Value("alice")},        {"password", Value(password)},
                      {"vpnAddress", Value("198.18.0.1")}, {"vpnPort", Value("443")},
                      {"TransMode", Value("0")},           {"autoReconnect", Value("1")},
                      {"isSecurity", Value("0")}};
}

std::string Shared(std::string_view suffix) {
    return std::string(kAppIdentifierPrefix) + "." + std::string(suffix);
}

// Runs body in a child process with the given entitlements; true when the
// child reports success.
bool InChild(const std::vector<std::string> &groups, const std::function<bool()> &body) {
    // The child starts with a copy of the parent's memory, so body may use captured references.
    // What it changes in memory, such as the access groups, does not reach the parent.
    pid_t pid = fork();
    if (pid == 0) {
        set_console_enabled(false);
        ios::set_keychain_access_groups(groups);
        // _exit skips exit handlers and the destructors of the fixture and static objects, which
        // belong to the parent. It also keeps the child from running the rest of the test.
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    // A failed fork gives -1, which must be ruled out before waitpid, where -1 would mean any
    // child. A child ended by a signal fails WIFEXITED and counts as a failure.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Each test is the app with its own state folder and log file.
class KeyChainManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // The keychain's files follow this variable: tests below find them under home/keychain in
        // the temporary folder.
        setenv("PELK_HOME", (dir_.path() + "/home").c_str(), 1);
        // Groups and bundle info are set anew for each test because some tests replace them and
        // TearDown does not put them back.
        ios::set_keychain_access_groups(app_keychain_access_groups());
        KeyChainManager::setBundleInfo({std::string(kAppBundleIdentifier), std::nullopt});
        set_application_container(kAppContainer);
        ConsoleCapture::clear();
        set_console_writer(&ConsoleCapture::write);
        log_folder_ = applicationDocumentsDirectory();
        ASSERT_EQ(PelkClient_Service_Init(log_folder_.c_str(), kAppLogFileName, kAppLogType), 0);
    }
    void TearDown() override {
        PelkClient_Service_ResetForTest();
        set_console_writer(nullptr);
        unsetenv("PELK_HOME");
    }

    std::string LogText() { return test::ReadFile(log_folder_ + "/" + kAppLogFileName); }

    KeyChainManager &kc() { return KeyChainManager::getInstance(); }

    test::TempDir dir_;
    std::string log_folder_;
};

// Each key is saved twice with values of different shape, such as a string and then an array, so
// the second save must replace the type as well as the content. The empty array and empty
// dictionary must come back as present values, distinct from nullopt for a missing item.
TEST_F(KeyChainManagerTest, TheFourItemsRoundTripAndReplaceAnyType) {
    struct Case {
        std::string_view key;
        Value first;
        Value second;
    };
    const std::vector<Case> cases = {
        {kVpnInfoKey, Value(Array{Value(Profile("office"))}), Value(Array{})},
        {kLogLevelKey, Value("3"), Value(Array{Value("4")})},
        {kTransBridgeForUIKey,
         Value(Dictionary{{"source", Value("appex")},
                          {"type", Value("cnem")},
                          {"result", Value("458752")},
                          {"content", Value("0")}}),
         Value("text now")},
        {kTransBridgeForAppexKey,
         Value(Dictionary{{"source", Value("ui")},
                          {"type", Value("auth")},
                          {"content", Value(Dictionary{{"username", Value("alice")},
                                                       {"password", Value("0011AABB")}})}}),
         Value(Dictionary{})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(kc().load(c.key), std::nullopt);
        ASSERT_EQ(kc().save(c.key, c.first), ios::errSecSuccess);
        EXPECT_EQ(kc().load(c.key), c.first);
        ASSERT_EQ(kc().save(c.key, c.second), ios::errSecSuccess);
        EXPECT_EQ(kc().load(c.key), c.second);
        kc().deleteItem(c.key);
        EXPECT_EQ(kc().load(c.key), std::nullopt);
    }
    EXPECT_TRUE(ConsoleCapture::has("save accessGroup : " + Shared(kVPNConfigGroupSuffix)));
    EXPECT_TRUE(ConsoleCapture::has("save status : 0"));
    EXPECT_TRUE(ConsoleCapture::has("delete config status : 0"));
    // Loading what was never saved is no error.
    EXPECT_FALSE(ConsoleCapture::has("failed"));
}

TEST_F(KeyChainManagerTest, GroupsOfTheKeys) {
    struct Case {
        std::string_view key;
        std::optional<std::string> group;
    };
    // Four keys map to three groups: the profile list and the log level share one, while each
    // bridge key has its own. An unknown key has no group.
    const std::vector<Case> cases = {
        {kVpnInfoKey, Shared(kVPNConfigGroupSuffix)},
        {kLogLevelKey, Shared(kVPNConfigGroupSuffix)},
        {kTransBridgeForUIKey, Shared(kBridgeForUIGroupSuffix)},
        {kTransBridgeForAppexKey, Shared(kBridgeForAppexGroupSuffix)},
        {"other", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kc().groupName(c.key), c.group) << c.key;
    }
    // A key outside the four: every operation fails.
    EXPECT_EQ(kc().save("other", Value("x")), ios::errSecMissingEntitlement);
    // load gives nullopt for a refused key just as for a missing item; the status codes of save
    // and update tell the two apart.
    EXPECT_EQ(kc().load("other"), std::nullopt);
    EXPECT_EQ(kc().update("other", [](auto &) { return true; }), ios::errSecMissingEntitlement);
    kc().deleteItem("other");
    // The outcome of deleteItem is read from its console line. The number -34018 is
    // errSecMissingEntitlement.
    EXPECT_TRUE(ConsoleCapture::has("delete config status : -34018"));

    // The key serves as both service and account, and the access group is left unset. A caller
    // that goes to the store directly must fill the group in, as the test of unreadable values
    // does.
    const ios::KeychainQuery q = KeyChainManager::getKeychainQuery("vpnInfo");
    EXPECT_EQ(q.service, "vpnInfo");
    EXPECT_EQ(q.account, "vpnInfo");
    EXPECT_EQ(q.access_group, std::nullopt);
    EXPECT_EQ(q.accessible, ios::Accessible::kAfterFirstUnlock);
}

TEST_F(KeyChainManagerTest, TheProbeItemIsMadeOnFirstUse) {
    Keychain store = Keychain::for_process();
    ios::KeychainQuery probe;
    probe.service = "";
    probe.account = std::string(kAccessGroupProbeAccount);
    KeychainItem found;
    // Looked up before any manager call, the probe must be missing; this shows that the save below
    // is what creates it.
    EXPECT_EQ(store.copy_matching(probe, &found), ios::errSecItemNotFound);
    ASSERT_EQ(kc().save(kLogLevelKey, Value("3")), ios::errSecSuccess);
    ASSERT_EQ(store.copy_matching(probe, &found), ios::errSecSuccess);
    // The probe lands in the first of the program's access groups, so its stored group reveals the
    // prefix the program runs under. Its accessibility is the this-device form, unlike that of the
    // items themselves.
    EXPECT_EQ(found.access_group, app_keychain_access_groups().front());
    EXPECT_EQ(found.accessible, ios::Accessible::kAfterFirstUnlockThisDeviceOnly);
}

TEST_F(KeyChainManagerTest, GroupNameFallsBackToTheBundlePrefix) {
    // Without groups the probe cannot be stored, so the name has to be built from the prefix in
    // the bundle info.
    ios::set_keychain_access_groups({});  // no probe can be made
    KeyChainManager::setBundleInfo({"com.pelk.pelkclient", "TEAMPREFIX."});
    EXPECT_EQ(KeyChainManager::getAccessGroupName(kVPNConfigGroupSuffix),
              "TEAMPREFIX." + std::string(kVPNConfigGroupSuffix));
    // The prefix carries its own trailing dot and the suffix is simply appended. Without a suffix
    // the bare prefix comes back, dot included.
    EXPECT_EQ(KeyChainManager::getAccessGroupName(std::nullopt), "TEAMPREFIX.");
    EXPECT_TRUE(ConsoleCapture::has("getAccessGroupName get from keychain failed"));
    KeyChainManager::setBundleInfo({"com.pelk.pelkclient", std::nullopt});
    // With neither a probe nor a bundle prefix the result is an empty string, not the suffix on
    // its own.
    EXPECT_EQ(KeyChainManager::getAccessGroupName(kVPNConfigGroupSuffix), "");
    EXPECT_TRUE(ConsoleCapture::has("getAccessGroupName prefix is nil"));
    // And the operations fail rather than reach some other group.
    EXPECT_EQ(kc().save(kVpnInfoKey, Value(Array{})), ios::errSecMissingEntitlement);
}

TEST_F(KeyChainManagerTest, BundleIdentifierReplacesTheFirstTwoParts) {
    struct Case {
        const char *bundle;
        const char *id;
        const char *expected;
    };
    // For org.example.app the first two parts, org.example, take the place of com.pelk and the
    // rest of the identifier stays. If either the bundle or the identifier has fewer than two
    // parts, as with "single" or an empty bundle, the identifier comes back unchanged.
    const std::vector<Case> cases = {
        {"org.example.app", "com.pelk.pelkclient.GenericKeychain",
         "org.example.pelkclient.GenericKeychain"},
        {"org.example", "com.pelk", "org.example"},
        {"single", "com.pelk.x", "com.pelk.x"},
        {"org.example.app", "single", "single"},
        {"", "com.pelk.x", "com.pelk.x"},
    };
    for (const auto &c : cases) {
        KeyChainManager::setBundleInfo({c.bundle, std::nullopt});
        EXPECT_EQ(KeyChainManager::keyChainKeyReplaceBundleID(c.id), c.expected) << c.bundle;
    }
}

TEST_F(KeyChainManagerTest, OlderGroupLookupNeedsItsProbe) {
    // Unlike getAccessGroupName, this lookup does not create its probe. It returns an empty string
    // and logs -25300, which is errSecItemNotFound.
    EXPECT_EQ(KeyChainManager::getAccessGroup("VPNConfig"), "");
    EXPECT_TRUE(ConsoleCapture::has("getAccessGroup status : -25300"));
    Keychain store = Keychain::for_process();
    ios::KeychainQuery probe;
    probe.service = "";
    probe.account = std::string(kOldAccessGroupProbeAccount);
    // The probe needs no content, since it is the item's access group that matters.
    ASSERT_EQ(store.add(probe, {}), ios::errSecSuccess);
    KeyChainManager::setBundleInfo({"com.pelk.pelkclient", std::nullopt});
    // The bundle info holds no prefix here, and the same suffix gave an empty string before the
    // probe was added, so the answer depends on the probe.
    EXPECT_EQ(KeyChainManager::getAccessGroup("VPNConfig"), "PELKCLIENT.com.pelk.VPNConfig");
}

TEST_F(KeyChainManagerTest, UnreadableValuesReadAsAbsentWithALogLine) {
    Keychain store = Keychain::for_process();
    ios::KeychainQuery q = KeyChainManager::getKeychainQuery(kVpnInfoKey);
    // With the group filled in, the raw bytes go to the very item that load reads, past the
    // archiving step that save would apply.
    q.access_group = Shared(kVPNConfigGroupSuffix);
    const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h'};
    ASSERT_EQ(store.set(q, junk), ios::errSecSuccess);
    EXPECT_EQ(kc().load(kVpnInfoKey), std::nullopt);
    EXPECT_TRUE(ConsoleCapture::has(
        "Unarchive of vpnInfo failed: the archive is not a binary property list"));
    EXPECT_NE(LogText().find("[ERR] WORKSPACE: "), std::string::npos);
    EXPECT_NE(LogText().find("Unarchive of vpnInfo failed"), std::string::npos);

    // A damaged item file reads the same way, and the next save mends it.
    ASSERT_EQ(kc().save(kVpnInfoKey, Value(Array{})), ios::errSecSuccess);
    const std::string group_dir = dir_.path() + "/home/keychain/" + Shared(kVPNConfigGroupSuffix);
    for (const auto &e : fs::directory_iterator(group_dir)) {
        if (e.path().extension() == ".item") {
            // Cutting the last byte damages the stored file itself rather than the archive inside
            // it, hence the different message expected below.
            fs::resize_file(e.path(), fs::file_size(e.path()) - 1);
        }
    }
    EXPECT_EQ(kc().load(kVpnInfoKey), std::nullopt);
    EXPECT_TRUE(ConsoleCapture::has("Unarchive of vpnInfo failed: the stored item cannot be read"));
    // A save must not depend on reading the old value, or a damaged item could not be replaced.
    ASSERT_EQ(kc().save(kVpnInfoKey, Value(Array{Value("x")})), ios::errSecSuccess);
    EXPECT_EQ(kc().load(kVpnInfoKey), Value(Array{Value("x")}));
}

TEST_F(KeyChainManagerTest, ObjectsTheArchiveCannotHoldAreRefused) {
    ASSERT_EQ(kc().save(kLogLevelKey, Value("3")), ios::errSecSuccess);
    // The explicit length 3 keeps the zero byte inside the string; built from the literal alone it
    // would end after "a". Such a string is refused before the stored item is touched.
    EXPECT_EQ(kc().save(kLogLevelKey, Value(std::string("a\0b", 3))), ios::errSecParam);
    EXPECT_EQ(kc().load(kLogLevelKey), Value("3"));  // the old value stays
    // The data alone is already as long as the archive limit, so the archive's own structure
    // around it takes it over.
    const Value big(ios::Data(ios::kArchiveMaxBytes, 0));
    EXPECT_EQ(kc().save(kLogLevelKey, big), ios::errSecParam);
    EXPECT_EQ(kc().load(kLogLevelKey), Value("3"));
    EXPECT_EQ(kc().update(kLogLevelKey,
                          [](std::optional<Value> &v) {
                              // The byte 0xff cannot occur in UTF-8. Here the refusal comes after
                              // the callback has run, and the stored value must survive that too.
                              v = Value(std::string("\xff"));
                              return true;
                          }),
              ios::errSecParam);
    EXPECT_EQ(kc().load(kLogLevelKey), Value("3"));
}

// Walks through the contract of update's callback: it receives nullopt for a missing item, true
// stores what it leaves behind, and false drops its changes.
TEST_F(KeyChainManagerTest, UpdateChangesInPlace) {
    ASSERT_EQ(kc().update(kVpnInfoKey,
                          [](std::optional<Value> &v) {
                              // EXPECT is used because a fatal ASSERT returns without a value,
                              // which a lambda returning bool does not allow.
                              EXPECT_FALSE(v.has_value());
                              v = Value(Array{Value(Profile("a")), Value(Profile("b"))});
                              return true;
                          }),
              ios::errSecSuccess);
    ASSERT_EQ(kc().update(kVpnInfoKey,
                          [](std::optional<Value> &v) {
                              // as_array and as_dictionary give pointers into v, so the edit of
                              // the second profile changes the very value that update writes back.
                              ios::Array *profiles = v->as_array();
                              (*(*profiles)[1].as_dictionary())["autoReconnect"] = Value("0");
                              return true;
                          }),
              ios::errSecSuccess);
    Dictionary b = Profile("b");
    b["autoReconnect"] = Value("0");
    EXPECT_EQ(kc().load(kVpnInfoKey), Value(Array{Value(Profile("a")), Value(b)}));
    ASSERT_EQ(kc().update(kVpnInfoKey,
                          [](std::optional<Value> &v) {
                              // Returning false still yields success, yet the new value is
                              // dropped: the next load finds the list as it was.
                              v = Value("ignored");
                              return false;
                          }),
              ios::errSecSuccess);
    EXPECT_EQ(kc().load(kVpnInfoKey), Value(Array{Value(Profile("a")), Value(b)}));
    ASSERT_EQ(kc().update(kVpnInfoKey,
                          [](std::optional<Value> &v) {
                              // An emptied optional together with true deletes the item.
                              v.reset();
                              return true;
                          }),
              ios::errSecSuccess);
    EXPECT_EQ(kc().load(kVpnInfoKey), std::nullopt);
}

// The app and the extension, each with its own entitlements, share the four
// items through the three shared groups.
TEST_F(KeyChainManagerTest, AppAndExtensionShareTheItems) {
    const Value profiles(Array{Value(Profile("office")), Value(Profile("lab"))});
    const Value credentials(Dictionary{
        {"source", Value("ui")},
        {"type", Value("auth")},
        {"content", Value(Dictionary{{"username", Value("alice")}, {"password", Value("0A0B")}})}});
    const Value result(Dictionary{{"source", Value("appex")},
                                  {"type", Value("firstConnect")},
                                  {"result", Value("65536")},
                                  {"content", Value(Dictionary{})}});
    ASSERT_EQ(kc().save(kVpnInfoKey, profiles), ios::errSecSuccess);
    ASSERT_EQ(kc().save(kLogLevelKey, Value("4")), ios::errSecSuccess);
    ASSERT_EQ(kc().save(kTransBridgeForAppexKey, credentials), ios::errSecSuccess);

    // The child takes the extension's groups, reads what the app saved, consumes the credentials
    // and leaves a result for the app. The parent then sees both the new item and the deletion.
    EXPECT_TRUE(InChild(extension_keychain_access_groups(), [&] {
        KeyChainManager &m = KeyChainManager::getInstance();
        // All three reads finish before deleteItem below removes one of the items they compare.
        const bool read = m.load(kVpnInfoKey) == profiles && m.load(kLogLevelKey) == Value("4") &&
                          m.load(kTransBridgeForAppexKey) == credentials;
        m.deleteItem(kTransBridgeForAppexKey);
        return read && m.save(kTransBridgeForUIKey, result) == ios::errSecSuccess &&
               m.groupName(kVpnInfoKey) == Shared(kVPNConfigGroupSuffix);
    }));
    EXPECT_EQ(kc().load(kTransBridgeForUIKey), result);
    EXPECT_EQ(kc().load(kTransBridgeForAppexKey), std::nullopt);
    // Each program's probe lies in its own default group.
    for (const auto &groups : {app_keychain_access_groups(), extension_keychain_access_groups()}) {
        // front() is the group a program's probe falls into, and it must exist as a folder for the
        // app and the extension alike.
        EXPECT_TRUE(fs::exists(dir_.path() + "/home/keychain/" + groups.front())) << groups.front();
    }
}

TEST_F(KeyChainManagerTest, EveryResultOfTheExtensionIsKeptInOrder) {
    auto result = [](const char *type, const char *code) {
        return Value(Dictionary{{"source", Value("appex")},
                                {"type", Value(type)},
                                {"result", Value(code)},
                                {"content", Value(Dictionary{})}});
    };
    // Zero means that no version has been written yet, while nullopt would mean an error.
    ASSERT_EQ(kc().latestVersion(kTransBridgeForUIKey), std::optional<uint64_t>(0));
    // The version the reader has already seen; versionsAfter returns the later ones.
    const uint64_t armed = 0;
    // Three results in quick succession from the extension: a reader that
    // looks only afterwards still finds each, in order.
    EXPECT_TRUE(InChild(extension_keychain_access_groups(), [&] {
        KeyChainManager &m = KeyChainManager::getInstance();
        return m.save(kTransBridgeForUIKey, result("firstConnect", "65536")) ==
                   ios::errSecSuccess &&
               m.save(kTransBridgeForUIKey, result("linkSelect", "131072")) == ios::errSecSuccess &&
               m.save(kTransBridgeForUIKey, result("auth", "196608")) == ios::errSecSuccess;
    }));
    // The child has already ended, so its versions are there to be found at once. The 60 seconds
    // are just an upper bound.
    EXPECT_TRUE(kc().waitForVersion(kTransBridgeForUIKey, armed, std::chrono::seconds(60)));
    // An error becomes an empty list, so the size check below fails cleanly instead of an empty
    // optional being read.
    const auto versions = kc().versionsAfter(kTransBridgeForUIKey, armed)
                              .value_or(std::vector<std::pair<uint64_t, Value>>{});
    // A plain load would show just the last result. The count is asserted because the lines below
    // index the list.
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions[0].second, result("firstConnect", "65536"));
    EXPECT_EQ(versions[1].second, result("linkSelect", "131072"));
    EXPECT_EQ(versions[2].second, result("auth", "196608"));
    EXPECT_EQ(kc().latestVersion(kTransBridgeForUIKey), versions[2].first);
    // Deleting the item loses no number: the next write continues the count.
    kc().deleteItem(kTransBridgeForUIKey);
    ASSERT_EQ(kc().save(kTransBridgeForUIKey, result("nem", "458752")), ios::errSecSuccess);
    // The count goes on across a deletion: if the last version was 3, this save makes 4. A reader
    // holding 3 therefore still notices it.
    EXPECT_EQ(kc().latestVersion(kTransBridgeForUIKey), versions[2].first + 1);
    // Other items keep no versions (they may hold secrets).
    ASSERT_EQ(kc().save(kVpnInfoKey, Value(Array{})), ios::errSecSuccess);
    // The save above leaves this item's version at zero.
    EXPECT_EQ(kc().latestVersion(kVpnInfoKey), std::optional<uint64_t>(0));
    // A key outside the shared groups has no versions to read: an error,
    // not "none yet".
    EXPECT_EQ(kc().latestVersion("otherKey"), std::nullopt);
    EXPECT_FALSE(kc().versionsAfter("otherKey", 0).has_value());
    // No version above 0 can turn up for this key, so the wait runs out its 10 milliseconds and
    // returns false.
    EXPECT_FALSE(kc().waitForVersion(kVpnInfoKey, 0, std::chrono::milliseconds(10)));
}

TEST_F(KeyChainManagerTest, AProgramWithoutTheSharedGroupsIsRefused) {
    ASSERT_EQ(kc().save(kVpnInfoKey, Value(Array{})), ios::errSecSuccess);
    // The child holds a single group that is not one of the shared ones. Save and update must
    // report the missing entitlement, and load must return nothing although the item exists.
    EXPECT_TRUE(InChild({"PELKCLIENT.com.other.program"}, [] {
        KeyChainManager &m = KeyChainManager::getInstance();
        return m.save(kVpnInfoKey, Value(Array{Value("x")})) == ios::errSecMissingEntitlement &&
               !m.load(kVpnInfoKey).has_value() &&
               m.update(kLogLevelKey, [](auto &) { return true; }) == ios::errSecMissingEntitlement;
    }));
    // The list is still the empty one saved by the parent, so the refused save changed nothing.
    EXPECT_EQ(kc().load(kVpnInfoKey), Value(Array{}));
}

// Two processes each change their own profile of the same "vpnInfo" item:
// neither loses the other's changes.
TEST_F(KeyChainManagerTest, UpdatesFromBothProgramsAreNeverLost) {
    // Each process adds 1 to its own counter this many times, so a single lost update leaves a
    // counter below 100.
    constexpr int kRounds = 100;
    Dictionary a = Profile("a");
    Dictionary b = Profile("b");
    a["counter"] = Value("0");
    b["counter"] = Value("0");
    ASSERT_EQ(kc().save(kVpnInfoKey, Value(Array{Value(a), Value(b)})), ios::errSecSuccess);
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            set_console_enabled(false);
            ios::set_keychain_access_groups(c == 0 ? app_keychain_access_groups()
                                                   : extension_keychain_access_groups());
            for (int i = 0; i < kRounds; ++i) {
                // Both processes rewrite the whole list, so reading and writing must be one step
                // against the other process. If both read counters 5 and 7 and wrote back 6,7 and
                // 5,8, the later write would undo the earlier one.
                OSStatus s = KeyChainManager::getInstance().update(
                    kVpnInfoKey, [c](std::optional<Value> &v) {
                        // Child 0 edits the first profile and child 1 the second, and each carries
                        // the other's profile along unchanged.
                        Dictionary &mine = *(*v->as_array())[c].as_dictionary();
                        const int n = std::stoi(*ios::string_for_key(mine, "counter"));
                        mine["counter"] = Value(std::to_string(n + 1));
                        return true;
                    });
                if (s != ios::errSecSuccess) {
                    _exit(1);
                }
            }
            // Ends the child here, before it could go round the loop and fork again or wait for
            // children that are not its own.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Comparing the whole list also shows that no other field was disturbed.
    a["counter"] = Value(std::to_string(kRounds));
    b["counter"] = Value(std::to_string(kRounds));
    EXPECT_EQ(kc().load(kVpnInfoKey), Value(Array{Value(a), Value(b)}));
}

// A load is either absent-free and whole: one program's complete list, as
// saved, whichever process saved last.
bool IsWholeList(const std::optional<Value> &v) {
    // The size check comes first because the code below takes elements 0 and 1 without further
    // tests.
    if (!v || v->as_array() == nullptr || v->as_array()->size() != 2) {
        return false;
    }
    const Array &list = *v->as_array();
    const auto *first = list[0].as_dictionary();
    const auto *second = list[1].as_dictionary();
    if (first == nullptr || second == nullptr) {
        return false;
    }
    const std::string *name = ios::string_for_key(*first, "connectionName");
    // rfind with position 0 tests for a prefix. Both entries must equal the profile built from the
    // first one's name, so a list mixing p0-5 with p1-7 fails.
    return name != nullptr && (name->rfind("p0-", 0) == 0 || name->rfind("p1-", 0) == 0) &&
           *first == Profile(*name) && *second == Profile(*name);
}

TEST_F(KeyChainManagerTest, SavesAndLoadsFromTwoProcessesNeverSeeATornOrAbsentItem) {
    constexpr int kRounds = 1000;
    // Saved before the fork, so a load that finds nothing is an error from the first round on. The
    // name begins with "p0-" to pass IsWholeList.
    ASSERT_EQ(kc().save(kVpnInfoKey,
                        Value(Array{Value(Profile("p0-start")), Value(Profile("p0-start"))})),
              ios::errSecSuccess);
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            set_console_enabled(false);
            ios::set_keychain_access_groups(c == 0 ? app_keychain_access_groups()
                                                   : extension_keychain_access_groups());
            KeyChainManager &m = KeyChainManager::getInstance();
            int bad = 0;
            for (int i = 0; i < kRounds; ++i) {
                const std::string name = "p" + std::to_string(c) + "-" + std::to_string(i);
                if (m.save(kVpnInfoKey, Value(Array{Value(Profile(name)), Value(Profile(name))})) !=
                    ios::errSecSuccess) {
                    ++bad;
                }
                // The list may be the other process's, saved in between, so the check asks whether
                // it is whole and not whether it is the one just saved.
                if (!IsWholeList(m.load(kVpnInfoKey))) {
                    ++bad;
                }
            }
            // An exit status keeps just the low 8 bits, so the count is reduced to 0 or 1; 256
            // failures passed on directly would read as success.
            _exit(bad == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(IsWholeList(kc().load(kVpnInfoKey)));
}

// Passwords in the items never reach a file in the clear, nor a log line.
TEST_F(KeyChainManagerTest, NoSecretReachesAFile) {
    // The marker password goes into two items: directly in a profile and nested in a bridge
    // message.
    ASSERT_EQ(kc().save(kVpnInfoKey, Value(Array{Value(Profile("office", kCanary))})),
              ios::errSecSuccess);
    ASSERT_EQ(
        kc().save(kTransBridgeForAppexKey,
                  Value(Dictionary{{"content", Value(Dictionary{{"password", Value(kCanary)}})}})),
        ios::errSecSuccess);
    ASSERT_TRUE(kc().load(kVpnInfoKey).has_value());
    // The load and this update, which stores the value again unchanged, take the password through
    // the reading and rewriting paths before the search.
    ASSERT_TRUE(kc().update(kVpnInfoKey, [](auto &) { return true; }) == ios::errSecSuccess);
    // Gives the log a line of its own, so that the search below does not run over an empty log.
    WriteLog::write(kLogTag, static_cast<int>(kLogLevelNotice), "test", 1, "saved the profiles");
    EXPECT_FALSE(LogText().empty());
    EXPECT_EQ(test::FilesContaining(dir_.path(), kCanary), std::vector<std::string>{});
    EXPECT_FALSE(ConsoleCapture::has(kCanary));
}

// Every cut and every bit flip of a stored list through the fuzz entry point.
TEST_F(KeyChainManagerTest, DamagedItemValuesAreRefusedOrConsistent) {
    // The loops below make thousands of calls, and refused input may log a line each time.
    set_console_enabled(false);
    const std::optional<ios::Data> good =
        ios::keyed_archive(Value(Array{Value(Profile("office", "0A0B"))}));
    ASSERT_TRUE(good);
    // The range includes both the empty input and the full length. Only the full length may be
    // accepted; each shorter cut must be refused.
    for (size_t len = 0; len <= good->size(); ++len) {
        const auto o = fuzz::keychain_item_archive_one_input(good->data(), len);
        EXPECT_TRUE(o.consistent) << len;
        EXPECT_EQ(o.accepted, len == good->size()) << len;
    }
    // A flipped bit may still leave a readable archive, for example with one letter changed, so
    // acceptance is left open and just consistency is required.
    for (size_t bit = 0; bit < good->size() * 8; ++bit) {
        ios::Data damaged = *good;
        // Bit 13, for instance, is in byte 1 with mask 1 << 5, which is 32. Each round starts from
        // a fresh copy, so one bit differs at a time.
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_TRUE(
            fuzz::keychain_item_archive_one_input(damaged.data(), damaged.size()).consistent)
            << bit;
    }
    // The switch belongs to the whole process and SetUp does not set it, so it is turned on again
    // for the tests that follow.
    set_console_enabled(true);
}

}  // namespace
}  // namespace pelk::ext
