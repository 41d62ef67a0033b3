/*
 * Builds the password form as a four-section table and takes one submit at a time through local
 * check, tunnel reply, alert and closing. The table callbacks create the cells and, in doing so,
 * fill the field and label pointers that submit() reads, so a submit has nothing to work on until
 * the field rows exist. submitting_ goes up in submit() and comes down in an alert's callback,
 * which keeps a second change from overlapping the first. The reply handler holds the form weakly
 * and returns to the main queue before it touches the screen.
 */
#include "app/screens/connection/modify_password_view_controller.h"

#include "app/screens/connection/connection_alert.h"
#include "app/screens/connection/connection_results.h"
#include "app/services/localized_text.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/handover_cipher.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/uikit/navigation_controller.h"
#include "ios_layer/uikit/screen.h"
#include "ios_layer/uikit/window.h"

namespace pelk::app {
namespace {

using ext::kLogLevelErr;
using ext::kLogLevelNotice;

constexpr double kFontSize = 15;
constexpr double kFieldX = 15;
constexpr double kFieldHeight = 44;
constexpr double kHeaderLabelX = 15;
// The label spans 12 to 28 (12 + 16), so it fits in the header height of 30.
constexpr double kHeaderLabelY = 12;
constexpr double kHeaderLabelHeight = 16;
// Reuse key of the submit row. The field rows use digits as keys, so the two kinds of cell cannot
// be mixed up.
constexpr const char *kSubmitIdentifier = "EmployeeCertificationCell";

double screenWidth() {
    return ui::Screen::main_screen().bounds().width();
}

// The submit section falls to the default and gets an empty title, which leaves its header as
// plain spacing.
std::string headerText(long section) {
    switch (section) {
        case 0:
            return localized_text("UI_CHANGEPWD_LABEL_OLDPWD");
        case 1:
            return localized_text("UI_CHANGEPWD_LABEL_NEWPWD");
        case 2:
            return localized_text("UI_CHANGEPWD_LABEL_CONFIRMPWD");
        default:
            return std::string();
    }
}

// The default stands for the confirmation: cell_for_row() answers the submit section before a
// field cell is made.
std::string placeholderText(long section) {
    switch (section) {
        case 0:
            return localized_text("UI_CHANGEPWD_OLDPASSWORD_TIP");
        case 1:
            return localized_text("UI_CHANGEPWD_NEWPASSWORD_TIP");
        default:
            return localized_text("UI_CHANGEPWD_CONFIRMPASSWORD_TIP");
    }
}

}  // namespace

// These strings hold the accepted passwords as plain text, so they are wiped before their memory
// is released.
ModifyPasswordViewController::~ModifyPasswordViewController() {
    ext::WipeString(oldPwdString_);
    ext::WipeString(newPwdString_);
    ext::WipeString(comfirmPwdString_);
}

// Built on the first call and then kept. The table gets the form as a weak reference, because the
// form owns the table and a strong one would keep both alive.
std::shared_ptr<ui::TableView> ModifyPasswordViewController::tableView() {
    if (!tableView_) {
        const ui::Rect screen = ui::Screen::main_screen().bounds();
        tableView_ = std::make_shared<ui::TableView>(
            ui::Rect(0, 0, screen.width(), screen.height()), ui::TableStyle::kGrouped);
        tableView_->set_data_source(weak_as<ui::TableViewDataSource>());
        tableView_->set_delegate(weak_as<ui::TableViewDelegate>());
    }
    return tableView_;
}

void ModifyPasswordViewController::view_did_load() {
    BaseViewController::view_did_load();
    set_title(localized_text("UI_CHANGEPWD_TITLE"));
    view()->set_background_color(ui::Color::white());
    view()->add_subview(tableView());
}

long ModifyPasswordViewController::number_of_sections(ui::TableView &) {
    return 4;
}

// With one row per section the row is always 0, so the section alone tells the fields apart.
long ModifyPasswordViewController::number_of_rows(ui::TableView &, long) {
    return 1;
}

double ModifyPasswordViewController::height_for_header(ui::TableView &, long) {
    return kHeaderHeight;
}

double ModifyPasswordViewController::height_for_footer(ui::TableView &, long) {
    return kFooterHeight;
}

std::shared_ptr<ui::View> ModifyPasswordViewController::view_for_header(ui::TableView &,
                                                                        long section) {
    auto header = std::make_shared<ui::View>(ui::Rect(0, 0, screenWidth(), kHeaderHeight));
    auto label = std::make_shared<ui::Label>(
        ui::Rect(kHeaderLabelX, kHeaderLabelY, screenWidth(), kHeaderLabelHeight));
    label->set_font(ui::Font::system(kFontSize));
    label->set_text(headerText(section));
    header->add_subview(label);
    return header;
}

std::shared_ptr<ui::TableViewCell> ModifyPasswordViewController::cell_for_row(ui::TableView &table,
                                                                              ui::IndexPath path) {
    if (path.section == kSubmitSection) {
        auto cell = table.dequeue<ButtonCell>(kSubmitIdentifier);
        if (!cell) {
            cell = std::make_shared<ButtonCell>(ui::CellStyle::kDefault, kSubmitIdentifier);
            cell->set_selection_style(ui::CellSelectionStyle::kNone);
            cell->namelabel->set_text(localized_text("UI_CHANGEPWD_SUBMIT"));
            // Kept so that setSubmitLabel() can change the row's text while a change is under way.
            // A reused cell brings the same label back, so this is needed only on creation.
            submitLabel_ = cell->namelabel;
        }
        return cell;
    }
    // Each field has a key of its own, such as "10" for section 1, row 0. A reused cell therefore
    // returns with its own field, tag and typed text; a shared key could put the old password's
    // field in the confirmation row.
    const std::string identifier = std::to_string(path.section) + std::to_string(path.row);
    if (auto cell = table.dequeue_reusable_cell(identifier)) {
        return cell;
    }
    return makeFieldCell(path);
}

std::shared_ptr<ui::TableViewCell> ModifyPasswordViewController::makeFieldCell(ui::IndexPath path) {
    auto cell = std::make_shared<ui::TableViewCell>(
        ui::CellStyle::kDefault, std::to_string(path.section) + std::to_string(path.row));
    cell->set_selection_style(ui::CellSelectionStyle::kNone);
    // The margin is taken off on both sides: a view 320 wide gives a field of 320 - 2 * 15 = 290.
    auto field = std::make_shared<ui::TextField>(
        ui::Rect(kFieldX, 0, view()->frame().width() - 2 * kFieldX, kFieldHeight));
    field->set_secure_text_entry(true);
    field->set_clear_button_mode(ui::ClearButtonMode::kWhileEditing);
    field->set_font(ui::Font::system(kFontSize));
    field->set_placeholder(placeholderText(path.section));
    field->set_keyboard_type(ui::KeyboardType::kAsciiCapable);
    field->set_autocorrection_type(ui::AutocorrectionType::kNo);
    field->set_delegate(weak_as<ui::TextFieldDelegate>());
    // The form holds the field and the field holds this handler, so a strong capture would form a
    // cycle and the destructor's wipe would never run.
    const std::weak_ptr<ModifyPasswordViewController> weak =
        weak_as<ModifyPasswordViewController>();
    field->add_target(ui::kEditingChanged, [weak](ui::Control &sender) {
        if (auto self = weak.lock()) {
            self->textFildWithText(static_cast<ui::TextField &>(sender));
        }
    });
    cell->content_view()->add_subview(field);
    // Tag and pointer must match: textFildWithText() picks the stored string by tag, while
    // submit() reads the text through the pointer.
    switch (path.section) {
        case 0:
            field->set_tag(kOldTag);
            oldPwdTextFiled_ = field;
            break;
        case 1:
            field->set_tag(kNewTag);
            newPwdTextField_ = field;
            break;
        default:
            field->set_tag(kConfirmTag);
            comfirmTextField_ = field;
            break;
    }
    return cell;
}

// Runs after each edit and keeps the last accepted text of each field, so that an edit that is too
// long can be put back. Pasting 200 bytes over "abc" restores "abc"; nothing is cut to fit.
void ModifyPasswordViewController::textFildWithText(ui::TextField &field) {
    std::string *accepted = nullptr;
    switch (field.tag()) {
        case kOldTag:
            accepted = &oldPwdString_;
            break;
        case kNewTag:
            accepted = &newPwdString_;
            break;
        case kConfirmTag:
            accepted = &comfirmPwdString_;
            break;
        default:
            return;
    }
    if (field.text().size() < kPasswordByteLimit) {
        // Wiped before the assignment, which may move the string to a new buffer and would leave
        // the old text behind in the freed one.
        ext::WipeString(*accepted);
        *accepted = field.text();
    } else {
        // The gateway's password field holds 127 bytes: the edit is undone.
        field.set_text(*accepted);
    }
}

void ModifyPasswordViewController::did_select_row(ui::TableView &, ui::IndexPath path) {
    if (path.section == kSubmitSection) {
        submit();
    }
}

bool ModifyPasswordViewController::should_return(ui::TextField &field) {
    if (field.tag() != kConfirmTag) {
        return true;
    }
    submit();
    return false;
}

// The label is null until the submit row has been built, and Return in the confirmation can submit
// before that.
void ModifyPasswordViewController::setSubmitLabel(const std::string &text) {
    if (submitLabel_) {
        submitLabel_->set_text(text);
    }
}

void ModifyPasswordViewController::submit() {
    // The field pointers are null until their rows have been built.
    if (submitting_ || !oldPwdTextFiled_ || !newPwdTextField_ || !comfirmTextField_) {
        return;
    }
    submitting_ = true;
    setSubmitLabel(localized_text("UI_CHANGEPWD_SUBMITING"));
    ui::Application::shared().resign_first_responder();
    const std::weak_ptr<ModifyPasswordViewController> weak =
        weak_as<ModifyPasswordViewController>();
    // A null key means the fields passed; otherwise it names the text of the alert, and nothing is
    // sent.
    if (const char *key = modifyPasswordLocalCheck(
            oldPwdTextFiled_->text(), newPwdTextField_->text(), comfirmTextField_->text())) {
        // submitting_ stays set until the alert is answered, so another submit cannot stack a
        // second alert on this one.
        presentConnectionAlert(*this, localized_text(key), [weak] {
            if (auto self = weak.lock()) {
                self->setSubmitLabel(localized_text("UI_CHANGEPWD_SUBMIT"));
                self->submitting_ = false;
            }
        });
        return;
    }
    if (!control_) {
        control_ = defaultTunnelControl();
    }
    // Copied out of the form because the reply may arrive after the form has gone. Without a
    // profile it stays empty and no stored entry is touched.
    std::optional<std::string> profileName;
    if (config_) {
        profileName = config_->connectionName();
    }
    control_->sendPasswordChange(
        oldPwdTextFiled_->text(), newPwdTextField_->text(), [weak, profileName](int result) {
            // Results are compared as unsigned values, so a negative one wraps: -1 becomes
            // 0xffffffff. showResult() casts its negative-capable constants the same way to match.
            const uint32_t code = static_cast<uint32_t>(result);
            PELK_WRITE_LOG(kLogLevelNotice, "modify password result = 0x%x", code);
            // Done before the form is looked up, so the stored password is blanked even when the
            // form has already closed.
            if (code == kModifyPasswordSucceeded && profileName) {
                // The remembered password is the old one: it must not be
                // sent again.
                const VpnInfoStep step = VPNManager::shareInstance()->changeConfigurationInLocal(
                    *profileName, [](ios::Dictionary &entry) {
                        entry[kPassWordKey] = ios::Value(std::string());
                    });
                // A failed save is only logged; the alert still reports the result of the change
                // itself.
                if (step == VpnInfoStep::kSaveFailed) {
                    PELK_WRITE_LOG(kLogLevelErr, "clear the stored password failed");
                }
            }
            ios::dispatch_async(ios::main_queue(), [weak, code] {
                if (auto self = weak.lock()) {
                    self->showResult(code);
                }
            });
        });
}

void ModifyPasswordViewController::showResult(uint32_t code) {
    const std::weak_ptr<ModifyPasswordViewController> weak =
        weak_as<ModifyPasswordViewController>();
    presentConnectionAlert(*this, localized_text(modifyPasswordAlertKey(code)), [weak, code] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // Label and flag are reset for every result, so after a failure that leaves the form open
        // the user can submit again.
        self->setSubmitLabel(localized_text("UI_CHANGEPWD_SUBMIT"));
        self->submitting_ = false;
        if (code == kModifyPasswordSucceeded) {
            self->finishSuccess();
        } else if (code == static_cast<uint32_t>(kModifyPasswordNoTunnel) ||
                   code == static_cast<uint32_t>(kModifyPasswordNoService)) {
            self->closeWithoutTunnel();
        }
    });
}

