// The fault report as the user works it: the switch reads the stored level
// and sets the app's, the stored and the running tunnel's level; the log
// row opens one pre-filled mail with the collected archive, and the sent
// mail is read back by Python's email parser and the archive by unzip.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/screens/profiles/tests/screen_test_support.h"
#include "app/screens/settings/feed_back_view_controller.h"
#include "app/screens/settings/tests/terminal_lines.h"
#include "app/services/log_archive.h"
#include "app/services/pelk_zip.h"
#include "app/services/tests/fake_tunnel_managers.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/foundation/system_info.h"
#include "ios_layer/uikit/mail_message.h"
#include "ios_layer/uikit/window.h"
#include "ios_layer/uikit/terminal/terminal_view.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::app::test {
namespace {

using ios::NEVPNStatus;

constexpr const char *kLogRow = "Send logs by mail";
constexpr const char *kSwitchRow = "Detailed logging";

bool eventually(const std::function<bool()> &pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    EXPECT_EQ(pclose(p), 0) << command << "\n" << out;
    return out;
}

// The collection as the screen sees it: each call is held until the test
// completes it; a call while one is held is dropped unanswered, as the VPN
// manager drops a second "clickButton".
class HeldCollection {
public:
    FeedBackViewController::LogCollector collector() {
        return [this](std::function<void(LogCollection)> completion) {
            std::lock_guard<std::mutex> lock(mu_);
            ++calls_;
            if (!held_) {
                held_ = std::move(completion);
            }
        };
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }
    // Completes the held call from another thread, as the collection does.
    void complete(LogCollection collected) {
        std::function<void(LogCollection)> done;
        {
            std::lock_guard<std::mutex> lock(mu_);
            done = std::move(held_);
            held_ = nullptr;
        }
        ASSERT_TRUE(done);
        std::thread([done, collected] { done(collected); }).join();
    }

private:
    std::mutex mu_;
    int calls_ = 0;
    std::function<void(LogCollection)> held_;
};

class FaultReport : public ProfileScreenTest {
protected:
    void SetUp() override {
        ProfileScreenTest::SetUp();
        ios::configure_system_info(ios::SystemInfo{"Linux", "6.1.0-28-amd64", "12.4"});
        setenv("TZ", "UTC", 1);
        tzset();
        fake_ = FakeTunnelManagers::make();
        VPNManager::shareInstance()->setTunnelManagers(fake_);
        ui::MailComposeViewController::set_can_send_mail(true);
        ext::WriteLog::setLogLevel(ext::kLogLevelNotice);
        FeedBackViewController::resetReportUnderWay();
    }
    void TearDown() override {
        FeedBackViewController::resetReportUnderWay();
        fake_->drain();
        ProfileScreenTest::TearDown();
    }

    std::shared_ptr<FeedBackViewController> open() {
        auto nav = showOpener();
        auto screen = std::make_shared<FeedBackViewController>();
        screen->setLogCollector(collection_.collector());
        // 1 January 2025, 09:30:00 (the test's time zone is UTC).
        screen->setWallClock(
            [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1735723800)); });
        nav->push_view_controller(screen, true);
        driver.settle();
        return screen;
    }

    // A new fault-report screen pushed where the person opens it again.
    std::shared_ptr<FeedBackViewController> openAgain() {
        auto screen = std::make_shared<FeedBackViewController>();
        screen->setLogCollector(collection_.collector());
        screen->setWallClock(
            [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1735723800)); });
        std::shared_ptr<ui::NavigationController> nav = opener_->navigation_controller();
        EXPECT_NE(nav, nullptr);
        nav->push_view_controller(screen, true);
        driver.settle();
        return screen;
    }

    static std::optional<std::string> storedLevel() {
        std::optional<ios::Value> v = ext::KeyChainManager::getInstance().load(ext::kLogLevelKey);
        if (!v || v->as_string() == nullptr) {
            return std::nullopt;
        }
        return *v->as_string();
    }

    std::string addTunnel(const std::string &name, NEVPNStatus status) {
        fake_->add(FakeRecord{"", name, true,
                              ios::NETunnelProviderProtocol{"198.18.5.5", name, "", {}, false},
                              status});
        return fake_->records().back().identifier;
    }

    // A log.zip as the collection makes it: the app's and the extension's
    // archives inside one.
    LogCollection archive() {
        const std::string dir = home_.path() + "/fake-logs";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/app.log") << "app line\n";
        std::ofstream(dir + "/vpn.log") << "extension line\n";
        auto zipOf = [&](const std::string &zip, const std::string &file) {
            PelkZip z;
            EXPECT_TRUE(z.CreateZipFile(zip));
            EXPECT_TRUE(z.addFileToZip(dir + "/" + file, file));
            EXPECT_TRUE(z.CloseZipFile());
            return zip;
        };
        std::optional<ios::Data> bytes =
            assembleUILog(zipOf(dir + "/ui.zip", "app.log"), zipOf(dir + "/cs.zip", "vpn.log"));
        EXPECT_TRUE(bytes.has_value());
        return LogCollection{bytes, true, true, ExtensionLogsMissing::kNo};
    }

    // The body's pieces, then notice (the default: both parts attached).
    std::string expectedBody(const std::string &language, const std::string &notice = "") {
        const bool zh = language == "zh-Hans";
        struct utsname u {};
        uname(&u);
        const std::string model = FeedBackViewController::machineModel(u.machine);
        const std::string os = "Linux 6.1.0-28-amd64";
        if (zh) {
            return "\n故障简述：\n操作步骤：\n发生时间：\n用户账号：\n设备型号： " + model +
                   "\n应用版本： v1.0.0\n网关地址：\n系统版本： " + os +
                   "\n上报时间： 2025-01-01 09:30:00\n联系方式：\n\n\n请填写以上信息。\n" +
                   (notice.empty() ? "附件中是应用和 VPN 扩展的日志，不含密码。" : notice);
        }
        return "\nBrief description of the fault:\nSteps that lead to it:\nWhen it occurred:"
               "\nUser account:\nDevice model: " +
               model + "\nApp version: v1.0.0\nGateway address:\nSystem version: " + os +
               "\nReported at: 2025-01-01 09:30:00\nContact:\n\n\nPlease fill in the information "
               "above.\n" +
               (notice.empty() ? "The attached archive holds the logs of the app and of the VPN "
                                 "extension; it contains no passwords."
                               : notice);
    }

    std::shared_ptr<FakeTunnelManagers> fake_;
    HeldCollection collection_;
};

