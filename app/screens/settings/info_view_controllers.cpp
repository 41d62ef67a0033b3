#include "app/screens/settings/info_view_controllers.h"

#include <chrono>

#include "app/services/localized_text.h"
#include "ios_layer/foundation/bundle.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/file_io.h"
#include "ios_layer/foundation/user_defaults.h"
#include "ios_layer/uikit/image.h"
#include "ios_layer/uikit/navigation_controller.h"
#include "ios_layer/uikit/screen.h"

namespace pelk::app {
namespace {

constexpr int64_t kLicencePage = 3;
constexpr int64_t kPrivacyPage = 4;
constexpr int64_t kOpenSourcePage = 5;
// A page is read whole into the web view; none of ours comes near this.
constexpr size_t kMaxPageSize = 1 << 20;

struct Page {
    const char *chinese;
    const char *english;
    const char *titleKey;
};

// Indexed by the page number; anything else is the licence page.
constexpr Page kPages[] = {
    {"help_doc_page01_zh", "help_doc_page01_en", "UI_PRODUCT_DESCRIPTION"},
    {"help_doc_page02_zh", "help_doc_page02_en", "UI_SSLVPN"},
    {"help_doc_page03_zh", "help_doc_page03_en", "UI_FAQ"},
    {"licenceCHN", "licenceENG", "UI_ABOUT_PROTOCOL_TITLE"},
    {"PrivacyCH", "PrivacyEN", "UI_ABOUT_PRIVACY_TITLE"},
    {"openSource", "openSource", "UI_ABOUT_OPEN_THIRDPART"},
};

const Page &pageOf(int64_t type) {
    if (type < 0 || type >= static_cast<int64_t>(std::size(kPages))) {
        return kPages[kLicencePage];
    }
    return kPages[type];
}

ui::Rect screenBounds() {
    return ui::Screen::main_screen().bounds();
}

void pushAnimated(ui::ViewController &from, std::shared_ptr<ui::ViewController> to) {
    if (std::shared_ptr<ui::NavigationController> nav = from.navigation_controller()) {
        nav->push_view_controller(std::move(to), true);
    }
}

std::shared_ptr<ui::ViewController> makePage(int64_t type) {
    auto page = std::make_shared<HelpDetailViewController>();
    page->setType(type);
    return page;
}

}  // namespace

// --- page ---

std::string HelpDetailViewController::pageFileName(int64_t type, const std::string &language) {
    const Page &page = pageOf(type);
    return language == kLanguageChinese ? page.chinese : page.english;
}

void HelpDetailViewController::view_did_load() {
    ui::ViewController::view_did_load();
    view()->set_background_color(ui::Color::white());
    const ui::Rect screen = screenBounds();
    webView_ = std::make_shared<ui::WebView>(ui::Rect(0, 0, screen.width(), screen.height()));
    view()->add_subview(webView_);
    // Exactly "zh-Hans" picks the Chinese file; the stored value itself is
    // read here only to choose between the two names of the table.
    const std::optional<std::string> stored =
        ios::UserDefaults::standard().string_for_key(kAppLanguageKey);
    const std::string language =
        stored && *stored == kLanguageChinese ? std::string(kLanguageChinese) : "en";
    loadHtmlFileResource(pageFileName(type_, language), "html");
    set_title(localized_text(pageOf(type_).titleKey));
}

void HelpDetailViewController::loadHtmlFileResource(const std::string &name,
                                                    const std::string &type) {
    if (!webView_) {
        return;  // the page's view is not loaded yet
    }
    std::shared_ptr<const ios::Bundle> bundle = ios::Bundle::main_bundle();
    std::string html;
    if (bundle) {
        const std::string path = bundle->path_for_resource(name, type);
        if (!path.empty()) {
            ios::FileContents file = ios::read_file(path, kMaxPageSize);
            if (file.status == ios::FileContents::Status::kOk) {
                html = std::move(file.bytes);
            }
        }
    }
    const std::string base = bundle ? "file://" + bundle->path() + "/" : std::string();
    webView_->load_html_string(std::move(html), base);
}

// --- about ---

std::shared_ptr<ui::TableView> AboutViewController::tableView() {
    if (!tableView_) {
        tableView_ = std::make_shared<ui::TableView>(screenBounds(), ui::TableStyle::kGrouped);
        tableView_->set_data_source(weak_as<ui::TableViewDataSource>());
        tableView_->set_delegate(weak_as<ui::TableViewDelegate>());
    }
    return tableView_;
}

void AboutViewController::view_did_load() {
    BaseViewController::view_did_load();
    set_title(localized_text("UI_ABOUT_TITLE"));
    view()->set_background_color(ui::Color::white());
    view()->add_subview(tableView());
    creatTableHeadView();
    creatTableFootView();
}

void AboutViewController::creatTableHeadView() {
    const double width = screenBounds().width();
    constexpr double kHeadHeight = 190;
    constexpr double kLogoSide = 90;
    constexpr double kLogoTop = 34;
    auto head = std::make_shared<ui::View>(ui::Rect(0, 0, width, kHeadHeight));

    logoImageView_ = std::make_shared<ui::ImageView>(ui::Image::named("talvex_logo.png"));
    logoImageView_->set_frame(ui::Rect((width - kLogoSide) / 2, kLogoTop, kLogoSide, kLogoSide));
    logoImageView_->set_corner_radius(10);
    head->add_subview(logoImageView_);

    auto name =
        std::make_shared<ui::Label>(ui::Rect(0, logoImageView_->frame().max_y() + 20, width, 20));
    name->set_text(localized_text("APPLICATION_NAME"));
    name->set_font(ui::Font::system(16));
    name->set_alignment(ui::TextAlignment::kCenter);
    head->add_subview(name);

    std::string version;
    if (std::shared_ptr<const ios::Bundle> bundle = ios::Bundle::main_bundle()) {
        const ios::Value *v = bundle->object_for_info_key("CFBundleShortVersionString");
        if (const std::string *text = v ? v->as_string() : nullptr) {
            version = *text;
        }
    }
    auto versionLabel =
        std::make_shared<ui::Label>(ui::Rect(0, name->frame().max_y() + 2, width, 20));
    versionLabel->set_text("v" + version);
    versionLabel->set_font(ui::Font::system(11));
    versionLabel->set_text_color(ui::Color::gray());
    versionLabel->set_alignment(ui::TextAlignment::kCenter);
    head->add_subview(versionLabel);

    tableView()->set_table_header_view(head);
}

void AboutViewController::creatTableFootView() {
    const ui::Rect screen = screenBounds();
    const double width = screen.width();
    const double height = screen.height();
    auto foot = std::make_shared<ui::View>(ui::Rect(0, 322, width, height - 190 - 88 - 64));

    rightCopyLabel1_ = std::make_shared<ui::Label>(ui::Rect(15, height - 398, width - 30, 40));
    rightCopyLabel1_->set_font(ui::Font::system(11));
    rightCopyLabel1_->set_number_of_lines(0);
    rightCopyLabel1_->set_text_color(ui::Color::gray());
    rightCopyLabel1_->set_alignment(ui::TextAlignment::kCenter);
    rightCopyLabel1_->set_text(localized_text("UI_ABOUT_PROTOCOL_COPY_RIGHT"));
    foot->add_subview(rightCopyLabel1_);

    rightCopyLabel2_ =
        std::make_shared<ui::Label>(ui::Rect(0, rightCopyLabel1_->frame().min_y() - 20, width, 20));
    rightCopyLabel2_->set_font(ui::Font::system(11));
    rightCopyLabel2_->set_text_color(ui::Color::rgb255(0, 160, 234));
    rightCopyLabel2_->set_alignment(ui::TextAlignment::kCenter);
    rightCopyLabel2_->set_text(localized_text("UI_ABOUT_PROTOCOL"));
    rightCopyLabel2_->set_user_interaction_enabled(true);
    std::weak_ptr<AboutViewController> weak = weak_as<AboutViewController>();
    rightCopyLabel2_->set_tap_handler([weak] {
        if (auto about = weak.lock()) {
            about->clickAction();
        }
    });
    foot->add_subview(rightCopyLabel2_);

    tableView()->set_table_footer_view(foot);
}

long AboutViewController::number_of_rows(ui::TableView &, long) {
    return 2;
}

std::shared_ptr<ui::TableViewCell> AboutViewController::cell_for_row(ui::TableView &table,
                                                                     ui::IndexPath path) {
    const std::string identifier = std::to_string(path.section) + std::to_string(path.row);
    auto cell = table.dequeue<TitleAndDetailCell>(identifier);
    if (!cell) {
        cell = std::make_shared<TitleAndDetailCell>(ui::CellStyle::kValue1, identifier);
    }
    cell->nameLabel->set_text(
        localized_text(path.row == 0 ? "UI_ABOUT_OPEN_THIRDPART" : "UI_ABOUT_PRIVACY_TITLE"));
    cell->set_selection_style(ui::CellSelectionStyle::kNone);
    cell->set_accessory_type(ui::CellAccessory::kDisclosureIndicator);
    return cell;
}

void AboutViewController::did_select_row(ui::TableView &, ui::IndexPath path) {
    openPage(path.row == 0 ? kOpenSourcePage : kPrivacyPage);
}

void AboutViewController::clickAction() {
    openPage(kLicencePage);
}

void AboutViewController::openPage(int64_t type) {
    pushAnimated(*this, makePage(type));
}

// --- help ---

std::shared_ptr<ui::TableView> HelpViewController::tableView() {
    if (!tableView_) {
        const ui::Rect screen = screenBounds();
        tableView_ = std::make_shared<ui::TableView>(
            ui::Rect(0, 0, screen.width(), screen.height() - 64), ui::TableStyle::kGrouped);
        tableView_->set_data_source(weak_as<ui::TableViewDataSource>());
        tableView_->set_delegate(weak_as<ui::TableViewDelegate>());
    }
    return tableView_;
}

void HelpViewController::view_did_load() {
    ui::ViewController::view_did_load();
    set_title(localized_text("UI_MAIN_HELP"));
    selected_ = false;
    arr_ = {localized_text("UI_PRODUCT_DESCRIPTION"), localized_text("UI_APPLICATION_SCENARIOS"),
            localized_text("UI_FAQ")};
    count_ = 1;
    view()->set_background_color(ui::Color::group_table_background());
    view()->add_subview(tableView());
}

long HelpViewController::number_of_sections(ui::TableView &) {
    return 3;
}

long HelpViewController::number_of_rows(ui::TableView &, long section) {
    return section == 1 ? static_cast<long>(count_) : 1;
}

std::shared_ptr<ui::TableViewCell> HelpViewController::cell_for_row(ui::TableView &table,
                                                                    ui::IndexPath path) {
    auto cell = table.dequeue_reusable_cell("cee");
    if (!cell) {
        cell = std::make_shared<ui::TableViewCell>(ui::CellStyle::kDefault, "cee");
    }
    cell->set_selection_style(ui::CellSelectionStyle::kNone);
    std::shared_ptr<ui::Label> label = cell->text_label();
    label->set_alignment(ui::TextAlignment::kCenter);
    if (path.section == 1 && path.row == 1) {
        label->set_text(localized_text("UI_SSLVPN"));
        cell->set_background_color(ui::Color::rgb255(245, 245, 245));
    } else {
        label->set_text(arr_.at(static_cast<size_t>(path.section)));
        cell->set_background_color(ui::Color::white());
    }
    return cell;
}

double HelpViewController::height_for_header(ui::TableView &, long section) {
    return section == 0 ? 22 : 11;
}

double HelpViewController::height_for_footer(ui::TableView &, long) {
    return 11;
}

void HelpViewController::did_select_row(ui::TableView &table, ui::IndexPath path) {
    if (selected_) {
        return;
    }
    selected_ = true;
    std::weak_ptr<HelpViewController> weak = weak_as<HelpViewController>();
    ios::dispatch_after(std::chrono::duration_cast<ios::Clock::Duration>(
                            std::chrono::duration<double>(kRepeatDelaySeconds)),
                        ios::main_queue(), [weak] {
                            if (auto help = weak.lock()) {
                                help->repeatDelay();
                            }
                        });
    if (path.section == 0) {
        openPage(0);
    } else if (path.section == 2) {
        openPage(2);
    } else if (path.row == 0) {
        count_ = count_ == 1 ? 2 : 1;
        table.reload_data();
    } else {
        openPage(1);
    }
}

void HelpViewController::openPage(int64_t type) {
    pushAnimated(*this, makePage(type));
}

}  // namespace pelk::app
