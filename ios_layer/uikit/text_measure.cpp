/*
 * Estimates the size of wrapped text without glyph data and holds the one measurer the process
 * uses. The slot and its mutex are function statics, built on first use, and both accessors take
 * the lock. text_measurer() hands out its own reference, so bounding_rect() measures after the
 * lock is released, and a measurer replaced meanwhile lives until that call ends.
 */
#include "ios_layer/uikit/text_measure.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "ios_layer/uikit/unicode_text.h"

namespace pelk::ui {
namespace {

std::mutex &measurer_mu() {
    static std::mutex mu;
    return mu;
}

std::shared_ptr<const TextMeasurer> &measurer_slot() {
    static std::shared_ptr<const TextMeasurer> slot;
    return slot;
}

}  // namespace

Size FixedAdvanceMeasurer::measure(std::string_view text, const Font &font, Size constraint) const {
    if (text.empty()) {
        return {};
    }
    // A width of zero or less means no wrapping.
    const double limit = constraint.width > 0 ? constraint.width : kGreatestFiniteMagnitude;
    double widest = 0;
    double line = 0;
    size_t lines = 1;
    for (const std::string &piece : composed_character_sequences(text)) {
        if (piece == "\n" || piece == "\r\n" || piece == "\r") {
            widest = std::max(widest, line);
            line = 0;
            ++lines;
            continue;
        }
        const double advance =
            font.point_size *
            (is_wide_character(first_code_point(piece)) ? kWideAdvance : kNarrowAdvance);
        // At point size 10 and width 12, two narrow characters reach 10 and a third would reach
        // 15, so it starts a new line. The test for line > 0 lets a character wider than the limit
        // stand alone without an empty line before it.
        if (line > 0 && line + advance > limit) {
            widest = std::max(widest, line);
            line = 0;
            ++lines;
        }
        line += advance;
    }
    widest = std::max(widest, line);
    return {widest, static_cast<double>(lines) * font.point_size * kLineHeight};
}

void set_text_measurer(std::shared_ptr<const TextMeasurer> measurer) {
    std::lock_guard<std::mutex> lock(measurer_mu());
    measurer_slot() = std::move(measurer);
}

std::shared_ptr<const TextMeasurer> text_measurer() {
    std::lock_guard<std::mutex> lock(measurer_mu());
    if (!measurer_slot()) {
        measurer_slot() = std::make_shared<FixedAdvanceMeasurer>();
    }
    return measurer_slot();
}

Rect bounding_rect(std::string_view text, const Font &font, Size constraint) {
    return Rect(Point{}, text_measurer()->measure(text, font, constraint));
}

}  // namespace pelk::ui
