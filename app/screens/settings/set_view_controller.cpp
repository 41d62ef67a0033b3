#include "app/screens/settings/set_view_controller.h"

#include <chrono>

#include "app/screens/profiles/form_keys.h"
#include "app/screens/profiles/select_view_controller.h"
#include "app/screens/settings/feed_back_view_controller.h"
#include "app/screens/settings/info_view_controllers.h"
#include "app/services/localized_text.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/uikit/navigation_controller.h"
#include "ios_layer/uikit/screen.h"

namespace pelk::app {
namespace {

constexpr const char *kCellIdentifier = "EmployeeCertificationCell";

// The language row's detail: the language every text is looked up in. Until
// a language is picked the app follows the system's (English on most), and
// a picked one is what the texts are in, so the stored choice never names
// another language than the one on screen.
std::string textsLanguageRow() {
    return std::string(current_language() == kLanguageChinese ? kChineseLanguageRow
                                                              : kEnglishLanguageRow);
}

}  // namespace

std::shared_ptr<ui::TableView> SetViewController::tableView() {
    if (!tableView_) {
        tableView_ = std::make_shared<ui::TableView>(ui::Screen::main_screen().bounds(),
                                                     ui::TableStyle::kGrouped);
        tableView_->set_data_source(weak_as<ui::TableViewDataSource>());
        tableView_->set_delegate(weak_as<ui::TableViewDelegate>());
    }
    return tableView_;
}

void SetViewController::view_did_load() {
    BaseViewController::view_did_load();
    selected_ = false;
    view()->add_subview(tableView());
    set_title(localized_text("UI_SET_TITLE"));
}

long SetViewController::number_of_sections(ui::TableView &) {
    return 2;
}

long SetViewController::number_of_rows(ui::TableView &, long section) {
    return section == 0 ? 1 : 3;
}

double SetViewController::height_for_header(ui::TableView &, long) {
    return 22;
}

double SetViewController::height_for_footer(ui::TableView &, long) {
    return 0.1;
}

std::shared_ptr<ui::TableViewCell> SetViewController::cell_for_row(ui::TableView &table,
                                                                   ui::IndexPath path) {
    auto cell = table.dequeue<TitleAndDetailCell>(kCellIdentifier);
    if (!cell) {
        cell = std::make_shared<TitleAndDetailCell>(ui::CellStyle::kValue1, kCellIdentifier);
    }
    cell->set_selection_style(ui::CellSelectionStyle::kNone);
    cell->set_accessory_type(ui::CellAccessory::kDisclosureIndicator);
    if (path.section == 0) {
        cell->nameLabel->set_text(localized_text("UI_OPTIONSET_LABEL_UILANGUAGE"));
        cell->detailLabel->set_text(textsLanguageRow());
        return cell;
    }
    static constexpr const char *kTitles[] = {"UI_ABOUT_TITLE", "UI_MAIN_HELP",
                                              "UI_BREAKDOWN_TITLE"};
    cell->nameLabel->set_text(localized_text(kTitles[path.row % 3]));
    // A reused language cell keeps no detail.
    cell->detailLabel->set_text("");
    return cell;
}

void SetViewController::did_select_row(ui::TableView &, ui::IndexPath path) {
    if (selected_) {
        return;
    }
    selected_ = true;
    std::weak_ptr<SetViewController> weak = weak_as<SetViewController>();
    ios::dispatch_after(std::chrono::duration_cast<ios::Clock::Duration>(
                            std::chrono::duration<double>(kRepeatDelaySeconds)),
                        ios::main_queue(), [weak] {
                            if (auto set = weak.lock()) {
                                set->repeatDelay();
                            }
                        });
    std::shared_ptr<ui::NavigationController> nav = navigation_controller();
    if (!nav) {
        return;
    }
    if (path.section == 1) {
        std::shared_ptr<ui::ViewController> next;
        switch (path.row) {
            case 0:
                next = std::make_shared<AboutViewController>();
                break;
            case 1:
                next = std::make_shared<HelpViewController>();
                break;
            default:
                next = std::make_shared<FeedBackViewController>();
                break;
        }
        nav->push_view_controller(next, true);
        return;
    }
    auto list = std::make_shared<SelectViewController>();
    list->setControllerType(SelectViewController::kLanguageKind);
    list->setMyBlock([weak](const std::optional<std::string> &) {
        if (auto set = weak.lock()) {
            set->languageChosen();
        }
    });
    nav->push_view_controller(list, true);
}

void SetViewController::languageChosen() {
    // The list has stored the choice and the language it names: the title
    // and every row, the language row's detail too, are looked up again.
    set_title(localized_text("UI_SET_TITLE"));
    tableView()->reload_data();
}

}  // namespace pelk::app
