// Where the edit form gets the password-change form it pushes for the
// connected profile. The connection screens own that form; they set the
// factory at start-up, and tests set one that records the push.
#pragma once

#include <functional>
#include <memory>

#include "app/services/connection_configuration.h"
#include "ios_layer/uikit/view_controller.h"

namespace pelk::app {

// Makes the password-change form for the profile (its config set).
using ModifyPasswordFactory =
    std::function<std::shared_ptr<ui::ViewController>(const ConnectionConfiguration &)>;

// Replaces the factory; an empty one removes it.
void setModifyPasswordFactory(ModifyPasswordFactory factory);

// The form for the profile; nullptr when no factory is set (logged).
std::shared_ptr<ui::ViewController> makeModifyPasswordViewController(
    const ConnectionConfiguration &config);

}  // namespace pelk::app