TEST_F(FaultReport, TheSwitchShowsOnOnlyForStoredLevelFour) {
    struct Case {
        const char *name;
        std::optional<ios::Value> stored;
        bool on;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, false},
        {"3", ios::Value("3"), false},
        {"x", ios::Value("x"), false},
        {"4", ios::Value("4"), true},
        {"40", ios::Value("40"), false},
        {"empty", ios::Value(""), false},
        {"number", ios::Value(int64_t{4}), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ext::KeyChainManager::getInstance().deleteItem(ext::kLogLevelKey);
        if (c.stored) {
            ext::KeyChainManager::getInstance().save(ext::kLogLevelKey, *c.stored);
        }
        open();
        EXPECT_EQ(driver.title(), "Fault Report");
        const std::vector<ui::RowInfo> rows = driver.rows();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].texts, std::vector<std::string>{kSwitchRow});
        EXPECT_EQ(rows[0].switch_on, c.on);
        EXPECT_EQ(rows[1].texts, std::vector<std::string>{kLogRow});
        EXPECT_EQ(rows[1].path, (ui::IndexPath{1, 0}));
    }
}

TEST_F(FaultReport, TheSwitchLabelStartsFurtherInOnAPad) {
    struct Case {
        ui::InterfaceIdiom idiom;
        bool answers;
        double x;
    };
    for (const Case &c :
         {Case{ui::InterfaceIdiom::kPhone, true, 15}, Case{ui::InterfaceIdiom::kPad, true, 45},
          Case{ui::InterfaceIdiom::kPad, false, 15}}) {
        ui::DriverOptions options;
        options.device.idiom = c.idiom;
        options.device.answers_idiom = c.answers;
        ui::UiDriver pad(options);
        auto nav = BaseNavigationViewController::initWithRootViewController(
            std::make_shared<FeedBackViewController>());
        pad.show(nav);
        auto cell = std::dynamic_pointer_cast<TitleAndSwichButtonCell>(pad.row(0, 0).cell);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->nameLabel->frame().x(), c.x);
        EXPECT_EQ(cell->nameLabel->frame().y(), 12);
    }
}

TEST_F(FaultReport, WithoutATunnelTheSwitchSetsTheAppAndTheStoredLevelOnly) {
    addTunnel("office", NEVPNStatus::kDisconnected);
    open();
    driver.toggle(kSwitchRow);
    EXPECT_EQ(storedLevel(), "4");
    EXPECT_EQ(ext::g_lLogLevel.load(), ext::kLogLevelDebug);
    EXPECT_TRUE(ConsoleCapture::has("open"));
    driver.toggle(kSwitchRow);
    EXPECT_EQ(storedLevel(), "3");
    EXPECT_EQ(ext::g_lLogLevel.load(), ext::kLogLevelNotice);
    EXPECT_TRUE(eventually([&] { return fake_->loadAllCalls() >= 2; }));
    fake_->drain();
    EXPECT_TRUE(fake_->messages().empty());
    EXPECT_EQ(driver.row(0, 0).switch_on, false);
}

TEST_F(FaultReport, ARunningTunnelGetsTheNewLevel) {
    for (NEVPNStatus status : {NEVPNStatus::kConnecting, NEVPNStatus::kConnected}) {
        SCOPED_TRACE(ios::status_name(status));
        fake_ = FakeTunnelManagers::make();
        VPNManager::shareInstance()->setTunnelManagers(fake_);
        addTunnel("idle", NEVPNStatus::kDisconnected);
        const std::string running = addTunnel("office", status);
        open();
        driver.toggle(kSwitchRow);
        ASSERT_TRUE(eventually([&] { return fake_->messages().size() == 1; }));
        driver.toggle(kSwitchRow);
        ASSERT_TRUE(eventually([&] { return fake_->messages().size() == 2; }));
        const std::vector<FakeMessage> sent = fake_->messages();
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].identifier, running);
            const nlohmann::json body = nlohmann::json::parse(sent[i].body);
            EXPECT_EQ(body, (nlohmann::json{{"action", "logLevel"}, {"content", i == 0 ? 4 : 3}}));
            EXPECT_TRUE(body["content"].is_number());
        }
        fake_->drain();
    }
}

