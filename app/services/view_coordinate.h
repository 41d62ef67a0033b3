// Shortcuts on a view's frame and center, in points.
#pragma once

#include "ios_layer/uikit/view.h"

namespace pelk::app::coordinate {

double x(const ui::View &v);
double y(const ui::View &v);
double width(const ui::View &v);
double height(const ui::View &v);
ui::Size size(const ui::View &v);
double minX(const ui::View &v);
double minY(const ui::View &v);
double maxX(const ui::View &v);
double maxY(const ui::View &v);
double centerX(const ui::View &v);
double centerY(const ui::View &v);

// Each moves or resizes along one axis and keeps the rest of the frame.
void setX(ui::View &v, double x);
void setY(ui::View &v, double y);
void setWidth(ui::View &v, double width);
void setHeight(ui::View &v, double height);
void setSize(ui::View &v, ui::Size size);
void setCenterX(ui::View &v, double x);
void setCenterY(ui::View &v, double y);

}  // namespace pelk::app::coordinate
