// The alerts of the connection forms: no title, the text as message, one
// default-style button titled with the text of UI_CHANGEPWD_PUSHBUTTON_OK.
#pragma once

#include <functional>
#include <string>

#include "ios_layer/uikit/view_controller.h"

namespace pelk::app {

// Presents the alert from screen, animated; onOk (may be empty) runs after
// the button. False when the screen cannot present now.
bool presentConnectionAlert(ui::ViewController &screen, std::string message,
                            std::function<void()> onOk);

}  // namespace pelk::app