TEST_F(FaultReport, AFailedSendIsLoggedAndTheNewLevelStays) {
    addTunnel("office", NEVPNStatus::kConnected);
    fake_->sendError = ios::NEError::vpn(ios::NEVPNError::kConfigurationInvalid, "no");
    open();
    driver.toggle(kSwitchRow);
    ASSERT_TRUE(eventually([&] {
        return logText().find("set appex loglevel failed") != std::string::npos;
    })) << logText();
    EXPECT_NE(logText().find("[ERR] WORKSPACE: ["), std::string::npos) << logText();
    EXPECT_NE(logText().find(
                  ",120] -[FeedBackViewController openAction:]_block_invoke: set appex loglevel "
                  "failed"),
              std::string::npos)
        << logText();
    EXPECT_EQ(storedLevel(), "4");
    EXPECT_EQ(ext::g_lLogLevel.load(), ext::kLogLevelDebug);
    EXPECT_EQ(driver.row(0, 0).switch_on, true);
}

TEST_F(FaultReport, TappingTheSwitchRowCollectsNothing) {
    open();
    driver.tap_row(0, 0);
    EXPECT_EQ(collection_.calls(), 0);
    EXPECT_EQ(driver.mail(), nullptr);
}

TEST_F(FaultReport, TheLogRowOpensOnePrefilledMailInEitherLanguage) {
    for (const std::string language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        setFormKey(kAppLanguageKey, language);
        open();
        const int before = collection_.calls();
        driver.tap_row(1, 0);
        // A second tap while the collection runs joins it: no second
        // collection, no second mail.
        driver.tap_row(1, 0);
        EXPECT_EQ(collection_.calls(), before + 1);
        EXPECT_EQ(driver.mail(), nullptr);
        const LogCollection zip = archive();
        collection_.complete(zip);
        driver.settle();
        std::shared_ptr<ui::MailComposeViewController> mail = driver.mail();
        ASSERT_NE(mail, nullptr) << driver.snapshot();
        EXPECT_EQ(mail->subject(),
                  language == "en" ? "PelkClient fault report" : "PelkClient 故障上报");
        EXPECT_TRUE(mail->to_recipients().empty());
        EXPECT_FALSE(mail->body_is_html());
        EXPECT_EQ(mail->message_body(), expectedBody(language));
        ASSERT_EQ(mail->attachments().size(), 1u);
        EXPECT_EQ(mail->attachments()[0].file_name, "PelkClientFaultReport20250101093000.zip");
        EXPECT_EQ(mail->attachments()[0].mime_type, "image/png/txt/zip");
        EXPECT_EQ(mail->attachments()[0].data, zip.archive);
        driver.finish_mail(ui::MailComposeResult::kCancelled);
        EXPECT_EQ(driver.mail(), nullptr);
        EXPECT_EQ(driver.title(), language == "en" ? "Fault Report" : "故障上报");
    }
}

// The manager's own collection with the VPN service not running: the mail
// carries the app's archive alone and says which logs are missing and why;
// sent, it reads back so through Python's email parser and unzip.
TEST_F(FaultReport, WithTheServiceStoppedTheMailCarriesTheAppsLogsAndSaysSo) {
    fake_->loadAllFault.error =
        ios::NEError::service_unreachable_error(ios::NEVPNError::kConfigurationReadWriteFailed);
    auto screen = open();
    // The manager's collection in place of the test's.
    screen->setLogCollector(nullptr);
    driver.tap_row(1, 0);
    ASSERT_TRUE(eventually([&] {
        driver.settle();
        return driver.mail() != nullptr;
    }));
    EXPECT_TRUE(ConsoleCapture::has("sendMessage start"));
    std::shared_ptr<ui::MailComposeViewController> mail = driver.mail();
    EXPECT_EQ(mail->subject(), "PelkClient fault report");
    const std::string notice =
        "The attached archive holds the logs of the app only; it contains no passwords.\n"
        "The logs of the VPN extension are missing: the VPN service is not running (start "
        "pelkvpnd and report again).";
    EXPECT_EQ(mail->message_body(), expectedBody("en", notice));
    mail->set_to_recipients({"support@example.com"});
    driver.finish_mail(ui::MailComposeResult::kSent);
    ASSERT_FALSE(mail->written_path().empty()) << mail->failure();
    const std::string out = home_.path() + "/attachment.zip";
    const nlohmann::json read =
        nlohmann::json::parse(run(std::string(PELK_PYTHON3) + " " + PELK_READ_MAIL_SCRIPT + " '" +
                                  mail->written_path() + "' '" + out + "'"));
    std::string body = read["body"];
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
        body.pop_back();
    }
    EXPECT_EQ(body, expectedBody("en", notice));
    ASSERT_EQ(read["attachments"].size(), 1u);
    EXPECT_EQ(run(std::string(PELK_UNZIP) + " -Z1 '" + out + "'"), "PelkClientUI.zip\n");
    EXPECT_FALSE(screen->isCollecting());
}

