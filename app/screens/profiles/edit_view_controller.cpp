/*
 * Shows one stored profile in one of two kinds, set by editControllerType_. A profile that is not
 * connected can have its address, port, tunnel mode and switch changed, and be saved or deleted; a
 * connected one is read-only and offers the password change and the logout. Edits live only in the
 * cells until saveAction collects them, while configuration_ keeps the values that changed()
 * compares them with before the user may go back. Save and delete go to the VPN manager, count in
 * pendingRequests_ and answer on the main queue, where success posts a notification and pops the
 * form.
 */
#include "app/screens/profiles/edit_view_controller.h"

#include "app/screens/profiles/form_keys.h"
#include "app/screens/profiles/password_change_hook.h"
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

// Why the running profile's rows take no change: it is connected, or its
// tunnel is on its way up.
constexpr const char *kConnectedReadOnlyKey = "UI_EDIT_CONNECTED_READ_ONLY";
constexpr const char *kConnectingReadOnlyKey = "UI_EDIT_CONNECTING_READ_ONLY";

using ext::kLogLevelNotice;

constexpr long kValuesSection = 0;
constexpr long kValueRows = 6;
// The first row of the editable form that is not an EditCell: rows 0 to 3 are text rows, row 4
// opens a list and row 5 holds the switch.
constexpr long kTunnelModeRow = 4;
// Kind 0: the delete row. Kind 1: the password change, then the logout.
constexpr long kDeleteSection = 1;
// This is the same index as kDeleteSection, so a test against either means something only together
// with editControllerType_.
constexpr long kPasswordSection = 1;
constexpr long kLogoutSection = 2;

constexpr double kTipFontSize = 14;
constexpr double kTipViewHeight = 20;
constexpr double kTipY = 10;
constexpr double kTipHeight = 20;
constexpr double kDetailFontSize = 17;

double screenWidth() {
    return ui::Screen::main_screen().bounds().width();
}

}  // namespace

std::shared_ptr<ui::TableView> EditViewController::tableView() {
    if (!tableView_) {
        tableView_ = std::make_shared<ui::TableView>(ui::Screen::main_screen().bounds(),
                                                     ui::TableStyle::kGrouped);
        // The table gets weak pointers, because this controller owns the table and strong ones
        // would keep both alive.
        tableView_->set_data_source(weak_as<ui::TableViewDataSource>());
        tableView_->set_delegate(weak_as<ui::TableViewDelegate>());
    }
    return tableView_;
}

void EditViewController::view_did_load() {
    BaseViewController::view_did_load();
    selected_ = false;
    view()->set_background_color(ui::Color::white());
    view()->add_subview(tableView());
    // The order is that of the rows: the title at index i belongs to the row with tag i + 1, and
    // makeValueCell picks it by row number.
    const std::vector<std::string> titles = {
        localized_text("UI_TITLE_TYPE"),
        localized_text("UI_PROFILEINFO_LABEL_CONNECTNAMESSL"),
        localized_text("UI_PROFILEINFO_LABEL_GATEWAYADDRESS"),
        localized_text("UI_PROFILEINFO_LABEL_PORTSSL"),
        localized_text("UI_PROFILEINFO_LABEL_TUNNELMODE"),
        localized_text("UI_GMSSL_ISON"),
    };
    if (editControllerType_ == kNotConnectedKind) {
        set_title(localized_text("UI_DELETE_EDITVPN"));
        // Rows 4 and 5 carry their own titles.
        vpnInformation_.assign(titles.begin(), titles.begin() + 4);
        // Only this kind gets a Save button, as the connected form has nothing to change;
        // saveAction tests the kind again.
        createNavigationItem();
    } else if (editControllerType_ == kConnectedKind) {
        set_title(configuration_.connectionName().value_or(""));
        vpnInformation_ = titles;
    }
}

void EditViewController::createNavigationItem() {
    auto save = NavigationItemButton::defaultStyleButtonWithTitle(localized_text("UI_TITLE_SAVE"));
    std::weak_ptr<EditViewController> weak = weak_as<EditViewController>();
    save->add_target(ui::kTouchUpInside, [weak](ui::Control &) {
        if (auto self = weak.lock()) {
            self->saveAction();
        }
    });
    navigation_item().right_bar_button_item = ui::BarButtonItem::with_custom_view(save);
}

