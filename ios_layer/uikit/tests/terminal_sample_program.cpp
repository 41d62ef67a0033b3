// The sample form on the terminal renderer, for the test that works it
// through tmux as a person would. F10 ends it.
#include "ios_layer/uikit/navigation_controller.h"
#include "ios_layer/uikit/terminal/terminal_loop.h"
#include "ios_layer/uikit/tests/sample_form.h"
#include "ios_layer/uikit/ui_thread.h"
#include "ios_layer/uikit/window.h"

int main() {
    using namespace pelk::ui;
    claim_ui_thread();
    auto window = std::make_shared<Window>();
    window->set_root_view_controller(
        NavigationController::make(std::make_shared<testing_screens::SampleForm>()));
    window->make_key_and_visible();
    term::TerminalLoop loop;
    return loop.run();
}
