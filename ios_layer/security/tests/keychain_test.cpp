/*
 * Tests the keychain store through its public calls and through the files it leaves on disk. App()
 * and Vpn() play the app and its VPN extension: two views of one store folder, each with a private
 * group and both with the shared one. Some tests damage, move or re-permission files behind the
 * store's back and then check the status of the next call. Others use threads or forked children
 * to check the locking between writers; a child reports through its exit status, since its gtest
 * failures would not reach the parent.
 */
#include "ios_layer/security/keychain.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ios_layer/security/keychain_fs.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::ios {
namespace {

namespace fs = std::filesystem;

const std::string kAppGroup = "PELKCLIENT.com.pelk.pelkclient";
const std::string kVpnGroup = "PELKCLIENT.com.pelk.pelkclient.vpn";
const std::string kShared = "PELKCLIENT.com.pelk.pelkclient.VPNConfig";

std::vector<uint8_t> Bytes(const std::string &s) {
    return {s.begin(), s.end()};
}
std::string Text(const std::vector<uint8_t> &v) {
    return {v.begin(), v.end()};
}

// Service and account are set here even when they are empty strings, so the query names one item.
// Tests that search by a single attribute fill a KeychainQuery by hand and leave the others unset.
// Without a group, an add goes to the first entitled group and a search covers the entitled groups
// in order.
KeychainQuery Item(std::string service, std::string account,
                   std::optional<std::string> group = std::nullopt) {
    KeychainQuery q;
    q.service = std::move(service);
    q.account = std::move(account);
    q.access_group = std::move(group);
    return q;
}

// Each test gets its own store folder, removed afterwards.
class KeychainTest : public ::testing::Test {
protected:
    // With an empty dir_ the store path would be /state/keychain at the root of the file system. A
    // fatal failure in SetUp keeps the test body from running.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    // Each call builds a new object, so two of them share nothing but the folder. The order of the
    // groups matters: the first is the default for new items and is searched first.
    Keychain App() { return Keychain(root_, {kAppGroup, kShared}); }
    Keychain Vpn() { return Keychain(root_, {kVpnGroup, kShared}); }

    // Every byte of every file under the store.
    std::string AllFileBytes() { return pelk_test::AllFileBytes(dir_); }

    std::string ItemPath(const std::string &group, const std::string &service,
                         const std::string &account) {
        return root_ + "/" + group + "/" + keychain_fs::item_file_name(service, account);
    }