// The manager's own collection, the VPN service out of reach three ways:
// not running, refusing this user (it serves another), and behind a folder
// this user may not enter. The mail names each as it is, in either
// language: a refused user is not told to start the service.
TEST_F(FaultReport, TheMailTellsARefusedUserAndAForbiddenFolderApart) {
    using ios::NEError;
    using ios::NEVPNError;
    const NEVPNError code = NEVPNError::kConfigurationReadWriteFailed;
    struct Case {
        const char *name;
        NEError error;
        const char *en;
        const char *zh;
    };
    const std::vector<Case> cases = {
        {"not running", NEError::service_unreachable_error(code),
         "the VPN service is not running (start pelkvpnd and report again).",
         "VPN 服务未运行（请启动 pelkvpnd 后重新上报）。"},
        {"refused", NEError::service_refused_error(code, "it serves uid 0"),
         "the VPN service refused this user: it serves another user (use the user it serves, or "
         "have pelkvpnd started for this user).",
         "VPN 服务拒绝了当前用户：它服务于另一个用户（请使用它所服务的用户，或为当前用户启动 "
         "pelkvpnd）。"},
        {"folder", NEError::folder_forbidden_error(code, "/run/pelk", "root (uid 0)", "no entry"),
         "this user may not enter the VPN service's folder /run/pelk (it belongs to root (uid "
         "0)), so no service can be reached there.",
         "当前用户无权进入 VPN 服务的文件夹 /run/pelk（属于 root (uid "
         "0)），因此无法连接那里的服务。"},
    };
    for (const std::string language : {"en", "zh-Hans"}) {
        const bool zh = language == "zh-Hans";
        setFormKey(kAppLanguageKey, language);
        for (const Case &c : cases) {
            SCOPED_TRACE(language + ": " + c.name);
            fake_->loadAllFault.error = c.error;
            auto screen = open();
            screen->setLogCollector(nullptr);
            driver.tap_row(1, 0);
            ASSERT_TRUE(eventually([&] {
                driver.settle();
                return driver.mail() != nullptr;
            }));
            const std::string notice =
                zh ? std::string("附件中只有应用的日志，不含密码。\n缺少 VPN 扩展的日志：") + c.zh
                   : std::string(
                         "The attached archive holds the logs of the app only; it "
                         "contains no passwords.\nThe logs of the VPN extension are "
                         "missing: ") +
                         c.en;
            EXPECT_EQ(driver.mail()->message_body(), expectedBody(language, notice));
            driver.finish_mail(ui::MailComposeResult::kCancelled);
        }
    }
}

// The mail's last lines say what the attachment holds, which logs are
// missing and why, in the chosen language; no text claims an archive the
// mail does not carry.
TEST_F(FaultReport, TheMailSaysWhichLogsItCarriesAndWhyTheOthersAreMissing) {
    using M = ExtensionLogsMissing;
    struct Reason {
        M missing;
        const char *en;
        const char *zh;
    };
    const std::vector<Reason> reasons = {
        {M::kServiceNotRunning, "the VPN service is not running (start pelkvpnd and report again).",
         "VPN 服务未运行（请启动 pelkvpnd 后重新上报）。"},
        {M::kServiceStopped, "the VPN service stopped during the collection.",
         "收集期间 VPN 服务已停止。"},
        {M::kExtensionStopped, "the VPN extension stopped during the collection.",
         "收集期间 VPN 扩展已停止。"},
        {M::kNoAnswer, "the VPN extension did not answer in time.", "VPN 扩展未及时响应。"},
        {M::kNotStarted,
         "the VPN extension could not be started for them (no VPN profile is enabled, or the VPN "
         "service did not start it).",
         "无法为收集日志启动 VPN 扩展（没有启用的 VPN 配置，或 VPN 服务未启动它）。"},
        {M::kNotSaved, "they could not be saved on this device.", "无法在本机保存。"},
    };
    const ios::Data zip = archive().archive.value_or(ios::Data{});
    for (const std::string language : {"en", "zh-Hans"}) {
        const bool zh = language == "zh-Hans";
        setFormKey(kAppLanguageKey, language);
        struct Case {
            std::string name;
            LogCollection collected;
            std::string notice;
        };
        std::vector<Case> cases;
        const std::string appOnly =
            zh ? "附件中只有应用的日志，不含密码。\n缺少 VPN 扩展的日志："
               : "The attached archive holds the logs of the app only; it contains no "
                 "passwords.\nThe logs of the VPN extension are missing: ";
        for (const Reason &r : reasons) {
            cases.push_back({"app only", LogCollection{zip, true, false, r.missing},
                             appOnly + (zh ? r.zh : r.en)});
        }
        const std::string appMissing = zh ? "缺少应用的日志：无法在本机打包。"
                                          : "The logs of the app are missing: they could not be "
                                            "packed on this device.";
        cases.push_back({"extension only", LogCollection{zip, false, true, M::kNo},
                         (zh ? "附件中只有 VPN 扩展的日志，不含密码。\n"
                             : "The attached archive holds the logs of the VPN extension only; it "
                               "contains no passwords.\n") +
                             appMissing});
        cases.push_back({"nothing", LogCollection{std::nullopt, false, false, M::kServiceStopped},
                         (zh ? "未附带日志：没有收集到任何日志。\n缺少 VPN 扩展的日志："
                               "收集期间 VPN 服务已停止。\n"
                             : "No logs are attached: none could be collected.\nThe logs of the "
                               "VPN extension are missing: the VPN service stopped during the "
                               "collection.\n") +
                             appMissing});
        for (const Case &c : cases) {
            SCOPED_TRACE(language + ": " + c.name + ": " + c.notice);
            open();
            driver.tap_row(1, 0);
            collection_.complete(c.collected);
            driver.settle();
            std::shared_ptr<ui::MailComposeViewController> mail = driver.mail();
            ASSERT_NE(mail, nullptr);
            EXPECT_EQ(mail->message_body(), expectedBody(language, c.notice));
            EXPECT_EQ(mail->attachments().size(), c.collected.archive ? 1u : 0u);
            driver.finish_mail(ui::MailComposeResult::kCancelled);
        }
    }
}

