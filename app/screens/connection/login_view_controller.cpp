#include "app/screens/connection/login_view_controller.h"

#include <utility>

#include "app/screens/connection/connection_alert.h"
#include "app/screens/connection/connection_mark.h"
#include "app/screens/connection/connection_results.h"
#include "app/screens/connection/login_cell.h"
#include "app/screens/connection/modify_password_view_controller.h"
#include "app/services/localized_text.h"
#include "app/services/string_custom.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/handover_cipher.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/thread_pool.h"
#include "ios_layer/uikit/screen.h"
#include "ios_layer/uikit/unicode_text.h"

namespace pelk::app {
namespace {

using ext::kLogLevelDebug;
using ext::kLogLevelErr;
using ext::kLogLevelNotice;

constexpr const char *kFieldRowIdentifier = "Employee";
constexpr long kUserNameRow = 0;
constexpr long kPasswordRow = 1;
constexpr long kSwitchRow = 2;
// The status bar and the navigation bar above the table.
constexpr double kLoginButtonWidth = 150;
constexpr double kLoginButtonHeight = 28;
constexpr double kLoginTitleInset = 10;
constexpr double kSwitchLabelY = 12;
constexpr double kSwitchLabelWidth = 200;
constexpr double kSwitchLabelHeight = 20;

std::atomic<int> g_runningAttempts{0};

// Counts a login sequence from the tap until its worker ends.
struct RunningAttempt {
    RunningAttempt() = default;
    RunningAttempt(const RunningAttempt &) = delete;
    RunningAttempt &operator=(const RunningAttempt &) = delete;
    ~RunningAttempt() { g_runningAttempts.fetch_sub(1); }
};

bool valid(const std::string &text) {
    return isValid(std::string_view(text));
}

// How often a login sent to a running tunnel looks whether that tunnel
// still runs.
constexpr std::chrono::seconds kTunnelCheckInterval{1};
// How long one look waits for the control's answer: a look that gets none
// in that time takes the tunnel as running, and the login's own bound then
// ends the wait.
constexpr std::chrono::seconds kTunnelCheckAnswerBound = kTunnelCheckInterval * 5;

// Whether a tunnel is connected or connecting now; taken as running when the
// control gives no answer in time (the login's own bound then ends the
// wait).
bool tunnelRunsNow(TunnelControl &control) {
    struct Answer {
        std::atomic<bool> running{true};
        ios::Semaphore done;
    };
    auto answer = std::make_shared<Answer>();
    control.isTunnelRunning([answer](bool running) {
        answer->running.store(running);
        answer->done.signal();
    });
    const ios::BlockingScope blocking;
    if (!answer->done.wait_for(kTunnelCheckAnswerBound)) {
        return true;
    }
    return answer->running.load();
}

// The alert text of a failure of a tunnel's start before its login among
// the results after *seen (moved on past those read); nullptr when none
// came.
const char *startStageFailureAfter(uint64_t *seen) {
    const std::optional<std::vector<std::pair<uint64_t, ios::Value>>> versions =
        ext::KeyChainManager::getInstance().versionsAfter(ext::kTransBridgeForUIKey, *seen);
    if (!versions) {
        return nullptr;
    }
    for (const auto &[number, value] : *versions) {
        *seen = number;
        const ios::Dictionary *record = value.as_dictionary();
        if (const char *key = record != nullptr ? startStageFailureKey(*record) : nullptr) {
            return key;
        }
    }
    return nullptr;
}

// Runs fn with the form on the main queue, when the form is still there.
void onForm(const std::weak_ptr<LoginViewController> &weak,
            std::function<void(LoginViewController &)> fn) {
    ios::dispatch_async(ios::main_queue(), [weak, fn = std::move(fn)] {
        if (auto form = weak.lock()) {
            fn(*form);
        }
    });
}

}  // namespace

struct LoginViewController::Attempt {
    std::weak_ptr<LoginViewController> form;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<TunnelControl> control;
    ConnectionConfiguration config;
    std::string userName;
    // The typed password in the clear; the worker wipes it once encrypted.
    std::string password;
    std::chrono::milliseconds authBound;
    // Added to the login's bound when the form starts the tunnel itself: the
    // first connect and the link selection come before the login.
    std::chrono::milliseconds startBound;
    std::chrono::milliseconds cnemBound;
    bool tunnelRunning = false;
    // The mark of an earlier attempt of this form whose login went out but
    // got no result in time: until a login result follows it, that login
    // may still be under way in the extension.
    std::optional<uint64_t> unansweredMark;
};

int LoginViewController::runningAttempts() {
    return g_runningAttempts.load();
}

LoginViewController::LoginViewController() : shared_(std::make_shared<Shared>()) {}

LoginViewController::~LoginViewController() {
    shared_->cancelled.store(true);
    ext::WipeString(secretStr_);
}

bool LoginViewController::switchStatus() const {
    return shared_->switchOn.load();
}

std::shared_ptr<ui::TableView> LoginViewController::tableView() {
    if (!tableView_) {
        tableView_ = makeGroupedTableView();
    }
    return tableView_;
}

void LoginViewController::view_did_load() {
    BaseViewController::view_did_load();
    createNavigationItem();
    set_title(vpnTitleStr_);
    view()->set_background_color(ui::Color::white());
    dataSourceArray_ = {localized_text("UI_LOGINKEY_LABEL_USERNAME"),
                        localized_text("UI_LOGINKEY_LABEL_PASSWORD")};
    view()->add_subview(tableView());
}

void LoginViewController::createNavigationItem() {
    const std::weak_ptr<LoginViewController> weak = weak_as<LoginViewController>();
    auto cancel = NavigationItemButton::defaultStyleButtonWithTitle(
        localized_text("UI_CHANGEPWD_PUSHBUTTON_CANCEL"));
    cancel->add_target(ui::kTouchUpInside, [weak](ui::Control &) {
        if (auto self = weak.lock()) {
            self->cancelAction();
        }
    });
    navigation_item().left_bar_button_item = ui::BarButtonItem::with_custom_view(cancel);

    button_ = NavigationItemButton::defaultStyleButtonWithTitle(localized_text("UI_LOGIN"));
    button_->add_target(ui::kTouchUpInside, [weak](ui::Control &) {
        if (auto self = weak.lock()) {
            self->loginAction();
        }
    });
    button_->set_title_color(ui::Color::gray());
    button_->set_frame(ui::Rect(0, 0, kLoginButtonWidth, kLoginButtonHeight));
    button_->set_content_horizontal_alignment(ui::ContentHorizontalAlignment::kRight);
    button_->set_title_edge_insets(ui::EdgeInsets{0, 0, 0, kLoginTitleInset});
    button_->set_enabled(false);
    button_->set_accessibility_hint(localized_text("UI_LOGIN_NEEDS_NAME_PASSWORD"));
    navigation_item().right_bar_button_item = ui::BarButtonItem::with_custom_view(button_);
}

long LoginViewController::number_of_rows(ui::TableView &, long) {
    return 3;
}

double LoginViewController::height_for_header(ui::TableView &, long) {
    return kHeaderHeight;
}

double LoginViewController::height_for_footer(ui::TableView &, long) {
    return kFooterHeight;
}

std::shared_ptr<ui::TableViewCell> LoginViewController::cell_for_row(ui::TableView &table,
                                                                     ui::IndexPath path) {
    const std::weak_ptr<LoginViewController> weak = weak_as<LoginViewController>();
    if (path.row == kSwitchRow) {
        const std::string identifier =
            std::to_string(path.section) + std::to_string(path.row) + "Cell";
        auto cell = table.dequeue<TitleAndSwichButtonCell>(identifier);
        if (!cell) {
            cell = std::make_shared<TitleAndSwichButtonCell>(ui::CellStyle::kDefault, identifier);
            cell->set_selection_style(ui::CellSelectionStyle::kNone);
            cell->nameLabel->set_text(localized_text("UI_REMBERSWTCH"));
            cell->nameLabel->set_frame(
                ui::Rect(cellPad(), kSwitchLabelY, kSwitchLabelWidth, kSwitchLabelHeight));
            cell->swichButton->add_target(ui::kTouchUpInside, [weak](ui::Control &sender) {
                if (auto self = weak.lock()) {
                    self->connetAction(static_cast<ui::Switch &>(sender));
                }
            });
            shared_->switchOn.store(cell->swichButton->is_on());
            vpnSwichCell_ = cell;
        }
        return cell;
    }
    // Both field rows share one identifier; the pool hands their cells back
    // in row order, so each row keeps its own cell and text.
    auto cell = table.dequeue<LoginCell>(kFieldRowIdentifier);
    if (cell) {
        return cell;
    }
    cell = std::make_shared<LoginCell>(LoginCell::kLabelAndField, kFieldRowIdentifier);
    cell->set_selection_style(ui::CellSelectionStyle::kNone);
    const long tag = path.row == kUserNameRow ? kUserNameTag : kPasswordTag;
    cell->set_tag(tag);
    cell->nameLabel->set_text(dataSourceArray_.at(path.row == kUserNameRow ? 0 : 1));
    const std::shared_ptr<ui::TextField> &field = cell->textFild;
    field->set_tag(tag);
    field->set_clear_button_mode(ui::ClearButtonMode::kWhileEditing);
    field->set_autocorrection_type(ui::AutocorrectionType::kNo);
    field->add_target(ui::kEditingChanged, [weak](ui::Control &sender) {
        if (auto self = weak.lock()) {
            self->textFildWithText(static_cast<ui::TextField &>(sender));
        }
    });
    if (path.row == kUserNameRow) {
        const ConnectionConfiguration::Text &stored = currentConfig_.userName();
        field->set_text(isValid(stored) ? *stored : std::string());
        userNameField_ = field;
    } else if (path.row == kPasswordRow) {
        field->set_secure_text_entry(true);
        field->set_keyboard_type(ui::KeyboardType::kAsciiCapable);
        passwordField_ = field;
    }
    return cell;
}

void LoginViewController::will_display_cell(ui::TableView &, ui::TableViewCell &, ui::IndexPath) {
    applyFocusRule();
}

void LoginViewController::view_did_appear(bool animated) {
    BaseViewController::view_did_appear(animated);
    // Rows first appear while the form is still on its way on screen, where
    // no field can take the focus yet.
    applyFocusRule();
}

void LoginViewController::applyFocusRule() {
    if (!userNameField_ || !passwordField_) {
        return;
    }
    if (valid(userNameField_->text())) {
        passwordField_->become_first_responder();
    } else {
        userNameField_->become_first_responder();
    }
}

void LoginViewController::textFildWithText(ui::TextField &field) {
    const std::string &text = field.text();
    if (field.tag() == kPasswordTag) {
        if (text.size() < kPasswordByteLimit) {
            ext::WipeString(secretStr_);
            secretStr_ = text;
        } else {
            field.set_text(secretStr_);
        }
    } else if (field.tag() == kUserNameTag) {
        // A name is cut only between whole composed characters, and never
        // while an input method is still composing it.
        if (text.size() > kUserNameByteLimit && !field.marked_text_range() && !text.empty()) {
            field.set_text(ui::prefix_of_whole_characters(text, kUserNameByteLimit));
        }
    }
    PELK_WRITE_LOG(kLogLevelDebug, "textfield change userName = %s", userNameStr_.c_str());
    updateLoginButton();
}

void LoginViewController::updateLoginButton() {
    if (!button_) {
        return;
    }
    const bool nameGiven = (userNameField_ && valid(userNameField_->text())) || valid(userNameStr_);
    const bool enabled = valid(secretStr_) && nameGiven;
    button_->set_enabled(enabled);
    button_->set_title_color(enabled ? linkBlueColor() : ui::Color::gray());
    // What a disabled Login waits for, for a person who tries it anyway.
    button_->set_accessibility_hint(enabled ? "" : localized_text("UI_LOGIN_NEEDS_NAME_PASSWORD"));
}

void LoginViewController::setLoginTitle(const std::string &title) {
    if (button_) {
        button_->set_title(title);
    }
}

void LoginViewController::connetAction(ui::Switch &sender) {
    shared_->switchOn.store(sender.is_on());
}

void LoginViewController::loginAction() {
    if (loggingIn_ || !userNameField_ || !passwordField_) {
        return;
    }
    userNameField_->resign_first_responder();
    passwordField_->resign_first_responder();
    userNameStr_ = userNameField_->text();
    ext::WipeString(secretStr_);
    secretStr_ = passwordField_->text();
    // Nothing starts for input the extension could not log in with.
    if (!valid(userNameStr_)) {
        PELK_WRITE_LOG(kLogLevelNotice, "login refused : no user name");
        userNameField_->become_first_responder();
        updateLoginButton();
        return;
    }
    if (!valid(secretStr_)) {
        PELK_WRITE_LOG(kLogLevelNotice, "login refused : no password");
        passwordField_->become_first_responder();
        updateLoginButton();
        return;
    }
    loggingIn_ = true;
    setLoginTitle(localized_text("UI_LOGINING"));
    if (!control_) {
        control_ = defaultTunnelControl();
    }
    Attempt attempt;
    attempt.form = weak_as<LoginViewController>();
    attempt.shared = shared_;
    attempt.control = control_;
    attempt.config = currentConfig_;
    attempt.userName = userNameStr_;
    attempt.password = secretStr_;
    attempt.authBound = waitBound_.value_or(ResultWaitBound(kResultAuth));
    attempt.startBound = waitBound_.value_or(ResultWaitBound(kResultFirstConnect));
    attempt.cnemBound = waitBound_.value_or(ResultWaitBound(kResultCnem));
    attempt.unansweredMark = std::exchange(unansweredMark_, std::nullopt);
    g_runningAttempts.fetch_add(1);
    control_->isTunnelRunning([attempt = std::move(attempt)](bool running) mutable {
        attempt.tunnelRunning = running;
        runAttempt(std::move(attempt));
    });
}

bool LoginViewController::startWithCredentials(const Attempt &a, const std::string &hex,
                                               const AppEXResultWait &armed) {
    // The tunnel this form starts takes the credentials with its start: the
    // request may come before the extension begins to wait for one, and that
    // wait clears every earlier request, so the login would wait for an
    // answer no one sends. The request is written all the same, as for a
    // running tunnel: an extension that logged in with the start's
    // credentials never reads it, and it goes when the wait ends.
    // A later start of the app reads this connection's results from here.
    rememberConnectionMark(a.config.connectionName().value_or(""), armed);
    ConnectionConfiguration start = a.config;
    start.setUserName(a.userName);
    start.setPassword(hex);
    std::optional<std::string> refusal = a.control->connectAndWait(start);
    if (!refusal) {
        return true;
    }
    // No tunnel starts, so no gateway is asked: the person learns why at
    // once instead of after the login's wait.
    PELK_WRITE_LOG(kLogLevelErr, "login : the start was refused");
    forgetConnectionMark();
    onForm(a.form,
           [reason = std::move(*refusal)](LoginViewController &f) { f.showStartRefused(reason); });
    return false;
}

AppEXResultOutcome LoginViewController::sendCredentials(const Attempt &a, const std::string &hex,
                                                        const AppEXResultWait &armed,
                                                        std::chrono::milliseconds bound,
                                                        bool watchTunnel, bool *taken,
                                                        const char **stageFailure) {
    const ios::Dictionary request{
        {"source", ios::Value("ui")},
        {"type", ios::Value("auth")},
        {"content", ios::Value(ios::Dictionary{{"username", ios::Value(a.userName)},
                                               {"password", ios::Value(hex)}})}};
    // A running tunnel that ends while the form waits answers nothing: the
    // wait ends when a look (once a second) finds no tunnel running.
    std::function<bool()> answerable;
    if (watchTunnel) {
        answerable = [control = a.control, last = std::chrono::steady_clock::now()]() mutable {
            const auto now = std::chrono::steady_clock::now();
            if (now - last < kTunnelCheckInterval) {
                return true;
            }
            last = now;
            return tunnelRunsNow(*control);
        };
    } else {
        // A tunnel this form started reaches the gateway and picks its link
        // before it logs in: after a failure there no login result comes,
        // and the wait ends with that failure's text.
        *stageFailure = nullptr;
        answerable = [seen = armed.armed(), stageFailure]() mutable {
            *stageFailure = startStageFailureAfter(&seen);
            return *stageFailure == nullptr;
        };
    }
    ext::KeyChainManager &kc = ext::KeyChainManager::getInstance();
    AppEXResultOutcome auth;
    if (!armed.ok()) {
        // Without the mark no result could be told from an older one: no
        // credentials go out, and the attempt fails as unanswered.
        auth = armed.Wait(kResultAuth, bound, &a.shared->cancelled);
    } else if (const ios::OSStatus status =
                   kc.save(ext::kTransBridgeForAppexKey, ios::Value(request));
               status != ios::errSecSuccess) {
        PELK_WRITE_LOG(kLogLevelErr, "write the credentials for the extension failed : %d",
                       static_cast<int>(status));
        auth.record =
            ios::Dictionary{{"result", ios::Value(std::to_string(ResultFailureCode(kResultAuth)))}};
        auth.version = armed.armed();
    } else {
        auth = armed.Wait(kResultAuth, bound, &a.shared->cancelled, answerable);
    }
    // Whatever ended the wait, the credentials rest no longer. The
    // extension deletes the request it takes: one that is gone went out.
    if (taken != nullptr) {
        *taken = armed.ok() && !kc.load(ext::kTransBridgeForAppexKey).has_value();
    }
    kc.deleteItem(ext::kTransBridgeForAppexKey);
    return auth;
}

void LoginViewController::runAttempt(Attempt a) {
    const RunningAttempt running;
    bool created = false;
    std::optional<ext::HandOverKey> key = ext::LoadOrCreateHandOverKey(&created);
    std::optional<std::string> hex;
    if (key) {
        hex = ext::EncryptPasswordHex(a.password, *key);
        ext::WipeBytes(key->data(), key->size());
    }
    ext::WipeString(a.password);
    if (!hex) {
        PELK_WRITE_LOG(kLogLevelErr, "encrypt the password failed : no request written");
        onForm(a.form, [](LoginViewController &f) { f.showEncryptionFailure(); });
        return;
    }
    if (a.tunnelRunning && a.unansweredMark &&
        AppEXResultWait::ArmAt(*a.unansweredMark)
            .Wait(kResultAuth, std::chrono::milliseconds(0), &a.shared->cancelled)
            .timed_out) {
        // The extension still works on the earlier login, and takes no
        // credentials beside it: these would wait for an answer that is
        // the earlier login's, or none. The person hears so and tries
        // again once that login has its result.
        PELK_WRITE_LOG(kLogLevelNotice, "login : the earlier login is still under way");
        onForm(a.form, [mark = *a.unansweredMark](LoginViewController &f) {
            f.showEarlierLoginUnderway(mark);
        });
        return;
    }
    // Armed before any request goes out (the start, the credentials): a
    // result written at once counts, one written before never does.
    const AppEXResultWait armed = AppEXResultWait::Arm();
    if (!a.tunnelRunning && armed.ok() && !startWithCredentials(a, *hex, armed)) {
        return;
    }
    bool taken = false;
    const char *stageFailure = nullptr;
    AppEXResultOutcome auth =
        sendCredentials(a, *hex, armed, a.tunnelRunning ? a.authBound : a.authBound + a.startBound,
                        a.tunnelRunning, &taken, &stageFailure);
    // A tunnel this form started logs in with the credentials of its start.
    bool loginWentOut = taken || !a.tunnelRunning;
    if (auth.unanswerable && a.tunnelRunning && !a.shared->cancelled.load()) {
        // The tunnel that was to take the credentials ended under the form
        // (its extension killed, the service restarted): the login goes to
        // a tunnel of its own.
        PELK_WRITE_LOG(kLogLevelNotice, "login : the tunnel ended during the login : a new one");
        const AppEXResultWait again = AppEXResultWait::Arm();
        if (again.ok() && !startWithCredentials(a, *hex, again)) {
            return;
        }
        auth = sendCredentials(a, *hex, again, a.authBound + a.startBound, false, &taken,
                               &stageFailure);
        loginWentOut = true;
    }
    if (a.shared->cancelled.load()) {
        return;
    }
    if (stageFailure != nullptr) {
        PELK_WRITE_LOG(kLogLevelErr, "login : the tunnel did not reach the gateway");
        endFailedStart(a, stageFailure);
        return;
    }
    PELK_WRITE_LOG(kLogLevelDebug, "login result = %s",
                   ios::describe(ios::Value(auth.record)).c_str());
    const uint32_t code = auth.result();
    if (code != ext::kLoginAccepted) {
        const LoginFailureRow row = loginFailureRow(code);
        PELK_WRITE_LOG(row.logLevel, "%s", row.logText);
        const bool noAnswer = auth.timed_out;
        std::optional<uint64_t> unanswered;
        if (noAnswer && loginWentOut) {
            unanswered = auth.version;
        }
        onForm(a.form, [code, noAnswer, unanswered](LoginViewController &f) {
            f.unansweredMark_ = unanswered;
            f.showFailure(code, noAnswer);
        });
        return;
    }
    loggedIn(a, *hex, std::move(auth));
}

void LoginViewController::loggedIn(const Attempt &a, const std::string &hex,
                                   AppEXResultOutcome auth) {
    // The switch counts as it stands when the login has succeeded.
    std::string remembered = a.shared->switchOn.load() ? hex : std::string();
    const std::string name = a.config.connectionName().value_or("");
    const VpnInfoStep step =
        VPNManager::shareInstance()->changeConfigurationInLocal(name, [&](ios::Dictionary &entry) {
            entry[kUserNameKey] = ios::Value(a.userName);
            entry[kPassWordKey] = ios::Value(remembered);
        });
    if (step == VpnInfoStep::kSaveFailed) {
        PELK_WRITE_LOG(kLogLevelErr, "save the credentials of the profile failed");
    }
    onForm(a.form, [user = a.userName, remembered](LoginViewController &f) {
        f.storedCredentials(user, remembered);
    });
    const AppEXResultOutcome cnem =
        AppEXResultWait::ArmAt(auth.version).Wait(kResultCnem, a.cnemBound, &a.shared->cancelled);
    if (a.shared->cancelled.load()) {
        return;
    }
    if (cnem.result() != kTunnelUp) {
        PELK_WRITE_LOG(kLogLevelErr, "network Extension failed");
        PELK_WRITE_LOG(kLogLevelNotice, "cneResult = %u", cnem.result());
        endFailedStart(a, tunnelStartFailureKey(cnem.record));
        return;
    }
    if (tunnelUpPostsNotice(cnem.record)) {
        a.control->sendLocalNotification(name);
    }
    PELK_WRITE_LOG(kLogLevelNotice, "network Extension sucessed");
    onForm(a.form, [record = std::move(auth.record)](LoginViewController &f) {
        f.finishLogin(passwordAlarmMessage(record, localized_text("UI_LOGINKEY_MATURITY")));
    });
}

void LoginViewController::endFailedStart(const Attempt &a, const char *alertKey) {
    // The extension has ended its login and takes no credentials any more:
    // left running, it would hold the next Login until the login's wait ran
    // out, and nothing on screen would show it. It ends as the failure is
    // shown, so that the next Login starts a tunnel of its own.
    PELK_WRITE_LOG(kLogLevelNotice, "login : the tunnel could not start : stopped");
    a.control->disconnect();
    onForm(a.form, [alertKey](LoginViewController &f) { f.showStartFailure(alertKey); });
}

void LoginViewController::endAttempt() {
    loggingIn_ = false;
    setLoginTitle(localized_text("UI_LOGIN"));
}

void LoginViewController::showEncryptionFailure() {
    presentConnectionAlert(*this, localized_text("AUTH_MSGCODE_LOGIN_FAIL"), {});
    // The title goes back at once: nothing was sent, nothing waits.
    endAttempt();
}

void LoginViewController::showFailure(uint32_t code, bool noAnswer) {
    const LoginFailureRow row = loginFailureRow(code);
    const std::weak_ptr<LoginViewController> weak = weak_as<LoginViewController>();
    const char *key = noAnswer ? kLoginNoAnswerKey : row.alertKey;
    presentConnectionAlert(*this, localized_text(key), [weak, followUp = row.followUp] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->endAttempt();
        switch (followUp) {
            case LoginFollowUp::kOpenPasswordChange:
                self->openPasswordChange();
                break;
            case LoginFollowUp::kCloseCancelled:
                if (self->returnBlock_) {
                    self->returnBlock_(kLoginReturnCancelled);
                }
                self->shared_->cancelled.store(true);
                self->dismiss(true);
                break;
            case LoginFollowUp::kStay:
                break;
        }
    });
}

