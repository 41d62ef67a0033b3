// The log collection against the configurations in memory and a stand-in
// extension that answers the log fetch from a list: which tunnel is asked,
// what is started and stopped, the files and archives on disk, replies and
// folders that are not what they should be, and every way it can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/services/log_archive.h"
#include "app/services/tests/app_keychain_fixture.h"
#include "app/services/tests/fake_tunnel_managers.h"
#include "app/services/tests/tunnel_test_kit.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/documents.h"
#include "platform/tests/support/eventually.h"

namespace pelk::app::test {
namespace {

namespace fs = std::filesystem;
using ios::NEVPNStatus;

// Short, because the cases that run into the bound wait it out in full. Cases that must end
// through an event set a far longer one.
constexpr std::chrono::milliseconds kTestBound{300};

// A file that cannot be opened reads as empty text, not as an error.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Puts a fresh fake behind the manager for each test. A test adds configurations, gives the fake a
// responder, runs a collection and then compares the fake's records of starts, stops and messages
// with the files under docs_.
class LogCollectTest : public AppKeychainTest {
public:
    void SetUp() override {
        AppKeychainTest::SetUp();
        fake_ = FakeTunnelManagers::make();
        manager_ = VPNManager::shareInstance();
        manager_->setTunnelManagers(fake_);
        manager_->setFrameworkCallBound(kTestBound);
        // Some tests raise this bound on the manager, so it is set again before each one.
        manager_->setLogCollectionBound(kTestBound);
        docs_ = ext::application_documents_folder();
    }
    void TearDown() override {
        // Work still queued in the fake is finished before the base fixture is taken down.
        fake_->drain();
        AppKeychainTest::TearDown();
    }

    std::string add(const std::string &name, NEVPNStatus status, bool enabled) {
        fake_->add(FakeRecord{"", name, enabled,
                              ios::NETunnelProviderProtocol{"198.18.5.5", name, "", {}, false},
                              status});
        // The record goes in with an empty identifier and the fake fills it in, so it is read back
        // from the last record.
        return fake_->records().back().identifier;
    }

    // One collection: its result.
    std::optional<ios::Data> collect() {
        Recorder<std::optional<ios::Data>> result;
        manager_->sendMessage("clickButton",
                              [&](std::optional<ios::Data> d) { result.add(std::move(d)); });
        // An EXPECT, since an ASSERT cannot be used in a function that returns a value. After a
        // timeout the list is empty and the result is nullopt, the same as for no archive; this
        // failure tells the two apart.
        EXPECT_TRUE(result.wait_for_count(1));
        EXPECT_FALSE(manager_->isGettingLogDatas());
        // Drained so that the starts, stops and messages are complete when the test reads them.
        fake_->drain();
        const auto v = result.values();
        return v.empty() ? std::nullopt : v[0];
    }

    // The archive's two inner archives, each as its entries.
    void expectArchive(const std::optional<ios::Data> &bytes,
                       const std::map<std::string, std::string> &extension_files) {
        // A failed assertion leaves this helper alone; the test that called it goes on.
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, Bytes(ReadFile(docs_ + "/log.zip")));
        const auto outer = ZipEntries(docs_ + "/log.zip");
        ASSERT_TRUE(outer.has_value());
        ASSERT_EQ(outer->size(), 2u);
        const std::string inner_cs = docs_ + "/inner-cs.zip";
        const std::string inner_ui = docs_ + "/inner-ui.zip";
        // ZipEntries takes a path, so each inner archive is written out first. The temporary
        // stream closes at the end of its statement, and the file is complete before it is read.
        std::ofstream(inner_cs, std::ios::binary) << outer->at("PelkClientCS.zip");
        std::ofstream(inner_ui, std::ios::binary) << outer->at("PelkClientUI.zip");
        EXPECT_EQ(ZipEntries(inner_cs), extension_files);
        const auto ui = ZipEntries(inner_ui);
        ASSERT_TRUE(ui.has_value());
        std::set<std::string> ui_names, app_files;
        for (const auto &[name, text] : *ui) {
            ui_names.insert(name);
        }
        for (const auto &e : fs::directory_iterator(log_folder_)) {
            app_files.insert(e.path().filename());
        }
        // Names are compared and not contents, since a log that grew after the packing would
        // differ in its text.
        EXPECT_EQ(ui_names, app_files);
        EXPECT_TRUE(ui_names.count(ext::kAppLogFileName)) << "the app's own log";
    }

