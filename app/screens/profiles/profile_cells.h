// The cells of the profile forms: a title and one value control in a row.
// ConfigCell serves the new-profile form, EditCell the edit form. Both place
// their views by one rule at every layout, so that the value controls of
// all rows line up at the width of the longest title, "Connection Name":
//
//   title        x = m, y = 12, width w, height 20
//   text field   x = w + 2m, y = 7, width W - w - 3m, height 30
//   detail text  x = W - 150 - m - 5, y = 12, width 140, height 20
//                (ConfigCell of type 0)
//
// with m the margin (45 on a pad, 15 on a phone), w the width of "Connection
// Name" in the 17-point system font and W the width of the screen.
#pragma once

#include <memory>
#include <string>

#include "ios_layer/uikit/table_view.h"
#include "ios_layer/uikit/text_field.h"

namespace pelk::app {

class ConfigCell : public ui::TableViewCell {
public:
    enum Type : long {
        kDetailType = 0,  // a right-aligned detail text
        kFieldType = 1,   // a text field
    };

    // Default style; the views of type are made at once. Other types get
    // the title only.
    ConfigCell(long type, std::string reuseIdentifier);
    void layout_subviews() override;

    std::shared_ptr<ui::Label> titleLabel;
    // Type 1 only.
    std::shared_ptr<ui::TextField> editTextField;
    // Type 0 only.
    std::shared_ptr<ui::Label> detailLabel;
    long type = kDetailType;

private:
    void creatSubViews();
};

class EditCell : public ui::TableViewCell {
public:
    EditCell(ui::CellStyle style, std::string reuseIdentifier);
    void layout_subviews() override;

    std::shared_ptr<ui::Label> namelabel;
    // Right-aligned text.
    std::shared_ptr<ui::TextField> textFild;

private:
    void creatSubViews();
};

}  // namespace pelk::app
