// The provider messages against a fake provider: each action, its reply or
// its silence, the log fetch over a real folder (leftovers, links, files
// that go away or cannot be read), and that no password reaches a log line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension/log_data_reply.h"
#include "extension/provider_messages.h"
#include "extension/shared/console.h"
#include "extension/shared/tests/console_capture.h"
#include "extension/shared/log_service.h"
#include "extension/shared/write_log.h"
#include "extension/tests/messages/completion_watch.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::ext {
namespace {

using test::Outcome;
using test::Watch;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeHost : public ProviderMessageHost {
public:
    bool logOnly() const override { return log_only; }
    uint32_t modifyPassword(const SslModifyPwdInfo &info) override {
        std::lock_guard<std::mutex> lock(mu);
        records.push_back(info);
        return engine_answer;
    }
    void modifyPasswordResult(uint32_t code) override {
        std::lock_guard<std::mutex> lock(mu);
        results.push_back(code);
    }

    bool log_only = false;
    uint32_t engine_answer = 0;
    std::mutex mu;
    std::vector<SslModifyPwdInfo> records;
    std::vector<uint32_t> results;
};

ios::Data Body(const std::string &s) {
    return ios::Data(s.begin(), s.end());
}

ios::Data Action(const std::string &name) {
    return Body("{\n  \"action\" : \"" + name + "\"\n}");
}

void Write(const std::string &path, const std::string &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// One reply's {name: text}, or nothing for nil.
std::optional<std::pair<std::string, std::string>> FileOf(const Outcome &o) {
    if (!o.reply) {
        return std::nullopt;
    }
    const nlohmann::json j = nlohmann::json::parse(o.reply->begin(), o.reply->end());
    EXPECT_TRUE(j.is_object());
    EXPECT_EQ(j.size(), 1u);
    return std::make_pair(j.begin().key(), j.begin().value().get<std::string>());
}

class ProviderMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        set_console_enabled(false);
        log_ = tmp_.path() + "/Documents/PelkClient/log";
        fs::create_directories(log_);
        messages_ = std::make_unique<ProviderMessages>(host_, log_);
    }
    void TearDown() override {
        messages_.reset();
        set_console_enabled(true);
    }

    Outcome Send(const ios::Data &body) {
        Watch watch;
        messages_->handleAppMessage(body, watch.completion());
        std::optional<Outcome> o = watch.wait();
        EXPECT_TRUE(o.has_value()) << "neither answered nor dropped";
        return o.value_or(Outcome{});
    }

    // "clickButton", then "getLogData" until nil: the files in reply order.
    std::vector<std::pair<std::string, std::string>> Fetch() {
        std::vector<std::pair<std::string, std::string>> files;
        Outcome o = Send(Action("clickButton"));
        while (auto file = FileOf(o)) {
            files.push_back(*file);
            if (files.size() > 1000) {
                ADD_FAILURE() << "the fetch does not end";
                break;
            }
            o = Send(Action("getLogData"));
        }
        EXPECT_TRUE(o.answered) << "the fetch ends with an answer of nil";
        return files;
    }

    pelk_test::TempDir tmp_{"pelk-msg"};
    std::string log_;
    FakeHost host_;
    std::unique_ptr<ProviderMessages> messages_;
};

TEST_F(ProviderMessagesTest, LogLevelSetsTheLevelAndAnswersNil) {
    struct Case {
        std::string body;
        long level;
    };
    const std::vector<Case> cases = {
        {R"({"action":"logLevel","content":4})", 4},
        {R"({"action":"logLevel","content":3})", 3},
        {R"({"action":"logLevel","content":"2"})", 2},
        {R"({"action":"logLevel","content":"verbose"})", 0},
        {R"({"action":"logLevel"})", 0},
        {R"({"action":"logLevel","content":1.7})", 1},
    };
    for (const Case &c : cases) {
        g_lLogLevel = 99;
        const Outcome o = Send(Body(c.body));
        EXPECT_TRUE(o.answered) << c.body;
        EXPECT_EQ(o.reply, std::nullopt) << c.body;
        EXPECT_EQ(g_lLogLevel.load(), c.level) << c.body;
    }
    g_lLogLevel = kLogLevelDebug;
}

