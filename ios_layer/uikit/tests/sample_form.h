// A sample form screen (bar buttons, a grouped table with a text field, a
// switch, a detail row and a row that asks with an alert), shared by the
// driver's and the terminal renderer's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ios_layer/uikit/ui_driver.h"

namespace pelk::ui::testing_screens {

class DetailScreen : public ViewController {
public:
    DetailScreen() { set_title("Detail"); }
};

class SampleForm : public ViewController, public TableViewDataSource, public TableViewDelegate {
public:
    SampleForm() { set_title("Profile"); }

    std::vector<std::string> events;
    std::shared_ptr<TableView> table;
    std::shared_ptr<Button> save;

    void view_did_load() override {
        table = std::make_shared<TableView>(view()->bounds(), TableStyle::kGrouped);
        table->set_data_source(weak_as<TableViewDataSource>());
        table->set_delegate(weak_as<TableViewDelegate>());
        view()->add_subview(table);
        save = std::make_shared<Button>();
        save->set_title("Save");
        save->set_enabled(false);
        std::weak_ptr<SampleForm> self = shared_as<SampleForm>();
        save->add_target(kTouchUpInside, [self](Control &) {
            if (auto s = self.lock()) {
                s->events.push_back("save");
            }
        });
        navigation_item().right_bar_button_item = BarButtonItem::with_custom_view(save);
        navigation_item().left_bar_button_item = BarButtonItem::with_title("Cancel", [self] {
            if (auto s = self.lock()) {
                s->events.push_back("cancel");
            }
        });
    }
    void view_will_appear(bool) override { table->reload_data(); }

    long number_of_sections(TableView &) override { return 2; }
    long number_of_rows(TableView &, long section) override { return section == 0 ? 3 : 1; }

    std::shared_ptr<TableViewCell> cell_for_row(TableView &t, IndexPath p) override {
        const std::string id = std::to_string(p.section) + std::to_string(p.row);
        auto cell = t.dequeue_reusable_cell(id);
        if (cell) {
            return cell;
        }
        cell = std::make_shared<TableViewCell>(CellStyle::kDefault, id);
        cell->set_selection_style(CellSelectionStyle::kNone);
        cell->set_tag(p.section * 10 + p.row + 1);
        auto title = std::make_shared<Label>(Rect(15, 12, 100, 20));
        cell->content_view()->add_subview(title);
        std::weak_ptr<SampleForm> self = shared_as<SampleForm>();
        if (p == IndexPath{0, 0}) {
            title->set_text("Name");
            auto field = std::make_shared<TextField>(Rect(120, 7, 180, 30));
            field->set_placeholder("Required");
            field->set_tag(1);
            field->add_target(kEditingChanged, [self](Control &c) {
                auto s = self.lock();
                auto &f = static_cast<TextField &>(c);
                if (s) {
                    s->events.push_back("changed " + f.text());
                    s->save->set_enabled(!f.text().empty());
                }
            });
            cell->content_view()->add_subview(field);
        } else if (p == IndexPath{0, 1}) {
            title->set_text("Secure");
            auto sw = std::make_shared<Switch>(Rect(250, 6, 0, 0));
            sw->add_target(kTouchUpInside, [self](Control &c) {
                if (auto s = self.lock()) {
                    s->events.push_back(static_cast<Switch &>(c).is_on() ? "secure on"
                                                                         : "secure off");
                }
            });
            cell->content_view()->add_subview(sw);
        } else if (p == IndexPath{0, 2}) {
            title->set_text("Mode");
            cell->set_accessory_type(CellAccessory::kDisclosureIndicator);
        } else {
            title->set_text("Delete");
        }
        return cell;
    }

    void did_select_row(TableView &t, IndexPath p) override {
        t.deselect_row(p, true);
        if (p == IndexPath{0, 2}) {
            navigation_controller()->push_view_controller(std::make_shared<DetailScreen>(), true);
        } else if (p == IndexPath{1, 0}) {
            auto alert = std::make_shared<AlertController>(std::nullopt, "Delete the profile?",
                                                           AlertStyle::kAlert);
            std::weak_ptr<SampleForm> self = shared_as<SampleForm>();
            alert->add_action({"OK", AlertActionStyle::kDefault, [self] {
                                   if (auto s = self.lock()) {
                                       s->events.push_back("deleted");
                                   }
                               }});
            alert->add_action({"Cancel", AlertActionStyle::kCancel, {}});
            present(alert, true);
        }
    }
};

}  // namespace pelk::ui::testing_screens
