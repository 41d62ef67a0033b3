// Scripts acted out on real screens through the test driver: the sample
// form of the toolkit (a field, a switch, a detail row, an alert, bar
// buttons) and the app's settings list with its texts by key. Each step is
// echoed, a failing step names its line and prints the screen, waits look
// until their bound on the driver's clock, and secure text never shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/pelkclient/script_runner.h"
#include "app/pelkclient/tests/app_start_fixture.h"
#include "app/screens/profiles/form_keys.h"
#include "app/screens/settings/set_view_controller.h"
#include "app/services/localized_text.h"
#include "ios_layer/foundation/bundle.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/user_defaults.h"
#include "ios_layer/uikit/tests/sample_form.h"
#include "ios_layer/uikit/ui_driver.h"
#include "ios_layer/uikit/window.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::app::test {
namespace {

// Bounds the steps of one run: far more than any script here takes.
constexpr int kMaxSteps = 100000;

class ScriptRun : public AppStartTest {
protected:
    void SetUp() override {
        AppStartTest::SetUp();
        ios::Bundle::set_main_bundle(ios::Bundle::open(PELK_APP_RESOURCES_DIR));
        ios::UserDefaults::standard().set_object(kAppLanguageKey, ios::Value("en"));
    }

    std::shared_ptr<ui::testing_screens::SampleForm> showSample() {
        auto form = std::make_shared<ui::testing_screens::SampleForm>();
        driver.show(ui::NavigationController::make(form));
        return form;
    }

    void showSettings() {
        driver.show(BaseNavigationViewController::initWithRootViewController(
            std::make_shared<SetViewController>()));
    }

