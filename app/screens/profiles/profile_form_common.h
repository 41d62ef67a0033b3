// Small pieces both profile forms use.
#pragma once

#include <string>

#include "ios_layer/uikit/table_view.h"
#include "ios_layer/uikit/view_controller.h"

namespace pelk::app {

// "%ld%ld" of section and row: one reuse identifier per row, so that each
// row gets its own cell back, typed text included, at every reload.
std::string rowIdentifier(ui::IndexPath path);

// An alert without title: the text as message and one OK button that only
// closes it, presented by screen, animated.
void presentMessageAlert(ui::ViewController &screen, const std::string &message);

}  // namespace pelk::app