// While the logs are being collected the log row says so, in the chosen
// language, and says what it does again once the mail opens.
TEST_F(FaultReport, TheLogRowSaysTheLogsAreBeingCollectedWhileItWaits) {
    struct Case {
        const char *language;
        const char *row;
        const char *collecting;
    };
    for (const Case &c :
         {Case{"en", kLogRow, "Collecting the logs of the app and of the VPN extension…"},
          Case{"zh-Hans", "通过邮件发送日志", "正在收集应用和 VPN 扩展的日志……"}}) {
        SCOPED_TRACE(c.language);
        setFormKey(kAppLanguageKey, c.language);
        auto screen = open();
        EXPECT_EQ(driver.row(1, 0).texts, std::vector<std::string>{c.row});
        driver.tap_row(1, 0);
        driver.settle();
        EXPECT_EQ(driver.row(1, 0).texts, std::vector<std::string>{c.collecting});
        EXPECT_TRUE(screen->isCollecting());
        collection_.complete(archive());
        driver.settle();
        ASSERT_NE(driver.mail(), nullptr);
        driver.finish_mail(ui::MailComposeResult::kCancelled);
        EXPECT_EQ(driver.row(1, 0).texts, std::vector<std::string>{c.row});
        EXPECT_FALSE(screen->isCollecting());
    }
}

// A report under way survives leaving its screen: the screen opened again
// says it is collecting, a tap there joins it (no second collection), and
// its mail opens there when it ends, in either language; a report that
// ends while no fault-report screen is open opens its mail on the next one.
TEST_F(FaultReport, AReportUnderWaySurvivesLeavingItsScreen) {
    struct Case {
        const char *language;
        const char *row;
        const char *collecting;
        bool endsWhileAway;
    };
    for (const Case &c :
         {Case{"en", kLogRow, "Collecting the logs of the app and of the VPN extension…", false},
          Case{"en", kLogRow, "Collecting the logs of the app and of the VPN extension…", true},
          Case{"zh-Hans", "通过邮件发送日志", "正在收集应用和 VPN 扩展的日志……", false},
          Case{"zh-Hans", "通过邮件发送日志", "正在收集应用和 VPN 扩展的日志……", true}}) {
        SCOPED_TRACE(std::string(c.language) + (c.endsWhileAway ? ", ends while away" : ""));
        setFormKey(kAppLanguageKey, c.language);
        const int callsBefore = collection_.calls();
        open();
        driver.tap_row(1, 0);
        EXPECT_EQ(driver.row(1, 0).texts, std::vector<std::string>{c.collecting});
        driver.back();
        EXPECT_EQ(driver.title(), "Opener");
        if (c.endsWhileAway) {
            ui::Application::shared().take_announcement();
            collection_.complete(archive());
            driver.settle();
            EXPECT_EQ(driver.mail(), nullptr);
            // The screen the person is on says where the mail waits.
            const std::optional<std::string> said = ui::Application::shared().take_announcement();
            ASSERT_TRUE(said.has_value());
            EXPECT_NE(said->find(c.language == std::string("en") ? "open Fault Report again"
                                                                 : "再次打开“故障上报”"),
                      std::string::npos)
                << *said;
        }
        auto again = openAgain();
        std::shared_ptr<ui::MailComposeViewController> mail;
        if (!c.endsWhileAway) {
            EXPECT_EQ(driver.row(1, 0).texts, std::vector<std::string>{c.collecting});
            EXPECT_TRUE(again->isCollecting());
            driver.tap_row(1, 0);
            EXPECT_EQ(driver.row(1, 0).texts, std::vector<std::string>{c.collecting});
            EXPECT_EQ(driver.mail(), nullptr);
            collection_.complete(archive());
            driver.settle();
        }
        mail = driver.mail();
        ASSERT_NE(mail, nullptr) << driver.snapshot();
        EXPECT_EQ(collection_.calls(), callsBefore + 1);
        EXPECT_EQ(mail->attachments().size(), 1u);
        EXPECT_EQ(mail->message_body(), expectedBody(c.language));
        driver.finish_mail(ui::MailComposeResult::kCancelled);
        EXPECT_EQ(driver.row(1, 0).texts, std::vector<std::string>{c.row});
        EXPECT_FALSE(again->isCollecting());
        // The report is done: the next tap starts a new one.
        driver.tap_row(1, 0);
        EXPECT_EQ(collection_.calls(), callsBefore + 2);
        collection_.complete(archive());
        driver.settle();
        ASSERT_NE(driver.mail(), nullptr);
        driver.finish_mail(ui::MailComposeResult::kCancelled);
    }
}