    // Reads back what the collection wrote and checks the kind and mode of each file on the way.
    // The folder has to exist, as the iterator throws otherwise.
    std::map<std::string, std::string> writtenFiles() {
        std::map<std::string, std::string> out;
        for (const auto &e : fs::directory_iterator(docs_ + "/VPN_extention/Log")) {
            // is_regular_file follows links, so a link to a plain file would pass without the
            // second check.
            EXPECT_TRUE(e.is_regular_file() && !e.is_symlink()) << e.path();
            struct stat st {};
            // lstat looks at the entry itself, where stat would report the mode of a link's
            // target.
            EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
            out[e.path().filename()] = ReadFile(e.path());
        }
        return out;
    }

    // Shared with the manager. A test that makes a new fake has to hand it over with
    // setTunnelManagers, or the manager keeps talking to the old one.
    std::shared_ptr<FakeTunnelManagers> fake_;
    std::shared_ptr<VPNManager> manager_;
    std::string docs_;
};

TEST_F(LogCollectTest, ARunningTunnelIsAskedAtOnceAndLeftUp) {
    add("lab", NEVPNStatus::kDisconnected, true);
    // The running tunnel is not the enabled one, which shows that running counts before enabled.
    const std::string office = add("office", NEVPNStatus::kConnected, false);
    LogExtension ext({LogExtension::File("PelkClient_PelkClientCS.log", "live\n"),
                      LogExtension::File("0_PelkClient_PelkClientCS.log", std::string(70000, 'x')),
                      LogExtension::File("2026-01-01-PelkClient_crash.txt", "signal 11 ✓\n")});
    fake_->setResponder(ext.responder());
    const std::optional<ios::Data> result = collect();
    // Three files take four messages: clickButton brings the first, and getLogData is repeated
    // until a reply brings none.
    EXPECT_EQ(Actions(*fake_),
              (std::vector<std::string>{"clickButton", "getLogData", "getLogData", "getLogData"}));
    for (const FakeMessage &m : fake_->messages()) {
        EXPECT_EQ(m.identifier, office);
    }
    EXPECT_TRUE(fake_->starts().empty());
    EXPECT_TRUE(fake_->stops().empty()) << "a tunnel already running stays up";
    const std::map<std::string, std::string> files = {
        {"PelkClient_PelkClientCS.log", "live\n"},
        {"0_PelkClient_PelkClientCS.log", std::string(70000, 'x')},
        {"2026-01-01-PelkClient_crash.txt", "signal 11 ✓\n"}};
    EXPECT_EQ(writtenFiles(), files);
    expectArchive(result, files);
}

TEST_F(LogCollectTest, WithoutATunnelTheEnabledOneStartsForLogsAndStops) {
    add("lab", NEVPNStatus::kDisconnected, false);
    const std::string office = add("office", NEVPNStatus::kDisconnected, true);
    LogExtension ext({LogExtension::File("a.log", "A")});
    fake_->setResponder(ext.responder());
    // Files of an earlier collection go.
    fs::create_directories(docs_ + "/VPN_extention/Log/old");
    std::ofstream(docs_ + "/VPN_extention/Log/stale.log") << "old";
    const std::optional<ios::Data> result = collect();
    const std::vector<FakeStart> starts = fake_->starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].identifier, office);
    // The action option is what marks this start as one for the logs alone.
    EXPECT_EQ(starts[0].options, (ios::Dictionary{{"action", ios::Value("getLog")}}));
    EXPECT_EQ(fake_->stops(), std::vector<std::string>{office});
    EXPECT_EQ(Actions(*fake_), (std::vector<std::string>{"clickButton", "getLogData"}));
    EXPECT_EQ(writtenFiles(), (std::map<std::string, std::string>{{"a.log", "A"}}));
    expectArchive(result, {{"a.log", "A"}});
}

