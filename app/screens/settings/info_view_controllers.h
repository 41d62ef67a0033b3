// The information screens: the about screen (logo, name, version, the
// open-source and privacy rows, the legal notice and the licence link), the
// help topics (one of which folds out a sub-topic) and the page screen that
// shows one HTML page of the app's resources in a web view.
//
//   page  opened from              Chinese file          English file
//   0     help, first topic        help_doc_page01_zh    help_doc_page01_en
//   1     help, the sub-topic      help_doc_page02_zh    help_doc_page02_en
//   2     help, third topic        help_doc_page03_zh    help_doc_page03_en
//   3     about, licence link      licenceCHN            licenceENG
//   4     about, privacy row       PrivacyCH             PrivacyEN
//   5     about, open-source row   openSource            openSource
//   else  nothing                  the licence files
//
// The Chinese file is chosen when "appLanguage" is exactly "zh-Hans".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/services/screen_foundation.h"
#include "ios_layer/uikit/table_view.h"
#include "ios_layer/uikit/view.h"

namespace pelk::app {

class HelpDetailViewController : public ui::ViewController {
public:
    // Call before the page is shown.
    void setType(int64_t type) { type_ = type; }
    int64_t type() const { return type_; }
    std::shared_ptr<ui::WebView> webView() const { return webView_; }

    // The resource file name of a page in a language ("en" or "zh-Hans").
    static std::string pageFileName(int64_t type, const std::string &language);
    // Loads the resource name.type of the main bundle into the web view,
    // with the bundle's folder as base; a missing or unreadable file loads
    // an empty page. A call before the view is loaded does nothing.
    void loadHtmlFileResource(const std::string &name, const std::string &type);

protected:
    void view_did_load() override;

private:
    int64_t type_ = 0;
    std::shared_ptr<ui::WebView> webView_;
};

class AboutViewController : public BaseViewController,
                            public ui::TableViewDataSource,
                            public ui::TableViewDelegate {
public:
    std::shared_ptr<ui::TableView> tableView();
    const std::shared_ptr<ui::Label> &rightCopyLabel1() const { return rightCopyLabel1_; }
    const std::shared_ptr<ui::Label> &rightCopyLabel2() const { return rightCopyLabel2_; }

    long number_of_rows(ui::TableView &table, long section) override;
    std::shared_ptr<ui::TableViewCell> cell_for_row(ui::TableView &table,
                                                    ui::IndexPath path) override;
    void did_select_row(ui::TableView &table, ui::IndexPath path) override;
    // The licence link's tap.
    void clickAction();

protected:
    void view_did_load() override;

private:
    void creatTableHeadView();
    void creatTableFootView();
    void openPage(int64_t type);

    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::ImageView> logoImageView_;
    std::shared_ptr<ui::Label> rightCopyLabel1_;
    std::shared_ptr<ui::Label> rightCopyLabel2_;
};

class HelpViewController : public ui::ViewController,
                           public ui::TableViewDataSource,
                           public ui::TableViewDelegate {
public:
    static constexpr double kRepeatDelaySeconds = 0.5;

    std::shared_ptr<ui::TableView> tableView();
    bool selected() const { return selected_; }
    void setSelected(bool s) { selected_ = s; }
    // Rows of the second section: 1 folded, 2 unfolded.
    int64_t count() const { return count_; }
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
    void openPage(int64_t type);

    int64_t count_ = 1;
    std::vector<std::string> arr_;
    bool selected_ = false;
    std::shared_ptr<ui::TableView> tableView_;
};

}  // namespace pelk::app