    // Members are initialised in the order of declaration and each of these uses the one before,
    // so they must not be reordered. The store lies two levels below dir_, which leaves room
    // beside it for folders that are not part of the store.
    pelk_test::TempDir folder_{"pelk-keychain"};
    std::string dir_ = folder_.path();
    std::string root_ = dir_ + "/state/keychain";
};

TEST_F(KeychainTest, StatusCodesOfEachCall) {
    Keychain kc = App();
    const KeychainQuery item = Item("logLevel", "logLevel", kShared);
    const std::vector<uint8_t> big(kItemMaxValueBytes + 1, 1);
    const std::vector<uint8_t> largest(kItemMaxValueBytes, 1);
    KeychainItem found;
    struct Step {
        const char *name;
        std::function<OSStatus()> call;
        OSStatus expected;
    };
    // The steps run in this order on one store and build on each other: \"add again\" is a
    // duplicate only because \"add\" came first, and \"delete again\" finds nothing because
    // \"delete\" worked. The item \"y\" is left behind for the check after the loop.
    const std::vector<Step> steps = {
        {"copy before any", [&] { return kc.copy_matching(item, &found); }, errSecItemNotFound},
        {"update before any", [&] { return kc.update(item, Bytes("4")); }, errSecItemNotFound},
        {"delete before any", [&] { return kc.remove(item); }, errSecItemNotFound},
        {"add", [&] { return kc.add(item, Bytes("3")); }, errSecSuccess},
        {"add again", [&] { return kc.add(item, Bytes("4")); }, errSecDuplicateItem},
        {"update", [&] { return kc.update(item, Bytes("4")); }, errSecSuccess},
        {"update too large", [&] { return kc.update(item, big); }, errSecParam},
        {"set too large", [&] { return kc.set(item, big); }, errSecParam},
        {"add too large", [&] { return kc.add(Item("x", "x", kShared), big); }, errSecParam},
        {"set largest", [&] { return kc.set(Item("y", "y", kShared), largest); }, errSecSuccess},
        {"delete", [&] { return kc.remove(item); }, errSecSuccess},
        {"delete again", [&] { return kc.remove(item); }, errSecItemNotFound},
        {"add unentitled", [&] { return kc.add(Item("a", "a", kVpnGroup), Bytes("v")); },
         errSecMissingEntitlement},
        {"copy unentitled", [&] { return kc.copy_matching(Item("a", "a", kVpnGroup), &found); },
         errSecMissingEntitlement},
        {"update unentitled", [&] { return kc.update(Item("a", "a", kVpnGroup), Bytes("v")); },
         errSecMissingEntitlement},
        {"delete unentitled", [&] { return kc.remove(Item("a", "a", kVpnGroup)); },
         errSecMissingEntitlement},
        {"set unentitled", [&] { return kc.set(Item("a", "a", "other.group"), Bytes("v")); },
         errSecMissingEntitlement},
        {"not a group name", [&] { return kc.set(Item("a", "a", "../escape"), Bytes("v")); },
         errSecMissingEntitlement},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(s.call(), s.expected) << s.name;
    }
    ASSERT_EQ(kc.copy_matching(Item("y", "y", kShared), &found), errSecSuccess);
    EXPECT_EQ(found.value, largest);

    // With no entitled group there is no default one either, so even a query that names no group
    // is refused rather than finding nothing.
    Keychain none(root_, {});
    EXPECT_EQ(none.add(Item("a", "a"), Bytes("v")), errSecMissingEntitlement);
    EXPECT_EQ(none.copy_matching(Item("a", "a"), &found), errSecMissingEntitlement);
    // Names that cannot serve as a plain folder name are dropped from the list without an error:
    // the empty one, one with a leading dot and one with a slash. The store's own files, such as
    // .item-key, start with a dot too.
    Keychain bad_names(root_, {"", ".hidden", "a/b", "ok.group"});
    EXPECT_EQ(bad_names.access_groups(), std::vector<std::string>{"ok.group"});
}

TEST_F(KeychainTest, CopyGivesTheValueAndAttributes) {
    Keychain kc = App();
    KeychainItem added;
    KeychainQuery probe = Item("", "AcessGroupPrefix");
    probe.accessible = Accessible::kAfterFirstUnlockThisDeviceOnly;
    ASSERT_EQ(kc.add(probe, Bytes(""), &added), errSecSuccess);
    EXPECT_EQ(added.access_group, kAppGroup);  // the default group

    KeychainItem found;
    // The query does not ask for the accessibility the item was added with and still finds it:
    // accessibility is returned with an item but does not select it here.
    ASSERT_EQ(kc.copy_matching(Item("", "AcessGroupPrefix"), &found), errSecSuccess);
    EXPECT_EQ(found.access_group, kAppGroup);
    EXPECT_EQ(found.service, "");
    EXPECT_EQ(found.account, "AcessGroupPrefix");
    EXPECT_EQ(found.accessible, Accessible::kAfterFirstUnlockThisDeviceOnly);

    // A search by account alone, across every entitled group in order.
    ASSERT_EQ(kc.set(Item("s1", "shared-account", kShared), Bytes("in shared")), errSecSuccess);
    // Written second but found first below, because the app's own group precedes the shared one in
    // the entitlements. The time of writing does not decide.
    ASSERT_EQ(kc.set(Item("s2", "shared-account", kAppGroup), Bytes("in app")), errSecSuccess);
    KeychainQuery by_account;
    by_account.account = "shared-account";
    ASSERT_EQ(kc.copy_matching(by_account, &found), errSecSuccess);
    EXPECT_EQ(Text(found.value), "in app");
    by_account.access_group = kShared;
    ASSERT_EQ(kc.copy_matching(by_account, &found), errSecSuccess);
    EXPECT_EQ(Text(found.value), "in shared");
    EXPECT_EQ(found.service, "s1");

    // A wide delete takes every match.
    KeychainQuery all_of_account;
    // Service and group are unset, so this matches s1 in the shared group and s2 in the app's. The
    // probe has another account and must survive, which the last line checks.
    all_of_account.account = "shared-account";
    EXPECT_EQ(kc.remove(all_of_account), errSecSuccess);
    EXPECT_EQ(kc.copy_matching(all_of_account, &found), errSecItemNotFound);
    EXPECT_EQ(kc.copy_matching(Item("", "AcessGroupPrefix"), &found), errSecSuccess);
}

TEST_F(KeychainTest, ProcessesShareOnlyTheirCommonGroups) {
    Keychain app = App();
    Keychain vpn = Vpn();
    ASSERT_EQ(app.set(Item("vpnInfo", "vpnInfo", kShared), Bytes("profiles")), errSecSuccess);
    ASSERT_EQ(app.add(Item("", "AcessGroupPrefix"), Bytes("")), errSecSuccess);
    KeychainItem found;
    ASSERT_EQ(vpn.copy_matching(Item("vpnInfo", "vpnInfo", kShared), &found), errSecSuccess);
    EXPECT_EQ(Text(found.value), "profiles");
    // The app's probe lies in the app's own group, out of the extension's reach.
    EXPECT_EQ(vpn.copy_matching(Item("", "AcessGroupPrefix"), &found), errSecItemNotFound);
    EXPECT_EQ(vpn.copy_matching(Item("", "AcessGroupPrefix", kAppGroup), &found),
              errSecMissingEntitlement);
    // The same service and account already exist in the app's group. The add still succeeds, as
    // duplicates are counted within one group.
    ASSERT_EQ(vpn.add(Item("", "AcessGroupPrefix"), Bytes("")), errSecSuccess);
    ASSERT_EQ(vpn.copy_matching(Item("", "AcessGroupPrefix"), &found), errSecSuccess);
    EXPECT_EQ(found.access_group, kVpnGroup);
}

TEST_F(KeychainTest, FilesArePrivateAndHoldNoValueInTheClear) {
    const std::string canary = "canary-Pa55w0rd-7f3c";
    Keychain kc = App();
    ASSERT_EQ(kc.set(Item("vpnInfo", "vpnInfo", kShared), Bytes(canary)), errSecSuccess);
    EXPECT_EQ(AllFileBytes().find(canary), std::string::npos);

    struct stat st {};
    for (const std::string &folder : {root_, root_ + "/" + kShared}) {
        ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
        // The mask drops the file type bits, so that only the permission bits are compared.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    size_t files = 0;
    for (const auto &e : fs::recursive_directory_iterator(root_)) {
        if (e.is_regular_file()) {
            ASSERT_EQ(stat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
            // Names tell nothing of service or account.
            EXPECT_EQ(e.path().filename().string().find("vpnInfo"), std::string::npos);
            ++files;
        }
    }
    EXPECT_EQ(files, 3u);  // key, group lock, item
}

TEST_F(KeychainTest, RefusesFoldersOthersMayWrite) {
    Keychain kc = App();
    ASSERT_EQ(kc.set(Item("a", "a", kShared), Bytes("v")), errSecSuccess);
    const std::string group = root_ + "/" + kShared;
    KeychainItem found;
    struct Case {
        const char *name;
        std::string folder;
        mode_t mode;
    };
    // Each mode gives somebody other than the owner the write bit: 0770 and 0730 give it to the
    // group, 0703 to others. Both the store's root and the group's folder are tried, since write
    // access to either is enough to swap files.
    const std::vector<Case> cases = {
        {"store writable by group", root_, 0770},
        {"store writable by others", root_, 0703},
        {"group writable by group", group, 0730},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(c.folder.c_str(), c.mode), 0);
        EXPECT_EQ(kc.copy_matching(Item("a", "a", kShared), &found), errSecNotAvailable);
        EXPECT_EQ(kc.set(Item("a", "a", kShared), Bytes("w")), errSecNotAvailable);
        // Back to private, so that the next case fails for its own folder and not for this one.
        ASSERT_EQ(chmod(c.folder.c_str(), 0700), 0);
    }
    // A group folder replaced by a link to elsewhere is not followed.
    const std::string elsewhere = dir_ + "/elsewhere";
    // The target is private itself, so the refusal below can only come from the link.
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    fs::rename(group, dir_ + "/moved");
    ASSERT_EQ(symlink(elsewhere.c_str(), group.c_str()), 0);
    EXPECT_EQ(kc.set(Item("a", "a", kShared), Bytes("w")), errSecNotAvailable);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // A store that others could write from the start is never used.
    Keychain loose(dir_ + "/loose", {kShared});
    ASSERT_EQ(mkdir((dir_ + "/loose").c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, for example to 0755 with 022. chmod is not, so this
    // makes the folder writable by others for certain.
    ASSERT_EQ(chmod((dir_ + "/loose").c_str(), 0777), 0);
    EXPECT_EQ(loose.set(Item("a", "a", kShared), Bytes("v")), errSecNotAvailable);
    EXPECT_TRUE(fs::is_empty(dir_ + "/loose"));
}

TEST_F(KeychainTest, DamagedItemsReadAsDecodeFailuresAndCanBeReplaced) {
    Keychain kc = App();
    const KeychainQuery item = Item("vpnInfo", "vpnInfo", kShared);
    ASSERT_EQ(kc.set(item, Bytes("good")), errSecSuccess);
    const std::string path = ItemPath(kShared, "vpnInfo", "vpnInfo");
    {
        // The last byte flipped: writing a fixed value would leave the file
        // as it was whenever that byte already held it (1 in 256).
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(-1, std::ios::end);
        const int last = f.get();
        ASSERT_NE(last, std::char_traits<char>::eof());
        // get() has moved the position past the last byte, so it is set back. A file stream also
        // needs a seek between reading and writing. The block ends the stream's life, which
        // flushes the change before the store reads the file.
        f.seekp(-1, std::ios::end);
        f.put(static_cast<char>(last ^ 0xff));
    }
    KeychainItem found;
    EXPECT_EQ(kc.copy_matching(item, &found), errSecDecode);
    // A search by attributes passes over it.
    KeychainQuery any;
    // With only a group given, every item in it is a candidate. The damaged one is skipped, so the
    // result is \"not found\", whereas asking for it by name reports the damage.
    any.access_group = kShared;
    EXPECT_EQ(kc.copy_matching(any, &found), errSecItemNotFound);
    ASSERT_EQ(kc.set(item, Bytes("again")), errSecSuccess);
    ASSERT_EQ(kc.copy_matching(item, &found), errSecSuccess);
    EXPECT_EQ(Text(found.value), "again");

    // A damaged item can always be deleted by name.
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << "junk";
    }
    // The file name is derived from service and account, so the item can be found and removed
    // without its contents being readable.
    EXPECT_EQ(kc.remove(item), errSecSuccess);
    EXPECT_FALSE(fs::exists(path));

    // An item file copied under another item's name is not that item.
    ASSERT_EQ(kc.set(Item("a", "a", kShared), Bytes("a's value")), errSecSuccess);
    // Same key and same group, so the copy opens, but the attributes sealed inside say \"a\" and
    // not \"b\". That makes it \"not found\" rather than a decode failure.
    fs::copy_file(ItemPath(kShared, "a", "a"), ItemPath(kShared, "b", "b"));
    EXPECT_EQ(kc.copy_matching(Item("b", "b", kShared), &found), errSecItemNotFound);
    // Nor is one moved to another group.
    ASSERT_EQ(kc.set(Item("c", "c", kAppGroup), Bytes("c")), errSecSuccess);
    fs::copy_file(ItemPath(kShared, "a", "a"), ItemPath(kAppGroup, "a", "a"));
    EXPECT_EQ(kc.copy_matching(Item("a", "a", kAppGroup), &found), errSecDecode);

    // Without the store's key nothing reads; a new write makes a new key.
    fs::remove(root_ + "/.item-key");
    EXPECT_EQ(kc.copy_matching(Item("a", "a", kShared), &found), errSecDecode);
    ASSERT_EQ(kc.set(Item("a", "a", kShared), Bytes("new")), errSecSuccess);
    ASSERT_EQ(kc.copy_matching(Item("a", "a", kShared), &found), errSecSuccess);
    EXPECT_EQ(Text(found.value), "new");
}

TEST_F(KeychainTest, ModifyReadsAndWritesInOneStep) {
    Keychain kc = App();
    const KeychainQuery item = Item("vpnInfo", "vpnInfo", kShared);
    std::vector<std::string> seen;
    auto record = [&](std::optional<std::vector<uint8_t>> &v) {
        seen.push_back(v ? Text(*v) : "<none>");
    };
    ASSERT_EQ(kc.modify(item,
                        [&](auto &v) {
                            record(v);
                            v = Bytes("first");
                            return true;
                        }),
              errSecSuccess);
    ASSERT_EQ(kc.modify(item,
                        [&](auto &v) {
                            record(v);
                            v = Bytes("ignored");
                            return false;  // leave it
                        }),
              errSecSuccess);
    ASSERT_EQ(kc.modify(item,
                        [&](auto &v) {
                            record(v);
                            v.reset();  // delete
                            return true;
                        }),
              errSecSuccess);
    ASSERT_EQ(kc.modify(item,
                        [&](auto &v) {
                            record(v);
                            // One byte over the limit: the callback asks for the write, but modify
                            // refuses it and stores nothing.
                            v = std::vector<uint8_t>(kItemMaxValueBytes + 1);
                            return true;
                        }),
              errSecParam);
    EXPECT_EQ(seen, (std::vector<std::string>{"<none>", "first", "first", "<none>"}));
    KeychainItem found;
    EXPECT_EQ(kc.copy_matching(item, &found), errSecItemNotFound);
}

// A write that fails half-way (here: the file-size limit) leaves the old
// value in place and no temporary file behind.
TEST_F(KeychainTest, AFailedWriteKeepsTheOldValue) {
    Keychain kc = App();
    const KeychainQuery item = Item("vpnInfo", "vpnInfo", kShared);
    ASSERT_EQ(kc.set(item, Bytes("old")), errSecSuccess);
    // The file-size limit applies to a whole process and could not be raised again without
    // privilege, so it is set in a child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that
        // the store can report.
        signal(SIGXFSZ, SIG_IGN);
        // 256 bytes, soft and hard limit alike. The 4096-byte values below cannot be written whole
        // under it.
        struct rlimit limit {
            256, 256
        };
        setrlimit(RLIMIT_FSIZE, &limit);
        Keychain child = App();
        const std::vector<uint8_t> big(4096, 'n');
        const bool refused = child.set(item, big) == errSecIO &&
                             child.add(Item("new", "new", kShared), big) == errSecIO &&
                             child.update(item, big) == errSecIO;
        // _exit skips destructors and exit handlers. A normal exit from the test would run the
        // fixture's cleanup in the child and remove the store that the parent still has to check.
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    KeychainItem found;
    ASSERT_EQ(kc.copy_matching(item, &found), errSecSuccess);
    EXPECT_EQ(Text(found.value), "old");
    EXPECT_EQ(kc.copy_matching(Item("new", "new", kShared), &found), errSecItemNotFound);
    for (const auto &e : fs::directory_iterator(root_ + "/" + kShared)) {
        // rfind with position 0 looks only at the start of the name and gives 0 just when it
        // begins with .tmp-.
        EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u) << e.path();
    }
}

TEST_F(KeychainTest, StaleTemporaryFilesAreRemovedByTheNextWriter) {
    Keychain kc = App();
    ASSERT_EQ(kc.set(Item("a", "a", kShared), Bytes("v")), errSecSuccess);
    // Stands for what a writer that died half-way leaves behind: the prefix is the one used for
    // temporary files. It lies in the group's folder, where the next set must clean up.
    const std::string stale = root_ + "/" + kShared + "/.tmp-deadbeefdeadbeef";
    std::ofstream(stale) << "half";
    ASSERT_TRUE(fs::exists(stale));
    ASSERT_EQ(kc.set(Item("a", "a", kShared), Bytes("w")), errSecSuccess);
    EXPECT_FALSE(fs::exists(stale));
}

// Increments a counter item `rounds` times through modify.
void Increment(Keychain &kc, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        // Reading and writing happen inside one modify call. With a copy_matching followed by a
        // set, two writers could both read 7 and both store 8, losing one count. A missing item
        // counts as 0, so the first round stores 1.
        OSStatus s = kc.modify(Item("counter", "counter", kShared), [](auto &v) {
            const int n = v ? std::stoi(Text(*v)) : 0;
            v = Bytes(std::to_string(n + 1));
            return true;
        });
        ASSERT_EQ(s, errSecSuccess);
    }
}

int Counter(Keychain &kc) {
    KeychainItem found;
    EXPECT_EQ(kc.copy_matching(Item("counter", "counter", kShared), &found), errSecSuccess);
    return std::stoi(Text(found.value));
}

TEST_F(KeychainTest, ThreadsNeverLoseEachOthersChanges) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            // Each thread has its own Keychain, so a lock kept inside one object would not be
            // enough to pass. The expected count is 4 * 50 = 200.
            Keychain kc = App();
            Increment(kc, kRounds);
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    Keychain kc = App();
    EXPECT_EQ(Counter(kc), kThreads * kRounds);
}