    // Reads text (keys checked against the app's table) and runs it to its
    // end, moving the driver's clock 10 ms between two steps.
    ScriptRunner::State run(const std::string &text) {
        output.clear();
        ScriptError error;
        std::optional<Script> script = parseScript(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()),
            &textKeyExists, &error);
        EXPECT_TRUE(script) << error.line << ": " << error.message;
        if (!script) {
            return ScriptRunner::State::kFailed;
        }
        runner = std::make_unique<ScriptRunner>(
            std::move(*script), driver, [this](const std::string &t) { output += t; },
            ScriptRunner::Hooks{[this] { ++backgrounds; }, [this] { return notice_open; }, ready});
        for (int i = 0; i < kMaxSteps; ++i) {
            const ScriptRunner::State s = runner->step(driver.clock().now());
            if (s != ScriptRunner::State::kRunning) {
                return s;
            }
            driver.advance(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the script did not end";
        return ScriptRunner::State::kRunning;
    }

    bool printed(const std::string &text) const { return output.find(text) != std::string::npos; }

    ui::UiDriver driver;
    std::unique_ptr<ScriptRunner> runner;
    std::string output;
    int backgrounds = 0;
    bool notice_open = true;
    std::function<bool()> ready;
};

TEST_F(ScriptRun, APassingScriptWorksTheFormAndEchoesEachStep) {
    auto form = showSample();
    const ScriptRunner::State s =
        run("type Required \"hi 名\"\n"
            "toggle Secure\n"
            "tap Save\n"
            "tap Mode\n"
            "expect Detail\n"
            "back\n"
            "expect-not Detail\n"
            "tap Delete\n"
            "expect \"Delete the profile?\"\n"
            "alert OK\n"
            "dump\n");
    EXPECT_EQ(s, ScriptRunner::State::kPassed) << output;
    EXPECT_EQ(form->events,
              (std::vector<std::string>{"changed h", "changed hi", "changed hi ", "changed hi 名",
                                        "secure on", "save", "deleted"}));
    EXPECT_TRUE(printed("> line 1: type \"Required\" \"hi 名\"\n")) << output;
    EXPECT_TRUE(printed("> line 8: tap \"Delete\"\n"));
    EXPECT_TRUE(printed("> line 11: dump\n  Profile   [F2] Cancel   [F3] Save\n")) << output;
    EXPECT_TRUE(printed("Name  [hi 名]")) << output;
    EXPECT_TRUE(printed("Secure  [ON]")) << output;
}

TEST_F(ScriptRun, TypingReplacesWhatTheFieldHeld) {
    auto form = showSample();
    ASSERT_EQ(run("type Required old\ntype Required new\n"), ScriptRunner::State::kPassed);
    EXPECT_EQ(driver.fields()[0].text, "new");
}

TEST_F(ScriptRun, AFailingStepNamesItsLineAndPrintsTheScreen) {
    showSample();
    struct Case {
        const char *script;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"dump\ntap Nowhere\nback\n",
         "line 2: tap \"Nowhere\": ui driver: 0 tappable views show \"Nowhere\""},
        {"expect Nowhere\n", "line 1: expect \"Nowhere\": \"Nowhere\" is not on screen"},
        {"expect-not Secure\n", "line 1: expect-not \"Secure\": \"Secure\" is on screen"},
        {"expect-badge 1\n", "line 1: expect-badge 1: the badge is 0"},
        {"alert OK\n", "line 1: alert \"OK\": ui driver: no alert"},
        {"tap Delete\ntap Mode\n", "line 2: tap \"Mode\": ui driver: cannot tap while an alert"},
        {"type Nowhere x\n", "line 1: type \"Nowhere\" (text not shown): ui driver: 0 fields"},
        {"mail send\n", "line 1: mail \"send\": ui driver: no mail composer on screen"},
        {"mail-to a@b\n", "line 1: mail-to \"a@b\": no mail composer on screen"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        showSample();
        EXPECT_EQ(run(c.script), ScriptRunner::State::kFailed);
        EXPECT_EQ(runner->failure().rfind(c.failure, 0), 0u) << runner->failure();
        EXPECT_TRUE(printed("FAILED " + runner->failure() + "\n  ")) << output;
        // The screen follows the failure.
        EXPECT_TRUE(printed("Profile   [F2] Cancel   [F3] Save")) << output;
    }
}

// The first step waits until the app is ready (its main screen knows
// whether a tunnel runs), as a person would before a first key; an app that
// never says so gets its steps after the bound.
TEST_F(ScriptRun, TheFirstStepWaitsUntilTheAppIsReady) {
    for (const bool comes : {true, false}) {
        SCOPED_TRACE(comes ? "ready after 1 s" : "never ready");
        auto form = showSample();
        const auto start = driver.clock().now();
        ready = [&] { return comes && driver.clock().now() - start >= std::chrono::seconds(1); };
        EXPECT_EQ(run("toggle Secure\n"), ScriptRunner::State::kPassed) << output;
        EXPECT_EQ(form->events, std::vector<std::string>{"secure on"});
        // The script ends with its one step.
        const auto ran = driver.clock().now() - start;
        EXPECT_GE(ran, comes ? std::chrono::seconds(1) : ScriptRunner::kReadyBound);
        EXPECT_LT(ran, (comes ? std::chrono::seconds(1) : ScriptRunner::kReadyBound) +
                           std::chrono::milliseconds(100));
    }
}

TEST_F(ScriptRun, AWaitLooksUntilItsTextShowsOrItsBoundPasses) {
    auto form = showSample();
    // The title changes 2 s from now.
    ios::dispatch_after(std::chrono::seconds(2), ios::main_queue(),
                        [form] { form->set_title("Later"); });
    const auto start = driver.clock().now();
    EXPECT_EQ(run("wait-for Later 5\nwait-gone Later 0.5\n"), ScriptRunner::State::kFailed);
    EXPECT_GE(driver.clock().now() - start, std::chrono::milliseconds(2500));
    EXPECT_LT(driver.clock().now() - start, std::chrono::seconds(3));
    EXPECT_EQ(runner->failure(),
              "line 2: wait-gone \"Later\" 0.5: \"Later\" did not go within 0.5 s");

    showSample();
    const auto again = driver.clock().now();
    EXPECT_EQ(run("wait-for Never 1.5\n"), ScriptRunner::State::kFailed);
    EXPECT_EQ(runner->failure(),
              "line 1: wait-for \"Never\" 1.5: \"Never\" did not show within 1.5 s");
    EXPECT_GE(driver.clock().now() - again, std::chrono::milliseconds(1500));
    EXPECT_TRUE(printed("Profile   [F2] Cancel   [F3] Save")) << output;
    // The wait was echoed once, not at every look.
    EXPECT_EQ(output.find("> line 1:"), output.rfind("> line 1:"));
}

// What runs the script signals by a file: the wait ends once the file is
// there, and fails past its bound when it never comes.
TEST_F(ScriptRun, AFileWaitLooksUntilTheFileExistsOrItsBoundPasses) {
    showSample();
    const pelk_test::TempDir dir("pelk-script");
    const std::string signal = dir.path() + "/stopped";
    ios::dispatch_after(std::chrono::seconds(2), ios::main_queue(),
                        [signal] { std::ofstream(signal) << "x"; });
    const auto start = driver.clock().now();
    EXPECT_EQ(run("wait-file \"" + signal + "\" 5\n"), ScriptRunner::State::kPassed);
    EXPECT_GE(driver.clock().now() - start, std::chrono::seconds(2));
    EXPECT_LT(driver.clock().now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(printed("> line 1: wait-file \"" + signal + "\"")) << output;

    const std::string never = dir.path() + "/never";
    EXPECT_EQ(run("wait-file \"" + never + "\" 1.5\n"), ScriptRunner::State::kFailed);
    EXPECT_EQ(runner->failure(), "line 1: wait-file \"" + never + "\" 1.5: \"" + never +
                                     "\" did not appear within 1.5 s");
}

TEST_F(ScriptRun, SecureTextIsNeverEchoedNorPrinted) {
    showSample();
    driver.fields()[0].field->set_secure_text_entry(true);
    EXPECT_EQ(run("type Required \"s3cret-pw\"\ndump\nexpect Nowhere\n"),
              ScriptRunner::State::kFailed);
    EXPECT_EQ(driver.fields()[0].text, "s3cret-pw");
    EXPECT_TRUE(printed("> line 1: type \"Required\" (text not shown)\n")) << output;
    EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;
    EXPECT_EQ(runner->failure().find("s3cret"), std::string::npos);
    EXPECT_TRUE(printed("Name  [•••••••••_]")) << output;
}

TEST_F(ScriptRun, TextsByKeyFollowTheLanguageOfTheMoment) {
    showSettings();
    EXPECT_EQ(run("expect @UI_SET_TITLE\n"
                  "tap @UI_OPTIONSET_LABEL_UILANGUAGE\n"
                  "tap \"中文简体\"\n"
                  "back\n"
                  // The same key now reads in Chinese.
                  "expect @UI_SET_TITLE\n"
                  "expect-not Settings\n"
                  // The list ignores a second tap within half a second.
                  "pause 0.5\n"
                  "tap @UI_OPTIONSET_LABEL_UILANGUAGE\n"
                  "tap English\n"
                  "back\n"
                  "expect Settings\n"),
              ScriptRunner::State::kPassed)
        << output;
    EXPECT_TRUE(printed("> line 1: expect @UI_SET_TITLE\n"));
    EXPECT_TRUE(printed("> line 7: pause 0.5\n"));
    EXPECT_EQ(current_language(), "en");
}

TEST_F(ScriptRun, MailFinishesTheComposerOnScreen) {
    auto form = showSample();
    auto mail = std::make_shared<ui::MailComposeViewController>();
    mail->set_subject("Fault report");
    mail->set_message_body("body", false);
    ASSERT_TRUE(form->present(mail, true));
    driver.settle();
    EXPECT_EQ(run("expect \"Fault report\"\nmail-to support@example.org\nmail save\n"),
              ScriptRunner::State::kPassed)
        << output;
    EXPECT_EQ(mail->to_recipients(), std::vector<std::string>{"support@example.org"});
    // Saved into the drafts (the composer's delegate would close it).
    ASSERT_FALSE(mail->written_path().empty());
    EXPECT_NE(mail->written_path().find("/mail/drafts/"), std::string::npos)
        << mail->written_path();
    EXPECT_TRUE(std::filesystem::exists(mail->written_path()));
}

TEST_F(ScriptRun, BackgroundAndNoticeGoToTheirHooks) {
    showSample();
    EXPECT_EQ(run("background\nbackground\nnotice\nexpect-badge 0\n"),
              ScriptRunner::State::kPassed);
    EXPECT_EQ(backgrounds, 2);
    notice_open = false;
    EXPECT_EQ(run("notice\n"), ScriptRunner::State::kFailed);
    EXPECT_EQ(runner->failure(), "line 1: notice: no notice was delivered");
}

TEST_F(ScriptRun, DeliveredNoticesAreReadByWaitsAndShownAboveTheScreen) {
    showSample();
    ui::Application::shared().set_icon_badge_number(1);
    ScriptError error;
    const std::string text = "wait-for \"vpn1 connected\" 2\nexpect-badge 1\ndump\n";
    std::optional<Script> script = parseScript(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()),
        &textKeyExists, &error);
    ASSERT_TRUE(script);
    ScriptRunner r(std::move(*script), driver, [this](const std::string &t) { output += t; }, {});
    EXPECT_EQ(r.step(driver.clock().now()), ScriptRunner::State::kRunning);
    r.post_notice("notice cnemNotification badge 1: vpn1 connected");
    ScriptRunner::State s = ScriptRunner::State::kRunning;
    for (int i = 0; i < 10 && s == ScriptRunner::State::kRunning; ++i) {
        s = r.step(driver.clock().now());
    }
    EXPECT_EQ(s, ScriptRunner::State::kPassed) << output;
    EXPECT_TRUE(printed("** notice cnemNotification badge 1: vpn1 connected **")) << output;
}

}  // namespace
}  // namespace pelk::app::test
