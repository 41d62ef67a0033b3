#include "app/screens/profiles/profile_cells.h"

#include "app/services/screen_foundation.h"
#include "app/services/string_custom.h"
#include "ios_layer/uikit/screen.h"

namespace pelk::app {
namespace {

// The longest title of the forms sets the column of the value controls.
constexpr const char *kLongestTitle = "Connection Name";
constexpr double kTitleFontSize = 17;
constexpr double kTitleY = 12;
constexpr double kTitleHeight = 20;
constexpr double kFieldY = 7;
constexpr double kFieldHeight = 30;
constexpr double kDetailWidth = 140;
constexpr double kDetailReserve = 150;
constexpr double kDetailInset = 5;

struct Columns {
    ui::Rect title;
    ui::Rect field;
    ui::Rect detail;
};

Columns columns() {
    const double m = cellPad();
    const double w =
        getLengthWithHight(kLongestTitle, kTitleHeight, ui::Font::system(kTitleFontSize));
    const double W = ui::Screen::main_screen().bounds().width();
    return Columns{
        ui::Rect(m, kTitleY, w, kTitleHeight),
        ui::Rect(w + 2 * m, kFieldY, W - w - 3 * m, kFieldHeight),
        ui::Rect(W - kDetailReserve - m - kDetailInset, kTitleY, kDetailWidth, kTitleHeight),
    };
}

}  // namespace

ConfigCell::ConfigCell(long cellType, std::string reuseIdentifier)
    : ui::TableViewCell(ui::CellStyle::kDefault, std::move(reuseIdentifier)), type(cellType) {
    creatSubViews();
}

void ConfigCell::creatSubViews() {
    titleLabel = std::make_shared<ui::Label>();
    content_view()->add_subview(titleLabel);
    if (type == kDetailType) {
        detailLabel = std::make_shared<ui::Label>();
        detailLabel->set_alignment(ui::TextAlignment::kRight);
        content_view()->add_subview(detailLabel);
    } else if (type == kFieldType) {
        editTextField = std::make_shared<ui::TextField>();
        content_view()->add_subview(editTextField);
    }
}

void ConfigCell::layout_subviews() {
    ui::TableViewCell::layout_subviews();
    const Columns c = columns();
    titleLabel->set_frame(c.title);
    if (editTextField) {
        editTextField->set_frame(c.field);
    }
    if (detailLabel) {
        detailLabel->set_frame(c.detail);
    }
}

EditCell::EditCell(ui::CellStyle style, std::string reuseIdentifier)
    : ui::TableViewCell(style, std::move(reuseIdentifier)) {
    set_background_color(ui::Color::white());
    creatSubViews();
}

void EditCell::creatSubViews() {
    namelabel = std::make_shared<ui::Label>();
    content_view()->add_subview(namelabel);
    textFild = std::make_shared<ui::TextField>();
    textFild->set_alignment(ui::TextAlignment::kRight);
    content_view()->add_subview(textFild);
}

void EditCell::layout_subviews() {
    ui::TableViewCell::layout_subviews();
    const Columns c = columns();
    namelabel->set_frame(c.title);
    textFild->set_frame(c.field);
}

}  // namespace pelk::app