void LoginViewController::showEarlierLoginUnderway(uint64_t mark) {
    unansweredMark_ = mark;
    const std::weak_ptr<LoginViewController> weak = weak_as<LoginViewController>();
    presentConnectionAlert(*this, localized_text("UI_LOGIN_EARLIER_UNDERWAY"), [weak] {
        if (auto self = weak.lock()) {
            self->endAttempt();
        }
    });
}

void LoginViewController::showStartRefused(const std::string &reason) {
    const std::weak_ptr<LoginViewController> weak = weak_as<LoginViewController>();
    presentConnectionAlert(*this, localized_text("UI_START_REFUSED") + "\n" + reason, [weak] {
        if (auto self = weak.lock()) {
            self->endAttempt();
        }
    });
}

void LoginViewController::storedCredentials(std::string userName, std::string password) {
    currentConfig_.setUserName(std::move(userName));
    currentConfig_.setPassword(std::move(password));
}

void LoginViewController::showStartFailure(const char *alertKey) {
    const std::weak_ptr<LoginViewController> weak = weak_as<LoginViewController>();
    presentConnectionAlert(*this, localized_text(alertKey), [weak] {
        if (auto self = weak.lock()) {
            self->endAttempt();
        }
    });
}

void LoginViewController::finishLogin(std::optional<std::string> alarmMessage) {
    if (returnBlock_) {
        returnBlock_(kLoginReturnSucceeded);
    }
    const std::weak_ptr<LoginViewController> weak = weak_as<LoginViewController>();
    auto close = [weak] {
        if (auto self = weak.lock()) {
            self->endAttempt();
            self->dismiss(true);
        }
    };
    if (alarmMessage) {
        presentConnectionAlert(*this, std::move(*alarmMessage), close);
    } else {
        close();
    }
}

