// ConnectCell: one profile row of the main screen, its check mark image on
// the left and the profile's connection name beside it.
#pragma once

#include <memory>
#include <string>

#include "ios_layer/uikit/table_view.h"
#include "ios_layer/uikit/view.h"

namespace pelk::app {

class ConnectCell : public ui::TableViewCell {
public:
    static constexpr const char *kSelectImage = "select@3x.png";

    ConnectCell(ui::CellStyle style, std::string reuseIdentifier);
    void layout_subviews() override;

    // Shows the check mark (true) or no image.
    void setChecked(bool checked);
    bool checked() const { return checked_; }

    std::shared_ptr<ui::ImageView> selectImageView;
    std::shared_ptr<ui::Label> nameLabel;

private:
    void creatSubViews();

    bool checked_ = false;
};

}  // namespace pelk::app