// Follows the presenters to the end: if A presents B and B presents this form, the loop visits B,
// then A, and returns A.
std::shared_ptr<ui::ViewController> ModifyPasswordViewController::firstOfModalChain() const {
    std::shared_ptr<ui::ViewController> last;
    for (auto p = presenting_view_controller(); p; p = p->presenting_view_controller()) {
        last = p;
    }
    return last;
}

void ModifyPasswordViewController::closeModalChain(const char *outcome) {
    // Looked up before the block runs, since the block may itself change what is presented.
    const std::shared_ptr<ui::ViewController> last = firstOfModalChain();
    if (returnBlock_) {
        returnBlock_(outcome);
    }
    if (last) {
        last->dismiss(true);
    }
}

void ModifyPasswordViewController::closeWithoutTunnel() {
    // Opened from the login form, the form has no way back: a successful
    // change is its only way out, and without a tunnel none can come. Both
    // forms close, as a change would close them; pushed from the edit form,
    // its back button stays the way out.
    if (!firstOfModalChain()) {
        return;
    }
    closeModalChain(kPasswordReturnNoTunnel);
}

// Popping may drop the navigation controller's hold on this form. The strong reference taken in
// showResult()'s callback keeps it alive for the steps that follow.
void ModifyPasswordViewController::finishSuccess() {
    ios::NotificationCenter::default_center().post(kModifySuccessNotification);
    if (auto nav = navigation_controller()) {
        nav->pop_to_root_view_controller(true);
    }
    closeModalChain(kPasswordReturnChanged);
}

// The form keeps its own copy of the profile, whose connection name later selects the stored entry
// to blank.
std::shared_ptr<ui::ViewController> newModifyPasswordViewController(
    const ConnectionConfiguration &config) {
    auto form = std::make_shared<ModifyPasswordViewController>();
    form->setConfig(config);
    return form;
}

}  // namespace pelk::app