long EditViewController::number_of_sections(ui::TableView &) {
    switch (editControllerType_) {
        case kNotConnectedKind:
            return 2;
        case kConnectedKind:
            return 3;
        // Any other kind shows an empty table, so no row is asked for.
        default:
            return 0;
    }
}

long EditViewController::number_of_rows(ui::TableView &, long section) {
    return section == kValuesSection ? kValueRows : 1;
}

std::shared_ptr<ui::TableViewCell> EditViewController::cell_for_row(ui::TableView &table,
                                                                    ui::IndexPath path) {
    std::shared_ptr<ui::TableViewCell> cell = table.dequeue_reusable_cell(rowIdentifier(path));
    // A cell is filled from configuration_ only when it is made. A reused one is returned as it
    // stands, so that unsaved edits in its field, label or switch are not overwritten.
    if (!cell) {
        cell = makeCell(path);
        cell->set_selection_style(ui::CellSelectionStyle::kNone);
    }
    return cell;
}

std::shared_ptr<ui::TableViewCell> EditViewController::makeCell(ui::IndexPath path) {
    const std::string identifier = rowIdentifier(path);
    const bool connected = editControllerType_ == kConnectedKind;
    if (path.section == kValuesSection) {
        // In the connected form all six rows are plain value rows, tunnel mode and GM-TLS state
        // included. In the editable form only rows 0 to 3 are, and of these rows 2 and 3 take
        // input.
        if (connected || path.row < kTunnelModeRow) {
            // Kind 0 edits the address and the port only.
            const bool editable =
                !connected && (path.row == kAddressTag - 1 || path.row == kPortTag - 1);
            return makeValueCell(path.row, editable);
        }
        if (path.row == kTunnelModeRow) {
            auto cell = std::make_shared<TitleAndDetailCell>(ui::CellStyle::kValue1, identifier);
            // changed, saveAction and openTunnelModeList find the row again by this tag and expect
            // a TitleAndDetailCell under it.
            cell->set_tag(kTunnelModeTag);
            cell->set_accessory_type(ui::CellAccessory::kDisclosureIndicator);
            cell->nameLabel->set_text(localized_text("UI_PROFILEINFO_LABEL_TUNNELMODE"));
            cell->detailLabel->set_font(ui::Font::system(kDetailFontSize));
            cell->detailLabel->set_text_color(ui::Color::black());
            cell->detailLabel->set_text(textOfTransferMode(configuration_.transferMode()));
            return cell;
        }
        // Only row 5 of the editable form is left at this point.
        auto cell = std::make_shared<TitleAndSwichButtonCell>(ui::CellStyle::kValue1, identifier);
        cell->set_tag(kSecurityTag);
        cell->nameLabel->set_text(localized_text("UI_GMSSL_ISON"));
        // Starts from the stored value, the same one that changed() later compares the switch
        // with.
        cell->swichButton->set_on(configuration_.isSecurity());
        PELK_WRITE_LOG(kLogLevelNotice, "self.configuration.isSecurity is %d",
                       configuration_.isSecurity() ? 1 : 0);
        return cell;
    }
    if (connected && path.section == kPasswordSection) {
        auto cell = std::make_shared<TitleCell>(ui::CellStyle::kDefault, identifier);
        cell->set_accessory_type(ui::CellAccessory::kDisclosureIndicator);
        cell->nameLabel->set_text(localized_text("UI_CHANGEPWD_TITLE"));
        cell->nameLabel->set_text_color(ui::Color::black());
        return cell;
    }
    // Two rows end here: the logout in section 2 of the connected form and the delete row in
    // section 1 of the editable one.
    auto cell = std::make_shared<ButtonCell>(ui::CellStyle::kDefault, identifier);
    cell->namelabel->set_text(connected ? localized_text("UI_LOGOUT_TIP")
                                        : localized_text("UI_DELETE_VPN"));
    return cell;
}

