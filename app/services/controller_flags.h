// A flag a screen keeps on itself: whether it put its own left bar button
// in place of the back button. Stored on the controller as a number under the
// getter's name; NO when never set.
#pragma once

#include "ios_layer/uikit/view_controller.h"

namespace pelk::app {

bool useCustomLeftBarButtonItem(ui::ViewController &vc);
void setUseCustomLeftBarButtonItem(ui::ViewController &vc, bool use);

}  // namespace pelk::app
