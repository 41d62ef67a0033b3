// The screen pelkclient starts with, as the root of its navigation
// controller.
#pragma once

#include "app/pelkclient/app_delegate.h"

namespace pelk::app {

RootScreenFactory mainScreenFactory();

}  // namespace pelk::app