std::shared_ptr<ui::TableViewCell> EditViewController::makeValueCell(long row, bool editable) {
    auto cell = std::make_shared<EditCell>(ui::CellStyle::kDefault,
                                           rowIdentifier(ui::IndexPath{kValuesSection, row}));
    const long tag = row + 1;
    cell->set_tag(tag);
    // The list holds four titles in the editable form and six in the connected one. The test keeps
    // a row beyond its end, or a call before view_did_load has filled it, from reading outside it;
    // the cell then has no title.
    if (static_cast<size_t>(row) < vpnInformation_.size()) {
        cell->namelabel->set_text(vpnInformation_[static_cast<size_t>(row)]);
    }
    std::string value;
    switch (tag) {
        case kTypeTag:
            value = configuration_.connectionType().value_or("");
            break;
        case kNameTag:
            value = configuration_.connectionName().value_or("");
            break;
        case kAddressTag:
            value = configuration_.serverAddress().value_or("");
            break;
        case kPortTag:
            value = configuration_.serverPort().value_or("");
            break;
        case kTunnelModeTag:
            value = textOfTransferMode(configuration_.transferMode());
            break;
        // Tag 6, the GM-TLS state, which the connected form shows in words where the editable form
        // has a switch.
        default:
            value = configuration_.isSecurity() ? localized_text("UI_GMSSL_STATUS_ON")
                                                : localized_text("UI_GMSSL_STATUS_OFF");
            break;
    }
    ui::TextField &f = *cell->textFild;
    f.set_text(value);
    // Covers the type and the name in the editable form and all six rows of a connected profile.
    if (!editable) {
        f.set_text_color(ui::Color::gray());
        f.set_user_interaction_enabled(false);
    }
    if (editControllerType_ == kConnectedKind) {
        // A key on a row of the connected profile changes nothing: the
        // person hears why.
        cell->set_accessibility_hint(
            localized_text(tunnelOnItsWay_ ? kConnectingReadOnlyKey : kConnectedReadOnlyKey));
    }
    // The fields of the connected form take no input, so they need neither a handler nor a tag of
    // their own.
    if (editControllerType_ == kNotConnectedKind) {
        // should_change_characters knows the port by the field's own tag. The cell carries the
        // same number, so field() relies on the lookup by tag meeting the cell before the text
        // field inside it.
        f.set_tag(tag);
        f.set_autocorrection_type(ui::AutocorrectionType::kNo);
        std::weak_ptr<EditViewController> weak = weak_as<EditViewController>();
        f.add_target(ui::kEditingChanged, [weak](ui::Control &sender) {
            if (auto self = weak.lock()) {
                self->textFildWithText(static_cast<ui::TextField &>(sender));
            }
        });
        // Only the port has its input filtered before it is taken; the address is cut afterwards,
        // in textFildWithText.
        if (tag == kPortTag) {
            f.set_delegate(weak_as<ui::TextFieldDelegate>());
        }
    }
    return cell;
}

double EditViewController::height_for_header(ui::TableView &, long section) {
    return section == kValuesSection ? kFirstHeaderHeight : kHeaderHeight;
}

double EditViewController::height_for_footer(ui::TableView &, long section) {
    // The password row's footer has a height of its own because view_for_footer puts the password
    // hint there; the two conditions have to stay the same.
    if (editControllerType_ == kConnectedKind && section == kPasswordSection) {
        return kPasswordFooterHeight;
    }
    return kFooterHeight;
}

std::shared_ptr<ui::View> EditViewController::view_for_footer(ui::TableView &, long section) {
    if (editControllerType_ != kConnectedKind || section != kPasswordSection) {
        return nullptr;
    }
    const double width = screenWidth();
    auto footer = std::make_shared<ui::View>(ui::Rect(0, 0, width, kTipViewHeight));
    auto tip = std::make_shared<ui::Label>(ui::Rect(cellPad(), kTipY, width - 30, kTipHeight));
    tip->set_text(localized_text("UI_CONFIRM_PASSWORD_TIP"));
    tip->set_font(ui::Font::system(kTipFontSize));
    tip->set_text_color(ui::Color::gray());
    footer->add_subview(tip);
    return footer;
}

// Null for a row that is not in the table or is not an EditCell. In the editable form that
// includes tags 5 and 6, which is why changed and saveAction cast those two cells themselves.
std::shared_ptr<ui::TextField> EditViewController::field(long tag) {
    auto cell = std::dynamic_pointer_cast<EditCell>(tableView()->view_with_tag(tag));
    return cell ? cell->textFild : nullptr;
}

bool EditViewController::should_change_characters(ui::TextField &f, ui::TextRange range,
                                                  std::string_view replacement) {
    if (f.tag() != kPortTag) {
        return true;
    }
    return portChangeAllowed(range, replacement);
}

