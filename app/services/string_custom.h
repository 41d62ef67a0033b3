// Input checks and text measuring on strings, shared by the forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ios_layer/uikit/geometry.h"
#include "ios_layer/uikit/text_measure.h"

namespace pelk::app {

// The text without whitespace and line breaks at either end.
std::string removeWhiteSpacesFromString(std::string_view text);

// Whether the user entered something: NO when the trimmed text is empty or
// the text itself is "(null)" or "<null>"; a missing text (nullopt) is NO.
bool isValid(std::string_view text);
bool isValid(const std::optional<std::string> &text);

// The bounding rectangle of the text for size, lines from the top.
ui::Rect getRectWithSize(std::string_view text, ui::Size size, const ui::Font &font);
// The width for (unbounded, height), in single precision, rounded up.
double getLengthWithHight(std::string_view text, double height, const ui::Font &font);
// The height for (width, unbounded), rounded up the same way.
double getHeightWithWidth(std::string_view text, double width, const ui::Font &font);

}  // namespace pelk::app