// With the VPN manager's own collection, a tap on the screen opened again
// joins the collection the first screen started: one fetch, one mail.
TEST_F(FaultReport, TheManagersCollectionAnswersTheScreenOpenedAgain) {
    addTunnel("office", NEVPNStatus::kConnected);
    ios::Semaphore release;
    // The extension answers "no file left" once the test lets it.
    fake_->setResponder([&](const FakeMessage &) {
        release.wait_for(std::chrono::seconds(60));
        return std::optional<std::optional<ios::Data>>(std::optional<ios::Data>());
    });
    auto screen = open();
    screen->setLogCollector(nullptr);
    driver.tap_row(1, 0);
    ASSERT_TRUE(VPNManager::shareInstance()->isGettingLogDatas());
    driver.back();
    auto again = openAgain();
    again->setLogCollector(nullptr);
    EXPECT_TRUE(again->isCollecting());
    driver.tap_row(1, 0);
    release.signal();
    ASSERT_TRUE(eventually([&] {
        driver.settle();
        return driver.mail() != nullptr;
    }));
    EXPECT_EQ(driver.mail()->attachments().size(), 1u);
    EXPECT_FALSE(again->isCollecting());
    driver.finish_mail(ui::MailComposeResult::kCancelled);
    EXPECT_EQ(fake_->messages().size(), 1u);
}

// While an alert holds the mail back, the wait is logged once, and once
// more with its count when the mail opens: no line per try.
TEST_F(FaultReport, TheMailWaitingForAnAlertIsLoggedOnceWithItsCount) {
    std::mutex mu;
    std::vector<std::string> uikitLines;
    ios::set_foundation_log_hook([&](ios::LogLevel, std::string_view line) {
        std::lock_guard<std::mutex> lock(mu);
        uikitLines.emplace_back(line);
    });
    auto screen = open();
    driver.tap_row(1, 0);
    auto alert = std::make_shared<ui::AlertController>(
        std::nullopt, std::string("The VPN connection ended."), ui::AlertStyle::kAlert);
    alert->add_action(ui::AlertAction{"OK", ui::AlertActionStyle::kDefault, nullptr});
    ASSERT_TRUE(screen->present(alert, true));
    collection_.complete(archive());
    driver.settle();
    driver.advance_seconds(10);
    EXPECT_EQ(driver.mail(), nullptr);
    driver.tap_alert_action("OK");
    driver.advance_seconds(1);
    ASSERT_NE(driver.mail(), nullptr);
    ios::set_foundation_log_hook(nullptr);
    size_t presentLines = 0;
    for (const std::string &line : uikitLines) {
        presentLines += line.find("not presenting") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(presentLines, 0u);
    const std::string log = logText();
    auto count = [&](const std::string &part) {
        size_t n = 0;
        for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("the fault report mail waits"), 1u) << log;
    EXPECT_EQ(count("the fault report mail opens after"), 1u) << log;
    const size_t at = log.find("the fault report mail opens after ");
    ASSERT_NE(at, std::string::npos);
    const int tries = std::atoi(log.c_str() + at + strlen("the fault report mail opens after "));
    EXPECT_GE(tries, 40) << log.substr(at, 80);
}

// The main screen's alert that the tunnel ended can come up over this
// screen as the collection ends (the tunnel it asked ended with its
// extension): the mail waits for the alert to go and then opens.
TEST_F(FaultReport, TheMailOpensOnceAnAlertOverTheScreenIsGone) {
    auto screen = open();
    driver.tap_row(1, 0);
    auto alert = std::make_shared<ui::AlertController>(
        std::nullopt, std::string("The VPN connection ended."), ui::AlertStyle::kAlert);
    alert->add_action(ui::AlertAction{"OK", ui::AlertActionStyle::kDefault, nullptr});
    ASSERT_TRUE(screen->present(alert, true));
    driver.settle();
    collection_.complete(archive());
    driver.settle();
    driver.advance_seconds(1);
    EXPECT_EQ(driver.mail(), nullptr);
    ASSERT_TRUE(driver.alert().has_value());
    driver.tap_alert_action("OK");
    driver.advance_seconds(1);
    driver.settle();
    std::shared_ptr<ui::MailComposeViewController> mail = driver.mail();
    ASSERT_NE(mail, nullptr) << driver.snapshot();
    EXPECT_EQ(mail->attachments().size(), 1u);
    EXPECT_EQ(mail->message_body(), expectedBody("en"));
}

TEST_F(FaultReport, WithoutMailOnlyTheConsoleLine) {
    ui::MailComposeViewController::set_can_send_mail(false);
    open();
    driver.tap_row(kLogRow);
    collection_.complete(archive());
    driver.settle();
    ui::MailComposeViewController::set_can_send_mail(true);
    EXPECT_EQ(driver.mail(), nullptr);
    EXPECT_FALSE(driver.alert().has_value());
    EXPECT_TRUE(ConsoleCapture::has(
        "beginSendLogToDeveloperByMail MFMailComposeViewController can't sendMail"));
}

// Without mail the report does not end without a word: the terminal's
// status line says the mail could not be written, in the chosen language.
TEST_F(FaultReport, WithoutMailTheStatusLineSaysSo) {
    for (const auto &[language, said] : std::vector<std::pair<std::string, std::string>>{
             {"en", "No mail can be written on this device, so the fault report was not sent."},
             {"zh-Hans", "本机无法撰写邮件，故障报告未发送。"}}) {
        SCOPED_TRACE(language);
        setFormKey(kAppLanguageKey, language);
        ui::MailComposeViewController::set_can_send_mail(false);
        open();
        ui::term::TerminalView view(driver);
        view.render(100, 30);
        driver.tap_row(1, 0);
        collection_.complete(archive());
        driver.settle();
        ui::MailComposeViewController::set_can_send_mail(true);
        view.render(100, 30);
        EXPECT_EQ(view.status(), said);
        EXPECT_EQ(driver.mail(), nullptr);
    }
}

TEST_F(FaultReport, TheSentMailReadsBackWithItsArchive) {
    for (const std::string language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        setFormKey(kAppLanguageKey, language);
        open();
        driver.tap_row(1, 0);
        collection_.complete(archive());
        driver.settle();
        std::shared_ptr<ui::MailComposeViewController> mail = driver.mail();
        ASSERT_NE(mail, nullptr);
        mail->set_to_recipients({"support@example.com"});
        driver.finish_mail(ui::MailComposeResult::kSent);
        EXPECT_EQ(driver.mail(), nullptr);
        ASSERT_FALSE(mail->written_path().empty()) << mail->failure();
        EXPECT_TRUE(ConsoleCapture::has("the mail was written to the local outbox: " +
                                        mail->written_path()));

        const std::string out = home_.path() + "/attachment-" + language + ".zip";
        const nlohmann::json read =
            nlohmann::json::parse(run(std::string(PELK_PYTHON3) + " " + PELK_READ_MAIL_SCRIPT +
                                      " '" + mail->written_path() + "' '" + out + "'"));
        EXPECT_EQ(read["subject"], mail->subject());
        EXPECT_EQ(read["to"], "support@example.com");
        EXPECT_EQ(read["defects"], 0);
        std::string body = read["body"];
        // The transfer may end the text with a line break.
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
            body.pop_back();
        }
        EXPECT_EQ(body, expectedBody(language));
        ASSERT_EQ(read["attachments"].size(), 1u);
        EXPECT_EQ(read["attachments"][0]["filename"], "PelkClientFaultReport20250101093000.zip");
        EXPECT_EQ(read["attachments"][0]["content_type"], "application/zip");

        const std::string listing = run(std::string(PELK_UNZIP) + " -l '" + out + "'");
        EXPECT_NE(listing.find(kAppArchiveName), std::string::npos) << listing;
        EXPECT_NE(listing.find(kExtensionArchiveName), std::string::npos) << listing;
        EXPECT_NE(listing.find("2 files"), std::string::npos) << listing;
    }
}