TEST_F(ProviderMessagesTest, BodiesWithoutAnActionAreAnsweredNil) {
    for (const std::string body :
         {"", "{", "[]", "null", R"({"content":4})", R"({"action":7})", "\xFF\xFE"}) {
        const Outcome o = Send(Body(body));
        EXPECT_TRUE(o.answered) << body;
        EXPECT_EQ(o.reply, std::nullopt) << body;
    }
    EXPECT_TRUE(host_.records.empty());
    EXPECT_TRUE(host_.results.empty());
}

TEST_F(ProviderMessagesTest, UnknownActionsAreNeverAnsweredAndChangeNothing) {
    g_lLogLevel = 3;
    Write(log_ + "/a.log", "a");
    for (const std::string body :
         {R"({"action":"restart"})", R"({"action":"LOGLEVEL","content":1})", R"({"action":""})"}) {
        const Outcome o = Send(Body(body));
        EXPECT_FALSE(o.answered) << body;
        EXPECT_TRUE(o.dropped) << body;
    }
    EXPECT_EQ(g_lLogLevel.load(), 3);
    EXPECT_TRUE(host_.records.empty());
    EXPECT_TRUE(host_.results.empty());
    g_lLogLevel = kLogLevelDebug;
}

TEST_F(ProviderMessagesTest, ModifyPasswordGoesToTheEngineCutAndIsNeverAnswered) {
    const std::string long_old(200, 'o');
    const std::string body = R"({"action":"modifyPassword","oldPassword":")" + long_old +
                             R"(","newPassword":"N\u00e9w-pw"})";
    const Outcome o = Send(Body(body));
    EXPECT_FALSE(o.answered);
    EXPECT_TRUE(o.dropped);
    ASSERT_EQ(host_.records.size(), 1u);
    const SslModifyPwdInfo &r = host_.records[0];
    EXPECT_EQ(ssl_record_text(r.oldPassword), std::string(127, 'o'));
    EXPECT_EQ(ssl_record_text(r.newPassword), "N\xC3\xA9w-pw");
    EXPECT_TRUE(host_.results.empty()) << "the engine reports the outcome itself";
}

TEST_F(ProviderMessagesTest, ModifyPasswordWithoutAnEngineAnswersAFailedResult) {
    struct Case {
        const char *name;
        bool log_only;
        uint32_t engine_answer;
        size_t engine_calls;
    };
    const std::vector<Case> cases = {
        {"log-only start", true, 0, 0},
        {"engine refuses the call", false, 1, 1},
    };
    for (const Case &c : cases) {
        host_.log_only = c.log_only;
        host_.engine_answer = c.engine_answer;
        host_.records.clear();
        host_.results.clear();
        const Outcome o =
            Send(Body(R"({"action":"modifyPassword","oldPassword":"a","newPassword":"b"})"));
        EXPECT_FALSE(o.answered) << c.name;
        EXPECT_EQ(host_.records.size(), c.engine_calls) << c.name;
        EXPECT_EQ(host_.results, std::vector<uint32_t>{0x40001}) << c.name;
    }
}

