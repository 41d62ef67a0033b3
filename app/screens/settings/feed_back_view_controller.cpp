#include "app/screens/settings/feed_back_view_controller.h"

#include <sys/utsname.h>
#include <time.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "app/services/localized_text.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/console.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/bundle.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/file_io.h"
#include "ios_layer/foundation/property_list.h"
#include "ios_layer/foundation/string_values.h"
#include "ios_layer/foundation/system_info.h"
#include "ios_layer/uikit/navigation_controller.h"
#include "ios_layer/uikit/screen.h"
#include "ios_layer/uikit/window.h"

namespace pelk::app {
namespace {

using ext::kLogLevelDebug;
using ext::kLogLevelErr;
using ext::kLogLevelNotice;
using ext::kLogLevelWarn;

constexpr const char *kLogRowIdentifier = "EmployeeCertificationCell";
// How often a mail that could not be shown yet tries again.
constexpr std::chrono::milliseconds kMailRetryDelay{250};
// Where the reason goes in the text that names the extension's missing logs.
constexpr std::string_view kWhyMark = "{why}";
// The model table is small; anything larger is not what it claims to be.
constexpr size_t kMaxHardwareModelSize = 256 << 10;

ui::Rect screenBounds() {
    return ui::Screen::main_screen().bounds();
}

}  // namespace

std::shared_ptr<ui::TableView> FeedBackViewController::tableView() {
    if (!tableView_) {
        tableView_ = std::make_shared<ui::TableView>(screenBounds(), ui::TableStyle::kGrouped);
        tableView_->set_data_source(weak_as<ui::TableViewDataSource>());
        tableView_->set_delegate(weak_as<ui::TableViewDelegate>());
    }
    return tableView_;
}

struct FeedBackViewController::Report {
    bool collecting = false;
    // The number of the last collection started: only its end counts.
    uint64_t number = 0;
    // The fault-report screen shown last, while it is in its navigation.
    std::weak_ptr<FeedBackViewController> screen;
    // The end of a collection that found no fault-report screen: the next
    // one to show opens its mail.
    std::optional<LogCollection> unclaimed;
    // A mail made on a screen that then went.
    std::shared_ptr<ui::MailComposeViewController> mail;
};

FeedBackViewController::Report &FeedBackViewController::report() {
    // Touched on the main queue only.
    static Report *r = new Report();
    return *r;
}

void FeedBackViewController::resetReportUnderWay() {
    report() = Report{};
}

void FeedBackViewController::view_did_load() {
    BaseViewController::view_did_load();
    set_title(localized_text("UI_BREAKDOWN_TITLE"));
    view()->add_subview(tableView());
}

void FeedBackViewController::view_will_appear(bool animated) {
    BaseViewController::view_will_appear(animated);
    Report &r = report();
    r.screen = weak_as<FeedBackViewController>();
    // A report asked for on an earlier fault-report screen is still under
    // way: this one says so and takes its mail.
    showCollecting(r.collecting);
}

void FeedBackViewController::view_did_appear(bool animated) {
    BaseViewController::view_did_appear(animated);
    Report &r = report();
    if (r.mail) {
        presentMail(std::exchange(r.mail, nullptr));
    } else if (r.unclaimed) {
        LogCollection collected = std::move(*r.unclaimed);
        r.unclaimed.reset();
        composeMail(std::move(collected));
    }
}

void FeedBackViewController::view_will_disappear(bool animated) {
    BaseViewController::view_will_disappear(animated);
    // Covered (by the mail composer) the screen stays the report's; popped,
    // it leaves the report to the next fault-report screen.
    Report &r = report();
    if (!inNavigation() && r.screen.lock().get() == this) {
        r.screen.reset();
    }
}

bool FeedBackViewController::inNavigation() const {
    std::shared_ptr<ui::NavigationController> nav = navigation_controller();
    if (!nav) {
        return false;
    }
    for (const std::shared_ptr<ui::ViewController> &c : nav->view_controllers()) {
        if (c.get() == this) {
            return true;
        }
    }
    return false;
}

long FeedBackViewController::number_of_sections(ui::TableView &) {
    return 2;
}

long FeedBackViewController::number_of_rows(ui::TableView &, long) {
    return 1;
}

double FeedBackViewController::height_for_header(ui::TableView &, long) {
    return 22;
}

double FeedBackViewController::height_for_footer(ui::TableView &, long) {
    return 0.1;
}

long FeedBackViewController::storedLogLevel() {
    const std::optional<ios::Value> stored =
        ext::KeyChainManager::getInstance().load(ext::kLogLevelKey);
    if (!stored) {
        return 0;
    }
    if (const std::string *text = stored->as_string()) {
        return static_cast<long>(ios::integer_value(*text));
    }
    if (const int64_t *number = stored->as_number()) {
        return *number == ext::kLogLevelDebug ? ext::kLogLevelDebug : 0;
    }
    return 0;
}

std::shared_ptr<ui::TableViewCell> FeedBackViewController::cell_for_row(ui::TableView &table,
                                                                        ui::IndexPath path) {
    if (path.section == 0) {
        const std::string identifier =
            std::to_string(path.section) + std::to_string(path.row) + "Cell";
        auto cell = table.dequeue<TitleAndSwichButtonCell>(identifier);
        if (!cell) {
            cell = std::make_shared<TitleAndSwichButtonCell>(ui::CellStyle::kDefault, identifier);
        }
        vpnSwichCell_ = cell;
        cell->set_selection_style(ui::CellSelectionStyle::kNone);
        cell->nameLabel->set_text(localized_text("UI_FEEDBACK_START_LOG"));
        cell->nameLabel->set_frame(ui::Rect(ui::is_pad() ? 45 : 15, 12, 200, 20));
        cell->swichButton->remove_all_targets();
        std::weak_ptr<FeedBackViewController> weak = weak_as<FeedBackViewController>();
        cell->swichButton->add_target(ui::kTouchUpInside, [weak](ui::Control &sender) {
            if (auto screen = weak.lock()) {
                screen->openAction(sender);
            }
        });
        if (storedLogLevel() == kLogLevelDebug) {
            cell->swichButton->set_on(true, false);
        }
        return cell;
    }
    auto cell = table.dequeue_reusable_cell(kLogRowIdentifier);
    if (!cell) {
        cell = std::make_shared<ui::TableViewCell>(ui::CellStyle::kDefault, kLogRowIdentifier);
        auto label = std::make_shared<ui::Label>(ui::Rect(0, 0, screenBounds().width(), 44));
        label->set_text_color(ui::Color::rgb255(15, 61, 235));
        label->set_alignment(ui::TextAlignment::kCenter);
        cell->content_view()->add_subview(label);
    }
    for (const std::shared_ptr<ui::View> &v : cell->content_view()->subviews()) {
        if (auto label = std::dynamic_pointer_cast<ui::Label>(v)) {
            logLabel_ = label;
        }
    }
    showCollecting(collecting_);
    return cell;
}

void FeedBackViewController::showCollecting(bool collecting) {
    collecting_ = collecting;
    if (auto label = logLabel_.lock()) {
        label->set_text(
            localized_text(collecting ? "UI_FEEDBACK_LOG_COLLECTING" : "UI_FEEDBACK_LOG"));
    }
}

void FeedBackViewController::openAction(ui::Control &sender) {
    ext::console("open");
    auto *sw = dynamic_cast<ui::Switch *>(&sender);
    const long level = sw != nullptr && sw->is_on() ? kLogLevelDebug : kLogLevelNotice;
    ext::WriteLog::setLogLevel(level);
    ext::KeyChainManager::getInstance().save(ext::kLogLevelKey, ios::Value(std::to_string(level)));
    VPNManager::shareInstance()->getCurrentConnectedVPNConnectionName(
        [level](TunnelManagerPtr running) {
            if (!running) {
                return;
            }
            if (!VPNManager::sendLogLevel(running, level)) {
                ext::WriteLog::write(ext::kLogTag, static_cast<int>(kLogLevelErr),
                                     "-[FeedBackViewController openAction:]_block_invoke", 120,
                                     "set appex loglevel failed");
            }
        });
}

void FeedBackViewController::did_select_row(ui::TableView &table, ui::IndexPath path) {
    table.deselect_row(path, true);
    if (path.section != 1) {
        return;
    }
    Report &r = report();
    r.screen = weak_as<FeedBackViewController>();
    if (r.collecting) {
        // The report under way (asked for here or on an earlier screen)
        // answers this tap too: its mail opens here when it ends.
        PELK_WRITE_LOG(kLogLevelNotice, "the fault report joins the log collection under way");
        showCollecting(true);
        return;
    }
    r.collecting = true;
    r.unclaimed.reset();
    r.mail.reset();
    const uint64_t number = ++r.number;
    showCollecting(true);
    auto completion = [number](LogCollection collected) {
        ios::dispatch_async(ios::main_queue(),
                            [number, collected = std::move(collected)]() mutable {
                                collectionEnded(number, std::move(collected));
                            });
    };
    if (collector_) {
        collector_(std::move(completion));
    } else {
        // A collection someone else started takes this request along.
        VPNManager::shareInstance()->collectLogArchive(std::move(completion));
    }
}

void FeedBackViewController::collectionEnded(uint64_t number, LogCollection collected) {
    Report &r = report();
    if (!r.collecting || number != r.number) {
        return;
    }
    r.collecting = false;
    std::shared_ptr<FeedBackViewController> screen = r.screen.lock();
    if (!screen || !screen->inNavigation()) {
        PELK_WRITE_LOG(kLogLevelNotice,
                       "the fault report's logs are collected : the mail opens with its screen");
        r.unclaimed = std::move(collected);
        // The person has moved on: the screen they are on says where the
        // mail waits, rather than a composer covering what they do there.
        ui::Application::shared().announce(localized_text("UI_FEEDBACK_MAIL_READY"));
        return;
    }
    screen->showCollecting(false);
    screen->composeMail(std::move(collected));
}

std::string FeedBackViewController::logsNotice(const LogCollection &collected) {
    auto k = [](const char *key) { return localized_text(key); };
    if (collected.appLogs && collected.extensionLogs) {
        return k("UI_FEEDBACK_EMAIL_NOTICE");
    }
    std::string notice = k(collected.appLogs         ? "UI_FEEDBACK_EMAIL_NOTICE_APP_ONLY"
                           : collected.extensionLogs ? "UI_FEEDBACK_EMAIL_NOTICE_EXTENSION_ONLY"
                                                     : "UI_FEEDBACK_EMAIL_NOTICE_NONE");
    if (!collected.extensionLogs) {
        const char *why = "UI_FEEDBACK_LOGS_NOT_SAVED";
        switch (collected.extensionMissing) {
            case ExtensionLogsMissing::kServiceNotRunning:
                why = "UI_FEEDBACK_LOGS_SERVICE_NOT_RUNNING";
                break;
            case ExtensionLogsMissing::kServiceRefused:
                why = "UI_FEEDBACK_LOGS_SERVICE_REFUSED";
                break;
            case ExtensionLogsMissing::kServiceFolderForbidden:
                why = "UI_FEEDBACK_LOGS_FOLDER_FORBIDDEN";
                break;
            case ExtensionLogsMissing::kServiceStopped:
                why = "UI_FEEDBACK_LOGS_SERVICE_STOPPED";
                break;
            case ExtensionLogsMissing::kExtensionStopped:
                why = "UI_FEEDBACK_LOGS_EXTENSION_STOPPED";
                break;
            case ExtensionLogsMissing::kNoAnswer:
                why = "UI_FEEDBACK_LOGS_NO_ANSWER";
                break;
            case ExtensionLogsMissing::kNotStarted:
                why = "UI_FEEDBACK_LOGS_NOT_STARTED";
                break;
            case ExtensionLogsMissing::kNo:
            case ExtensionLogsMissing::kNotSaved:
                break;
        }
        std::string reason = k(why);
        if (collected.serviceError) {
            reason = withForbiddenFolder(std::move(reason), *collected.serviceError);
        }
        std::string missing = k("UI_FEEDBACK_EXTENSION_LOGS_MISSING");
        const size_t mark = missing.find(kWhyMark);
        if (mark != std::string::npos) {
            missing.replace(mark, kWhyMark.size(), reason);
        }
        notice += "\n" + missing;
    }
    if (!collected.appLogs) {
        notice += "\n" + k("UI_FEEDBACK_APP_LOGS_MISSING");
    }
    return notice;
}

std::string FeedBackViewController::mailBody(const LogCollection &collected) const {
    auto k = [](const char *key) { return localized_text(key); };
    std::string version;
    if (std::shared_ptr<const ios::Bundle> bundle = ios::Bundle::main_bundle()) {
        const ios::Value *v = bundle->object_for_info_key("CFBundleShortVersionString");
        if (const std::string *text = v ? v->as_string() : nullptr) {
            version = *text;
        }
    }
    std::string body;
    body += "\n" + k("UI_FEEDBACK_BRIEF_DESCRIPTION");
    body += "\n" + k("UI_FEEDBACK_PROCEDURE");
    body += "\n" + k("UI_FEEDBACK_OCCURRED_AT");
    body += "\n" + k("UI_FEEDBACK_USER_ACCOUNT");
    body += "\n" + k("UI_FEEDBACK_DEVICE_TYPE") + " " + getMachineType();
    body += "\n" + k("UI_FEEDBACK_APP_VERSION") + " v" + version;
    body += "\n" + k("UI_FEEDBACK_ACCESS_ADDRESS");
    body += "\n" + k("UI_FEEDBACK_OS") + " " + systemVersion();
    body += "\n" + k("UI_FEEDBACK_REPORTED_AT") + " " + currentdateToString();
    body += "\n" + k("UI_FEEDBACK_CONTACT");
    body += "\n\n\n" + k("UI_FEEDBACK_PRECEDDING_INFORMATION");
    body += "\n" + logsNotice(collected);
    return body;
}

void FeedBackViewController::composeMail(LogCollection collected) {
    if (!ui::MailComposeViewController::can_send_mail()) {
        ext::console("beginSendLogToDeveloperByMail MFMailComposeViewController can't sendMail");
        // The row went back to its text: the person is told where the
        // report went.
        ui::Application::shared().announce(localized_text("UI_FEEDBACK_NO_MAIL"));
        return;
    }
    auto composer = std::make_shared<ui::MailComposeViewController>();
    composer->set_subject(localized_text("UI_FEEDBACK_DESCRIPTION"));
    composer->set_message_body(mailBody(collected), false);
    if (collected.archive) {
        composer->add_attachment(std::move(*collected.archive), kAttachmentMimeType,
                                 attachmentName());
    }
    presentMail(std::move(composer));
}

void FeedBackViewController::presentMail(std::shared_ptr<ui::MailComposeViewController> composer) {
    std::shared_ptr<ui::ViewController> root = root_container();
    std::shared_ptr<ui::ViewController> over = root ? root->presented_view_controller() : nullptr;
    const bool shown = is_view_loaded() && view()->window() != nullptr;
    if (!over && shown) {
        composer->set_mail_compose_delegate(weak_as<ui::MailComposeDelegate>());
        if (present(composer, true)) {
            if (mailWaits_ > 0) {
                const double waited =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - mailWaitSince_)
                        .count();
                PELK_WRITE_LOG(kLogLevelNotice,
                               "the fault report mail opens after %d tries in %.1f s", mailWaits_,
                               waited);
                mailWaits_ = 0;
            }
            return;
        }
    }
    if (!over && !inNavigation()) {
        // The screen went: the next fault-report screen shows the mail.
        report().mail = std::move(composer);
        return;
    }
    // Something is up over this screen (the main screen's word that the
    // tunnel asked for the logs ended comes at the same moment): the mail
    // waits for it to go instead of being dropped. The wait is said once;
    // the line that the mail opened gives its count.
    if (mailWaits_++ == 0) {
        mailWaitSince_ = std::chrono::steady_clock::now();
        PELK_WRITE_LOG(kLogLevelWarn, "the fault report mail waits : %s",
                       over ? "another screen is up over it" : "its screen is not shown");
    }
    std::weak_ptr<FeedBackViewController> weak = weak_as<FeedBackViewController>();
    ios::dispatch_after(std::chrono::duration_cast<ios::Clock::Duration>(kMailRetryDelay),
                        ios::main_queue(), [weak, composer = std::move(composer)]() mutable {
                            if (auto screen = weak.lock()) {
                                screen->presentMail(std::move(composer));
                            } else {
                                report().mail = std::move(composer);
                            }
                        });
}

