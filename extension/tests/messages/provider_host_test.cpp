// The messages as the real provider receives them (handle_app_message),
// with a scripted engine behind it: during a tunnel start the password
// change reaches the engine; after a log-only start it is answered as failed
// through the results item and the log fetch reads the provider's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "extension/tests/messages/completion_watch.h"
#include "extension/tests/provider/provider_test_kit.h"
#include "extension/tests/provider/scripted_engine.h"
#include "ios_layer/foundation/clock.h"

namespace pelk::ext::test {
namespace {

namespace fs = std::filesystem;

// No delay of the provider (reconnect, credentials wait) runs by itself.
void ManualProcessClock() {
    static const bool set = ios::set_process_clock(std::make_shared<ios::ManualClock>());
    (void)set;
}

ios::Data Body(const std::string &s) {
    return ios::Data(s.begin(), s.end());
}

class MessagesInProvider : public ::testing::Test {
protected:
    void SetUp() override {
        ManualProcessClock();
        ASSERT_TRUE(home_.has_key());
        script_ = std::make_shared<ScriptedEngine::Script>();
        ProviderOptions options;
        options.engine = std::make_unique<ScriptedEngine>(script_);
        options.flow = RecordingFlow();
        options.install_crash_handler = false;
        options.log_folder = home_.log_folder();
        // The scripted engine answers no logout unless a test plays it.
        options.end_logout_bound = end_logout_bound_;
        provider_ = std::make_unique<RecordedProvider>(std::move(options), "office");
    }
    void TearDown() override { provider_.reset(); }

    Outcome Send(const std::string &body) {
        Watch watch;
        provider_->handle_app_message(Body(body), watch.completion());
        std::optional<Outcome> o = watch.wait();
        EXPECT_TRUE(o.has_value()) << "neither answered nor dropped";
        return o.value_or(Outcome{});
    }

    std::vector<EngineCall> Calls(const std::string &entry) {
        const std::lock_guard lock(script_->mu);
        std::vector<EngineCall> out;
        for (const EngineCall &c : script_->calls) {
            if (c.entry == entry) {
                out.push_back(c);
            }
        }
        return out;
    }

    ExtensionHome home_;
    std::shared_ptr<ScriptedEngine::Script> script_;
    Completions done_;
    std::unique_ptr<RecordedProvider> provider_;
    std::chrono::milliseconds end_logout_bound_{0};
};

TEST_F(MessagesInProvider, DuringATunnelStartThePasswordChangeReachesTheEngine) {
    provider_->start_tunnel(AppProfile(home_), done_.start());
    ASSERT_TRUE(Eventually([&] { return !Calls("firstConn").empty(); }));

    const Outcome o = Send(R"({"action":"modifyPassword","oldPassword":")" + std::string(300, 'o') +
                           R"(","newPassword":"n\u00e9w"})");
    EXPECT_FALSE(o.answered);
    EXPECT_TRUE(o.dropped);
    const std::vector<EngineCall> calls = Calls("modifyPwd");
    ASSERT_EQ(calls.size(), 1u);
    const auto info = calls[0].as<SslModifyPwdInfo>();
    EXPECT_EQ(ssl_record_text(info.oldPassword), std::string(127, 'o'));
    EXPECT_EQ(ssl_record_text(info.newPassword), "n\xC3\xA9w");
    // The engine reports the outcome; the extension writes nothing itself.
    const std::optional<Dictionary> item = AppResultItem();
    EXPECT_TRUE(!item || !ios::string_for_key(*item, "type") ||
                *ios::string_for_key(*item, "type") != "modifyPassword");

    const Outcome level = Send(R"({"action":"logLevel","content":3})");
    EXPECT_TRUE(level.answered);
    EXPECT_EQ(level.reply, std::nullopt);
    EXPECT_EQ(g_lLogLevel.load(), 3);
    g_lLogLevel = kLogLevelDebug;
}

TEST_F(MessagesInProvider, AfterALogOnlyStartTheFolderIsFetchedAndThePasswordChangeFails) {
    // The folder as earlier runs left it.
    fs::create_directories(home_.log_folder());
    std::ofstream(home_.log_folder() + "/PelkClient_PelkClientCS.log") << "earlier run\n";
    provider_->start_tunnel(Dictionary{{"action", Value("getLog")}}, done_.start());
    ASSERT_TRUE(Eventually([&] { return done_.start_count() == 1; }));
    EXPECT_EQ(done_.last_start(), std::nullopt);

    Outcome o = Send(R"({"action":"clickButton"})");
    ASSERT_TRUE(o.reply.has_value());
    const nlohmann::json j = nlohmann::json::parse(o.reply->begin(), o.reply->end());
    EXPECT_EQ(j, (nlohmann::json{{"PelkClient_PelkClientCS.log", "earlier run\n"}}));
    o = Send(R"({"action":"getLogData"})");
    EXPECT_TRUE(o.answered);
    EXPECT_EQ(o.reply, std::nullopt);

    o = Send(R"({"action":"modifyPassword","oldPassword":"a","newPassword":"b"})");
    EXPECT_FALSE(o.answered);
    EXPECT_TRUE(Calls("modifyPwd").empty()) << "no engine runs in this mode";
    std::optional<Dictionary> item;
    ASSERT_TRUE(Eventually([&] {
        item = AppResultItem();
        return item.has_value();
    }));
    ASSERT_NE(ios::string_for_key(*item, "type"), nullptr);
    EXPECT_EQ(*ios::string_for_key(*item, "type"), "modifyPassword");
    ASSERT_NE(ios::string_for_key(*item, "result"), nullptr);
    EXPECT_EQ(*ios::string_for_key(*item, "result"), std::to_string(0x40001));
}

}  // namespace
}  // namespace pelk::ext::test
