#include "app/screens/connection/connect_cell.h"

#include "app/services/view_coordinate.h"
#include "ios_layer/uikit/image.h"
#include "ios_layer/uikit/screen.h"

namespace pelk::app {
namespace {

constexpr double kNameFontSize = 17;
constexpr double kImageY = 10;
constexpr double kImageWidth = 22;
constexpr double kImageHeight = 24;
constexpr double kNameGap = 15;
constexpr double kNameY = 12;
constexpr double kNameHeight = 20;
// Left margin and the width kept free right of the name (the detail button
// and the margins), on a pad and on a phone.
constexpr double kPadLeft = 45;
constexpr double kPadRight = 135;
constexpr double kPhoneLeft = 15;
constexpr double kPhoneRight = 45;
constexpr double kPhoneSeparatorLeft = 52;
// Room between the image and the name's right end.
constexpr double kNameAllowance = 20;

}  // namespace

ConnectCell::ConnectCell(ui::CellStyle style, std::string reuseIdentifier)
    : ui::TableViewCell(style, std::move(reuseIdentifier)) {
    set_background_color(ui::Color::white());
    creatSubViews();
}

void ConnectCell::creatSubViews() {
    selectImageView = std::make_shared<ui::ImageView>();
    nameLabel = std::make_shared<ui::Label>();
    nameLabel->set_font(ui::Font::system(kNameFontSize));
    content_view()->add_subview(selectImageView);
    content_view()->add_subview(nameLabel);
}

void ConnectCell::setChecked(bool checked) {
    checked_ = checked;
    // The empty name gives no image, as a cell without a check mark shows.
    selectImageView->set_image(checked ? ui::Image::named(kSelectImage) : nullptr);
}

void ConnectCell::layout_subviews() {
    ui::TableViewCell::layout_subviews();
    double left = kPhoneLeft;
    double right = kPhoneRight;
    if (ui::is_pad()) {
        left = kPadLeft;
        right = kPadRight;
    } else {
        set_separator_inset(ui::EdgeInsets{0, kPhoneSeparatorLeft, 0, 0});
    }
    const double width = ui::Screen::main_screen().bounds().width();
    selectImageView->set_frame(ui::Rect(left, kImageY, kImageWidth, kImageHeight));
    nameLabel->set_frame(ui::Rect(coordinate::maxX(*selectImageView) + kNameGap, kNameY,
                                  width - right - left - kImageWidth - kNameAllowance,
                                  kNameHeight));
}

}  // namespace pelk::app