TEST_F(KeychainTest, ProcessesNeverLoseEachOthersChanges) {
    constexpr int kRounds = 100;
    // Make the store first so that both children find the key.
    Keychain kc = App();
    ASSERT_EQ(kc.set(Item("counter", "counter", kShared), Bytes("0")), errSecSuccess);
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // One child writes as the app and the other as the extension; the shared group is the
            // one both may use.
            Keychain mine = c == 0 ? App() : Vpn();
            for (int i = 0; i < kRounds; ++i) {
                OSStatus s = mine.modify(Item("counter", "counter", kShared), [](auto &v) {
                    // v is dereferenced without a check because the parent stored \"0\" before
                    // forking.
                    v = Bytes(std::to_string(std::stoi(Text(*v)) + 1));
                    return true;
                });
                // The child cannot use ASSERT here: a failed one would return from the test body
                // and go on running as a second copy of the test program.
                if (s != errSecSuccess) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    // Both children must have finished before the counter is read, otherwise the sum could still
    // be growing.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Counter(kc), 2 * kRounds);
}

TEST_F(KeychainTest, ProcessStoreFollowsTheStateFolder) {
    setenv("PELK_HOME", (dir_ + "/home").c_str(), 1);
    // The groups are set for the whole process and must be in place before for_process is called,
    // which takes them from there and the store's place from PELK_HOME.
    set_keychain_access_groups({kAppGroup, kShared});
    Keychain kc = Keychain::for_process();
    ASSERT_EQ(kc.set(Item("logLevel", "logLevel", kShared), Bytes("3")), errSecSuccess);
    EXPECT_TRUE(fs::exists(dir_ + "/home/keychain/" + kShared));
    EXPECT_EQ(kc.access_groups(), (std::vector<std::string>{kAppGroup, kShared}));
    unsetenv("PELK_HOME");
}

TEST_F(KeychainTest, KeptVersionsNumberEveryWriteAndKeepTheLastSixteen) {
    Keychain app = App();
    Keychain vpn = Vpn();
    KeychainQuery bridge = Item("transBridgeForUI", "transBridgeForUI", kShared);
    bridge.keep_versions = true;
    // Starts at a value that cannot be right, so reading 0 proves that the call wrote it.
    uint64_t latest = 99;
    ASSERT_EQ(app.latest_version(bridge, &latest), errSecSuccess);
    EXPECT_EQ(latest, 0u);
    EXPECT_EQ(app.latest_version(Item("a", "b"), &latest), errSecParam);  // no group: refused

    // Writes from both processes share one sequence; a removal keeps it.
    ASSERT_EQ(vpn.set(bridge, Bytes("first")), errSecSuccess);
    // The removal takes no number itself: \"first\" is 1, \"second\" is 2 and the update to
    // \"third\" is 3. Asking for versions after 1 therefore gives the last two.
    ASSERT_EQ(app.remove(bridge), errSecSuccess);
    ASSERT_EQ(vpn.set(bridge, Bytes("second")), errSecSuccess);
    ASSERT_EQ(vpn.update(bridge, Bytes("third")), errSecSuccess);
    std::vector<KeychainVersion> versions;
    ASSERT_EQ(app.versions_after(bridge, 1, &versions), errSecSuccess);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].number, 2u);
    EXPECT_EQ(Text(versions[0].value), "second");
    EXPECT_EQ(versions[1].number, 3u);
    EXPECT_EQ(Text(versions[1].value), "third");

    // Numbering goes on from 3, so i equals the version number. After 40 writes the sixteen kept
    // are 25 to 40, as 40 - 16 + 1 = 25.
    for (int i = 4; i <= 40; ++i) {
        ASSERT_EQ(vpn.set(bridge, Bytes("v" + std::to_string(i))), errSecSuccess);
    }
    ASSERT_EQ(app.versions_after(bridge, 0, &versions), errSecSuccess);
    ASSERT_EQ(versions.size(), kKeychainKeptVersions);
    EXPECT_EQ(versions.front().number, 25u);
    EXPECT_EQ(Text(versions.back().value), "v40");
    ASSERT_EQ(app.latest_version(bridge, &latest), errSecSuccess);
    EXPECT_EQ(latest, 40u);

    // Items written without the flag keep no versions.
    const KeychainQuery plain = Item("vpnInfo", "vpnInfo", kShared);
    ASSERT_EQ(app.set(plain, Bytes("profiles")), errSecSuccess);
    ASSERT_EQ(app.latest_version(plain, &latest), errSecSuccess);
    // latest held 40 from the call before, so the 0 comes from this one.
    EXPECT_EQ(latest, 0u);
    // Versions are sealed like items: no value in the clear.
    EXPECT_EQ(AllFileBytes().find("v40"), std::string::npos);
}

