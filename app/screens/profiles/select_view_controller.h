// SelectViewController: the app's one-choice list. A table of texts in which
// one row carries a check mark; a tap moves the mark, writes the row's text
// into the list's form key at once and remembers it; when the list is popped
// it hands the remembered text (nothing without a tap) to the opening screen
// through its block, once.
//
//   kind  list                          rows                         key of a tap
//   0     tunnel mode, new profile      the three tunnel-mode texts  DefaultType
//   1     interface language            "中文简体", "English"        LanguageType (and the
//                                                                    language keys)
//   2     proxy                         none                         AgentType
//   3     VPN type                      "SSL"                        VPNType
//   4     tunnel mode, existing profile the three tunnel-mode texts  DefaultEditType
//
// Any other kind is an empty list without a title, like kind 2.
//
// Calling order: make the list, set the kind, for kind 4 the profile's
// tunnel-mode text (and the profile), the block, then push it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/connection_configuration.h"
#include "app/services/screen_foundation.h"
#include "ios_layer/uikit/table_view.h"

namespace pelk::app {

class SelectViewController : public BaseViewController,
                             public ui::TableViewDataSource,
                             public ui::TableViewDelegate {
public:
    enum Kind : int64_t {
        kTunnelModeKind = 0,
        kLanguageKind = 1,
        kProxyKind = 2,
        kVpnTypeKind = 3,
        kEditTunnelModeKind = 4,
    };

    // The chosen text, or nothing when the user left without a tap.
    using Block = std::function<void(const std::optional<std::string> &)>;

    static constexpr double kRowHeight = 44;
    static constexpr double kHeaderHeight = 22;
    static constexpr double kNoFooterHeight = 0.01;

    int64_t controllerType() const { return controllerType_; }
    void setControllerType(int64_t type) { controllerType_ = type; }
    void setMyBlock(Block block) { myBlock_ = std::move(block); }
    const std::optional<std::string> &tunelStr() const { return tunelStr_; }
    void setTunelStr(std::optional<std::string> text) { tunelStr_ = std::move(text); }
    // Kept for the opener; the list does not read it.
    const std::optional<ConnectionConfiguration> &configuration() const { return configuration_; }
    void setConfiguration(std::optional<ConnectionConfiguration> c) {
        configuration_ = std::move(c);
    }
    // The table, made on first use.
    std::shared_ptr<ui::TableView> tableView();

    // Table data source and delegate.
    long number_of_rows(ui::TableView &table, long section) override;
    std::shared_ptr<ui::TableViewCell> cell_for_row(ui::TableView &table,
                                                    ui::IndexPath path) override;
    double height_for_row(ui::TableView &table, ui::IndexPath path) override;
    double height_for_header(ui::TableView &table, long section) override;
    double height_for_footer(ui::TableView &table, long section) override;
    std::shared_ptr<ui::View> view_for_footer(ui::TableView &table, long section) override;
    void did_select_row(ui::TableView &table, ui::IndexPath path) override;

protected:
    void view_did_load() override;
    void view_will_disappear(bool animated) override;

private:
    // The stored choice whose row also carries the mark; nothing for kind 4
    // and unknown kinds.
    std::optional<std::string> storedChoice() const;
    // Writes the keys of a tap on text.
    void rememberChoice(const std::string &text);
    std::shared_ptr<ui::View> makeTipFooter();

    std::optional<ui::IndexPath> currentIndex_;
    std::vector<std::string> dateSourceArray_;
    std::optional<std::string> selectTextSteing_;
    double footHeight_ = 0;
    int64_t controllerType_ = kTunnelModeKind;
    std::shared_ptr<ui::TableView> tableView_;
    Block myBlock_;
    std::optional<std::string> tunelStr_;
    std::optional<ConnectionConfiguration> configuration_;
};

}  // namespace pelk::app