TEST_F(ProviderMessagesTest, NoPasswordReachesALogLineOrTheLogFile) {
    const std::string service = tmp_.path() + "/service-log";
    ASSERT_EQ(PelkClient_Service_Init(service.c_str(), kExtensionLogFileName, kExtensionLogType),
              0);
    set_console_enabled(true);
    ext::test::ConsoleCapture::clear();
    set_console_writer(&ext::test::ConsoleCapture::write);
    g_lLogLevel = kLogLevelDebug;
    const std::vector<std::string> bodies = {
        R"({"action":"modifyPassword","oldPassword":"Zq7-old-secret","newPassword":"Zq7-new-secret"})",
        // Broken right after a password: a parser's message would quote it.
        R"({"action":"modifyPassword","oldPassword":"Zq7-old-secret")",
        R"({"action":"modifyPassword","oldPassword":"Zq7-old-secret\x"})",
        R"({"action":"Zq7-old-secret"})",
        R"({"action":"logLevel","content":"Zq7-old-secret"})",
    };
    for (const std::string &body : bodies) {
        Send(Body(body));
    }
    host_.log_only = true;
    Send(Body(bodies[0]));
    set_console_writer(nullptr);
    g_lLogLevel = kLogLevelDebug;
    PelkClient_Service_ResetForTest();

    const std::vector<std::string> console = ext::test::ConsoleCapture::all();
    EXPECT_GE(console.size(), bodies.size()) << "every message leaves a line";
    for (const std::string &line : console) {
        EXPECT_EQ(line.find("Zq7"), std::string::npos) << line;
    }
    std::ifstream in(service + "/" + kExtensionLogFileName, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(file.find("handleAppMessage action : modifyPassword"), std::string::npos) << file;
    EXPECT_NE(file.find("handleAppMessage action : (unknown) (14 bytes)"), std::string::npos)
        << file;
    EXPECT_EQ(file.find("Zq7"), std::string::npos) << file;
}

TEST_F(ProviderMessagesTest, ClickButtonThenGetLogDataHandsOverEveryFileOnce) {
    std::map<std::string, std::string> want = {
        {"PelkClient_PelkClientCS.log", "<2026-01-01 10:00:00> [NOTICE] WORKSPACE: live\n"},
        {"0_PelkClient_PelkClientCS.log", "backup 0\n"},
        {"1_PelkClient_PelkClientCS.log", std::string(300000, 'x')},
        {"crash/PelkClientVpn.crash", "signal 11\n"},
        {"empty.log", ""},
    };
    for (const auto &[name, text] : want) {
        Write(log_ + "/" + name, text);
    }
    const auto files = Fetch();
    std::map<std::string, std::string> got;
    std::vector<std::string> order;
    for (const auto &[name, text] : files) {
        EXPECT_TRUE(got.emplace(name, text).second) << name << " sent twice";
        order.push_back(name);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(order, walk_log_folder(log_)) << "in the file system's order";
    // Drained: nothing more until the next "clickButton".
    EXPECT_EQ(Send(Action("getLogData")).reply, std::nullopt);
    // A second fetch hands everything over again.
    EXPECT_EQ(Fetch().size(), want.size());
}

TEST_F(ProviderMessagesTest, EmptyOrMissingFolderAnswersNil) {
    Outcome o = Send(Action("clickButton"));
    EXPECT_TRUE(o.answered);
    EXPECT_EQ(o.reply, std::nullopt);
    fs::remove_all(log_);
    o = Send(Action("clickButton"));
    EXPECT_TRUE(o.answered);
    EXPECT_EQ(o.reply, std::nullopt);
    o = Send(Action("getLogData"));
    EXPECT_TRUE(o.answered);
    EXPECT_EQ(o.reply, std::nullopt);
}

TEST_F(ProviderMessagesTest, LeftoversOfAnInterruptedFetchGoFirstAndOnlyOnce) {
    for (const char *name : {"a.log", "b.log", "c.log", "d.log"}) {
        Write(log_ + "/" + name, name);
    }
    const std::vector<std::string> first_walk = walk_log_folder(log_);
    ASSERT_EQ(first_walk.size(), 4u);
    // The fetch stops after two files.
    EXPECT_EQ(FileOf(Send(Action("clickButton")))->first, first_walk[0]);
    EXPECT_EQ(FileOf(Send(Action("getLogData")))->first, first_walk[1]);
    Write(log_ + "/e.log", "e.log");

    // The next fetch: the two left over first, then the rest of the folder,
    // every file once.
    const auto files = Fetch();
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[0].first, first_walk[2]);
    EXPECT_EQ(files[1].first, first_walk[3]);
    std::vector<std::string> names;
    for (const auto &[name, text] : files) {
        names.push_back(name);
        EXPECT_EQ(text, name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.log", "b.log", "c.log", "d.log", "e.log"}));
}

TEST_F(ProviderMessagesTest, APlantedLinkIsNeverFollowed) {
    const std::string outside = tmp_.path() + "/outside";
    Write(outside + "/keychain-item", "SECRET-OUTSIDE");
    Write(log_ + "/PelkClient_PelkClientCS.log", "live");
    fs::create_symlink(outside + "/keychain-item", log_ + "/0_PelkClient_PelkClientCS.log");
    fs::create_directory_symlink(outside, log_ + "/crash");
    const auto files = Fetch();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first, "PelkClient_PelkClientCS.log");
    EXPECT_EQ(files[0].second, "live");
}

TEST_F(ProviderMessagesTest, AFileThatCannotBeReadIsSkippedForTheNext) {
    const std::string outside = tmp_.path() + "/outside";
    Write(outside + "/secret", "SECRET-OUTSIDE");
    for (const char *name : {"a.log", "b.log", "c.log", "d.log", "e.log"}) {
        Write(log_ + "/" + name, name);
    }
    const std::vector<std::string> walk = walk_log_folder(log_);
    ASSERT_EQ(walk.size(), 5u);
    Outcome o = Send(Action("clickButton"));
    EXPECT_EQ(FileOf(o)->first, walk[0]);
    // Between the walk and their turn: one file removed, one swapped for a
    // link, one for a pipe, one for a folder.
    fs::remove(log_ + "/" + walk[1]);
    fs::remove(log_ + "/" + walk[2]);
    fs::create_symlink(outside + "/secret", log_ + "/" + walk[2]);
    fs::remove(log_ + "/" + walk[3]);
    ASSERT_EQ(mkfifo((log_ + "/" + walk[3]).c_str(), 0600), 0);
    o = Send(Action("getLogData"));
    ASSERT_TRUE(FileOf(o).has_value());
    EXPECT_EQ(FileOf(o)->first, walk[4]);
    EXPECT_EQ(FileOf(o)->second, walk[4]);
    EXPECT_EQ(Send(Action("getLogData")).reply, std::nullopt);

    // The last file gone: the fetch ends with nil.
    Write(log_ + "/" + walk[1], "back");
    fs::remove(log_ + "/" + walk[2]);
    fs::remove(log_ + "/" + walk[3]);
    fs::create_directory(log_ + "/" + walk[3]);
    o = Send(Action("clickButton"));
    ASSERT_TRUE(FileOf(o).has_value());
    for (const auto &name : walk_log_folder(log_)) {
        fs::remove(log_ + "/" + name);
    }
    o = Send(Action("getLogData"));
    EXPECT_TRUE(o.answered);
    EXPECT_EQ(o.reply, std::nullopt);
}

TEST_F(ProviderMessagesTest, FilesAreReadAsBytesAndDecodedLossily) {
    Write(log_ + "/mixed.log", "ok \xC3\xA9 bad \xFF\xC3 end\n");
    const auto files = Fetch();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].second, "ok \xC3\xA9 bad \xEF\xBF\xBD\xEF\xBF\xBD end\n");
}

