#include "app/pelkclient/root_screen.h"

#include "app/screens/connection/connect_view_controller.h"

namespace pelk::app {

RootScreenFactory mainScreenFactory() {
    return [] { return std::make_shared<ConnectViewController>(); };
}

}  // namespace pelk::app
