#include "app/pelkclient/root_screen.h"

#include "app/screens/settings/set_view_controller.h"

namespace pelk::app {

RootScreenFactory mainScreenFactory() {
    return [] { return std::make_shared<SetViewController>(); };
}

}  // namespace pelk::app
