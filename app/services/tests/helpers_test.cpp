/*
 * Pins the results of the app's small helpers: text checks and measuring, view frame shortcuts, a
 * controller flag, and the making, scaling, cutting and loading of images. Many tests run a table
 * of inputs and expected results through a loop and stream the input into the failure text. The
 * measuring test swaps the shared text measurer and puts the default back, and the tests that
 * build views or controllers claim the UI thread first. The image tests use tiny bitmaps, so one
 * marked pixel shows where an operation moved it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/services/controller_flags.h"
#include "app/services/image_custom.h"
#include "app/services/string_custom.h"
#include "app/services/view_coordinate.h"
#include "ios_layer/uikit/ui_thread.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::app {
namespace {

TEST(StringCustom, IsValidComparesTheUntrimmedText) {
    struct Case {
        std::optional<std::string> text;
        bool valid;
    };
    // Blankness is judged on the trimmed text, but the placeholder words are compared with the
    // text as given: "(null)" is refused while " (null)" passes because of its leading space. The
    // ideographic space is three UTF-8 bytes, so trimming has to know more than ASCII blanks.
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {"", false},
        {"   ", false},
        {"\n\r\n", false},
        {" \t\xE3\x80\x80", false},  // ideographic space
        {" a ", true},
        {"(null)", false},
        {"<null>", false},
        {" (null)", true},
        {"<null> ", true},
        {"x", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isValid(c.text), c.valid) << (c.text ? "\"" + *c.text + "\"" : "nil");
    }
    // Trimming touches the two ends alone; the space between a and b stays.
    EXPECT_EQ(removeWhiteSpacesFromString(" \n a b \t"), "a b");
}

// Answers a fixed size for every text, to pin the rounding.
class FixedMeasurer : public ui::TextMeasurer {
public:
    explicit FixedMeasurer(ui::Size s) : s_(s) {}
    // The text, font and limits are ignored, so a difference between s_ and a helper's result can
    // come only from the helper's own rounding.
    ui::Size measure(std::string_view, const ui::Font &, ui::Size) const override { return s_; }

private:
    ui::Size s_;
};

TEST(StringCustom, MeasuresRoundUpInSinglePrecision) {
    struct Case {
        ui::Size measured;
        double length;
        double height;
    };
    // A fraction goes up to the next whole point, 10.2 to 11 and 0.1 to 1, while whole sizes and
    // zero stay as they are.
    const std::vector<Case> cases = {
        {{10.2, 20.4}, 11, 21},
        {{10.0, 20.0}, 10, 20},
        // 10.0000001 is 10 in single precision: no extra point.
        {{10.0000001, 0.1}, 10, 1},
        {{0, 0}, 0, 0},
    };
    for (const Case &c : cases) {
        // The measurer is shared by the callers of the text helpers, so each case replaces the one
        // before it.
        ui::set_text_measurer(std::make_shared<FixedMeasurer>(c.measured));
        EXPECT_EQ(getLengthWithHight("x", 20, ui::Font::system(17)), c.length) << c.measured.width;
        EXPECT_EQ(getHeightWithWidth("x", 100, ui::Font::system(14)), c.height)
            << c.measured.height;
    }
    // Null brings back the default measurer. The checks below need it, and without it the last
    // fixed size would leak into later tests. Three glyphs of 8.5 make 25.5, which rounds up to
    // 26.
    ui::set_text_measurer(nullptr);
    // The fixed-advance default: 8.5 points a glyph at 17 points.
    EXPECT_EQ(getLengthWithHight("abc", 20, ui::Font::system(17)), 26);
    // At 10 points a glyph advances 5, so a width of 10 holds two glyphs and four glyphs need two
    // lines.
    EXPECT_EQ(getHeightWithWidth("abcd", 10, ui::Font::system(10)), 24);  // two lines of 12
}

TEST(ViewCoordinate, ShortcutsKeepTheRestOfTheFrame) {
    ui::claim_ui_thread();
    ui::View v(ui::Rect(10, 20, 30, 40));
    // The right edge is 10 + 30 = 40, the bottom 20 + 40 = 60 and the horizontal centre 10 + 30 /
    // 2 = 25.
    EXPECT_EQ(coordinate::maxX(v), 40);
    EXPECT_EQ(coordinate::maxY(v), 60);
    EXPECT_EQ(coordinate::centerX(v), 25);
    coordinate::setX(v, 1);
    coordinate::setHeight(v, 4);
    EXPECT_EQ(v.frame(), ui::Rect(1, 20, 30, 4));
    // Centring moves the origin and keeps the height: 100 - 4 / 2 = 98. It works on the height of
    // 4 set just before, not on the first 40.
    coordinate::setCenterY(v, 100);
    EXPECT_EQ(v.frame(), ui::Rect(1, 98, 30, 4));
    // A new size leaves the origin where it is, so the view is no longer centred at 100.
    coordinate::setSize(v, ui::Size{2, 3});
    EXPECT_EQ(v.frame(), ui::Rect(1, 98, 2, 3));
    EXPECT_EQ(coordinate::minY(v), 98);
}

TEST(ControllerFlags, UnsetReadsNo) {
    ui::claim_ui_thread();
    auto vc = std::make_shared<ui::ViewController>();
    EXPECT_FALSE(useCustomLeftBarButtonItem(*vc));
    setUseCustomLeftBarButtonItem(*vc, true);
    EXPECT_TRUE(useCustomLeftBarButtonItem(*vc));
    // A stored false must read back like a flag that was never set.
    setUseCustomLeftBarButtonItem(*vc, false);
    EXPECT_FALSE(useCustomLeftBarButtonItem(*vc));
}

TEST(ImageCustom, ColourRectangleAndPixels) {
    const ui::Color blue = ui::Color::rgb255(21, 126, 251);
    auto img = image_custom::imageWithColor(blue, ui::Rect(0, 0, 3, 2));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->size(), (ui::Size{3, 2}));
    EXPECT_EQ(img->scale(), 1);
    struct Case {
        ui::Point at;
        std::optional<ui::Color> want;
    };
    // The point (2.9, 1.9) is cut to (2, 1), the last pixel of the 3 by 2 image. Cutting -0.5
    // toward zero would give the valid column 0, so a negative coordinate has to be refused
    // instead.
    const std::vector<Case> cases = {
        {{0, 0}, blue},         {{2.9, 1.9}, blue},  // cut to whole numbers
        {{3, 0}, std::nullopt},                      // x = width lies outside
        {{0, 2}, std::nullopt}, {{-0.5, 0}, std::nullopt},
    };
    for (const Case &c : cases) {
        auto got = image_custom::colorAtPixel(*img, c.at);
        // An assertion, because the lines below read c.want as soon as got holds a value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.at.x << "," << c.at.y;
        if (got) {
            // Channels are stored as bytes, so a colour may come back off by up to half a step of
            // 1/255.
            EXPECT_NEAR(got->r, c.want->r, 0.5 / 255);
            EXPECT_NEAR(got->g, c.want->g, 0.5 / 255);
            EXPECT_NEAR(got->b, c.want->b, 0.5 / 255);
            EXPECT_EQ(got->alpha, 1);
        }
    }
    // The top-left pixel is the one at (0, 0).
    ui::Image marked(2, 2, 1);
    marked.set_pixel(0, 0, ui::Pixel{255, 0, 0, 255});
    EXPECT_EQ(image_custom::colorAtPixel(marked, {0, 0}),
              std::optional<ui::Color>(ui::Color::red()));
    EXPECT_EQ(image_custom::colorAtPixel(marked, {1, 0}),
              std::optional<ui::Color>(ui::Color::clear()));
}

TEST(ImageCustom, ScalingAndCutting) {
    // The one blue pixel sits in the last column and row, so its place in each result shows how
    // the image was mapped.
    auto src = std::make_shared<ui::Image>(4, 2, 1);
    src->set_pixel(3, 1, ui::Pixel{0, 0, 255, 255});
    const image_custom::ImagePtr shared = src;
    // A width at least the image's gives the very same object.
    EXPECT_EQ(image_custom::imageWithImage(shared, 4), shared);
    EXPECT_EQ(image_custom::imageWithImage(shared, 100), shared);
    // The height follows the width: 4 by 2 becomes 2 by 1, and the blue corner has to survive as
    // the new last pixel.
    auto half = image_custom::imageWithImage(shared, 2);
    ASSERT_NE(half, shared);
    EXPECT_EQ(half->size(), (ui::Size{2, 1}));
    EXPECT_EQ(half->pixel(1, 0), (ui::Pixel{0, 0, 255, 255}));

    // Doubling both sides carries the corner from (3, 1) to (7, 3), while the opposite corner
    // stays transparent.
    auto stretched = image_custom::OriginImage(*src, ui::Size{8, 4});
    EXPECT_EQ(stretched->pixel(7, 3), (ui::Pixel{0, 0, 255, 255}));
    EXPECT_EQ(stretched->pixel(0, 0), (ui::Pixel{}));

    // The rectangle reaches past the image and is clipped to columns 2 and 3 of row 1, which gives
    // 2 by 1. The blue pixel moves to (3 - 2, 1 - 1) = (1, 0).
    auto part = image_custom::getSubImage(*src, ui::Rect(2, 1, 5, 5));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->pixel_width(), 2);
    EXPECT_EQ(part->pixel_height(), 1);
    EXPECT_EQ(part->pixel(1, 0), (ui::Pixel{0, 0, 255, 255}));
    // A rectangle with no overlap gives null, not an empty image.
    EXPECT_FALSE(image_custom::getSubImage(*src, ui::Rect(10, 10, 2, 2)));

    auto resizable = image_custom::imageWithMinimumSize(*src, ui::Size{10, 6});
    ASSERT_TRUE(resizable->cap_insets());
    // The insets are half the minimum size: 6 / 2 = 3 at top and bottom, 10 / 2 = 5 at the sides.
    EXPECT_EQ(*resizable->cap_insets(), (ui::EdgeInsets{3, 5, 3, 5}));
}

TEST(ImageCustom, ArrowsAndShapes) {
    ui::claim_ui_thread();
    // Direction 1: blank, of the given size at the screen's scale.
    auto blank = image_custom::drawRightArrowWithLength(10, 1);
    EXPECT_EQ(blank->size(), (ui::Size{10, 10}));
    EXPECT_EQ(blank->scale(), 2);
    EXPECT_TRUE(blank->is_blank());
    // Direction 0: a grey chevron through its tip (5, 5), not at (9, 5).
    auto arrow = image_custom::drawRightArrowWithLength(10, 0);
    EXPECT_FALSE(arrow->is_blank());
    // At scale 2 the 10 point image is 20 pixels wide, so the tip at (5, 5) shows at pixel (9, 9),
    // and pixel (18, 10) stands for the point (9, 5).
    EXPECT_EQ(arrow->pixel(9, 9), (ui::Pixel{174, 174, 174, 255}));
    EXPECT_EQ(arrow->pixel(18, 10), (ui::Pixel{}));
    EXPECT_EQ(arrow->pixel(1, 1), (ui::Pixel{174, 174, 174, 255}));

    // The shape keeps alpha: a half-transparent pixel gives half the colour.
    ui::Image mask(2, 1, 2);
    mask.set_pixel(0, 0, ui::Pixel{0, 0, 0, 255});
    mask.set_pixel(1, 0, ui::Pixel{0, 0, 0, 0});
    auto tinted = image_custom::imageWithColor(mask, ui::Color::red());
    EXPECT_EQ(tinted->scale(), 2);
    // The mask's own black is dropped: its alpha decides where the red goes.
    EXPECT_EQ(tinted->pixel(0, 0), (ui::Pixel{255, 0, 0, 255}));
    EXPECT_EQ(tinted->pixel(1, 0), (ui::Pixel{}));

    auto line = image_custom::drawImage();
    EXPECT_EQ(line->size(), (ui::Size{320, 64}));
    EXPECT_EQ(line->pixel(0, 0), (ui::Pixel{102, 102, 102, 255}));
    EXPECT_EQ(line->pixel(0, 2), (ui::Pixel{}));

    ui::View view(ui::Rect(5, 5, 4, 2));
    view.set_background_color(ui::Color::white());
    auto inner = std::make_shared<ui::View>(ui::Rect(2, 0, 2, 2));
    inner->set_background_color(ui::Color::black());
    view.add_subview(inner);
    // The snapshot starts at the view's own corner, so its offset of (5, 5) plays no part. Four by
    // two points give 8 by 4 pixels, and the last one, (7, 3), lies in the black subview that
    // covers the right half.
    auto snap = image_custom::getSnapshotImage(view);
    EXPECT_EQ(snap->size(), (ui::Size{4, 2}));
    EXPECT_EQ(snap->pixel(0, 0), (ui::Pixel{255, 255, 255, 255}));
    EXPECT_EQ(snap->pixel(7, 3), (ui::Pixel{0, 0, 0, 255}));
}

}  // namespace
}  // namespace pelk::app

namespace pelk::app {
namespace {

TEST(ImageCustom, PercentEscapingKeepsWhatAUrlMayHold) {
    // Characters that give a URL its structure stay, and other bytes are escaped one by one, three
    // for the CJK character. The percent sign is escaped too, so a second pass would change the
    // text again: "100%25" would become "100%2525".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"file:///a/b.png?x=1#y", "file:///a/b.png?x=1#y"},
        {"a b", "a%20b"},
        {"100%", "100%25"},
        {"图", "%E5%9B%BE"},
        {"", ""},
    };
    for (const auto &[text, escaped] : cases) {
        EXPECT_EQ(image_custom::percentEscaped(text), escaped) << text;
    }
}

TEST(ImageCustom, GetImageByUrlReadsAFileUrlsPicture) {
    pelk_test::TempDir dir{"pelk-image-url"};
    const std::string resources = PELK_APP_RESOURCES_DIR;
    const std::string mark = resources + "/select@3x.png";
    // A name that needs escaping: a space and CJK.
    const std::string copied = dir.path() + "/pic 图.png";
    std::filesystem::copy_file(mark, copied);
    struct Case {
        std::string url;
        bool image;
    };
    // An empty host and localhost both mean this machine, and a query is ignored. Another host,
    // another scheme, a bare path, a missing file, a folder and a file that is no picture each
    // give null.
    const std::vector<Case> cases = {
        {"file://" + mark, true},
        {"file://localhost" + mark, true},
        {"file://" + copied, true},
        {"file://" + mark + "?size=2", true},
        {"file://elsewhere" + mark, false},
        {"ftp://localhost" + mark, false},
        {mark, false},
        {"file://" + dir.path() + "/missing.png", false},
        {"file://" + resources + "/HardwareModel.plist", false},
        {"file://" + resources, false},
        {"", false},
    };
    for (const Case &c : cases) {
        image_custom::ImagePtr image = image_custom::getImageByURL(c.url);
        EXPECT_EQ(image != nullptr, c.image) << c.url;
        if (image) {
            // 22 x 24 points drawn at scale 3, decoded at scale 1.
            EXPECT_EQ(image->pixel_width(), 66) << c.url;
            EXPECT_EQ(image->pixel_height(), 72) << c.url;
            EXPECT_FALSE(image->is_blank());
            EXPECT_EQ(image->pixel(0, 0), ui::Pixel{}) << "the corner is transparent";
        }
    }
}

}  // namespace
}  // namespace pelk::app