void LoginViewController::openPasswordChange() {
    auto form = std::make_shared<ModifyPasswordViewController>();
    if (returnBlock_) {
        // After a change the tunnel waits on for the login with the new
        // password, which the main screen asks for next: the opener hears
        // that this form is done, not that the person gave up (which ends
        // the tunnel). A form that closed because the tunnel ended changed
        // nothing: the opener hears the login is over.
        form->setReturnBlock([block = returnBlock_](const std::string &outcome) {
            block(outcome == kPasswordReturnChanged ? kLoginReturnPasswordChanged
                                                    : kLoginReturnCancelled);
        });
    }
    form->setTunnelControl(control_);
    present(BaseNavigationViewController::initWithRootViewController(form), true);
}

void LoginViewController::cancelAction() {
    PELK_WRITE_LOG(kLogLevelNotice, "loginAction  cacel");
    if (userNameField_) {
        userNameField_->resign_first_responder();
    }
    if (passwordField_) {
        passwordField_->resign_first_responder();
    }
    if (returnBlock_) {
        returnBlock_(kLoginReturnCancelled);
    }
    shared_->cancelled.store(true);
    if (!control_) {
        control_ = defaultTunnelControl();
    }
    control_->disconnect();
    dismiss(true);
}

}  // namespace pelk::app
