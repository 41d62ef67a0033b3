// Points, sizes and rectangles in points (the unit every layout constant of
// the screens is given in), with the few operations layouts use.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

namespace pelk::ui {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point &, const Point &) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size &, const Size &) = default;
};

struct Rect {
    Point origin;
    Size size;

    constexpr Rect() = default;
    constexpr Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
    constexpr Rect(Point o, Size s) : origin(o), size(s) {}

    double x() const { return origin.x; }
    double y() const { return origin.y; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    double min_x() const { return std::min(origin.x, origin.x + size.width); }
    double min_y() const { return std::min(origin.y, origin.y + size.height); }
    double max_x() const { return std::max(origin.x, origin.x + size.width); }
    double max_y() const { return std::max(origin.y, origin.y + size.height); }
    double mid_x() const { return origin.x + size.width / 2; }
    double mid_y() const { return origin.y + size.height / 2; }
    bool is_empty() const { return size.width <= 0 || size.height <= 0; }
    // Edges at min are inside, edges at max are not.
    bool contains(Point p) const {
        return p.x >= min_x() && p.x < max_x() && p.y >= min_y() && p.y < max_y();
    }

    friend bool operator==(const Rect &, const Rect &) = default;
};

struct EdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    friend bool operator==(const EdgeInsets &, const EdgeInsets &) = default;
};

// The largest finite single-precision value: the "unbounded" side of a
// measuring size.
inline constexpr double kGreatestFiniteMagnitude = 3.40282346638528859811704183484516925440e+38;

inline std::string describe(const Rect &r) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "(%g, %g, %g, %g)", r.x(), r.y(), r.width(), r.height());
    return buf;
}

}  // namespace pelk::ui