void FeedBackViewController::did_finish(ui::MailComposeViewController &composer,
                                        ui::MailComposeResult result) {
    // Mail leaves this machine from the local outbox, not from here: say
    // where it waits.
    if (result == ui::MailComposeResult::kSent) {
        ext::console("the mail was written to the local outbox: %s",
                     composer.written_path().c_str());
    }
    dismiss(true);
}

struct tm FeedBackViewController::localTime() const {
    const std::chrono::system_clock::time_point now =
        clock_ ? clock_() : std::chrono::system_clock::now();
    const time_t t = std::chrono::system_clock::to_time_t(now);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) {
        local = {};
    }
    return local;
}

std::string FeedBackViewController::currentdateToString() const {
    const struct tm local = localTime();
    char buffer[64];
    return std::string(buffer, strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local));
}

std::string FeedBackViewController::attachmentName() const {
    const struct tm local = localTime();
    char buffer[64];
    return "PelkClientFaultReport" +
           std::string(buffer, strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &local)) + ".zip";
}

std::string FeedBackViewController::getMachineType() {
    struct utsname name {};
    if (uname(&name) != 0) {
        return {};
    }
    return machineModel(name.machine);
}

std::string FeedBackViewController::machineModel(const std::string &machine) {
    std::shared_ptr<const ios::Bundle> bundle = ios::Bundle::main_bundle();
    if (!bundle) {
        return machine;
    }
    const std::string path = bundle->path_for_resource("HardwareModel", "plist");
    if (path.empty()) {
        return machine;
    }
    const ios::FileContents file = ios::read_file(path, kMaxHardwareModelSize);
    if (file.status != ios::FileContents::Status::kOk) {
        return machine;
    }
    const std::optional<ios::Value> plist = ios::property_list_from_bytes(file.bytes);
    const ios::Dictionary *models = plist ? plist->as_dictionary() : nullptr;
    const std::string *model = models ? ios::string_for_key(*models, machine) : nullptr;
    return model ? *model : machine;
}

std::string FeedBackViewController::systemVersion() {
    const ios::SystemInfo system = ios::system_info();
    return system.name + " " + system.version;
}

}  // namespace pelk::app