// The mail asks for the fault's details: on the terminal a person types them
// into its lines, as into fields, and the sent mail carries them.
TEST_F(FaultReport, APersonTypesTheDetailsIntoTheMailOnTheTerminal) {
    using ui::term::Key;
    open();
    driver.tap_row(1, 0);
    collection_.complete(archive());
    driver.settle();
    std::shared_ptr<ui::MailComposeViewController> mail = driver.mail();
    ASSERT_NE(mail, nullptr);
    ui::term::TerminalView view(driver);
    auto press = [&](Key key, std::string text = {}) {
        view.render(kScreenColumns, kScreenRows);
        view.handle({key, std::move(text)});
        driver.settle();
    };
    press(Key::kText, "support@example.com");
    press(Key::kTab);  // the body's first line, blank
    press(Key::kDown);
    EXPECT_EQ(focused_line(view), "> Brief description of the fault:_");
    press(Key::kSpace);
    press(Key::kText, "the tunnel drops hourly");
    press(Key::kDown);
    press(Key::kSpace);
    press(Key::kText, "leave it idle");
    press(Key::kEscape);
    EXPECT_NE(driver.mail(), nullptr) << "Esc in a line ends the edit only";
    for (int i = 0; i < 30 && focused_line(view) != "> [Send]"; ++i) {
        press(Key::kDown);
    }
    ASSERT_EQ(focused_line(view), "> [Send]");
    press(Key::kEnter);
    EXPECT_EQ(driver.mail(), nullptr);
    ASSERT_FALSE(mail->written_path().empty()) << mail->failure();

    const nlohmann::json read = nlohmann::json::parse(
        run(std::string(PELK_PYTHON3) + " " + PELK_READ_MAIL_SCRIPT + " '" + mail->written_path() +
            "' '" + home_.path() + "/attachment.zip'"));
    EXPECT_EQ(read["to"], "support@example.com");
    const std::string body = read["body"];
    EXPECT_NE(body.find("\nBrief description of the fault: the tunnel drops hourly\n"
                        "Steps that lead to it: leave it idle\nWhen it occurred:"),
              std::string::npos)
        << body;
}