TEST_F(ProviderMessagesTest, StepsSentTogetherStillHandOverEachFileOnce) {
    constexpr int kFiles = 12;
    for (int i = 0; i < kFiles; ++i) {
        Write(log_ + "/" + std::to_string(i) + ".log", std::to_string(i));
    }
    // The app waits for each reply; these do not, from several threads.
    std::vector<std::unique_ptr<Watch>> watches;
    watches.push_back(std::make_unique<Watch>());
    messages_->handleAppMessage(Action("clickButton"), watches.back()->completion());
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        std::vector<Watch *> mine;
        for (int i = 0; i < kFiles / 4 + 1; ++i) {
            watches.push_back(std::make_unique<Watch>());
            mine.push_back(watches.back().get());
        }
        senders.emplace_back([this, mine] {
            for (Watch *w : mine) {
                messages_->handleAppMessage(Action("getLogData"), w->completion());
            }
        });
    }
    for (auto &s : senders) {
        s.join();
    }
    std::map<std::string, int> seen;
    int nils = 0;
    for (auto &w : watches) {
        std::optional<Outcome> o = w->wait();
        ASSERT_TRUE(o.has_value());
        ASSERT_TRUE(o->answered);
        if (auto file = FileOf(*o)) {
            ++seen[file->first];
        } else {
            ++nils;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kFiles));
    for (const auto &[name, count] : seen) {
        EXPECT_EQ(count, 1) << name;
    }
    EXPECT_EQ(nils, static_cast<int>(watches.size()) - kFiles);
}

TEST_F(ProviderMessagesTest, AStepStillQueuedWhenTheProviderGoesAwayIsAnswered) {
    Write(log_ + "/a.log", std::string(1 << 20, 'a'));
    std::vector<std::unique_ptr<Watch>> watches;
    for (int i = 0; i < 8; ++i) {
        watches.push_back(std::make_unique<Watch>());
        messages_->handleAppMessage(Action(i == 0 ? "clickButton" : "getLogData"),
                                    watches.back()->completion());
    }
    messages_.reset();
    int files = 0;
    for (auto &w : watches) {
        std::optional<Outcome> o = w->wait();
        ASSERT_TRUE(o.has_value());
        EXPECT_TRUE(o->answered);
        files += o->reply.has_value() ? 1 : 0;
    }
    EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace pelk::ext
