#include "app/screens/connection/login_cell.h"

#include "app/services/string_custom.h"
#include "ios_layer/uikit/screen.h"

namespace pelk::app {
namespace {

constexpr double kLabelY = 12;
constexpr double kLabelHeight = 20;
constexpr double kLabelFontSize = 17;
constexpr double kFieldY = 7;
constexpr double kFieldHeight = 30;

}  // namespace

LoginCell::LoginCell(long loginCellType, std::string reuseIdentifier)
    : ui::TableViewCell(ui::CellStyle::kDefault, std::move(reuseIdentifier)),
      loginCellType_(loginCellType) {
    set_background_color(ui::Color::white());
    creatSubViews();
}

void LoginCell::creatSubViews() {
    nameLabel = std::make_shared<ui::Label>();
    content_view()->add_subview(nameLabel);
    if (loginCellType_ == kLabelAndField) {
        textFild = std::make_shared<ui::TextField>();
        textFild->set_alignment(ui::TextAlignment::kLeft);
        content_view()->add_subview(textFild);
    }
}

void LoginCell::layout_subviews() {
    ui::TableViewCell::layout_subviews();
    const double width = ui::Screen::main_screen().bounds().width();
    if (ui::is_pad()) {
        // On a pad the label is as wide as its text and the field takes the rest.
        const double w =
            getLengthWithHight(nameLabel->text(), kLabelHeight, ui::Font::system(kLabelFontSize));
        nameLabel->set_frame(ui::Rect(45, kLabelY, w, kLabelHeight));
        if (textFild) {
            textFild->set_frame(ui::Rect(w + 60, kFieldY, width - w - 90, kFieldHeight));
        }
        return;
    }
    nameLabel->set_frame(ui::Rect(15, kLabelY, 100, kLabelHeight));
    if (textFild) {
        textFild->set_frame(ui::Rect(120, kFieldY, width - 135, kFieldHeight));
    }
}

}  // namespace pelk::app