// The sender does not matter: whichever field changed, the address is looked up by its tag and
// written back only if addressCut returns a text.
void EditViewController::textFildWithText(ui::TextField &) {
    if (auto address = field(kAddressTag)) {
        if (std::optional<std::string> cut = addressCut(address->text())) {
            address->set_text(*cut);
        }
    }
}

// Tells whether the rows differ from the stored profile. The type and the name are left out
// because their fields are locked.
bool EditViewController::changed() {
    // Before the view is loaded nothing can have been edited, and a lookup would build the table
    // just for this question.
    if (editControllerType_ != kNotConnectedKind || !is_view_loaded()) {
        return false;
    }
    std::shared_ptr<ui::TextField> address = field(kAddressTag);
    std::shared_ptr<ui::TextField> port = field(kPortTag);
    auto mode =
        std::dynamic_pointer_cast<TitleAndDetailCell>(tableView()->view_with_tag(kTunnelModeTag));
    auto security = std::dynamic_pointer_cast<TitleAndSwichButtonCell>(
        tableView()->view_with_tag(kSecurityTag));
    // A row that is not found counts as unchanged. Values are compared, not key presses: a port
    // changed from 443 to 8443 and back is unchanged again. The value_or("") matches the one used
    // to fill the cells, so an absent value and an untouched empty field are equal.
    return (address && address->text() != configuration_.serverAddress().value_or("")) ||
           (port && port->text() != configuration_.serverPort().value_or("")) ||
           (mode &&
            mode->detailLabel->text() != textOfTransferMode(configuration_.transferMode())) ||
           (security && security->swichButton->is_on() != configuration_.isSecurity());
}

bool EditViewController::should_pop_on_back() {
    if (!changed()) {
        return true;
    }
    // The question is answered later, so the pop is refused now; one of the two handlers of the
    // question carries on from there.
    askSaveBeforeLeaving();
    return false;
}

void EditViewController::askSaveBeforeLeaving() {
    std::weak_ptr<EditViewController> weak = weak_as<EditViewController>();
    presentSaveQuestion(
        *this,
        [weak] {
            if (auto self = weak.lock()) {
                // Leaving is then up to modifyFinished, which pops the form only on success; a
                // failed check or save keeps the edits on screen.
                self->saveAction();
            }
        },
        [weak] {
            auto self = weak.lock();
            auto nav = self ? self->navigation_controller() : nullptr;
            // By the time of the answer another screen may be on top, and popping without this
            // test would remove that one instead.
            if (nav && nav->top_view_controller() == self) {
                // Ends the input first, so that the keyboard does not stay behind while the form
                // slides away.
                self->view()->end_editing(true);
                nav->pop_view_controller(true);
            }
        });
}

// In section 0 only the tunnel-mode row of the editable form reacts; the other value rows ignore a
// tap on the row itself.
void EditViewController::did_select_row(ui::TableView &, ui::IndexPath path) {
    if (editControllerType_ == kNotConnectedKind) {
        if (path == ui::IndexPath{kValuesSection, kTunnelModeRow}) {
            openTunnelModeList();
        } else if (path.section == kDeleteSection) {
            askDelete();
        }
    } else if (editControllerType_ == kConnectedKind) {
        if (path.section == kPasswordSection) {
            openPasswordChange();
        } else if (path.section == kLogoutSection) {
            logout();
        }
    }
}

// Grants one tap and refuses the next ones until the delay has passed, so a double tap does not
// push two screens. A caller that gets true has started the delay, even if it then opens nothing.
bool EditViewController::takeTap() {
    if (selected_) {
        return false;
    }
    selected_ = true;
    std::weak_ptr<EditViewController> weak = weak_as<EditViewController>();
    perform_after(std::chrono::duration<double>(kRepeatDelaySeconds), [weak] {
        if (auto self = weak.lock()) {
            self->repeatDelay();
        }
    });
    return true;
}