// Details typed into the mail are not dropped by a second Esc: the
// composer asks first, in the chosen language, and only Discard drops them.
TEST_F(FaultReport, LeavingTheMailWithTypedDetailsAsksFirstInTheChosenLanguage) {
    using ui::term::Key;
    struct Case {
        const char *language;
        const char *question;
        const char *discard;
    };
    for (const Case &c : {Case{"en", "Discard what you typed in this mail?", "Discard"},
                          Case{"zh-Hans", "要丢弃您在这封邮件中输入的内容吗？", "丢弃"}}) {
        SCOPED_TRACE(c.language);
        setFormKey(kAppLanguageKey, c.language);
        open();
        driver.tap_row(1, 0);
        collection_.complete(archive());
        driver.settle();
        ASSERT_NE(driver.mail(), nullptr);
        ui::term::TerminalView view(driver);
        // The terminal's words as the app gives them.
        view.set_text_lookup(localized_text_if_any);
        auto press = [&](Key key, std::string text = {}) {
            view.render(100, 30);
            view.handle({key, std::move(text)});
            driver.settle();
        };
        press(Key::kDown);  // the body's first line, blank
        press(Key::kDown);
        press(Key::kText, " it drops");
        press(Key::kEscape);
        ASSERT_NE(driver.mail(), nullptr);
        EXPECT_FALSE(driver.alert());
        press(Key::kEscape);
        ASSERT_NE(driver.mail(), nullptr) << "the typed details went without a word";
        ASSERT_TRUE(driver.alert());
        EXPECT_EQ(driver.alert()->message, std::optional<std::string>(c.question));
        EXPECT_EQ(driver.alert()->actions.back(), c.discard);
        EXPECT_NE(driver.mail()->message_body().find(" it drops"), std::string::npos);
        press(Key::kEnter);  // the first button keeps the mail
        ASSERT_NE(driver.mail(), nullptr);
        EXPECT_NE(driver.mail()->message_body().find(" it drops"), std::string::npos);
        press(Key::kEscape);
        press(Key::kUp);  // round to the last button, Discard
        press(Key::kEnter);
        EXPECT_EQ(driver.mail(), nullptr);
        EXPECT_EQ(driver.title(), localized_text("UI_BREAKDOWN_TITLE"));
        for (const std::string &folder : {ui::mail_outbox_path(), ui::mail_drafts_path()}) {
            EXPECT_TRUE(folder.empty() || !std::filesystem::exists(folder) ||
                        std::filesystem::is_empty(folder))
                << folder;
        }
    }
}

TEST_F(FaultReport, ARecipientThatIsNoAddressSendsNothing) {
    for (const std::vector<std::string> &to :
         {std::vector<std::string>{"support@example.com\r\nBcc: other@example.com"},
          std::vector<std::string>{"support@example.com\n"}, std::vector<std::string>{"support"},
          std::vector<std::string>{}}) {
        SCOPED_TRACE(to.empty() ? std::string("no recipient") : to[0]);
        open();
        driver.tap_row(1, 0);
        collection_.complete(archive());
        driver.settle();
        std::shared_ptr<ui::MailComposeViewController> mail = driver.mail();
        ASSERT_NE(mail, nullptr);
        mail->set_to_recipients(to);
        driver.finish_mail(ui::MailComposeResult::kSent);
        // Refused: the composer stays as it was, for the recipient to be
        // put right; nothing is written.
        EXPECT_EQ(driver.mail(), mail);
        EXPECT_EQ(mail->to_recipients(), to);
        EXPECT_TRUE(mail->written_path().empty());
        EXPECT_FALSE(mail->failure().empty());
        EXPECT_EQ(mail->problem(),
                  to.empty() ? ui::MailProblem::kNoRecipient : ui::MailProblem::kBadRecipient);
        const std::string outbox = ui::mail_outbox_path();
        ASSERT_FALSE(outbox.empty());
        EXPECT_TRUE(std::filesystem::is_empty(outbox));
        driver.finish_mail(ui::MailComposeResult::kCancelled);
        EXPECT_EQ(driver.mail(), nullptr);
    }
}

TEST_F(FaultReport, DeviceModelAndSystemVersionWithTheirFallbacks) {
    EXPECT_EQ(FeedBackViewController::machineModel("x86_64"), "PC (x86-64)");
    EXPECT_EQ(FeedBackViewController::machineModel("aarch64"), "ARM64 device");
    EXPECT_EQ(FeedBackViewController::machineModel("pdp11"), "pdp11");
    EXPECT_EQ(FeedBackViewController::machineModel(""), "");

    pelk_test::TempDir folder("pelk-feedback-bundle");
    ios::Bundle::set_main_bundle(ios::Bundle::open(folder.path()));
    EXPECT_EQ(FeedBackViewController::machineModel("x86_64"), "x86_64");
    std::ofstream(folder.path() + "/HardwareModel.plist") << "<plist><dict><key>x86_64";
    EXPECT_EQ(FeedBackViewController::machineModel("x86_64"), "x86_64");
    std::ofstream(folder.path() + "/HardwareModel.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x86_64</string>"
           "</array></plist>";
    EXPECT_EQ(FeedBackViewController::machineModel("x86_64"), "x86_64");
    ios::Bundle::set_main_bundle(ios::Bundle::open(PELK_APP_RESOURCES_DIR));

    // The system line names the system and its version as the platform
    // reports them: uname's by default.
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    ios::configure_system_info(ios::default_system_info());
    EXPECT_EQ(FeedBackViewController::systemVersion(),
              std::string(u.sysname) + " " + std::string(u.release));
    ios::configure_system_info(ios::SystemInfo{"Linux", "6.1.0-28-amd64", "12.4"});
    EXPECT_EQ(FeedBackViewController::systemVersion(), "Linux 6.1.0-28-amd64");
}

}  // namespace
}  // namespace pelk::app::test
