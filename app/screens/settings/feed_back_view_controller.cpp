#include "app/screens/settings/feed_back_view_controller.h"

#include <sys/utsname.h>
#include <time.h>

#include <cstdio>
#include <string_view>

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
#include "ios_layer/uikit/screen.h"

namespace pelk::app {
namespace {

using ext::kLogLevelDebug;
using ext::kLogLevelErr;
using ext::kLogLevelNotice;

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

void FeedBackViewController::view_did_load() {
    BaseViewController::view_did_load();
    set_title(localized_text("UI_BREAKDOWN_TITLE"));
    view()->add_subview(tableView());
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
    // A collection already under way drops this request unanswered: the
    // row then says nothing new, and the earlier request's mail follows.
    const bool underWay = !collector_ && VPNManager::shareInstance()->isGettingLogDatas();
    std::weak_ptr<FeedBackViewController> weak = weak_as<FeedBackViewController>();
    auto completion = [weak](LogCollection collected) {
        ios::dispatch_async(ios::main_queue(), [weak, collected = std::move(collected)]() mutable {
            if (auto screen = weak.lock()) {
                screen->showCollecting(false);
                screen->composeMail(std::move(collected));
            }
        });
    };
    if (!underWay) {
        showCollecting(true);
    }
    if (collector_) {
        collector_(std::move(completion));
    } else {
        VPNManager::shareInstance()->collectLogArchive(std::move(completion));
    }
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
        std::string missing = k("UI_FEEDBACK_EXTENSION_LOGS_MISSING");
        const size_t mark = missing.find(kWhyMark);
        if (mark != std::string::npos) {
            missing.replace(mark, kWhyMark.size(), k(why));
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
        return;
    }
    auto composer = std::make_shared<ui::MailComposeViewController>();
    composer->set_subject(localized_text("UI_FEEDBACK_DESCRIPTION"));
    composer->set_message_body(mailBody(collected), false);
    composer->set_mail_compose_delegate(weak_as<ui::MailComposeDelegate>());
    if (collected.archive) {
        composer->add_attachment(std::move(*collected.archive), kAttachmentMimeType,
                                 attachmentName());
    }
    presentMail(std::move(composer));
}

void FeedBackViewController::presentMail(std::shared_ptr<ui::MailComposeViewController> composer) {
    if (present(composer, true)) {
        return;
    }
    // An alert is up over this screen (the main screen's word that the
    // tunnel asked for the logs ended comes at the same moment): the mail
    // waits for it to go instead of being dropped, as long as the screen
    // lives.
    std::weak_ptr<FeedBackViewController> weak = weak_as<FeedBackViewController>();
    ios::dispatch_after(std::chrono::duration_cast<ios::Clock::Duration>(kMailRetryDelay),
                        ios::main_queue(), [weak, composer = std::move(composer)]() mutable {
                            if (auto screen = weak.lock()) {
                                screen->presentMail(std::move(composer));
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
