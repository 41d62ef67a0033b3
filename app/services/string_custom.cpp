/*
 * Trims and checks entered text and measures it for layout. Both length functions go through
 * getRectWithSize, leaving one dimension practically unbounded and returning the other in whole
 * points.
 */
#include "app/services/string_custom.h"

#include <cmath>

#include "ios_layer/foundation/string_values.h"

namespace pelk::app {

std::string removeWhiteSpacesFromString(std::string_view text) {
    return std::string(ios::trim_whitespace_and_newlines(text));
}

bool isValid(std::string_view text) {
    if (ios::trim_whitespace_and_newlines(text).empty()) {
        return false;
    }
    // Compared with the text as given: " (null)" is a valid entry.
    return text != "(null)" && text != "<null>";
}

// An absent text is invalid, just like a blank one.
bool isValid(const std::optional<std::string> &text) {
    return text.has_value() && isValid(std::string_view(*text));
}

ui::Rect getRectWithSize(std::string_view text, ui::Size size, const ui::Font &font) {
    return ui::bounding_rect(text, font, size);
}

double getLengthWithHight(std::string_view text, double height, const ui::Font &font) {
    const ui::Rect r = getRectWithSize(text, ui::Size{ui::kGreatestFiniteMagnitude, height}, font);
    // The cast to float drops tiny excesses before rounding up: 100.0000001 becomes 100, not 101,
    // while 100.2 becomes 101.
    return std::ceil(static_cast<float>(r.width()));
}

double getHeightWithWidth(std::string_view text, double width, const ui::Font &font) {
    const ui::Rect r = getRectWithSize(text, ui::Size{width, ui::kGreatestFiniteMagnitude}, font);
    return std::ceil(static_cast<float>(r.height()));
}

}  // namespace pelk::app
