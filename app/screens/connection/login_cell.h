// LoginCell: a row of the login form, a label followed (type 0) by a text
// field.
#pragma once

#include <memory>
#include <string>

#include "ios_layer/uikit/table_view.h"
#include "ios_layer/uikit/text_field.h"

namespace pelk::app {

class LoginCell : public ui::TableViewCell {
public:
    // The kind the form uses: a label, then a text field.
    static constexpr long kLabelAndField = 0;

    // Default style, white background.
    LoginCell(long loginCellType, std::string reuseIdentifier);

    long loginCellType() const { return loginCellType_; }
    void layout_subviews() override;

    std::shared_ptr<ui::Label> nameLabel;
    // Only for kLabelAndField.
    std::shared_ptr<ui::TextField> textFild;

private:
    void creatSubViews();

    long loginCellType_;
};

}  // namespace pelk::app
