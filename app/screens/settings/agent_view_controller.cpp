#include "app/screens/settings/agent_view_controller.h"

#include "app/screens/profiles/form_keys.h"
#include "app/screens/profiles/select_view_controller.h"
#include "app/services/string_custom.h"
#include "ios_layer/uikit/image.h"
#include "ios_layer/uikit/navigation_controller.h"
#include "ios_layer/uikit/screen.h"

namespace pelk::app {
namespace {

constexpr double kRowTop = 22;
constexpr double kRowHeight = 44;
constexpr double kInset = 15;
constexpr double kTitleWidth = 140;

// The form's row titles. No proxy setting exists in this system, so the
// form has none.
const std::vector<std::string> &rowTitles() {
    static const std::vector<std::string> titles;
    return titles;
}

}  // namespace

void AgentViewController::view_did_load() {
    BaseViewController::view_did_load();
    view()->set_background_color(ui::Color::group_table_background());
    const ui::Rect screen = ui::Screen::main_screen().bounds();
    const double width = screen.width();
    const double height = screen.height();
    scoView_ = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, width, height + 10));
    scoView_->set_content_size(ui::Size{width, height + 60});
    scoView_->set_shows_horizontal_scroll_indicator(false);
    scoView_->set_shows_vertical_scroll_indicator(false);
    view()->add_subview(scoView_);
    vpnConfigArray_.clear();
    creatAgentSubViews();
    createNavigationItem();
}

void AgentViewController::createNavigationItem() {
    // The save button is never made: without it there is no bar item.
    if (!saveButton_) {
        return;
    }
    std::weak_ptr<AgentViewController> weak = weak_as<AgentViewController>();
    saveButton_->add_target(ui::kTouchUpInside, [weak](ui::Control &) {
        if (auto agent = weak.lock()) {
            agent->saveConfigAction();
        }
    });
    navigation_item().right_bar_button_item = ui::BarButtonItem::with_custom_view(saveButton_);
}

void AgentViewController::saveConfigAction() {
    if (std::shared_ptr<ui::NavigationController> nav = navigation_controller()) {
        nav->pop_view_controller(true);
    }
}

void AgentViewController::creatAgentSubViews() {
    const double width = ui::Screen::main_screen().bounds().width();
    const std::vector<std::string> &titles = rowTitles();
    for (size_t i = 0; i < titles.size(); ++i) {
        const std::string &title = titles[i];
        auto row = std::make_shared<ui::View>(
            ui::Rect(0, kRowTop + kRowHeight * static_cast<double>(i), width, kRowHeight));
        row->set_background_color(ui::Color::white());
        auto line = std::make_shared<ui::View>(ui::Rect(kInset, 43, width - 2 * kInset, 1));
        line->set_background_color(ui::Color::group_table_background());
        row->add_subview(line);
        auto titleLabel = std::make_shared<ui::Label>(ui::Rect(kInset, 0, kTitleWidth, kRowHeight));
        titleLabel->set_text(title);
        row->add_subview(titleLabel);
        auto field =
            std::make_shared<ui::TextField>(ui::Rect(kInset, 0, width - 2 * kInset, kRowHeight));
        field->set_alignment(ui::TextAlignment::kCenter);
        field->set_placeholder(title);
        field->set_tag(static_cast<long>(i) + 1);
        if (i == 0) {
            label_ = std::make_shared<ui::Label>(field->frame());
            label_->set_alignment(ui::TextAlignment::kCenter);
            const std::optional<std::string> stored = formKey(kAgentTypeKey);
            label_->set_text(isValid(stored) ? *stored : std::string());
            row->add_subview(label_);
            auto arrow = std::make_shared<ui::ImageView>(ui::Image::named("name_modify_icon.png"));
            arrow->set_frame(ui::Rect(width - 30, 17.4, 7, 12));
            row->add_subview(arrow);
            label_->set_user_interaction_enabled(true);
            std::weak_ptr<AgentViewController> weak = weak_as<AgentViewController>();
            label_->set_tap_handler([weak] {
                if (auto agent = weak.lock()) {
                    agent->popAction();
                }
            });
        } else {
            row->add_subview(field);
            vpnConfigArray_.push_back(field);
        }
        scoView_->add_subview(row);
    }
}

void AgentViewController::popAction() {
    view()->end_editing(true);
    const std::optional<std::string> old = formKey(kAgentTypeKey);
    auto list = std::make_shared<SelectViewController>();
    list->setControllerType(SelectViewController::kProxyKind);
    std::weak_ptr<AgentViewController> weak = weak_as<AgentViewController>();
    list->setMyBlock([weak, old](const std::optional<std::string> &chosen) {
        auto agent = weak.lock();
        if (!agent || !agent->label_) {
            return;
        }
        if (isValid(chosen)) {
            agent->label_->set_text(*chosen);
        } else if (isValid(old)) {
            agent->label_->set_text(*old);
        }
    });
    if (std::shared_ptr<ui::NavigationController> nav = navigation_controller()) {
        nav->push_view_controller(list, true);
    }
}

}  // namespace pelk::app
