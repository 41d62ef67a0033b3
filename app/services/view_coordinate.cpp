/*
 * Reads and writes single coordinates of a view through its frame or center. The setters copy the
 * current frame, change one part and give the whole rectangle back to set_frame, so the view
 * itself applies the change; nothing is kept here between calls.
 */
#include "app/services/view_coordinate.h"

namespace pelk::app::coordinate {

double x(const ui::View &v) {
    return v.frame().x();
}
double y(const ui::View &v) {
    return v.frame().y();
}
double width(const ui::View &v) {
    return v.frame().width();
}
double height(const ui::View &v) {
    return v.frame().height();
}
ui::Size size(const ui::View &v) {
    return v.frame().size;
}
double minX(const ui::View &v) {
    return v.frame().min_x();
}
double minY(const ui::View &v) {
    return v.frame().min_y();
}
double maxX(const ui::View &v) {
    return v.frame().max_x();
}
double maxY(const ui::View &v) {
    return v.frame().max_y();
}
double centerX(const ui::View &v) {
    return v.center().x;
}
double centerY(const ui::View &v) {
    return v.center().y;
}

// Moves without resizing: x 30 on a frame at (10, 20) sized 100 by 50 gives (30, 20), still 100 by
// 50.
void setX(ui::View &v, double x) {
    ui::Rect f = v.frame();
    f.origin.x = x;
    v.set_frame(f);
}
void setY(ui::View &v, double y) {
    ui::Rect f = v.frame();
    f.origin.y = y;
    v.set_frame(f);
}
// The origin stays, so the view does not resize about its center.
void setWidth(ui::View &v, double width) {
    ui::Rect f = v.frame();
    f.size.width = width;
    v.set_frame(f);
}
void setHeight(ui::View &v, double height) {
    ui::Rect f = v.frame();
    f.size.height = height;
    v.set_frame(f);
}
void setSize(ui::View &v, ui::Size size) {
    ui::Rect f = v.frame();
    f.size = size;
    v.set_frame(f);
}
// Goes through set_center, with the other axis read back from the view.
void setCenterX(ui::View &v, double x) {
    v.set_center(ui::Point{x, v.center().y});
}
void setCenterY(ui::View &v, double y) {
    v.set_center(ui::Point{v.center().x, y});
}

}  // namespace pelk::app::coordinate
