#include "app/screens/profiles/select_view_controller.h"

#include <algorithm>

#include "app/screens/profiles/form_keys.h"
#include "app/services/localized_text.h"
#include "app/services/string_custom.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/preferred_languages.h"
#include "ios_layer/foundation/user_defaults.h"
#include "ios_layer/uikit/navigation_controller.h"
#include "ios_layer/uikit/screen.h"

namespace pelk::app {
namespace {

using ext::kLogLevelNotice;

constexpr const char *kCellIdentifier = "EmployeeCertificationCell";
// The navigation bar and the status bar above the table.
constexpr double kBarsHeight = 64;

// The tip footer of the tunnel-mode list.
constexpr double kTipFontSize = 14;
constexpr double kTipMargin = 15;
constexpr double kTipTitleTop = 10;
constexpr double kTipTitleHeight = 14;
constexpr double kTipGap = 10;
constexpr double kTipContainerHeight = 500;

ui::Rect screenBounds() {
    return ui::Screen::main_screen().bounds();
}

}  // namespace

std::shared_ptr<ui::TableView> SelectViewController::tableView() {
    if (!tableView_) {
        const ui::Rect screen = screenBounds();
        tableView_ = std::make_shared<ui::TableView>(
            ui::Rect(0, 0, screen.width(), screen.height() - kBarsHeight),
            ui::TableStyle::kGrouped);
        tableView_->set_data_source(weak_as<ui::TableViewDataSource>());
        tableView_->set_delegate(weak_as<ui::TableViewDelegate>());
    }
    return tableView_;
}

void SelectViewController::view_did_load() {
    BaseViewController::view_did_load();
    view()->set_background_color(ui::Color::white());
    view()->add_subview(tableView());

    switch (controllerType_) {
        case kTunnelModeKind:
        case kEditTunnelModeKind:
            set_title(localized_text("UI_PROFILEINFO_LABEL_TUNNELMODE"));
            dateSourceArray_ = {dependTunnelModeText(), quickTunnelModeText(),
                                adaptionTunnelModeText()};
            break;
        case kLanguageKind:
            set_title(localized_text("UI_OPTIONSET_LABEL_UILANGUAGE"));
            dateSourceArray_ = {std::string(kChineseLanguageRow), std::string(kEnglishLanguageRow)};
            break;
        case kVpnTypeKind:
            set_title(localized_text("UI_TITLE_TYPE"));
            dateSourceArray_ = {std::string(kSSLType)};
            break;
        default:
            // The proxy list and unknown kinds: no title, no rows.
            break;
    }

    if (controllerType_ == kEditTunnelModeKind) {
        long row = 2;
        if (tunelStr_ == dependTunnelModeText()) {
            row = 0;
        } else if (tunelStr_ == quickTunnelModeText()) {
            row = 1;
        }
        currentIndex_ = ui::IndexPath{0, row};
    }
}

void SelectViewController::view_will_disappear(bool animated) {
    BaseViewController::view_will_disappear(animated);
    std::shared_ptr<ui::NavigationController> nav = navigation_controller();
    if (!nav || !myBlock_) {
        return;
    }
    const auto &stack = nav->view_controllers();
    const bool popped = std::none_of(stack.begin(), stack.end(),
                                     [this](const auto &vc) { return vc.get() == this; });
    if (popped) {
        // Taken out first: the block runs once, and may drop the last
        // reference to whatever it captured.
        Block block = std::move(myBlock_);
        myBlock_ = nullptr;
        block(selectTextSteing_);
    }
}

long SelectViewController::number_of_rows(ui::TableView &, long) {
    return static_cast<long>(dateSourceArray_.size());
}

std::optional<std::string> SelectViewController::storedChoice() const {
    auto storedOr = [](std::string_view key, std::string fallback) {
        std::optional<std::string> stored = formKey(key);
        return isValid(stored) ? *stored : fallback;
    };
    switch (controllerType_) {
        case kTunnelModeKind:
            return storedOr(kDefaultTypeKey, adaptionTunnelModeText());
        case kLanguageKind: {
            if (ios::UserDefaults::standard().integer_for_key(kBoolIsSelectUILanguageKey) == 1) {
                return storedOr(kLanguageTypeKey, std::string(kChineseLanguageRow));
            }
            // Never chosen: the system's first language decides.
            const std::vector<std::string> languages = ios::preferred_languages();
            const bool chinese =
                !languages.empty() && languages.front().starts_with(kLanguageChinese);
            return std::string(chinese ? kChineseLanguageRow : kEnglishLanguageRow);
        }
        case kProxyKind:
            return storedOr(kAgentTypeKey, std::string(kSystemProxyRow));
        case kVpnTypeKind:
            return storedOr(kVPNTypeKey, std::string(kSSLType));
        default:
            return std::nullopt;
    }
}

std::shared_ptr<ui::TableViewCell> SelectViewController::cell_for_row(ui::TableView &table,
                                                                      ui::IndexPath path) {
    auto cell = table.dequeue<TitleAndDetailCell>(kCellIdentifier);
    if (!cell) {
        cell = std::make_shared<TitleAndDetailCell>(ui::CellStyle::kDefault, kCellIdentifier);
    }
    const std::string &text = dateSourceArray_.at(static_cast<size_t>(path.row));
    cell->nameLabel->set_text(text);
    cell->set_accessory_type(path == currentIndex_ ? ui::CellAccessory::kCheckmark
                                                   : ui::CellAccessory::kNone);
    if (storedChoice() == text) {
        cell->set_accessory_type(ui::CellAccessory::kCheckmark);
    }
    return cell;
}

double SelectViewController::height_for_row(ui::TableView &, ui::IndexPath) {
    return kRowHeight;
}

double SelectViewController::height_for_header(ui::TableView &, long) {
    return kHeaderHeight;
}

double SelectViewController::height_for_footer(ui::TableView &, long) {
    return controllerType_ == kTunnelModeKind ? footHeight_ : kNoFooterHeight;
}

std::shared_ptr<ui::View> SelectViewController::view_for_footer(ui::TableView &, long) {
    if (controllerType_ != kTunnelModeKind) {
        return nullptr;
    }
    return makeTipFooter();
}

std::shared_ptr<ui::View> SelectViewController::makeTipFooter() {
    const double width = screenBounds().width();
    const ui::Font font = ui::Font::system(kTipFontSize);
    auto container = std::make_shared<ui::View>(ui::Rect(0, 0, width, kTipContainerHeight));

    struct Tip {
        std::string title;
        std::string text;
    };
    const Tip tips[] = {
        {dependTunnelModeText(), localized_text("AUTH_RELIABLE_TIP")},
        {quickTunnelModeText(), localized_text("AUTH_QUIK_TIP")},
        {adaptionTunnelModeText(), localized_text("AUTH_AUTO_TIP")},
    };
    double top = kTipTitleTop;
    double total = 0;
    for (const Tip &tip : tips) {
        auto title =
            std::make_shared<ui::Label>(ui::Rect(kTipMargin, top, width - 40, kTipTitleHeight));
        title->set_text(tip.title);
        title->set_font(font);
        title->set_text_color(ui::Color::gray());
        container->add_subview(title);

        const double boxWidth = width - 2 * kTipMargin;
        const double height = getHeightWithWidth(tip.text, boxWidth, font);
        auto box = std::make_shared<ui::TextView>(
            ui::Rect(kTipMargin, title->frame().max_y(), boxWidth, height));
        box->set_text(tip.text);
        box->set_font(font);
        box->set_text_color(ui::Color::gray());
        box->set_editable(false);
        box->set_background_color(ui::Color::group_table_background());
        box->set_text_container_inset(ui::EdgeInsets{0, -5, 0, -5});
        container->add_subview(box);

        top = box->frame().max_y() + kTipGap;
        total += height;
    }
    footHeight_ = total;
    return container;
}

void SelectViewController::did_select_row(ui::TableView &table, ui::IndexPath path) {
    table.deselect_row(path, true);
    if (currentIndex_) {
        if (auto old = table.cell_for_row(*currentIndex_)) {
            old->set_accessory_type(ui::CellAccessory::kNone);
        }
    }
    currentIndex_ = path;
    auto cell = std::dynamic_pointer_cast<TitleAndDetailCell>(table.cell_for_row(path));
    if (!cell) {
        return;
    }
    cell->set_accessory_type(ui::CellAccessory::kCheckmark);
    const std::string text = cell->nameLabel->text();
    selectTextSteing_ = text;
    rememberChoice(text);
    table.reload_data();
}

void SelectViewController::rememberChoice(const std::string &text) {
    switch (controllerType_) {
        case kTunnelModeKind:
            PELK_WRITE_LOG(kLogLevelNotice, "user select tunnelType %s", text.c_str());
            setFormKey(kDefaultTypeKey, text);
            break;
        case kLanguageKind:
            setFormKey(kBoolIsSelectUILanguageKey, "1");
            setFormKey(kLanguageTypeKey, text);
            if (isValid(std::string_view(text))) {
                // From here on every screen looks its texts up in this language,
                // this one's title at once.
                setFormKey(kAppLanguageKey,
                           text == kChineseLanguageRow ? kLanguageChinese : kLanguageEnglish);
                set_title(localized_text("UI_OPTIONSET_LABEL_UILANGUAGE"));
            }
            break;
        case kProxyKind:
            setFormKey(kAgentTypeKey, text);
            break;
        case kVpnTypeKind:
            PELK_WRITE_LOG(kLogLevelNotice, "user select vpnType SSL");
            setFormKey(kVPNTypeKey, text);
            break;
        case kEditTunnelModeKind:
            PELK_WRITE_LOG(kLogLevelNotice, "user select tunnelType %s", text.c_str());
            setFormKey(kDefaultEditTypeKey, text);
            break;
        default:
            break;
    }
}

}  // namespace pelk::app