TEST_F(KeychainTest, AWaitWakesOnAnotherProcessesWrite) {
    KeychainQuery bridge = Item("transBridgeForUI", "transBridgeForUI", kShared);
    bridge.keep_versions = true;
    Keychain app = App();
    // Nothing has been written yet, so this wait runs into its time limit and reports false.
    EXPECT_FALSE(app.wait_for_version(bridge, 0, std::chrono::milliseconds(50)));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Keychain vpn(root_, {kVpnGroup, kShared});
        _exit(vpn.set(bridge, Bytes("result")) == errSecSuccess ? 0 : 1);
    }
    // The minute is only an upper bound for a slow machine. The wait is for a version number above
    // 0, so it does not matter whether the child writes before or after the wait begins.
    EXPECT_TRUE(app.wait_for_version(bridge, 0, std::chrono::seconds(60)));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<KeychainVersion> versions;
    ASSERT_EQ(app.versions_after(bridge, 0, &versions), errSecSuccess);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(Text(versions[0].value), "result");
    // Already past: returns at once.
    EXPECT_TRUE(app.wait_for_version(bridge, 0, std::chrono::milliseconds(0)));
    // The only version is number 1, and a wait for something after 1 times out.
    EXPECT_FALSE(app.wait_for_version(bridge, 1, std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace pelk::ios