void EditViewController::saveAction() {
    if (editControllerType_ != kNotConnectedKind) {
        return;
    }
    std::shared_ptr<ui::TextField> address = field(kAddressTag);
    std::shared_ptr<ui::TextField> port = field(kPortTag);
    // Without an address field the text is empty and goes through addressProblem like any other.
    // The trimmed view points into a temporary that lasts only for this statement, so it is copied
    // into a string here.
    const std::string addressText(address ? trimmedAddress(address->text()) : std::string_view());
    const std::string portText = port ? port->text() : std::string();
    // The address is checked before the port, and the first failure ends the save with one alert.
    // Both checks come before the request is counted, so a refused text leaves pendingRequests_
    // alone.
    if (const AddressProblem problem = addressProblem(addressText);
        problem != AddressProblem::kNone) {
        presentMessageAlert(*this, addressProblemText(addressText, problem));
        PELK_WRITE_LOG(kLogLevelNotice, "vpn ip is unValid");
        return;
    }
    PELK_WRITE_LOG(kLogLevelNotice, "vpn ip is valid");
    if (!isValidPort(portText)) {
        presentMessageAlert(*this, localized_text("UI_PROXYSETTING_POTR_TIP"));
        PELK_WRITE_LOG(kLogLevelNotice, "vpn port is unValid");
        return;
    }

    // Filled from the rows with the form's six values. The name and the type come from locked
    // fields, so they are the ones the cells were filled with.
    ConnectionConfiguration config;
    std::shared_ptr<ui::TextField> name = field(kNameTag);
    std::shared_ptr<ui::TextField> type = field(kTypeTag);
    config.setConnectionName(name ? name->text() : std::string());
    config.setConnectionType(type ? type->text() : std::string());
    config.setServerAddress(addressText);
    config.setServerPort(portText);
    auto security = std::dynamic_pointer_cast<TitleAndSwichButtonCell>(
        tableView()->view_with_tag(kSecurityTag));
    // Without a switch cell the setting counts as off.
    const bool isSecurity = security && security->swichButton->is_on();
    config.setIsSecurity(isSecurity);
    PELK_WRITE_LOG(kLogLevelNotice, "edit isSecurity is %d", isSecurity ? 1 : 0);
    auto mode =
        std::dynamic_pointer_cast<TitleAndDetailCell>(tableView()->view_with_tag(kTunnelModeTag));
    // The label holds the text shown to the user, and the mode is worked out from it, so a mode
    // picked in the list but not yet stored is saved too.
    config.setTransferMode(transferModeOfText(mode ? mode->detailLabel->text() : std::string()));

    std::weak_ptr<EditViewController> weak = weak_as<EditViewController>();
    // Raised before the request goes out and lowered on the main queue, so the count cannot fall
    // before it has risen.
    ++pendingRequests_;
    VPNManager::shareInstance()->modifyConnectionConfiguration(std::move(config), [weak](bool ok) {
        if (ok) {
            PELK_WRITE_LOG(kLogLevelNotice, "edit vpn config success");
        }
        ios::dispatch_async(ios::main_queue(), [weak, ok] {
            if (auto self = weak.lock()) {
                --self->pendingRequests_;
                self->modifyFinished(ok);
            }
        });
    });
}

void EditViewController::modifyFinished(bool ok) {
    if (!ok) {
        // The profile is as it was; the user may try again or go back.
        PELK_WRITE_LOG(kLogLevelNotice, "save failed ");
        // The count was lowered just before this call. It goes up again until presentSaveFailure
        // calls back, so the form still counts as busy until then.
        ++pendingRequests_;
        std::weak_ptr<EditViewController> weak = weak_as<EditViewController>();
        presentSaveFailure(*this, [weak] {
            if (auto self = weak.lock()) {
                --self->pendingRequests_;
            }
        });
        return;
    }
    // Posted before the pop, while the form and its cout_ are still there.
    postWithRow(kVpnModifySuccessNotification);
    if (auto nav = navigation_controller()) {
        nav->pop_view_controller(true);
    }
}

// cout_ travels as text: 3 becomes "3". An observer has to read a string under
// kNotificationRowKey, not a number.
void EditViewController::postWithRow(std::string_view name) {
    ios::NotificationCenter::default_center().post(
        name,
        ios::Dictionary{{std::string(kNotificationRowKey), ios::Value(std::to_string(cout_))}});
}

void EditViewController::askDelete() {
    PELK_WRITE_LOG(kLogLevelNotice, "delete vpn connection ");
    auto alert = std::make_shared<ui::AlertController>(
        std::nullopt, localized_text("UI_SURE_DELETE_VPN"), ui::AlertStyle::kAlert);
    std::weak_ptr<EditViewController> weak = weak_as<EditViewController>();
    // Nothing is deleted before this action is chosen; the other one only writes to the log.
    alert->add_action(
        {localized_text("UI_CHANGEPWD_PUSHBUTTON_OK"), ui::AlertActionStyle::kDefault, [weak] {
             if (auto self = weak.lock()) {
                 self->deleteAction();
                 PELK_WRITE_LOG(kLogLevelNotice, "delete vpn connection  success ");
             }
         }});
    alert->add_action({localized_text("UI_CHANGEPWD_PUSHBUTTON_CANCEL"),
                       ui::AlertActionStyle::kDefault,
                       [] { PELK_WRITE_LOG(kLogLevelNotice, "delete vpn connection  cancel "); }});
    present(alert, true);
}

