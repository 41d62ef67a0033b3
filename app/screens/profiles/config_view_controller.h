// ConfigViewController: the form on which the user adds a VPN profile. The
// main screen stores the adaptive tunnel-mode text under DefaultType and
// "443" under ProtString, then presents the form as the root of a new
// BaseNavigationViewController.
//
// Section 0 holds six rows, found again by their cells' tags:
//
//   row  tag  cell                       content
//   0    1    ConfigCell type 0, ">"     VPN type ("SSL"); opens list 3
//   1    2    ConfigCell type 1          connection name
//   2    3    ConfigCell type 1          gateway address
//   3    4    ConfigCell type 1          port (ProtString), filtered
//   4    5    ConfigCell type 0, ">"     tunnel mode (DefaultType); opens list 0
//   5    6    TitleAndSwichButtonCell    GM-TLS switch
//
// Section 1 (the proxy rows) is empty. Save is enabled while name and
// address hold text; it checks the name, the address and the port (the same
// port check as the edit form's, an empty port refused) in that
// order (one alert for the first failure) and hands the profile to the VPN
// manager, one save at a time. A saved profile is announced with "addNewSuccess" and the form
// closes; any other result shows its alert (none for result 4) and keeps
// the input.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/profiles/profile_cells.h"
#include "app/services/connection_configuration.h"
#include "app/services/screen_foundation.h"
#include "ios_layer/uikit/table_view.h"
#include "ios_layer/uikit/text_field.h"

namespace pelk::app {

class ConfigViewController : public BaseViewController,
                             public ui::TableViewDataSource,
                             public ui::TableViewDelegate,
                             public ui::TextFieldDelegate {
public:
    // Row tags.
    enum Tag : long {
        kTypeTag = 1,
        kNameTag = 2,
        kAddressTag = 3,
        kPortTag = 4,
        kTunnelModeTag = 5,
        kSecurityTag = 6,
    };

    // Saves a new profile and calls back, on any thread, with a save code of
    // the VPN manager.
    using SaveFunction =
        std::function<void(ConnectionConfiguration config, std::function<void(int)> completion)>;

    static constexpr double kHeaderHeight = 22;
    static constexpr double kFieldsFooterHeight = 66;
    static constexpr double kNoFooterHeight = 0.01;
    // How long a list's row ignores a second tap.
    static constexpr double kRepeatDelaySeconds = 0.5;

    ConfigViewController();

    // Where Save hands the profile: the VPN manager unless replaced.
    void setSaveFunction(SaveFunction save) { save_ = std::move(save); }

    std::shared_ptr<ui::TableView> tableView();
    bool selected() const { return selected_; }
    // Saves handed to the manager whose answer has not been handled yet.
    int pendingSaves() const { return pendingSaves_; }
    // The profiles read at the last appearance (written to the log only).
    const std::vector<ConnectionConfiguration> &dateSouceArray() const { return dateSouceArray_; }

    void requestDate();
    void saveConfigAction();
    void backPop();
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

protected:
    void view_did_load() override;
    void view_will_appear(bool animated) override;

private:
    void createNavigationItem();
    std::shared_ptr<ConfigCell> configCell(long tag);
    std::shared_ptr<ui::TextField> field(long tag);
    std::shared_ptr<ui::TableViewCell> makeCell(ui::IndexPath path, const std::string &identifier);
    void configureFieldCell(ConfigCell &cell, long tag);
    // Reads the five texts and the switch from the rows.
    void readForm();
    bool allTextsValid() const;
    // The texts Save needs before its checks: all five but the port, which
    // its own check refuses with the reason shown.
    bool textsBeforeChecksValid() const;
    void updateSaveButton();
    void resignFields();
    void showAlert(const std::string &key);
    void saveFinished(int code);
    void openList(long tag);

    std::string vpnConnectTypeStr_;
    std::string vpnConnectNameStr_;
    std::string remoteNetworkAdressStr_;
    std::string vpnPortStr_;
    std::string tunnelModeStr_;
    bool isSecurity_ = false;
    std::shared_ptr<ui::Button> saveButton_;
    bool selected_ = false;
    int pendingSaves_ = 0;
    std::shared_ptr<ui::TableView> tableView_;
    std::vector<ConnectionConfiguration> dateSouceArray_;
    SaveFunction save_;
};

}  // namespace pelk::app
