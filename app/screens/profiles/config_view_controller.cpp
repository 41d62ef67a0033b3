/*
 * Runs the form that adds a VPN profile. Its cells are the place where typed and chosen values
 * live, and each is found again by its tag. A key press goes through textFildWithText, which may
 * replace the text and then decides whether Save is enabled. Save reads the rows again, runs the
 * checks in order and hands a ConnectionConfiguration to the save function or the VPN manager; the
 * answer returns to saveFinished on the main queue. pendingSaves_ covers that whole trip and holds
 * back a second save. The callbacks keep only weak pointers, so an answer that comes after the
 * form is gone is dropped.
 */
#include "app/screens/profiles/config_view_controller.h"

#include "app/screens/profiles/form_keys.h"
#include "app/screens/profiles/profile_checks.h"
#include "app/screens/profiles/profile_form_common.h"
#include "app/screens/profiles/select_view_controller.h"
#include "app/services/localized_text.h"
#include "app/services/string_custom.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/uikit/navigation_controller.h"
#include "ios_layer/uikit/screen.h"

namespace pelk::app {
namespace {

using ext::kLogLevelDebug;
using ext::kLogLevelNotice;

constexpr long kFieldsSection = 0;
constexpr long kFieldRows = 6;
// Rows count from 0 and tags from 1, so this row 5 is the one whose cell carries kSecurityTag, 6.
constexpr long kSecurityRow = 5;
// The navigation bar and the status bar above the table.

}  // namespace

ConfigViewController::ConfigViewController() = default;

// Built at first use and then kept: the lookups by tag have to search the same table that is on
// screen.
std::shared_ptr<ui::TableView> ConfigViewController::tableView() {
    if (!tableView_) {
        tableView_ = makeGroupedTableView();
    }
    return tableView_;
}

void ConfigViewController::view_did_load() {
    BaseViewController::view_did_load();
    set_title(localized_text("UI_TITLE_ADDVPNCONFIG"));
    // updateSaveButton uses saveButton_ without a null test, so the button has to exist before the
    // table, and with it a field that can report a change, goes into the view.
    createNavigationItem();
    view()->set_background_color(ui::Color::white());
    view()->add_subview(tableView());
}

void ConfigViewController::view_will_appear(bool animated) {
    BaseViewController::view_will_appear(animated);
    // This runs again when a pushed list is left, so the reload lets cell_for_row put the port and
    // the tunnel mode back from the form keys.
    requestDate();
}

void ConfigViewController::createNavigationItem() {
    // The controller holds the buttons through its navigation item, and the buttons hold these
    // handlers. A strong capture would close that circle and keep the form alive after it is
    // dismissed.
    std::weak_ptr<ConfigViewController> weak = weak_as<ConfigViewController>();
    auto cancel = NavigationItemButton::defaultStyleButtonWithTitle(
        localized_text("UI_CHANGEPWD_PUSHBUTTON_CANCEL"));
    cancel->add_target(ui::kTouchUpInside, [weak](ui::Control &) {
        if (auto self = weak.lock()) {
            self->backPop();
        }
    });
    navigation_item().left_bar_button_item = ui::BarButtonItem::with_custom_view(cancel);

    saveButton_ =
        NavigationItemButton::defaultStyleButtonWithTitle(localized_text("UI_TITLE_SAVE"));
    saveButton_->set_title_color(ui::Color::gray());
    // Both required texts start out empty, so Save starts disabled; updateSaveButton enables it at
    // the first change that leaves both filled.
    saveButton_->set_enabled(false);
    saveButton_->set_accessibility_hint(localized_text("UI_SAVE_NEEDS_NAME_ADDRESS"));
    saveButton_->add_target(ui::kTouchUpInside, [weak](ui::Control &) {
        if (auto self = weak.lock()) {
            self->saveConfigAction();
        }
    });
    navigation_item().right_bar_button_item = ui::BarButtonItem::with_custom_view(saveButton_);
}

void ConfigViewController::requestDate() {
    // A list that cannot be had counts as an empty one. The rows do not depend on it: their number
    // is fixed and they show the form's own values.
    dateSouceArray_ = VPNManager::shareInstance()->getAllConnnectionConfigurations().value_or(
        std::vector<ConnectionConfiguration>{});
    tableView()->reload_data();
    // Passwords appear by their length only.
    std::string list;
    for (const ConnectionConfiguration &c : dateSouceArray_) {
        // The separator goes in front once the list holds text, so two descriptions a and b are
        // logged as (a, b) and no profiles as ().
        list += (list.empty() ? "" : ", ") + c.logDescription();
    }
    PELK_WRITE_LOG(kLogLevelDebug, "vpn connection list config = (%s)", list.c_str());
}

long ConfigViewController::number_of_sections(ui::TableView &) {
    return 2;
}

long ConfigViewController::number_of_rows(ui::TableView &, long section) {
    // Section 1 is the place of the proxy rows, which this form never offers.
    return section == kFieldsSection ? kFieldRows : 0;
}

std::shared_ptr<ui::TableViewCell> ConfigViewController::cell_for_row(ui::TableView &table,
                                                                      ui::IndexPath path) {
    // The identifier follows from the row, because a dequeued cell comes back with the text typed
    // into it and must return to its own row.
    const std::string identifier =
        (path.row == kSecurityRow ? "secutity" : "") + rowIdentifier(path);
    std::shared_ptr<ui::TableViewCell> cell = table.dequeue_reusable_cell(identifier);
    if (!cell) {
        cell = makeCell(path, identifier);
    }
    // What every appearance shows again; the typed name and address stay.
    if (auto config = std::dynamic_pointer_cast<ConfigCell>(cell)) {
        // Tags are row + 1, hence the - 1: type is row 0, port row 3 and tunnel mode row 4.
        if (path.row == kTypeTag - 1) {
            config->detailLabel->set_text(localized_text("UI_SSLVPNTYPE"));
        } else if (path.row == kPortTag - 1) {
            // This overwrites what the field holds, which is why did_select_row stores the typed
            // port under the same key before a list opens.
            config->editTextField->set_text(formKey(kProtStringKey).value_or(""));
        } else if (path.row == kTunnelModeTag - 1) {
            // A stored mode that is absent or not valid gives way to the adaptive text, so the row
            // still has a text that readForm can pick up.
            const std::optional<std::string> mode = formKey(kDefaultTypeKey);
            config->detailLabel->set_text(isValid(mode) ? *mode : adaptionTunnelModeText());
        }
    }
    return cell;
}

std::shared_ptr<ui::TableViewCell> ConfigViewController::makeCell(ui::IndexPath path,
                                                                  const std::string &identifier) {
    // Row 0 gets tag 1 and row 5 tag 6. Counting from 1 keeps clear of 0, which in UIKit is the
    // tag of a view that was given none.
    const long tag = path.row + 1;
    if (path.row == kSecurityRow) {
        auto cell = std::make_shared<TitleAndSwichButtonCell>(ui::CellStyle::kValue1, identifier);
        cell->set_selection_style(ui::CellSelectionStyle::kNone);
        cell->set_tag(kSecurityTag);
        cell->nameLabel->set_text(localized_text("UI_GMSSL_ISON"));
        // Set when the cell is made and not in cell_for_row, so that a reused cell keeps the
        // user's choice through a reload.
        cell->swichButton->set_on(false);
        return cell;
    }
    // Type and tunnel mode are picked from a list and take the kind with a detail label. The other
    // three take the kind with a text field, which configureFieldCell uses without a null test.
    const bool detail = tag == kTypeTag || tag == kTunnelModeTag;
    auto cell = std::make_shared<ConfigCell>(
        detail ? ConfigCell::kDetailType : ConfigCell::kFieldType, identifier);
    cell->set_selection_style(ui::CellSelectionStyle::kNone);
    cell->set_tag(tag);
    switch (tag) {
        case kTypeTag:
            cell->set_accessory_type(ui::CellAccessory::kDisclosureIndicator);
            cell->titleLabel->set_text(localized_text("UI_TITLE_TYPE"));
            break;
        case kNameTag:
            cell->titleLabel->set_text(localized_text("UI_PROFILEINFO_LABEL_CONNECTNAMESSL"));
            configureFieldCell(*cell, tag);
            break;
        case kAddressTag:
            cell->titleLabel->set_text(localized_text("UI_PROFILEINFO_LABEL_GATEWAYADDRESS"));
            configureFieldCell(*cell, tag);
            cell->editTextField->set_keyboard_type(ui::KeyboardType::kAsciiCapable);
            break;
        case kPortTag:
            cell->titleLabel->set_text(localized_text("UI_PROFILEINFO_LABEL_PORTSSL"));
            configureFieldCell(*cell, tag);
            // The port alone gets the delegate, as should_change_characters filters no other
            // field. The pointer is weak because the controller owns the table and so, through it,
            // the field.
            cell->editTextField->set_delegate(weak_as<ui::TextFieldDelegate>());
            break;
        // Only tag 5, the tunnel mode, arrives here: tags 1 to 4 have their own cases and the
        // switch row has already returned.
        default:
            cell->set_accessory_type(ui::CellAccessory::kDisclosureIndicator);
            cell->titleLabel->set_text(localized_text("UI_PROFILEINFO_LABEL_TUNNELMODE"));
            break;
    }
    return cell;
}

void ConfigViewController::configureFieldCell(ConfigCell &cell, long tag) {
    ui::TextField &f = *cell.editTextField;
    f.set_placeholder(localized_text("UI_TITLE_REQUIRED"));
    f.set_clear_button_mode(ui::ClearButtonMode::kWhileEditing);
    f.set_autocorrection_type(ui::AutocorrectionType::kNo);
    // The field repeats its cell's tag, so that textFildWithText and should_change_characters can
    // tell from the sender which row it is. configCell therefore relies on the lookup by tag
    // meeting the cell before the field inside it.
    f.set_tag(tag);
    std::weak_ptr<ConfigViewController> weak = weak_as<ConfigViewController>();
    f.add_target(ui::kEditingChanged, [weak](ui::Control &sender) {
        if (auto self = weak.lock()) {
            // The cast holds because this handler is added to text fields only.
            self->textFildWithText(static_cast<ui::TextField &>(sender));
        }
    });
}

double ConfigViewController::height_for_header(ui::TableView &, long) {
    return kHeaderHeight;
}

double ConfigViewController::height_for_footer(ui::TableView &, long section) {
    // Section 1 has no rows but is still asked for a footer, so it gets the near-zero height.
    return section == kFieldsSection ? kFieldsFooterHeight : kNoFooterHeight;
}

// The view is made as tall as height_for_footer reports for section 0; a change of one height
// needs the other.
std::shared_ptr<ui::View> ConfigViewController::view_for_footer(ui::TableView &, long section) {
    if (section != kFieldsSection) {
        return nullptr;
    }
    auto footer = std::make_shared<ui::View>(
        ui::Rect(0, 0, ui::Screen::main_screen().bounds().width(), kFieldsFooterHeight));
    footer->set_background_color(ui::Color::group_table_background());
    return footer;
}

// Gives null when no cell with the tag is in the table, and also for kSecurityTag, whose cell is
// of another class. Callers test the result.
std::shared_ptr<ConfigCell> ConfigViewController::configCell(long tag) {
    return std::dynamic_pointer_cast<ConfigCell>(tableView()->view_with_tag(tag));
}

std::shared_ptr<ui::TextField> ConfigViewController::field(long tag) {
    std::shared_ptr<ConfigCell> cell = configCell(tag);
    return cell ? cell->editTextField : nullptr;
}

// The answer is wanted before the text changes, and false keeps the old text; textFildWithText
// sees the text only afterwards.
bool ConfigViewController::should_change_characters(ui::TextField &f, ui::TextRange range,
                                                    std::string_view replacement) {
    if (f.tag() != kPortTag) {
        return true;
    }
    return portChangeAllowed(range, replacement);
}

void ConfigViewController::textFildWithText(ui::TextField &changed) {
    if (changed.tag() == kAddressTag) {
        // The field is written only when addressCut returns a text, since setting it at every key
        // could disturb the cursor.
        if (std::optional<std::string> cut = addressCut(changed.text())) {
            changed.set_text(*cut);
        }
        // Read back from the field after a possible cut, so that Save is judged by the text on
        // screen.
        remoteNetworkAdressStr_ = changed.text();
    } else if (changed.tag() == kNameTag) {
        // Marked text is input still being composed, such as the letters typed before a Chinese
        // character is picked. nameCut is told about it, because replacing the text at that moment
        // would break the composition. A marked range of length 0 counts as no composition.
        const std::optional<ui::TextRange> marked = changed.marked_text_range();
        const bool composing = marked && marked->length > 0;
        if (std::optional<std::string> cut = nameCut(changed.text(), composing)) {
            changed.set_text(*cut);
        }
        vpnConnectNameStr_ = changed.text();
    }
    updateSaveButton();
}

// Judges the two member strings and not the fields, so a caller has to store the new text in them
// first.
void ConfigViewController::updateSaveButton() {
    // An empty port leaves Save enabled: its check then says what is wrong.
    const bool ready = isValid(std::string_view(vpnConnectNameStr_)) &&
                       isValid(std::string_view(remoteNetworkAdressStr_));
    saveButton_->set_title_color(ready ? linkBlueColor() : ui::Color::gray());
    saveButton_->set_enabled(ready);
    // What a disabled Save waits for, for a person who tries it anyway.
    saveButton_->set_accessibility_hint(ready ? "" : localized_text("UI_SAVE_NEEDS_NAME_ADDRESS"));
}

void ConfigViewController::readForm() {
    // A row that is not found, or has neither a text field nor a detail label, reads as an empty
    // text, which the later checks treat as missing.
    auto text = [this](long tag) {
        std::shared_ptr<ConfigCell> cell = configCell(tag);
        if (!cell) {
            return std::string();
        }
        return cell->editTextField ? cell->editTextField->text()
               : cell->detailLabel ? cell->detailLabel->text()
                                   : std::string();
    };
    vpnConnectTypeStr_ = text(kTypeTag);
    vpnConnectNameStr_ = text(kNameTag);
    // The text returned by the lambda is a temporary that lasts to the end of this statement, so
    // it is copied into a string of its own here and no view of it is kept.
    remoteNetworkAdressStr_ = std::string(trimmedAddress(text(kAddressTag)));
    vpnPortStr_ = text(kPortTag);
    tunnelModeStr_ = text(kTunnelModeTag);
    auto security = std::dynamic_pointer_cast<TitleAndSwichButtonCell>(
        tableView()->view_with_tag(kSecurityTag));
    // Without a switch cell the setting counts as off.
    isSecurity_ = security && security->swichButton->is_on();
}

// Asked by backPop, for which an empty port also means that the form is incomplete;
// saveConfigAction uses the variant without the port.
bool ConfigViewController::allTextsValid() const {
    for (const std::string *text : {&vpnConnectTypeStr_, &vpnConnectNameStr_,
                                    &remoteNetworkAdressStr_, &vpnPortStr_, &tunnelModeStr_}) {
        if (!isValid(std::string_view(*text))) {
            return false;
        }
    }
    return true;
}

bool ConfigViewController::textsBeforeChecksValid() const {
    for (const std::string *text :
         {&vpnConnectTypeStr_, &vpnConnectNameStr_, &remoteNetworkAdressStr_, &tunnelModeStr_}) {
        if (!isValid(std::string_view(*text))) {
            return false;
        }
    }
    return true;
}

void ConfigViewController::showAlert(const std::string &key) {
    presentMessageAlert(*this, localized_text(key));
}

void ConfigViewController::saveConfigAction() {
    // The port, the two list rows and the switch do not update the members while the user edits,
    // so they have to be read from the rows before the checks.
    readForm();
    PELK_WRITE_LOG(kLogLevelNotice, "saveConfigAction isSecurity is %d", isSecurity_ ? 1 : 0);
    if (!textsBeforeChecksValid()) {
        return;
    }
    // One save at a time: two saves of one name that overlap could both
    // find the name free and leave two system configurations behind.
    if (pendingSaves_ > 0) {
        PELK_WRITE_LOG(kLogLevelNotice, "a save is under way");
        return;
    }
    if (!isValidName(vpnConnectNameStr_)) {
        PELK_WRITE_LOG(kLogLevelNotice, "vpn name is valid");
        showAlert("UI_PROXYSETTING_CONNECTIONNAME_TIP");
        return;
    }
    if (const AddressProblem problem = addressProblem(remoteNetworkAdressStr_);
        problem != AddressProblem::kNone) {
        PELK_WRITE_LOG(kLogLevelNotice, "vpn ip is valid");
        presentMessageAlert(*this, addressProblemText(remoteNetworkAdressStr_, problem));
        return;
    }
    if (!isValidPort(vpnPortStr_)) {
        PELK_WRITE_LOG(kLogLevelNotice, "vpn ip is unValid");
        showAlert("UI_PROXYSETTING_POTR_TIP");
        return;
    }

    ConnectionConfiguration config;
    config.setConnectionName(vpnConnectNameStr_);
    config.setConnectionType(vpnConnectTypeStr_);
    config.setServerAddress(remoteNetworkAdressStr_);
    config.setServerPort(vpnPortStr_);
    config.setIsSecurity(isSecurity_);
    // The row holds the text shown to the user, and the mode is worked out from that text.
    config.setTransferMode(transferModeOfText(tunnelModeStr_));
    PELK_WRITE_LOG(kLogLevelNotice, "isSecurity is %d", isSecurity_ ? 1 : 0);

    std::weak_ptr<ConfigViewController> weak = weak_as<ConfigViewController>();
    auto completion = [weak](int code) {
        // Going through unsigned keeps a negative code to 32 bits: with a 64-bit long, -1 is
        // logged as 4294967295 and not as 18446744073709551615.
        PELK_WRITE_LOG(kLogLevelDebug, "save config result = %lu",
                       static_cast<unsigned long>(static_cast<unsigned>(code)));
        if (code == kSaveSucceeded) {
            PELK_WRITE_LOG(kLogLevelNotice, "user save vpn configuration sucess");
        } else if (code == kSaveReadWriteFailed) {
            PELK_WRITE_LOG(kLogLevelNotice, "need secret permision");
        }
        // The counter and the screen are left to the main queue, since the completion itself may
        // run elsewhere.
        ios::dispatch_async(ios::main_queue(), [weak, code] {
            if (auto self = weak.lock()) {
                // Lowered before saveFinished, whose default case raises it again. A failed save
                // therefore takes the count through 1, 0, 1 and, once the failure callback runs,
                // 0.
                --self->pendingSaves_;
                self->saveFinished(code);
            }
        });
    };
    // Raised before the hand-over, so that the answer cannot be counted down first and a second
    // tap on Save finds the count above 0.
    ++pendingSaves_;
    if (save_) {
        save_(std::move(config), std::move(completion));
    } else {
        VPNManager::shareInstance()->saveConnectionConfiguration(std::move(config),
                                                                 std::move(completion));
    }
}

void ConfigViewController::saveFinished(int code) {
    switch (code) {
        case kSaveSucceeded:
            // Announced before the form closes, and only here, so no other result reports a new
            // profile.
            ios::NotificationCenter::default_center().post(kAddNewSuccessNotification);
            resignFields();
            dismiss(true);
            break;
        // The form stays open with its input for this result and the next. The count is already
        // back at 0, so the user can correct the name and save at once.
        case kSaveNameTaken:
            showAlert("UI_PROFILEINFO_CONNECTIONNAME_EXIST");
            break;
        case kSaveNoName:
            showAlert("UI_FORMAT_FAILE");
            break;
        case kSaveReadWriteFailed:
            // The system asks the user itself; the form stays as it is.
            break;
        default: {
            // The alert waits for one more look at the service: the form
            // counts it as part of the save until it shows.
            ++pendingSaves_;
            std::weak_ptr<ConfigViewController> weak = weak_as<ConfigViewController>();
            presentSaveFailure(*this, [weak] {
                if (auto self = weak.lock()) {
                    --self->pendingSaves_;
                }
            });
            break;
        }
    }
}

void ConfigViewController::resignFields() {
    for (long tag : {kNameTag, kAddressTag, kPortTag}) {
        // A row that is not in the table has no field to give up the keyboard and is passed over.
        if (auto f = field(tag)) {
            f->resign_first_responder();
        }
    }
}

void ConfigViewController::backPop() {
    readForm();
    std::weak_ptr<ConfigViewController> weak = weak_as<ConfigViewController>();
    // The rest runs on a later turn of the main queue, after the Cancel handler has returned, and
    // works on the texts that readForm has just stored.
    ios::dispatch_async(ios::main_queue(), [weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // With a text missing, a save could not go through, so the form closes without a question.
        // The port is filled in beforehand, so in practice the name and the address decide.
        if (!self->allTextsValid()) {
            self->resignFields();
            self->dismiss(true);
            return;
        }
        presentSaveQuestion(
            *self,
            [weak] {
                if (auto s = weak.lock()) {
                    // This reads the rows again and closes the form only after a successful save;
                    // a failed check leaves it open with its alert.
                    s->saveConfigAction();
                }
            },
            [weak] {
                if (auto s = weak.lock()) {
                    s->resignFields();
                    s->dismiss(true);
                }
            });
    });
}

void ConfigViewController::did_select_row(ui::TableView &, ui::IndexPath path) {
    // The typed port survives the reload when the form shows again.
    if (auto port = field(kPortTag)) {
        setFormKey(kProtStringKey, port->text());
    }
    // Rows 0 and 4 open a list, and openList takes the tag, so they pass 1 and 5. A tap on another
    // row only stores the port.
    if (path.section == kFieldsSection &&
        (path.row == kTypeTag - 1 || path.row == kTunnelModeTag - 1)) {
        openList(path.row + 1);
    }
}

void ConfigViewController::openList(long tag) {
    if (selected_) {
        return;
    }
    selected_ = true;
    std::weak_ptr<ConfigViewController> weak = weak_as<ConfigViewController>();
    // The timer ends the block on further taps, not the return from the list: for half a second a
    // second tap cannot push a second list over the first.
    perform_after(std::chrono::duration<double>(kRepeatDelaySeconds), [weak] {
        if (auto self = weak.lock()) {
            self->repeatDelay();
        }
    });

    const bool typeRow = tag == kTypeTag;
    auto list = std::make_shared<SelectViewController>();
    list->setControllerType(typeRow ? SelectViewController::kVpnTypeKind
                                    : SelectViewController::kTunnelModeKind);
    // Read before the list opens, so the callback falls back on the value that stood at that time.
    const std::optional<std::string> kept = formKey(typeRow ? kVPNTypeKey : kDefaultTypeKey);
    list->setMyBlock([weak, tag, typeRow, kept](const std::optional<std::string> &chosen) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // The cell is looked up when the choice arrives and not captured, because the table may
        // have been reloaded in between.
        std::shared_ptr<ConfigCell> cell = self->configCell(tag);
        if (!cell || !cell->detailLabel) {
            return;
        }
        std::string text;
        // The choice comes first, then the value kept from before, then the default. With no
        // choice and nothing kept, the type row gets UI_SSLVPNTYPE and the tunnel-mode row the
        // adaptive text.
        if (isValid(chosen)) {
            text = *chosen;
        } else if (isValid(kept)) {
            text = *kept;
        } else {
            text = typeRow ? localized_text("UI_SSLVPNTYPE") : adaptionTunnelModeText();
        }
        cell->detailLabel->set_text(text);
    });
    if (auto nav = navigation_controller()) {
        nav->push_view_controller(list, true);
    }
}

}  // namespace pelk::app
