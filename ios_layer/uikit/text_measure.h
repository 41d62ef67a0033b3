// Fonts and text measuring. The screens size labels by the width their text
// takes; headless there is no glyph data, so the default measurer gives every
// composed character a fixed advance (half the point size, a whole one for
// wide East Asian characters) and lines 1.2 times the point size apart. A test
// or the terminal renderer installs another measurer.
#pragma once

#include <memory>
#include <string_view>

#include "ios_layer/uikit/geometry.h"

namespace pelk::ui {

struct Font {
    double point_size = 17;
    bool bold = false;

    static Font system(double size) { return Font{size, false}; }
    static Font bold_system(double size) { return Font{size, true}; }
    friend bool operator==(const Font &, const Font &) = default;
};

class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    // The size text takes in font when lines wrap at constraint.width: the
    // widest line, and the number of lines times the line height. Lines break
    // at line breaks and between composed characters. Empty text is (0, 0).
    virtual Size measure(std::string_view text, const Font &font, Size constraint) const = 0;
};

class FixedAdvanceMeasurer final : public TextMeasurer {
public:
    static constexpr double kNarrowAdvance = 0.5;  // of the point size
    static constexpr double kWideAdvance = 1.0;
    static constexpr double kLineHeight = 1.2;

    Size measure(std::string_view text, const Font &font, Size constraint) const override;
};

// The process's measurer; nullptr restores the fixed-advance one.
void set_text_measurer(std::shared_ptr<const TextMeasurer> measurer);
std::shared_ptr<const TextMeasurer> text_measurer();

// The bounding rectangle of text for a size, at origin (0, 0).
Rect bounding_rect(std::string_view text, const Font &font, Size constraint);

}  // namespace pelk::ui