// The collection lets go of the tunnel it started for the logs with one
// stop, which the service takes as this app letting go and nothing more:
// the person's disconnect during the collection is that stop, and the
// person's start of the configuration lets go without one (the service ends
// the log-only tunnel for it). Nothing is left to let go at the exit.
TEST_F(LogCollectTest, TheTunnelStartedForTheLogsIsLetGoOnce) {
    // A null meanwhile lets the collection run to its end undisturbed. Otherwise it is the
    // interruption that decides whether the stop goes out.
    struct Case {
        const char *name;
        // Runs once the collection waits for the extension's first reply.
        std::function<void(LogCollectTest &, const std::string &office)> meanwhile;
        bool stopped;  // the one stop went out
        size_t starts;
    };
    const std::vector<Case> cases = {
        {"the collection ends", nullptr, true, 1},
        {"the person's disconnect meanwhile",
         [](LogCollectTest &t, const std::string &) {
             Recorder<bool> done;
             t.manager_->disconnectCurrentVPNConnection([&done] { done.add(true); });
             // The callback refers to the local recorder, so the step waits for it before
             // returning.
             ASSERT_TRUE(done.wait_for_count(1));
         },
         true, 1},
        {"the person's start meanwhile",
         [](LogCollectTest &t, const std::string &office) {
             t.fake_->startWaits = true;
             ConnectionConfiguration c;
             // The same configuration that already runs for the logs, so the fake counts a second
             // start of it.
             c.setConnectionName(std::string("office"));
             Recorder<bool> done;
             t.manager_->connectVPNByConnectionConfig(c, [&done] { done.add(true); });
             ASSERT_TRUE(done.wait_for_count(1));
             // The service ends the log-only tunnel for it.
             t.fake_->setStatus(office, NEVPNStatus::kDisconnecting);
             // The end of the tunnel is what ends the collection here, since its extension never
             // replies.
             t.fake_->setStatus(office, NEVPNStatus::kDisconnected);
         },
         false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = FakeTunnelManagers::make();
        manager_->setTunnelManagers(fake_);
        // Ten minutes lies far beyond the recorder's wait, so a result that arrives was brought by
        // an event and not by the bound.
        manager_->setLogCollectionBound(std::chrono::milliseconds(600000));
        const std::string office = add("office", NEVPNStatus::kDisconnected, true);
        // The extension answers at once, or (with something to do meanwhile)
        // never: the collection then ends with its tunnel.
        LogExtension ext({});
        if (c.meanwhile) {
            // The empty outer optional means that no reply comes at all, which keeps the
            // collection waiting while the step runs.
            fake_->setResponder([](const FakeMessage &) { return std::nullopt; });
        } else {
            fake_->setResponder(ext.responder());
        }
        Recorder<LogCollection> result;
        manager_->collectLogArchive([&](LogCollection got) { result.add(std::move(got)); });
        if (c.meanwhile) {
            // The first message proves that the tunnel is up and the fetch under way. Acting
            // sooner could hit the collection before its start.
            ASSERT_TRUE(
                pelk_test::Eventually([&] { return !fake_->messages().empty(); }, kEventBound));
            c.meanwhile(*this, office);
        }
        ASSERT_TRUE(result.wait_for_count(1));
        fake_->drain();
        EXPECT_EQ(fake_->starts().size(), c.starts);
        EXPECT_EQ(fake_->stops(),
                  c.stopped ? std::vector<std::string>{office} : std::vector<std::string>{});
        // False means that there was nothing left to let go. The stops are counted again after
        // another drain, so a late second stop would show.
        EXPECT_FALSE(manager_->stopLogOnlyTunnel());
        fake_->drain();
        EXPECT_EQ(fake_->stops().size(), c.stopped ? 1u : 0u);
    }
}

// The service refuses a log-only start beside a tunnel that came up since
// the lookup (another app's start of the person's own): the logs come from
// that tunnel, which is neither set aside nor stopped.
TEST_F(LogCollectTest, AStartRefusedBesideATunnelThatCameUpTakesTheLogsFromIt) {
    const std::string office = add("office", NEVPNStatus::kDisconnected, true);
    LogExtension ext({LogExtension::File("a.log", "A")});
    fake_->setResponder(ext.responder());
    fake_->startError =
        ios::NEError::vpn(ios::NEVPNError::kConnectionFailed, "another tunnel runs");
    // The hook runs at the moment of the refusal, so the lookup before the start still sees the
    // tunnel down and the one after it finds it connected.
    fake_->whenStartRefused = [this, office] { fake_->setStatus(office, NEVPNStatus::kConnected); };
    const std::optional<ios::Data> result = collect();
    // A refused start is not recorded, so the list stays empty although one was tried.
    EXPECT_TRUE(fake_->starts().empty());
    EXPECT_TRUE(fake_->stops().empty());
    EXPECT_EQ(Actions(*fake_), (std::vector<std::string>{"clickButton", "getLogData"}));
    expectArchive(result, {{"a.log", "A"}});
    // The tunnel was not taken over as a log-only one, so a later stopLogOnlyTunnel has no claim
    // on it.
    EXPECT_EQ(manager_->logOnlyTunnel(), std::nullopt);
}

TEST_F(LogCollectTest, NoFileFromTheExtensionStillGivesBothArchives) {
    add("office", NEVPNStatus::kConnected, true);
    // An extension that answers with no files differs from one that cannot be reached: the archive
    // still has its extension part, only empty.
    LogExtension ext({});
    fake_->setResponder(ext.responder());
    expectArchive(collect(), {});
}

TEST_F(LogCollectTest, RepliesThatAreNoPlainFileAreSkipped) {
    add("office", NEVPNStatus::kConnected, true);
    const std::string outside = home_.path() + "/outside.txt";
    std::ofstream(outside) << "keep";
    // A link planted where a reply's file goes is removed, not followed.
    fs::create_directories(docs_ + "/VPN_extention/Log");
    fs::create_symlink(outside, docs_ + "/VPN_extention/Log/b.log");
    // A usable reply is a JSON object with one member, a plain file name and its text. A number as
    // text, two members, an array, a path, ".." and an empty name are each skipped without ending
    // the fetch, so b.log still arrives after them. A repeated name overwrites: a.log ends as
    // "again".
    LogExtension ext({LogExtension::File("a.log", "first"), Bytes("not json"),
                      Bytes(R"({"n.log":1})"), Bytes(R"({"x.log":"1","y.log":"2"})"),
                      Bytes(R"(["a.log","t"])"), LogExtension::File("../up.log", "t"),
                      LogExtension::File("sub/in.log", "t"), LogExtension::File("..", "t"),
                      LogExtension::File("", "t"), LogExtension::File("b.log", "second"),
                      LogExtension::File("a.log", "again")});
    fake_->setResponder(ext.responder());
    const std::optional<ios::Data> result = collect();
    const std::map<std::string, std::string> files = {{"a.log", "again"}, {"b.log", "second"}};
    EXPECT_EQ(writtenFiles(), files);
    // Writing through the planted link would have replaced this text with "second".
    EXPECT_EQ(ReadFile(outside), "keep");
    // This is where "../up.log" would have landed, one level above the log folder.
    EXPECT_FALSE(fs::exists(docs_ + "/VPN_extention/up.log"));
    expectArchive(result, files);
    EXPECT_NE(logText().find("writeLogToFile skips a reply"), std::string::npos);
}

TEST_F(LogCollectTest, ALinkInPlaceOfTheFolderIsReplacedNotFollowed) {
    add("office", NEVPNStatus::kConnected, true);
    const std::string elsewhere = home_.path() + "/elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere + "/precious") << "keep";
    fs::create_directories(docs_ + "/VPN_extention");
    // The link stands where the log folder belongs, so both the clearing of old files and the
    // writing of new ones could reach the other folder through it.
    fs::create_directory_symlink(elsewhere, docs_ + "/VPN_extention/Log");
    LogExtension ext({LogExtension::File("a.log", "A")});
    fake_->setResponder(ext.responder());
    expectArchive(collect(), {{"a.log", "A"}});
    EXPECT_FALSE(fs::is_symlink(docs_ + "/VPN_extention/Log"));
    // Clearing has to remove the link itself; emptying what it points to would delete this file.
    EXPECT_EQ(ReadFile(elsewhere + "/precious"), "keep");
    EXPECT_FALSE(fs::exists(elsewhere + "/a.log"));
}

// A second request while a collection runs (a tap on a fault-report
// screen opened again) joins it: one fetch, and both get the same archive.
TEST_F(LogCollectTest, ASecondClickMeanwhileJoinsTheCollectionUnderWay) {
    add("office", NEVPNStatus::kConnected, true);
    // Holds back the replies until both requests are made, so the second one certainly comes while
    // the first is under way.
    ios::Semaphore release;
    LogExtension ext({LogExtension::File("a.log", "A")});
    auto inner = ext.responder();
    fake_->setResponder([&](const FakeMessage &m) {
        // Bounded, so a test that fails before the signals cannot block the fake for good.
        release.wait_for(kEventBound);
        return inner(m);
    });
    Recorder<std::optional<ios::Data>> first, second;
    // The replies are held on purpose, so the short bound could end the collection before they are
    // released.
    manager_->setLogCollectionBound(std::chrono::milliseconds(60000));
    manager_->sendMessage("clickButton", [&](std::optional<ios::Data> d) { first.add(d); });
    // The flag is up as soon as the request returns, before a reply has come.
    EXPECT_TRUE(manager_->isGettingLogDatas());
    manager_->sendMessage("clickButton", [&](std::optional<ios::Data> d) { second.add(d); });
    // Two signals, since the fetch sends two messages, clickButton and getLogData, and each waits
    // once.
    release.signal();
    release.signal();
    ASSERT_TRUE(first.wait_for_count(1));
    EXPECT_TRUE(first.values()[0].has_value());
    ASSERT_TRUE(second.wait_for_count(1));
    fake_->drain();
    EXPECT_EQ(second.values(), first.values());
    EXPECT_EQ(Actions(*fake_), (std::vector<std::string>{"clickButton", "getLogData"}));
    // Once it has ended, a new collection runs.
    LogExtension again({LogExtension::File("b.log", "B")});
    // This also replaces the responder that waits on the semaphore, which nothing signals any
    // more.
    fake_->setResponder(again.responder());
    manager_->setLogCollectionBound(kTestBound);
    EXPECT_TRUE(collect().has_value());
    EXPECT_EQ(writtenFiles(), (std::map<std::string, std::string>{{"b.log", "B"}}));
}

// When the extension's logs cannot be had, the collection still ends with
// the app's own: log.zip holds "PelkClientUI.zip" alone, and the result
// says why the extension's part is missing. A tunnel or service that goes
// away is noticed when it goes, not at the end of the wait's bound (these
// cases run with a bound far past the test's own wait).
TEST_F(LogCollectTest, WithoutTheExtensionsLogsTheAppsOwnAreCollectedWithTheReason) {
    using Missing = ExtensionLogsMissing;
    // It carries the same code as the plain "down" error used below, yet the expected reason
    // differs. So the manager has to tell a service that is gone by the error's unreachable mark
    // and not by its code.
    const ios::NEError unreachable =
        ios::NEError::service_unreachable_error(ios::NEVPNError::kConfigurationReadWriteFailed);
    // Never answers getLogData; runs then against the tunnel's identifier.
    auto firstFileThen = [](std::function<void(const FakeMessage &)> then) {
        // Two optionals with two meanings: an empty outer one is no reply, an outer one that holds
        // an empty inner one is a reply without data. The lambda keeps its own copy of then, so it
        // may outlive this call.
        return [then](const FakeMessage &m) -> std::optional<std::optional<ios::Data>> {
            if (ActionOf(m.body) == "clickButton") {
                return std::optional<ios::Data>(LogExtension::File("a.log", "A"));
            }
            then(m);
            return std::nullopt;
        };
    };
    struct Case {
        const char *name;
        std::function<void(LogCollectTest &)> setup;
        Missing missing;
        std::vector<std::string> actions;
        // A stop let go of a tunnel started for the logs (none is sent to a
        // service that is gone: one that came up since holds nothing of it).
        bool released;
        bool longBound = false;  // the tunnel's end must end the wait
        // Runs on the test's thread once the collection is under way.
        std::function<void(LogCollectTest &)> meanwhile = nullptr;
    };
    // An empty list of actions means that no message reached the extension. Cases with a connected
    // tunnel never expect a stop, because the collection did not start it.
    const std::vector<Case> cases = {
        {"no configuration enabled",
         [](LogCollectTest &t) { t.add("office", NEVPNStatus::kDisconnected, false); },
         Missing::kNotStarted,
         {},
         false},
        {"the list cannot be loaded",
         [](LogCollectTest &t) {
             t.fake_->loadAllFault.error =
                 ios::NEError::vpn(ios::NEVPNError::kConfigurationReadWriteFailed, "down");
         },
         Missing::kNotStarted,
         {},
         false},
        {"the service is not running",
         [&](LogCollectTest &t) {
             // An enabled configuration is there, so the reason comes from the list that fails to
             // load and not from a lack of something to start.
             t.add("office", NEVPNStatus::kDisconnected, true);
             t.fake_->loadAllFault.error = unreachable;
         },
         Missing::kServiceNotRunning,
         {},
         false},
        {"the log-only start is refused",
         [](LogCollectTest &t) {
             t.add("office", NEVPNStatus::kDisconnected, true);
             // Unlike the refusal beside a running tunnel, nothing comes up here to take the logs
             // from, so the collection gives up on the extension.
             t.fake_->startError = ios::NEError::vpn(ios::NEVPNError::kConnectionFailed, "no");
         },
         Missing::kNotStarted,
         {},
         false},
        {"the service went away before the start",
         [&](LogCollectTest &t) {
             t.add("office", NEVPNStatus::kDisconnected, true);
             // The list could still be read and the service was lost at the start itself, but the
             // reason is the same as when it was never there.
             t.fake_->startError = unreachable;
         },
         Missing::kServiceNotRunning,
         {},
         false},
        {"the log-only tunnel never comes up",
         [](LogCollectTest &t) {
             t.add("office", NEVPNStatus::kDisconnected, true);
             // The short bound ends this wait. The reason is that the tunnel did not start, yet
             // the start was accepted, so a stop still has to let go of it.
             t.fake_->startStaysConnecting = true;
         },
         Missing::kNotStarted,
         {},
         true},
        {"the log-only tunnel ends while it comes up",
         [](LogCollectTest &t) {
             t.add("office", NEVPNStatus::kDisconnected, true);
             t.fake_->startStaysConnecting = true;
         },
         Missing::kExtensionStopped,
         {},
         true,
         true,
         [](LogCollectTest &t) {
             // The start has to be recorded first, as its identifier is read below.
             ASSERT_TRUE(
                 pelk_test::Eventually([&] { return t.fake_->starts().size() == 1; }, kEventBound));
             // The end was seen, so the reason is a stopped extension and not a tunnel that failed
             // to start in time.
             t.fake_->setStatus(t.fake_->starts()[0].identifier, NEVPNStatus::kDisconnected);
         }},
        {"the log-only tunnel ends before its start returns",
         [](LogCollectTest &t) {
             t.add("office", NEVPNStatus::kDisconnected, true);
             // The tunnel is already down when the start returns. A wait that looked only for
             // later changes would miss this and run for the ten minutes.
             t.fake_->startEndsAtOnce = true;
         },
         Missing::kExtensionStopped,
         {},
         true,
         true},
        {"the request cannot be sent",
         [](LogCollectTest &t) {
             t.add("office", NEVPNStatus::kDisconnected, true);
             // A message that fails to go out is not recorded, hence no actions, but the tunnel
             // started for it is still stopped.
             t.fake_->sendError = ios::NEError::vpn(ios::NEVPNError::kConnectionFailed, "gone");
         },
         Missing::kNoAnswer,
         {},
         true},
        {"the service is gone when the request goes out",
         [&](LogCollectTest &t) {
             t.add("office", NEVPNStatus::kDisconnected, true);
             // The tunnel had already come up, so the service counts as stopped here, where the
             // same error at the start means that it was not running.
             t.fake_->sendError = unreachable;
         },
         Missing::kServiceStopped,
         {},
         true},
        {"the extension stops answering",
         [&](LogCollectTest &t) {
             t.add("office", NEVPNStatus::kDisconnected, true);
             // One file arrives and then nothing more until the bound ends the wait. The partial
             // fetch is dropped: the archive is expected without an extension part, even though
             // a.log was received.
             t.fake_->setResponder(firstFileThen([](const FakeMessage &) {}));
         },
         Missing::kNoAnswer,
         {"clickButton", "getLogData"},
         true},
        {"the running tunnel ends during the fetch",
         [&](LogCollectTest &t) {
             t.add("office", NEVPNStatus::kConnected, true);
             t.fake_->setResponder(firstFileThen([&t](const FakeMessage &m) {
                 // Ends the tunnel from inside the responder, after the first file, so the
                 // collection is waiting for a reply that cannot come.
                 t.fake_->endTunnel(m.identifier,
                                    ios::NEError::vpn(ios::NEVPNError::kConnectionFailed, "end"));
             }));
         },
         Missing::kExtensionStopped,
         {"clickButton", "getLogData"},
         false,
         true},
        {"the service goes away during the fetch",
         [&](LogCollectTest &t) {
             t.add("office", NEVPNStatus::kDisconnected, true);
             t.fake_->setResponder(firstFileThen([&t](const FakeMessage &m) {
                 // As the framework reports every configuration once the
                 // service's connection closed; a list asked for then
                 // cannot be had.
                 t.fake_->loadAllFault.error =
                     ios::NEError::service_unreachable_error(ios::NEVPNError::kConnectionFailed);
                 // The collection started this tunnel, but no stop is expected, since the service
                 // that would take it is gone.
                 t.fake_->setStatus(m.identifier, NEVPNStatus::kInvalid);
             }));
         },
         Missing::kServiceStopped,
         {"clickButton", "getLogData"},
         false,
         true},
        {"the service stops its tunnels and then goes away",
         [&](LogCollectTest &t) {
             t.add("office", NEVPNStatus::kConnected, true);
             t.fake_->setResponder(firstFileThen([&t](const FakeMessage &m) {
                 // Set before the status changes, because the change makes the collection ask for
                 // the list. In the other order the list could still load, and the end would look
                 // like that of the extension alone.
                 t.fake_->loadAllFault.error =
                     ios::NEError::service_unreachable_error(ios::NEVPNError::kConnectionFailed);
                 // The same status as an ordinary end of the tunnel; the list that cannot be
                 // loaded is what points to the service.
                 t.fake_->setStatus(m.identifier, NEVPNStatus::kDisconnected);
             }));
         },
         Missing::kServiceStopped,
         {"clickButton", "getLogData"},
         false,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = FakeTunnelManagers::make();
        manager_->setTunnelManagers(fake_);
        // Cases that an event must end get ten minutes, so they fail at the recorder's wait if the
        // event goes unnoticed. The others may run into the short bound.
        manager_->setLogCollectionBound(c.longBound ? std::chrono::milliseconds(600000)
                                                    : kTestBound);
        // Without this an archive left by the case before could be taken for the result of this
        // one.
        fs::remove(docs_ + "/log.zip");
        c.setup(*this);
        Recorder<LogCollection> result;
        manager_->collectLogArchive([&](LogCollection got) { result.add(std::move(got)); });
        if (c.meanwhile) {
            // An assertion that fails in there returns from the lambda alone, and the checks below
            // still run.
            c.meanwhile(*this);
        }
        ASSERT_TRUE(result.wait_for_count(1)) << "the collection waited on a tunnel that ended";
        EXPECT_FALSE(manager_->isGettingLogDatas());
        fake_->drain();
        const LogCollection got = result.values()[0];
        EXPECT_EQ(got.extensionMissing, c.missing);
        EXPECT_TRUE(got.appLogs);
        EXPECT_FALSE(got.extensionLogs);
        ASSERT_TRUE(got.archive.has_value());
        EXPECT_EQ(*got.archive, Bytes(ReadFile(docs_ + "/log.zip")));
        const auto outer = ZipEntries(docs_ + "/log.zip");
        ASSERT_TRUE(outer.has_value());
        // Exactly one entry: the extension's part is left out altogether, not packed as an empty
        // archive.
        ASSERT_EQ(outer->size(), 1u);
        std::ofstream(docs_ + "/inner-ui.zip", std::ios::binary) << outer->at("PelkClientUI.zip");
        const auto ui = ZipEntries(docs_ + "/inner-ui.zip");
        ASSERT_TRUE(ui.has_value());
        EXPECT_TRUE(ui->count(ext::kAppLogFileName)) << "the app's own log";
        EXPECT_EQ(Actions(*fake_), c.actions);
        EXPECT_EQ(fake_->stops().size(), c.released ? 1u : 0u);
    }
    // Looked up once after the loop, so it shows that the message was logged by some case and not
    // by each.
    EXPECT_TRUE(ConsoleCapture::has("sendMessage start getLogTunnel failed"));
    // The older answer of the same collection: the archive bytes.
    fake_ = FakeTunnelManagers::make();
    manager_->setTunnelManagers(fake_);
    manager_->setLogCollectionBound(kTestBound);
    // The new fake has no configuration at all, so the bytes hold the app's own logs alone.
    // sendMessage gives them without the reason, which collectLogArchive alone reports.
    const std::optional<ios::Data> bytes = collect();
    EXPECT_EQ(bytes, Bytes(ReadFile(docs_ + "/log.zip")));
}

// With neither part to be had there is no archive, and no log.zip left.
TEST_F(LogCollectTest, NothingToPackGivesNoArchive) {
    // An archive left from before has to go too, or it could be taken for the result of the
    // attempt that packed nothing.
    std::ofstream(docs_ + "/log.zip") << "an earlier archive";
    EXPECT_EQ(assembleUILog(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_FALSE(fs::exists(docs_ + "/log.zip"));
}

TEST_F(LogCollectTest, OtherActionsGoOnceToTheRunningTunnel) {
    add("office", NEVPNStatus::kConnected, true);
    fake_->setResponder([](const FakeMessage &) -> std::optional<std::optional<ios::Data>> {
        // A reply without data. It reaches the callback as nullopt, while an empty outer optional
        // would leave the recorder waiting.
        return std::optional<ios::Data>();
    });
    Recorder<std::optional<ios::Data>> reply;
    // Sent by itself, getLogData starts no collection: one message goes out, with no clickButton
    // before it and no repeat after it.
    manager_->sendMessage("getLogData", [&](std::optional<ios::Data> d) { reply.add(d); });
    ASSERT_TRUE(reply.wait_for_count(1));
    EXPECT_EQ(reply.values()[0], std::nullopt);
    EXPECT_EQ(Actions(*fake_), std::vector<std::string>{"getLogData"});

    const TunnelManagerPtr running = manager_->findRunningConfiguration();
    ASSERT_TRUE(VPNManager::sendLogLevel(running, 4));
    // The message has to be in the fake's list before back() is read, or the earlier getLogData
    // would be parsed instead.
    fake_->drain();
    const nlohmann::json level = nlohmann::json::parse(Text(fake_->messages().back().body));
    // The level travels as a JSON number; the text "4" would not compare equal.
    EXPECT_EQ(level, (nlohmann::json{{"action", "logLevel"}, {"content", 4}}));
}

}  // namespace
}  // namespace pelk::app::test
