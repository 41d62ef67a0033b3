// The profile form cells: both kinds put their value controls in one column
// at the width of the longest title, on a phone and on a pad, and a cell
// holds only the views of its type.
#include "app/screens/profiles/profile_cells.h"

#include <gtest/gtest.h>

#include "ios_layer/uikit/screen.h"
#include "ios_layer/uikit/ui_thread.h"

namespace pelk::app {
namespace {

// "Connection Name" is 15 glyphs of 8.5 points at 17 points: 127.5 -> 128.
constexpr double kTitleWidth = 128;

TEST(ProfileCells, FieldsOfBothCellsShareOneColumn) {
    struct Case {
        const char *device;
        ui::ScreenConfig screen;
        ui::DeviceConfig device_config;
        double margin;
    };
    ui::DeviceConfig pad;
    pad.idiom = ui::InterfaceIdiom::kPad;
    ui::DeviceConfig mutePad = pad;
    mutePad.answers_idiom = false;  // a device that cannot say counts as a phone
    const std::vector<Case> cases = {
        {"phone 320", ui::ScreenConfig{{320, 568}, 2}, ui::DeviceConfig{}, 15},
        {"phone 375", ui::ScreenConfig{{375, 667}, 2}, ui::DeviceConfig{}, 15},
        {"pad", ui::Screen::pad_config(), pad, 45},
        {"pad without idiom", ui::ScreenConfig{{320, 568}, 2}, mutePad, 15},
    };
    ui::claim_ui_thread();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        ui::Screen::configure(c.screen);
        ui::Device::configure(c.device_config);
        const double W = c.screen.bounds.width;
        const double m = c.margin;

        ConfigCell config(ConfigCell::kFieldType, "01");
        config.layout_subviews();
        EditCell edit(ui::CellStyle::kDefault, "02");
        edit.layout_subviews();

        const ui::Rect field(kTitleWidth + 2 * m, 7, W - kTitleWidth - 3 * m, 30);
        const ui::Rect title(m, 12, kTitleWidth, 20);
        ASSERT_TRUE(config.editTextField);
        EXPECT_EQ(config.editTextField->frame(), field);
        EXPECT_EQ(edit.textFild->frame(), field);
        EXPECT_EQ(config.titleLabel->frame(), title);
        EXPECT_EQ(edit.namelabel->frame(), title);
        EXPECT_EQ(edit.textFild->alignment(), ui::TextAlignment::kRight);

        ConfigCell detail(ConfigCell::kDetailType, "00");
        detail.layout_subviews();
        ASSERT_TRUE(detail.detailLabel);
        EXPECT_EQ(detail.detailLabel->frame(), ui::Rect(W - 150 - m - 5, 12, 140, 20));
        EXPECT_EQ(detail.detailLabel->alignment(), ui::TextAlignment::kRight);
    }
    // On a phone 320 points wide: the field column starts at 158, 147 wide.
    ui::Screen::configure(ui::ScreenConfig{});
    ui::Device::configure(ui::DeviceConfig{});
    ConfigCell config(ConfigCell::kFieldType, "a");
    EditCell edit(ui::CellStyle::kDefault, "b");
    config.layout_subviews();
    edit.layout_subviews();
    EXPECT_EQ(config.editTextField->frame(), ui::Rect(158, 7, 147, 30));
    EXPECT_EQ(edit.textFild->frame(), config.editTextField->frame());
}

TEST(ProfileCells, ACellHoldsOnlyTheViewsOfItsType) {
    ui::claim_ui_thread();
    struct Case {
        long type;
        bool field;
        bool detail;
    };
    for (const Case &c : std::vector<Case>{
             {0, false, true}, {1, true, false}, {2, false, false}, {-1, false, false}}) {
        SCOPED_TRACE(c.type);
        ConfigCell cell(c.type, "x");
        cell.layout_subviews();  // lays out what is there, and only that
        EXPECT_EQ(cell.type, c.type);
        EXPECT_EQ(static_cast<bool>(cell.editTextField), c.field);
        EXPECT_EQ(static_cast<bool>(cell.detailLabel), c.detail);
        ASSERT_TRUE(cell.titleLabel);
        const size_t expected = 1 + (c.field ? 1 : 0) + (c.detail ? 1 : 0);
        EXPECT_EQ(cell.content_view()->subviews().size(), expected);
        EXPECT_EQ(cell.reuse_identifier(), "x");
    }
}

}  // namespace
}  // namespace pelk::app
