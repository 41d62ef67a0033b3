// SetViewController: the settings list. Section 0 holds the interface
// language (its detail the language the texts are in), which opens the language list and
// takes effect as soon as the list is left; section 1 opens the about
// screen, the help topics and the fault report. A tap within half a second
// of the last accepted one is ignored.
#pragma once

#include <memory>
#include <string>

#include "app/services/screen_foundation.h"
#include "ios_layer/uikit/table_view.h"

namespace pelk::app {

class SetViewController : public BaseViewController,
                          public ui::TableViewDataSource,
                          public ui::TableViewDelegate {
public:
    static constexpr double kRepeatDelaySeconds = 0.5;

    std::shared_ptr<ui::TableView> tableView();
    bool selected() const { return selected_; }
    void setSelected(bool s) { selected_ = s; }
    void repeatDelay() { selected_ = false; }

    long number_of_sections(ui::TableView &table) override;
    long number_of_rows(ui::TableView &table, long section) override;
    std::shared_ptr<ui::TableViewCell> cell_for_row(ui::TableView &table,
                                                    ui::IndexPath path) override;
    double height_for_header(ui::TableView &table, long section) override;
    double height_for_footer(ui::TableView &table, long section) override;
    void did_select_row(ui::TableView &table, ui::IndexPath path) override;

protected:
    void view_did_load() override;

private:
    // Back from the language list, whether a language was chosen or not.
    void languageChosen();

    bool selected_ = false;
    std::shared_ptr<ui::TableView> tableView_;
};

}  // namespace pelk::app