void EditViewController::deleteAction() {
    std::weak_ptr<EditViewController> weak = weak_as<EditViewController>();
    ++pendingRequests_;
    // The profile is named by configuration_ and not by a cell, so the delete does not depend on
    // which rows are in the table.
    VPNManager::shareInstance()->deleteConnectionConfigurationByConnectionName(
        configuration_.connectionName().value_or(""), [weak](bool ok) {
            ios::dispatch_async(ios::main_queue(), [weak, ok] {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                // Lowered before the outcome is looked at, so that a failed delete does not leave
                // the count raised.
                --self->pendingRequests_;
                if (!ok) {
                    // The manager has logged why; the form stays as it is.
                    return;
                }
                self->postWithRow(kVpnDelecteSuccessNotification);
                if (auto nav = self->navigation_controller()) {
                    nav->pop_view_controller(true);
                }
            });
        });
}

void EditViewController::openTunnelModeList() {
    // Asked first, so that a refused tap does not build a list.
    if (!takeTap()) {
        return;
    }
    auto mode =
        std::dynamic_pointer_cast<TitleAndDetailCell>(tableView()->view_with_tag(kTunnelModeTag));
    auto list = std::make_shared<SelectViewController>();
    list->setControllerType(SelectViewController::kEditTunnelModeKind);
    list->setConfiguration(configuration_);
    // The list gets the mode shown in the row as well as the stored profile, since an earlier
    // choice may not have been saved yet.
    if (mode) {
        list->setTunelStr(mode->detailLabel->text());
    }
    // The list's callback must not keep the cell alive. If the cell is gone, or was not found to
    // begin with, lock gives null and the choice is dropped.
    std::weak_ptr<TitleAndDetailCell> weakCell = mode;
    list->setMyBlock([weakCell](const std::optional<std::string> &chosen) {
        auto cell = weakCell.lock();
        // Without a valid choice the row keeps its text. A valid one changes only the label; it
        // reaches the profile when saveAction reads that label.
        if (cell && isValid(chosen)) {
            cell->detailLabel->set_text(*chosen);
        }
    });
    if (auto nav = navigation_controller()) {
        nav->push_view_controller(list, true);
    }
}

void EditViewController::openPasswordChange() {
    if (!takeTap()) {
        return;
    }
    std::shared_ptr<ui::ViewController> form = makeModifyPasswordViewController(configuration_);
    auto nav = navigation_controller();
    // Without a form or a navigation controller nothing opens, and the row reacts again once the
    // delay of takeTap is over.
    if (form && nav) {
        nav->push_view_controller(form, true);
    }
}

// Logging out empties the password in the profile's stored entry; the key stays and the entry's
// other values are not touched. The result is there at once, so unlike save and delete this does
// not count in pendingRequests_.
void EditViewController::logout() {
    PELK_WRITE_LOG(kLogLevelNotice, "logout vpn connection  action ");
    const std::string name = configuration_.connectionName().value_or("");
    // One read-modify-write of the stored list, so that a change the
    // extension makes meanwhile is not lost.
    const VpnInfoStep step = VPNManager::shareInstance()->changeConfigurationInLocal(
        name, [](ios::Dictionary &entry) { entry[kPassWordKey] = ios::Value(""); });
    // Only kSaved announces the logout and leaves the form. With the other two results the form
    // stays open and no observer is told.
    switch (step) {
        case VpnInfoStep::kNotFound:
            return;
        case VpnInfoStep::kSaveFailed:
            PELK_WRITE_LOG(kLogLevelNotice, "save failed ");
            return;
        case VpnInfoStep::kSaved:
            PELK_WRITE_LOG(kLogLevelNotice, "edit status : %d", 0);
            ios::NotificationCenter::default_center().post(kLogoutInformationNotification);
            if (auto nav = navigation_controller()) {
                nav->pop_view_controller(true);
            }
            return;
    }
}

}  // namespace pelk::app
