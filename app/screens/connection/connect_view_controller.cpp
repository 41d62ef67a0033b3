// The main screen's list: the sections and cells, the selection, the add,
// edit and settings screens, and the notifications of the profile forms.
// The switch, the poll and the results are in connect_view_status.cpp.
#include "app/screens/connection/connect_view_controller.h"

#include "app/screens/connection/connect_view_internal.h"
#include "app/screens/connection/login_view_controller.h"
#include "app/screens/connection/modify_password_view_controller.h"
#include "app/screens/profiles/config_view_controller.h"
#include "app/screens/profiles/edit_view_controller.h"
#include "app/screens/profiles/form_keys.h"
#include "app/screens/settings/set_view_controller.h"
#include "app/services/localized_text.h"
#include "app/services/view_coordinate.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/user_defaults.h"
#include "ios_layer/uikit/image.h"
#include "ios_layer/uikit/screen.h"
#include "ios_layer/uikit/window.h"

namespace pelk::app {
namespace {

using ext::kLogLevelDebug;
using ext::kLogLevelNotice;

// The status bar and the navigation bar above the table.
constexpr double kSettingsImageSide = 22;
// The logo: 80 points on a 320-point screen, scaled with the width.
constexpr float kLogoSideAt320 = 80;
constexpr float kLogoReferenceWidth = 320;
constexpr double kLogoY = 25;
constexpr double kNoticeGap = 10;
constexpr double kNoticeHeight = 40;
constexpr double kNoticeFontSize = 12;
constexpr const char *kDefaultPort = "443";

// Row numbers are stored as decimal text, "2" for row 2; view_did_load reads the same key back
// with integer_for_key, so the text must stay a plain number.
std::string rowText(long row) {
    return std::to_string(row);
}

}  // namespace

// Both flags live in shared objects rather than in the controller, so work that holds a copy, such
// as the network probe given probeStopped_, can still read its flag after the controller has gone.
ConnectViewController::ConnectViewController()
    : shared_(std::make_shared<Shared>()),
      probeStopped_(std::make_shared<std::atomic<bool>>(false)) {}

// The closures made in this file hold the controller weakly, so it can be destroyed while some of
// them are still pending. The flags go up first, before anything is taken apart, so that work
// holding them sees the end as early as possible.
ConnectViewController::~ConnectViewController() {
    shared_->cancelled.store(true);
    probeStopped_->store(true);
    for (ios::ObserverToken token : observers_) {
        ios::NotificationCenter::default_center().remove_observer(token);
    }
    if (observeVpnStateTimer_) {
        observeVpnStateTimer_->invalidate();
    }
    if (connectedTimer_) {
        connectedTimer_->invalidate();
    }
}

// The default is made at the first use and only when no control has been set. The login form
// opened after a password change is handed this same object, so screen and form act through one
// control.
std::shared_ptr<TunnelControl> ConnectViewController::control() {
    if (!control_) {
        control_ = defaultTunnelControl();
    }
    return control_;
}

// Made at the first call, whoever makes it: requestDate, selectRow and the delete handler go
// through this accessor and need not know whether the view has loaded.
std::shared_ptr<ui::TableView> ConnectViewController::tableView() {
    if (!tableView_) {
        tableView_ = makeGroupedTableView();
    }
    return tableView_;
}

void ConnectViewController::view_did_load() {
    BaseViewController::view_did_load();
    set_title(localized_text("APPLICATION_NAME"));
    selected_ = false;
    setActionSelected_ = false;
    // The saved row is taken over unchecked, since the list is not read here. A saved row 4 with
    // three profiles left is harmless: selectedProfile tests the range at each use and then gives
    // nothing.
    lastIndexpath_ = ui::IndexPath{
        kProfileSection,
        static_cast<long>(ios::UserDefaults::standard().integer_for_key(kLastSelectedKey))};
    view()->set_background_color(ui::Color::white());
    view()->add_subview(tableView());
    createNavigationItem();
    registerObservers();
    // A probe set before the view loads is kept; the TCP one only fills the gap.
    if (!probe_) {
        probe_ = tcpNetworkAccessProbe();
    }
    applyForNetwork(probe_,
                    ios::UserDefaults::standard().string_for_key(kNetworkProbePageKey).value_or(""),
                    probeStopped_);
    observeVpnStateAction();
}

// Runs on each return to this screen, not only the first time. requestDate reloads the table,
// which is how the rows get the current language and how profiles changed on another screen show
// up.
void ConnectViewController::view_will_appear(bool animated) {
    BaseViewController::view_will_appear(animated);
    relabel();
    requestDate();
}

void ConnectViewController::relabel() {
    // The language may have changed while another screen showed: every text
    // made once (title, the settings button's words, the notice) is looked
    // up again; the rows take theirs at the reload.
    set_title(localized_text("APPLICATION_NAME"));
    if (settingsButton_) {
        settingsButton_->set_accessibility_label(localized_text("UI_SET_TITLE"));
    }
    // The notice exists only once the table has asked for the last section's footer, so at the
    // first appearance there may be nothing to relabel.
    if (notice_) {
        notice_->set_text(localized_text("UI_ABOUT_PROTOCOL_COPY_RIGHT"));
    }
}

// To be called once per controller: each call appends five more observers, and a second set would
// handle every notification twice. The tokens are kept because the destructor needs them to remove
// the observers.
void ConnectViewController::registerObservers() {
    const std::weak_ptr<ConnectViewController> weak = weak_as<ConnectViewController>();
    ios::NotificationCenter &center = ios::NotificationCenter::default_center();
    auto observe = [&](std::string_view name,
                       std::function<void(ConnectViewController &, const ios::Notification &)> fn) {
        observers_.push_back(center.add_observer(name, [weak, fn](const ios::Notification &n) {
            // The lock gives a strong reference for the length of the handler, so the controller
            // cannot be destroyed halfway through it. A notification that comes after its end does
            // nothing.
            if (auto self = weak.lock()) {
                fn(*self, n);
            }
        }));
    };
    observe(kModifySuccessNotification,
            [](ConnectViewController &s, const ios::Notification &) { s.modifySuccess(); });
    observe(kLogoutInformationNotification,
            [](ConnectViewController &s, const ios::Notification &) { s.logoutAction(); });
    observe(kVpnDelecteSuccessNotification,
            [](ConnectViewController &s, const ios::Notification &n) { s.deleteVPNSuccess(n); });
    observe(
        kVpnModifySuccessNotification,
        [](ConnectViewController &s, const ios::Notification &n) { s.modifyConfigureSuccess(n); });
    observe(kAddNewSuccessNotification, [](ConnectViewController &s, const ios::Notification &) {
        s.addNewConfigureSuccess();
    });
}

void ConnectViewController::createNavigationItem() {
    auto button = NavigationItemButton::navigationItemButtonWithImage(
        ui::Image::named(kSettingsImage), ui::Size{kSettingsImageSide, kSettingsImageSide});
    // A picture alone names nothing where it cannot be seen.
    button->set_accessibility_label(localized_text("UI_SET_TITLE"));
    settingsButton_ = button;
    // The controller owns the navigation item, which owns the button, which owns this closure. A
    // strong reference here would close that ring and the destructor would never run.
    const std::weak_ptr<ConnectViewController> weak = weak_as<ConnectViewController>();
    button->add_target(ui::kTouchUpInside, [weak](ui::Control &) {
        if (auto self = weak.lock()) {
            self->setAction();
        }
    });
    navigation_item().right_bar_button_item = ui::BarButtonItem::with_custom_view(button);
}

size_t ConnectViewController::profileCount() const {
    return dateSouceArray_ ? dateSouceArray_->size() : 0;
}

// Gives a copy, so the result stays valid when dateSouceArray_ is replaced later. Nothing is
// returned without a selection, without a list, or for a row outside it: three profiles allow rows
// 0 to 2.
std::optional<ConnectionConfiguration> ConnectViewController::selectedProfile() const {
    if (!lastIndexpath_ || !dateSouceArray_ || lastIndexpath_->row < 0 ||
        static_cast<size_t>(lastIndexpath_->row) >= dateSouceArray_->size()) {
        return std::nullopt;
    }
    return (*dateSouceArray_)[static_cast<size_t>(lastIndexpath_->row)];
}

std::string ConnectViewController::selectedRowName() const {
    const std::optional<ConnectionConfiguration> p = selectedProfile();
    return p ? p->connectionName().value_or("") : std::string();
}

std::string ConnectViewController::stateText() const {
    return vpnSwichCell_ ? vpnSwichCell_->stateLabel->text() : std::string();
}

// The state is compared as the words on the switch row, in the current language. Until that row
// has been drawn the answer is false for every key, kStateDisconnected included, so "not
// disconnected" and "connected" are different questions: callers choose the form whose answer
// suits a missing row.
bool ConnectViewController::stateIs(const char *key) const {
    return vpnSwichCell_ && stateText() == localized_text(key);
}

// The order matters: the table's callbacks read dateSouceArray_ during the reload, and
// selectedProfile looks the row up in it, so the new list has to be in place before both.
void ConnectViewController::requestDate() {
    dateSouceArray_ = VPNManager::shareInstance()->getAllConnnectionConfigurations();
    currentConfig_ = selectedProfile();
    tableView()->reload_data();
    std::string list;
    if (dateSouceArray_) {
        for (const ConnectionConfiguration &c : *dateSouceArray_) {
            list += (list.empty() ? "" : ", ") + c.logDescription();
        }
    }
    PELK_WRITE_LOG(kLogLevelDebug, "get vpn connectionConfig list = (%s)", list.c_str());
}

long ConnectViewController::number_of_sections(ui::TableView &) {
    return 3;
}

// The switch row exists only while there is a profile to connect. No profiles give 0, 0 and 1 rows
// for the switch, profile and add sections; three profiles give 1, 3 and 1.
long ConnectViewController::number_of_rows(ui::TableView &, long section) {
    switch (section) {
        case kSwitchSection:
            return profileCount() > 0 ? 1 : 0;
        case kProfileSection:
            return static_cast<long>(profileCount());
        case kAddSection:
            return 1;
        default:
            return 0;
    }
}

double ConnectViewController::height_for_header(ui::TableView &, long section) {
    // The switch section keeps its full header while the service is unreachable, even with an
    // empty list, because view_for_header puts the service line there and it needs the room.
    if (section == kAddSection || (section == kSwitchSection && serviceUnreachable_)) {
        return kHeaderHeight;
    }
    return profileCount() > 0 ? kHeaderHeight : kNoHeaderHeight;
}

double ConnectViewController::height_for_footer(ui::TableView &, long section) {
    return section == kAddSection ? kLogoFooterHeight : kFooterHeight;
}

// Each call makes a new label in the current language, and serviceLine_ follows the latest one. A
// change of serviceUnreachable_ or of the error reaches the text through here when the table asks
// for the header again.
std::shared_ptr<ui::View> ConnectViewController::view_for_header(ui::TableView &table,
                                                                 long section) {
    if (section != kSwitchSection || !serviceUnreachable_) {
        return nullptr;
    }
    // What the person can do about it, in the language of the moment.
    serviceLine_ =
        std::make_shared<ui::Label>(ui::Rect(0, 0, table.frame().width(), kHeaderHeight));
    serviceLine_->set_text(serviceLineError_ ? serviceUnreachableText(*serviceLineError_)
                                             : localized_text(kServiceNotRunningTextKey));
    serviceLine_->set_text_color(ui::Color::red());
    serviceLine_->set_number_of_lines(0);
    return serviceLine_;
}

std::shared_ptr<ui::View> ConnectViewController::view_for_footer(ui::TableView &, long section) {
    if (section != kAddSection) {
        return nullptr;
    }
    // The holder is new at each request while the content is the one cached view: adding it to the
    // new holder takes it out of the previous one, as a view has a single parent.
    auto holder = std::make_shared<ui::View>(ui::Screen::main_screen().bounds());
    holder->add_subview(footView());
    return holder;
}

// Built once, with the screen width of the first call; relabel later changes only the notice's
// text. Every position below follows from that width.
std::shared_ptr<ui::View> ConnectViewController::footView() {
    if (footView_) {
        return footView_;
    }
    const ui::Rect screen = ui::Screen::main_screen().bounds();
    const double width = screen.width();
    footView_ = std::make_shared<ui::View>(ui::Rect(0, 0, width, screen.height()));
    // On a 375-point screen the side is 375 / 320 * 80 = 93.75. The logo then starts at x = (375 -
    // 93.75) * 0.5 = 140.625, and the notice at y = 25 + 93.75 + 10 = 128.75.
    const float side = static_cast<float>(width) / kLogoReferenceWidth * kLogoSideAt320;
    auto logo = std::make_shared<ui::ImageView>(ui::Image::named(kLogoImage));
    logo->set_frame(ui::Rect((width - side) * 0.5, kLogoY, side, side));
    footView_->add_subview(logo);
    notice_ = std::make_shared<ui::TextView>(
        ui::Rect(0, coordinate::maxY(*logo) + kNoticeGap, width, kNoticeHeight));
    notice_->set_text(localized_text("UI_ABOUT_PROTOCOL_COPY_RIGHT"));
    notice_->set_alignment(ui::TextAlignment::kCenter);
    notice_->set_font(ui::Font::system(kNoticeFontSize));
    notice_->set_text_color(ui::Color::light_gray());
    notice_->set_background_color(ui::Color::clear());
    footView_->add_subview(notice_);
    return footView_;
}

std::shared_ptr<ui::TableViewCell> ConnectViewController::cell_for_row(ui::TableView &table,
                                                                       ui::IndexPath path) {
    // Section and row are part of the reuse identifier, so section 1, row 2 gives "12cell" and a
    // dequeued cell is one made earlier for the same place. With single-digit sections, two places
    // cannot give the same text.
    const std::string place = std::to_string(path.section) + std::to_string(path.row);
    if (path.section == kProfileSection) {
        const std::string identifier = place + "cell";
        auto cell = table.dequeue<ConnectCell>(identifier);
        if (!cell) {
            cell = std::make_shared<ConnectCell>(ui::CellStyle::kDefault, identifier);
        }
        cell->set_accessory_type(ui::CellAccessory::kDetailButton);
        // Without a selection -1 stands in, which equals no row, so no cell is checked.
        const long oldRow = lastIndexpath_ ? lastIndexpath_->row : -1;
        PELK_WRITE_LOG(kLogLevelDebug, "row = %ld", path.row);
        PELK_WRITE_LOG(kLogLevelDebug, "oldrow = %ld", oldRow);
        cell->setChecked(path.row == oldRow);
        // A row beyond the current list gets an empty name instead of a read past the end of the
        // array.
        const bool inList = path.row >= 0 && static_cast<size_t>(path.row) < profileCount();
        cell->nameLabel->set_text(
            inList ? (*dateSouceArray_)[static_cast<size_t>(path.row)].connectionName().value_or("")
                   : std::string());
        return cell;
    }
    const std::string identifier = place + "Cell";
    const std::weak_ptr<ConnectViewController> weak = weak_as<ConnectViewController>();
    if (path.section == kSwitchSection) {
        auto cell = table.dequeue<TitleAndSwichButtonCell>(identifier);
        if (!cell) {
            cell = std::make_shared<TitleAndSwichButtonCell>(ui::CellStyle::kDefault, identifier);
            // The handlers are attached only when the cell is made. A dequeued cell still has its
            // own, and adding the target again would run connetAction twice for one tap.
            cell->swichButton->add_target(ui::kTouchUpInside, [weak](ui::Control &sender) {
                if (auto self = weak.lock()) {
                    self->connetAction(static_cast<ui::Switch &>(sender));
                }
            });
            // Disabled while the connection changes: a touch then hears why.
            cell->swichButton->onTouchWhileDisabled = [] {
                ui::Application::shared().announce(localized_text("UI_MAIN_WAIT_CHANGING"));
            };
        }
        // stateIs and stateText read the label of this cell, so the member has to follow whichever
        // cell the table shows now.
        vpnSwichCell_ = cell;
        cell->stateLabel->set_hidden(false);
        cell->set_selection_style(ui::CellSelectionStyle::kNone);
        cell->nameLabel->set_text(localized_text("UI_STATES"));
        // A redrawn row keeps the state the last poll saw: a row that read
        // "disconnected" while connected would let a tap change the enabled
        // profile until the next poll.
        cell->stateLabel->set_text(localized_text(stateKey_));
        return cell;
    }
    auto cell = table.dequeue<TitleCell>(identifier);
    if (!cell) {
        cell = std::make_shared<TitleCell>(ui::CellStyle::kDefault, identifier);
    }
    titleCell_ = cell;
    cell->nameLabel->set_text(localized_text("UI_STATES_ADDVPNCONFIG"));
    cell->set_selection_style(ui::CellSelectionStyle::kNone);
    return cell;
}

// The checks run from the cheapest to the one that depends on the poll. A tap kept by
// deferredBeforeFirstStatus runs this whole method again later, so the row is tested afresh
// against the list of that time.
void ConnectViewController::did_select_row(ui::TableView &table, ui::IndexPath path) {
    table.deselect_row(path, true);
    if (path.section == kProfileSection) {
        if (path.row < 0 || static_cast<size_t>(path.row) >= profileCount()) {
            return;
        }
        if (deferredBeforeFirstStatus(path, &ConnectViewController::did_select_row)) {
            return;
        }
        // Only a plain "disconnected" lets the choice through, so a state the screen cannot name
        // yet also blocks it. Changing the enabled profile under a running connection is what this
        // prevents.
        if (!stateIs(kStateDisconnected)) {
            // The tap changes nothing while a connection exists: the person
            // is told why.
            const bool chosen = lastIndexpath_ && lastIndexpath_->row == path.row;
            ui::Application::shared().announce(localized_text(
                stateIs(kStateConnected)
                    ? (chosen ? "UI_MAIN_CHOSEN_ALREADY" : "UI_MAIN_OFF_FIRST_CHOOSE")
                    : "UI_MAIN_WAIT_CHANGING"));
            return;
        }
        // The answer is used for the log alone; the steps below do not depend on it.
        VPNManager::shareInstance()->getCurrentConnectedVPNConnectionName([](TunnelManagerPtr m) {
            PELK_WRITE_LOG(kLogLevelDebug, "vpn connected name = %s",
                           m ? m->localizedDescription().c_str() : "(null)");
        });
        // Asked for even when the tapped row already has the check mark, so a tap also brings the
        // service back to the shown choice if another profile was enabled meanwhile. Only the move
        // of the mark is skipped for the same row.
        VPNManager::shareInstance()->modifyConnectionEnabledInSystem(
            (*dateSouceArray_)[static_cast<size_t>(path.row)].connectionName().value_or(""));
        const long oldRow = lastIndexpath_ ? lastIndexpath_->row : -1;
        if (path.row != oldRow) {
            selectRow(path.row);
        }
        return;
    }
    if (path.section != kAddSection) {
        return;
    }
    // Tested before the connection state, so a full list gets its alert whether or not a tunnel
    // runs.
    if (profileCount() >= kMaxProfiles) {
        presentScreenAlert(*this, localized_text("UI_PROFILEINFO_GATEWAYIP_MAX"),
                           "UI_CHANGEPWD_PUSHBUTTON_OK", ui::AlertActionStyle::kDefault, {});
        return;
    }
    PELK_WRITE_LOG(kLogLevelNotice, "user click add vpn configuration");
    if (deferredBeforeFirstStatus(path, &ConnectViewController::did_select_row)) {
        return;
    }
    // The blocking states are named one by one instead of testing for "not disconnected". With an
    // empty list no switch row has been drawn and every stateIs is false; the first profile could
    // not be added if that blocked the tap.
    if (stateIs(kStateConnected) || stateIs(kStateConnecting) || stateIs(kStateDisconnecting)) {
        ui::Application::shared().announce(localized_text(
            stateIs(kStateConnected) ? "UI_MAIN_OFF_FIRST_ADD" : "UI_MAIN_WAIT_CHANGING"));
        return;
    }
    setFormKey(kDefaultTypeKey, adaptionTunnelModeText());
    setFormKey(kProtStringKey, kDefaultPort);
    present(BaseNavigationViewController::initWithRootViewController(
                std::make_shared<ConfigViewController>()),
            true);
}

// Moves the mark by hand, without a reload. The table gives no cell for a row that is scrolled out
// of sight; such a row takes its mark in cell_for_row from lastIndexpath_. Unchecking comes first,
// so selecting the row already selected leaves it checked. currentConfig_ is not updated here.
void ConnectViewController::selectRow(long row) {
    if (lastIndexpath_) {
        if (auto old = std::dynamic_pointer_cast<ConnectCell>(
                tableView()->cell_for_row(*lastIndexpath_))) {
            old->setChecked(false);
        }
    }
    const ui::IndexPath path{kProfileSection, row};
    if (auto cell = std::dynamic_pointer_cast<ConnectCell>(tableView()->cell_for_row(path))) {
        cell->setChecked(true);
    }
    lastIndexpath_ = path;
    ios::UserDefaults::standard().set_object(kLastSelectedKey, ios::Value(rowText(row)));
}

void ConnectViewController::accessory_button_tapped(ui::TableView &, ui::IndexPath path) {
    if (path.section != kProfileSection) {
        return;
    }
    if (deferredBeforeFirstStatus(path, &ConnectViewController::accessory_button_tapped)) {
        return;
    }
    if (stateIs(kStateDisconnecting) || stateIs(kStateConnecting)) {
        ui::Application::shared().announce(localized_text("UI_MAIN_WAIT_CHANGING"));
        return;
    }
    // The manager answers through a callback, so a second tap could arrive before the form is
    // pushed and push another. The flag closes that gap; scheduleRepeatDelay opens it again after
    // a fixed time, whether or not a form was shown.
    if (selected_) {
        return;
    }
    selected_ = true;
    scheduleRepeatDelay(kEditRepeatDelaySeconds);
    const std::weak_ptr<ConnectViewController> weak = weak_as<ConnectViewController>();
    // The callback takes what it needs from the manager as plain values and leaves everything else
    // to the main queue, where the list, the labels and the navigation are used. It makes no
    // assumption about the thread it is called on.
    VPNManager::shareInstance()->getCurrentConnectedVPNConnectionName([weak, row = path.row](
                                                                          TunnelManagerPtr m) {
        std::optional<std::string> running;
        bool onItsWay = false;
        if (m) {
            running = m->localizedDescription();
            onItsWay = m->connectionStatus() != ios::NEVPNStatus::kConnected;
        }
        ios::dispatch_async(ios::main_queue(), [weak, row, running, onItsWay] {
            auto self = weak.lock();
            // Tested here and not at the tap, because the list can be replaced while the answer is
            // on its way.
            if (!self || row < 0 || static_cast<size_t>(row) >= self->profileCount()) {
                return;
            }
            const ConnectionConfiguration &profile =
                (*self->dateSouceArray_)[static_cast<size_t>(row)];
            // Profiles and system configurations are matched by name. A profile without a name
            // equals no running tunnel, and without a current manager nothing counts as running.
            const bool isRunning = running && profile.connectionName() == *running;
            auto edit = std::make_shared<EditViewController>();
            // While the screen says connected, only the running profile can be opened; the others
            // are announced as locked. In the other states any profile opens, and the running test
            // still decides the kind of form, since the label can lag behind what the manager
            // reports.
            if (self->stateIs(kStateConnected)) {
                PELK_WRITE_LOG(kLogLevelNotice, "success connected config edit");
                if (!isRunning) {
                    ui::Application::shared().announce(localized_text("UI_MAIN_OFF_FIRST_EDIT"));
                    return;
                }
                edit->setEditControllerType(EditViewController::kConnectedKind);
                edit->setTunnelOnItsWay(onItsWay);
            } else {
                PELK_WRITE_LOG(kLogLevelNotice, "common disconnected config edit");
                if (isRunning) {
                    PELK_WRITE_LOG(kLogLevelNotice, "success connected config edit");
                    edit->setEditControllerType(EditViewController::kConnectedKind);
                    edit->setTunnelOnItsWay(onItsWay);
                } else {
                    // The row is given to the form only in this branch; the connected kind gets
                    // the tunnel's progress instead.
                    edit->setCout(row);
                    edit->setEditControllerType(EditViewController::kNotConnectedKind);
                }
            }
            edit->setConfiguration(profile);
            if (auto nav = self->navigation_controller()) {
                nav->push_view_controller(edit, true);
            }
        });
    });
}

// Unlike the row taps, this does not wait for the first poll: the settings open while the state is
// still unknown, and only a connection in the middle of a change holds them back.
void ConnectViewController::setAction() {
    if (stateIs(kStateConnecting) || stateIs(kStateDisconnecting)) {
        ui::Application::shared().announce(localized_text("UI_MAIN_WAIT_CHANGING"));
        return;
    }
    if (setActionSelected_) {
        return;
    }
    setActionSelected_ = true;
    scheduleRepeatDelay(kSetRepeatDelaySeconds);
    PELK_WRITE_LOG(kLogLevelNotice, "go to set interFace");
    if (auto nav = navigation_controller()) {
        nav->push_view_controller(std::make_shared<SetViewController>(), true);
    }
}

// One reset serves both guards, so the delay that ends first reopens the edit and the settings
// buttons together.
void ConnectViewController::repeatDelay() {
    selected_ = false;
    setActionSelected_ = false;
}

void ConnectViewController::scheduleRepeatDelay(double seconds) {
    const std::weak_ptr<ConnectViewController> weak = weak_as<ConnectViewController>();
    ios::dispatch_after(
        std::chrono::duration_cast<ios::Clock::Duration>(std::chrono::duration<double>(seconds)),
        ios::main_queue(), [weak] {
            if (auto self = weak.lock()) {
                self->repeatDelay();
            }
        });
}

// --- Before the first poll, and the tunnel started for the logs ---

void ConnectViewController::setLogOnlyAside(PolledManager &m) {
    // Called for a polled manager, which it may rewrite in place. Any manager but the log-only
    // tunnel is left untouched; the log-only one goes through the branches below for its
    // bookkeeping.
    const std::shared_ptr<VPNManager> manager = VPNManager::shareInstance();
    const std::optional<std::string> logOnly = manager->logOnlyTunnel();
    if (!logOnly || m.description != *logOnly) {
        return;
    }
    // Every status except disconnected and invalid counts as running, so a tunnel still starting
    // or stopping is not yet reported as ended.
    const bool running =
        m.status != ios::NEVPNStatus::kDisconnected && m.status != ios::NEVPNStatus::kInvalid;
    if (manager->isGettingLogDatas()) {
        // A collection's own: it stops it at its end.
        logOnlyStopAsked_ = false;
    } else if (!running) {
        manager->logOnlyTunnelEnded(m.description);
        logOnlyStopAsked_ = false;
    } else if (!logOnlyStopAsked_) {
        // Its collection is over: this app lets go of it if it has not yet
        // (the service ends it once no app holds it). Only this run's own
        // start is let go, never a tunnel of someone's that has the
        // configuration since.
        logOnlyStopAsked_ = true;
        (void)manager->stopLogOnlyTunnel();
    }
    // Reached from all the branches above: whatever the log-only tunnel is doing, the caller sees
    // it as disconnected, so it does not pass for a connection of the person's.
    m = PolledManager{m.description, ios::NEVPNStatus::kDisconnected, std::nullopt};
}

// True means the tap has been kept and the caller must return at once; false means it may go on.
// There is one slot, so a second tap before the first status replaces the first, and only the last
// one is carried out.
bool ConnectViewController::deferredBeforeFirstStatus(ui::IndexPath path, RowTap tap) {
    if (statusKnown_) {
        return false;
    }
    PELK_WRITE_LOG(kLogLevelNotice, "no poll has answered yet : the tap waits for it");
    // The closure is stored in a member of this controller, so a strong reference would make the
    // controller keep itself alive.
    const std::weak_ptr<ConnectViewController> weak = weak_as<ConnectViewController>();
    tapAfterFirstStatus_ = [weak, path, tap] {
        if (auto self = weak.lock()) {
            ((*self).*tap)(*self->tableView(), path);
        }
    };
    ui::Application::shared().announce(localized_text(kWaitForStatusKey));
    return true;
}

// --- Notifications of the profile forms ---

void ConnectViewController::deleteVPNSuccess(const ios::Notification &notification) {
    // Keeps the selection on the same profile after the rows have closed up. With row 3 selected,
    // deleting row 1 moves it to 2, deleting row 3 moves it to 0, and deleting row 5 changes
    // nothing.
    const long deleted = notificationRow(notification.user_info);
    const long selectedRow = lastIndexpath_ ? lastIndexpath_->row : 0;
    std::optional<long> moved;
    if (deleted < 0) {
        // No row the edit form can have deleted: the selection stays.
        PELK_WRITE_LOG(kLogLevelNotice, "deleted row %ld is no row", deleted);
    } else if (deleted < selectedRow) {
        moved = selectedRow - 1;
    } else if (deleted == selectedRow) {
        moved = 0;
    }
    if (moved) {
        lastIndexpath_ = ui::IndexPath{kProfileSection, *moved};
        ios::UserDefaults::standard().set_object(kLastSelectedKey, ios::Value(rowText(*moved)));
    }
    dateSouceArray_ = VPNManager::shareInstance()->getAllConnnectionConfigurations();
    tableView()->reload_data();
    // Looked up with the moved index in the list just read, so the profile enabled is the one now
    // shown as selected. After the last profile is deleted there is none, and nothing is enabled.
    if (const std::optional<ConnectionConfiguration> p = selectedProfile()) {
        VPNManager::shareInstance()->modifyConnectionEnabledInSystem(
            p->connectionName().value_or(""));
    }
}

// Makes the given row the selected and enabled profile after a form has changed the stored list.
// The old mark is cleared while the table still shows the old rows. The index may lie one past the
// old list, so selectedProfile is asked only after the new list has been read.
void ConnectViewController::reloadAndEnable(long row) {
    if (lastIndexpath_) {
        if (auto old = std::dynamic_pointer_cast<ConnectCell>(
                tableView()->cell_for_row(*lastIndexpath_))) {
            old->setChecked(false);
        }
    }
    lastIndexpath_ = ui::IndexPath{kProfileSection, row};
    dateSouceArray_ = VPNManager::shareInstance()->getAllConnnectionConfigurations();
    currentConfig_ = selectedProfile();
    ios::UserDefaults::standard().set_object(kLastSelectedKey, ios::Value(rowText(row)));
    tableView()->reload_data();
    if (currentConfig_) {
        VPNManager::shareInstance()->modifyConnectionEnabledInSystem(
            currentConfig_->connectionName().value_or(""));
    }
}

void ConnectViewController::agreeWithEnabledConfiguration(
    const std::vector<PolledManager> &enabled) {
    if (profileCount() == 0) {
        return;
    }
    // A save, an edit and a tap make their profile the enabled one before
    // the screen moves its check mark: the service holds the newer choice.
    for (const PolledManager &m : enabled) {
        // The first enabled configuration whose name is in the list decides, and the search ends
        // there even if the row was already selected. Enabled configurations that match no profile
        // are passed over.
        for (size_t row = 0; row < profileCount(); ++row) {
            if ((*dateSouceArray_)[row].connectionName() != m.description) {
                continue;
            }
            if (!lastIndexpath_ || lastIndexpath_->row != static_cast<long>(row)) {
                PELK_WRITE_LOG(kLogLevelNotice, "the enabled profile %s is selected",
                               m.description.c_str());
                selectRow(static_cast<long>(row));
                currentConfig_ = selectedProfile();
            }
            return;
        }
    }
    // No profile of the list is enabled (the list was saved, the service's
    // configuration not, or it went): the selected one becomes it.
    if (const std::optional<ConnectionConfiguration> p = selectedProfile()) {
        PELK_WRITE_LOG(kLogLevelNotice, "no listed profile is enabled : enabling %s",
                       p->connectionName().value_or("").c_str());
        VPNManager::shareInstance()->modifyConnectionEnabledInSystem(
            p->connectionName().value_or(""));
    }
}

// The count is still that of the list before the addition, as reloadAndEnable reads the new one
// only afterwards: with three profiles it is 3, the index of the new fourth. Reading the list
// before this line would point one row too far.
void ConnectViewController::addNewConfigureSuccess() {
    // The new profile is the last entry of the list.
    reloadAndEnable(static_cast<long>(profileCount()));
}

// An edited profile becomes the selected and enabled one, even if another row had the mark before.
void ConnectViewController::modifyConfigureSuccess(const ios::Notification &notification) {
    reloadAndEnable(notificationRow(notification.user_info));
}

// Setting the switch from code does not send its touch event, so connetAction does not run and the
// disconnect has to be asked for here.
void ConnectViewController::logoutAction() {
    if (vpnSwichCell_) {
        vpnSwichCell_->swichButton->set_on(false);
    }
    disconnectVPN();
}

void ConnectViewController::modifySuccess() {
    // Read again before anything is presented, because the login form is given currentConfig_ and
    // must start from the stored profile as it is after the change.
    dateSouceArray_ = VPNManager::shareInstance()->getAllConnnectionConfigurations();
    currentConfig_ = selectedProfile();
    // The change is announced before its forms close (the password form
    // pushed over this screen, or the login form and the password form it
    // presented): a form presented now would sit on screens that are about
    // to go and go with them. It opens once this screen is up again.
    const std::shared_ptr<ui::NavigationController> nav = navigation_controller();
    // Within a navigation controller the screen is covered when something is presented over the
    // stack or another screen is on top; without one, only a form presented by this screen counts.
    const bool covered = nav ? nav->presented_view_controller() != nullptr ||
                                   nav->top_view_controller().get() != this
                             : presented_view_controller() != nullptr;
    if (covered || !is_appearing_or_visible()) {
        loginAfterPasswordChange_ = true;
        return;
    }
    presentLoginAfterPasswordChange();
}

void ConnectViewController::view_did_appear(bool animated) {
    BaseViewController::view_did_appear(animated);
    if (loginAfterPasswordChange_) {
        // Cleared before the form opens: closing that form can make this screen appear again, and
        // a flag still set would open a second one. Several announcements while covered also lead
        // to a single form.
        loginAfterPasswordChange_ = false;
        presentLoginAfterPasswordChange();
    }
}

void ConnectViewController::presentLoginAfterPasswordChange() {
    auto login = std::make_shared<LoginViewController>();
    login->setCurrentConfig(currentConfig_.value_or(ConnectionConfiguration()));
    // The form answers for the connection as the switch's own login form
    // does: a tunnel it starts because the one it waited on ended gets no
    // second form from the status poll, and the form's end frees the mark.
    setConnectionWaiter(true);
    // The block uses nothing of this controller, so the mark is freed even if the form outlives
    // the screen.
    login->setReturnBlock([](const std::string &) { setConnectionWaiter(false); });
    login->setVpnTitleStr(selectedRowName());
    login->setTunnelControl(control());
    if (waitBound_) {
        login->setResultWaitBound(*waitBound_);
    }
    // A form that could not be shown cannot be relied on to call its return block, so the mark set
    // above is taken back here; left set, it would claim a waiter that does not exist.
    if (!presentFromScreen(*this,
                           BaseNavigationViewController::initWithRootViewController(login))) {
        PELK_WRITE_LOG(kLogLevelNotice, "login form after the password change not shown");
        setConnectionWaiter(false);
    }
}

}  // namespace pelk::app
