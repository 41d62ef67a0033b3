// EditViewController: one existing profile, in one of two kinds the main
// screen chooses before it pushes the form.
//
// Kind 0, a profile that is not connected: address, port, tunnel mode and
// GM-TLS switch can be changed and saved, and the profile deleted.
//
//   section 0: rows 0-3 EditCell (type, name read-only; address, port
//              editable; tags 1-4), row 4 tunnel mode (tag 5, opens list
//              4), row 5 GM-TLS switch (tag 6)
//   section 1: delete
//
// Kind 1, the connected profile: the six values read-only, the password
// change (section 1) and the logout (section 2), which blanks the stored
// password and tells the main screen to disconnect. A key on a read-only
// row says why nothing changes: the profile is connected, or its tunnel is
// still connecting (setTunnelOnItsWay).
//
// Results reach the main screen as "vpnModifySuccess" and
// "vpnDelecteSuccess" with {"text": the profile's row} and
// "logoutInformation", each posted on the main queue before the form pops.
// A modify that fails shows "UI_SAVE_FAILE" and keeps the form open with
// its input. Going back from kind 0 with a value changed asks first, as the
// new-profile form's Cancel does ("UI_SURE_SAVECONFIG"): "UI_YES" saves
// with every check, "UI_NO" leaves without saving.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/screens/profiles/profile_cells.h"
#include "app/services/connection_configuration.h"
#include "app/services/screen_foundation.h"
#include "ios_layer/uikit/table_view.h"
#include "ios_layer/uikit/text_field.h"

namespace pelk::app {

class EditViewController : public BaseViewController,
                           public ui::TableViewDataSource,
                           public ui::TableViewDelegate,
                           public ui::TextFieldDelegate {
public:
    enum Kind : long {
        kNotConnectedKind = 0,
        kConnectedKind = 1,
    };
    // Row tags of section 0.
    enum Tag : long {
        kTypeTag = 1,
        kNameTag = 2,
        kAddressTag = 3,
        kPortTag = 4,
        kTunnelModeTag = 5,
        kSecurityTag = 6,
    };

    static constexpr double kFirstHeaderHeight = 22;
    static constexpr double kHeaderHeight = 0.1;
    static constexpr double kFooterHeight = 22;
    static constexpr double kPasswordFooterHeight = 40;
    // How long a row that opens a screen ignores a second tap.
    static constexpr double kRepeatDelaySeconds = 0.5;

    long editControllerType() const { return editControllerType_; }
    void setEditControllerType(long kind) { editControllerType_ = kind; }
    // The profile's row on the main screen's list (kind 0).
    long cout() const { return cout_; }
    void setCout(long row) { cout_ = row; }
    // Kind 1: the profile's tunnel is on its way up (connecting) rather
    // than up; its read-only rows say which when a key changes nothing.
    bool tunnelOnItsWay() const { return tunnelOnItsWay_; }
    void setTunnelOnItsWay(bool onItsWay) { tunnelOnItsWay_ = onItsWay; }
    const ConnectionConfiguration &configuration() const { return configuration_; }
    void setConfiguration(ConnectionConfiguration config) { configuration_ = std::move(config); }

    std::shared_ptr<ui::TableView> tableView();
    bool selected() const { return selected_; }
    // Modifies and deletes handed to the manager whose answer has not been
    // handled yet.
    int pendingRequests() const { return pendingRequests_; }

    void saveAction();
    void deleteAction();
    void textFildWithText(ui::TextField &field);
    void repeatDelay() { selected_ = false; }

    // Table data source and delegate.
    long number_of_sections(ui::TableView &table) override;
    long number_of_rows(ui::TableView &table, long section) override;
    std::shared_ptr<ui::TableViewCell> cell_for_row(ui::TableView &table,
                                                    ui::IndexPath path) override;
    double height_for_header(ui::TableView &table, long section) override;
    double height_for_footer(ui::TableView &table, long section) override;
    std::shared_ptr<ui::View> view_for_footer(ui::TableView &table, long section) override;
    void did_select_row(ui::TableView &table, ui::IndexPath path) override;

    // The port field's filter.
    bool should_change_characters(ui::TextField &field, ui::TextRange range,
                                  std::string_view replacement) override;

    // The back button: kind 0 with a changed value asks before it goes.
    bool should_pop_on_back() override;

protected:
    void view_did_load() override;

private:
    bool knownKind() const {
        return editControllerType_ == kNotConnectedKind || editControllerType_ == kConnectedKind;
    }
    void createNavigationItem();
    std::shared_ptr<ui::TableViewCell> makeCell(ui::IndexPath path);
    std::shared_ptr<ui::TableViewCell> makeValueCell(long row, bool editable);
    std::shared_ptr<ui::TextField> field(long tag);
    // Starts the 0.5-second guard; false when it is running.
    bool takeTap();
    void askDelete();
    // Kind 0: a value differs from the profile's (address, port, tunnel
    // mode, GM-TLS switch).
    bool changed();
    void askSaveBeforeLeaving();
    void openTunnelModeList();
    void openPasswordChange();
    void logout();
    void modifyFinished(bool ok);
    void postWithRow(std::string_view name);

    std::vector<std::string> vpnInformation_;
    bool selected_ = false;
    int pendingRequests_ = 0;
    long editControllerType_ = kNotConnectedKind;
    bool tunnelOnItsWay_ = false;
    ConnectionConfiguration configuration_;
    long cout_ = 0;
    std::shared_ptr<ui::TableView> tableView_;
};

}  // namespace pelk::app
