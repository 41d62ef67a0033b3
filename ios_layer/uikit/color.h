// Colours as four components from 0 to 1, in the device RGB space.
#pragma once

#include <string>

namespace pelk::ui {

struct Color {
    double r = 0;
    double g = 0;
    double b = 0;
    double alpha = 1;

    // Components in 0..255 (alpha in 0..1), as the screens give them.
    static Color rgb255(double red, double green, double blue, double a = 1) {
        return Color{red / 255, green / 255, blue / 255, a};
    }
    static Color white_level(double white, double a = 1) { return Color{white, white, white, a}; }

    static Color black() { return {0, 0, 0, 1}; }
    static Color white() { return {1, 1, 1, 1}; }
    static Color clear() { return {0, 0, 0, 0}; }
    static Color gray() { return white_level(0.5); }
    static Color light_gray() { return white_level(2.0 / 3.0); }
    static Color dark_gray() { return white_level(1.0 / 3.0); }
    static Color red() { return {1, 0, 0, 1}; }
    static Color blue() { return {0, 0, 1, 1}; }
    // Background of grouped tables.
    static Color group_table_background() { return rgb255(239, 239, 244); }

    friend bool operator==(const Color &, const Color &) = default;
};

}  // namespace pelk::ui
