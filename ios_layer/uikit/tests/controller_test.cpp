// Controller lifecycle, navigation, modal presentation, alerts and tables,
// driven through the driver on a manual clock.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/uikit/ui_driver.h"
#include "ios_layer/uikit/ui_thread.h"

namespace pelk::ui {
namespace {

// Records its lifecycle calls into a shared log.
class Recorder : public ViewController {
public:
    Recorder(std::string name, std::vector<std::string> &log) : name_(std::move(name)), log_(log) {
        set_title(name_);
    }
    void view_did_load() override { log_.push_back(name_ + " load"); }
    void view_will_appear(bool) override { log_.push_back(name_ + " will appear"); }
    void view_did_appear(bool) override { log_.push_back(name_ + " did appear"); }
    void view_will_disappear(bool) override {
        auto nav = navigation_controller();
        bool in_stack = false;
        if (nav) {
            for (const auto &c : nav->view_controllers()) {
                in_stack = in_stack || c.get() == this;
            }
        }
        log_.push_back(name_ + " will disappear" + (nav && !in_stack ? " (left)" : ""));
    }
    void view_did_disappear(bool) override { log_.push_back(name_ + " did disappear"); }

private:
    std::string name_;
    std::vector<std::string> &log_;
};

TEST(Controllers, LifecycleThroughPushPopAndModal) {
    std::vector<std::string> log;
    UiDriver driver;
    auto a = std::make_shared<Recorder>("A", log);
    auto nav = NavigationController::make(a);
    driver.show(nav);
    EXPECT_EQ(log, (std::vector<std::string>{"A load", "A will appear", "A did appear"}));

    log.clear();
    auto b = std::make_shared<Recorder>("B", log);
    nav->push_view_controller(b, true);
    driver.settle();
    EXPECT_EQ(log, (std::vector<std::string>{"B load", "A will disappear", "B will appear",
                                             "A did disappear", "B did appear"}));
    EXPECT_EQ(driver.bar_buttons(), (std::vector<std::string>{"< Back"}));

    log.clear();
    driver.back();
    EXPECT_EQ(log, (std::vector<std::string>{"B will disappear (left)", "A will appear",
                                             "B did disappear", "A did appear"}));
    EXPECT_EQ(driver.title(), "A");

    // A full-screen modal covers A; its dismissal shows A again.
    log.clear();
    auto m = std::make_shared<Recorder>("M", log);
    ASSERT_TRUE(a->present(NavigationController::make(m), true));
    EXPECT_EQ(driver.title(), "M");
    a->view();  // loaded once only
    m->dismiss(true);
    driver.settle();
    EXPECT_EQ(log, (std::vector<std::string>{"A will disappear", "M load", "M will appear",
                                             "M did appear", "A did disappear", "M will disappear",
                                             "A will appear", "M did disappear", "A did appear"}));
    EXPECT_EQ(driver.title(), "A");
}

// A screen that keeps itself when the back button is tapped stays on top;
// the tap is still taken (it may ask the person first). Pops from code are
// not asked.
TEST(Controllers, TheBackButtonAsksTheTopScreenFirst) {
    class Keeper : public ViewController {
    public:
        bool keep = true;
        int asked = 0;
        bool should_pop_on_back() override {
            ++asked;
            return !keep;
        }
    };
    UiDriver driver;
    auto root = std::make_shared<ViewController>();
    root->set_title("Root");
    auto nav = NavigationController::make(root);
    driver.show(nav);
    auto keeper = std::make_shared<Keeper>();
    keeper->set_title("Keeper");
    nav->push_view_controller(keeper, true);
    driver.settle();
    EXPECT_TRUE(nav->tap_back());
    driver.settle();
    EXPECT_EQ(keeper->asked, 1);
    EXPECT_EQ(driver.title(), "Keeper");
    keeper->keep = false;
    driver.back();
    EXPECT_EQ(keeper->asked, 2);
    EXPECT_EQ(driver.title(), "Root");
    EXPECT_FALSE(nav->tap_back()) << "no back button on the root";
    nav->push_view_controller(keeper, true);
    driver.settle();
    keeper->keep = true;
    nav->pop_view_controller(true);
    driver.settle();
    EXPECT_EQ(keeper->asked, 2);
    EXPECT_EQ(driver.title(), "Root");
}

TEST(Controllers, PresentingTwiceIsRefusedAndChainsCloseTogether) {
    std::vector<std::string> log;
    UiDriver driver;
    auto root = std::make_shared<Recorder>("root", log);
    auto main_nav = NavigationController::make(root);
    driver.show(main_nav);

    auto login = std::make_shared<Recorder>("login", log);
    auto login_nav = NavigationController::make(login);
    ASSERT_TRUE(root->present(login_nav, true));
    // The root's screen presents already.
    EXPECT_FALSE(
        root->present(NavigationController::make(std::make_shared<ViewController>()), true));
    EXPECT_EQ(root->presented_view_controller(), login_nav);
    EXPECT_EQ(login->presenting_view_controller(), main_nav);

    auto change = std::make_shared<Recorder>("change", log);
    ASSERT_TRUE(login->present(NavigationController::make(change), true));
    EXPECT_EQ(driver.title(), "change");

    // Follow the presenters to the last, which dismisses both at once.
    std::shared_ptr<ViewController> last = change->presenting_view_controller();
    while (last->presenting_view_controller()) {
        last = last->presenting_view_controller();
    }
    EXPECT_EQ(last, main_nav);
    log.clear();
    last->dismiss(true);
    driver.settle();
    EXPECT_EQ(driver.title(), "root");
    EXPECT_EQ(log, (std::vector<std::string>{"change will disappear", "root will appear",
                                             "change did disappear", "root did appear"}));
    EXPECT_FALSE(main_nav->presented_view_controller());
    // The root's screen is back in the window, so it presents again.
    EXPECT_NE(main_nav->view()->window(), nullptr);
    ASSERT_TRUE(
        root->present(NavigationController::make(std::make_shared<Recorder>("again", log)), true));
    EXPECT_EQ(driver.title(), "again");
}

// A screen presented on top of such a chain just before it closes goes
// with it, and the screen below the chain is on screen again.
TEST(Controllers, AScreenPresentedOnAClosingChainGoesWithIt) {
    std::vector<std::string> log;
    UiDriver driver;
    auto root = std::make_shared<Recorder>("root", log);
    auto main_nav = NavigationController::make(root);
    driver.show(main_nav);
    auto login = std::make_shared<Recorder>("login", log);
    ASSERT_TRUE(root->present(NavigationController::make(login), true));
    auto change = std::make_shared<Recorder>("change", log);
    ASSERT_TRUE(login->present(NavigationController::make(change), true));
    auto late = std::make_shared<Recorder>("late", log);
    ASSERT_TRUE(change->present(NavigationController::make(late), true));
    EXPECT_EQ(driver.title(), "late");

    main_nav->dismiss(true);
    driver.settle();
    EXPECT_EQ(driver.title(), "root");
    EXPECT_FALSE(main_nav->presented_view_controller());
    EXPECT_FALSE(late->presenting_view_controller());
    ASSERT_NE(main_nav->view()->window(), nullptr);
    EXPECT_TRUE(root->is_appearing_or_visible());
    ASSERT_TRUE(root->present(
        std::make_shared<AlertController>(std::nullopt, "Next", AlertStyle::kAlert), true));
    EXPECT_EQ(driver.alert()->message, std::optional<std::string>("Next"));
}

TEST(Controllers, AlertHandlersRunAfterTheDismissal) {
    std::vector<std::string> log;
    UiDriver driver;
    auto root = std::make_shared<Recorder>("root", log);
    driver.show(NavigationController::make(root));
    log.clear();

    auto alert = std::make_shared<AlertController>(std::nullopt, "Saved", AlertStyle::kAlert);
    bool alert_gone_in_handler = false;
    alert->add_action({"OK", AlertActionStyle::kDefault, [&] {
                           alert_gone_in_handler = !root->presented_view_controller();
                           // So a handler may present the next screen at once.
                           EXPECT_TRUE(root->present(std::make_shared<AlertController>(
                                                         std::nullopt, "Next", AlertStyle::kAlert),
                                                     true));
                       }});
    ASSERT_TRUE(root->present(alert, true));
    // An alert covers nothing: the screen below stays up.
    EXPECT_TRUE(log.empty());
    ASSERT_TRUE(driver.alert());
    EXPECT_EQ(driver.alert()->message, std::optional<std::string>("Saved"));
    EXPECT_EQ(driver.alert()->actions, (std::vector<std::string>{"OK"}));
    EXPECT_THROW(driver.tap_row(0, 0), UiDriverError);  // nothing under an alert takes taps
    driver.tap_alert_action("OK");
    EXPECT_TRUE(alert_gone_in_handler);
    EXPECT_EQ(driver.alert()->message, std::optional<std::string>("Next"));
    EXPECT_TRUE(log.empty());
}

TEST(Controllers, DelayedPerformsRunOnTheMainExecutorWhenTimeComes) {
    UiDriver driver;
    auto root = std::make_shared<ViewController>();
    driver.show(root);
    std::vector<bool> ran_on_main;
    root->perform_after(std::chrono::milliseconds(500),
                        [&] { ran_on_main.push_back(ios::is_main_thread()); });
    driver.advance_seconds(0.49);
    EXPECT_TRUE(ran_on_main.empty());
    driver.advance_seconds(0.01);
    EXPECT_EQ(ran_on_main, (std::vector<bool>{true}));
}

TEST(Controllers, RepeatingTimersFireAtEachTickWhileTimeAdvances) {
    UiDriver driver;
    driver.show(std::make_shared<ViewController>());
    int polls = 0;
    auto timer = ios::main_run_loop().schedule_timer(std::chrono::milliseconds(300), true,
                                                     [&](ios::Timer &) { ++polls; });
    driver.advance_seconds(1.0);
    EXPECT_EQ(polls, 3);
    timer->invalidate();
    driver.advance_seconds(1.0);
    EXPECT_EQ(polls, 3);
}

TEST(Controllers, WorkFromTheGlobalQueueReachesTheScreenOnSettle) {
    UiDriver driver;
    auto root = std::make_shared<ViewController>();
    driver.show(root);
    auto label = std::make_shared<Label>();
    root->view()->add_subview(label);
    // A blocking operation on the global queue whose completion hops to the
    // main queue, as the screens' managers do.
    ios::dispatch_async(ios::global_queue(), [label] {
        ios::dispatch_async(ios::main_queue(), [label] { label->set_text("done"); });
    });
    driver.settle();
    EXPECT_EQ(label->text(), "done");
}

class MailScreen : public ViewController, public MailComposeDelegate {
public:
    std::vector<MailComposeResult> results;
    void did_finish(MailComposeViewController &composer, MailComposeResult result) override {
        results.push_back(result);
        composer.dismiss(true);
    }
};

TEST(Controllers, MailComposerAndWebPage) {
    UiDriver driver;
    auto screen = std::make_shared<MailScreen>();
    screen->set_title("Report");
    driver.show(NavigationController::make(screen));
    auto mail = std::make_shared<MailComposeViewController>();
    mail->set_subject("Fault report");
    mail->set_message_body("\nbody", false);
    mail->add_attachment({1, 2, 3}, "application/zip", "logs.zip");
    mail->set_mail_compose_delegate(screen->weak_as<MailComposeDelegate>());
    ASSERT_TRUE(screen->present(mail, true));
    ASSERT_EQ(driver.mail(), mail);
    EXPECT_NE(driver.snapshot().find("mail subject \"Fault report\", 1 attachment(s)"),
              std::string::npos);
    driver.finish_mail(MailComposeResult::kCancelled);
    EXPECT_EQ(screen->results, (std::vector<MailComposeResult>{MailComposeResult::kCancelled}));
    EXPECT_FALSE(driver.mail());
    EXPECT_EQ(driver.title(), "Report");

    auto page = std::make_shared<WebView>(Rect(0, 0, 320, 504));
    screen->view()->add_subview(page);
    page->load_html_string("<p>help</p>", "file:///res/");
    EXPECT_EQ(page->html(), "<p>help</p>");
    EXPECT_EQ(page->base_url(), "file:///res/");
    EXPECT_NE(driver.snapshot().find("<web page, 11 bytes>"), std::string::npos);
}

#ifndef NDEBUG
TEST(ControllersDeathTest, ViewWorkOffTheMainExecutorStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            claim_ui_thread();
            auto v = std::make_shared<View>();
            std::thread other([&] { v->set_frame(Rect(0, 0, 1, 1)); });
            other.join();
        },
        "off the main executor");
}
#endif

}  // namespace
}  // namespace pelk::ui
