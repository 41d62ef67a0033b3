// The sample form on the terminal renderer, for the test that works it
// through tmux as a person would. F10 ends it. With PELK_SAMPLE_REPORT set
// to a file, it writes there at its end how often its main run loop woke
// ("wakeups N") and what the form saw ("event ..." a line each).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/uikit/navigation_controller.h"
#include "ios_layer/uikit/terminal/terminal_loop.h"
#include "ios_layer/uikit/tests/sample_form.h"
#include "ios_layer/uikit/ui_thread.h"
#include "ios_layer/uikit/window.h"

int main() {
    using namespace pelk::ui;
    claim_ui_thread();
    auto window = std::make_shared<Window>();
    auto form = std::make_shared<testing_screens::SampleForm>();
    window->set_root_view_controller(NavigationController::make(form));
    window->make_key_and_visible();
    term::TerminalLoop loop;
    const int rc = loop.run();
    if (const char *path = std::getenv("PELK_SAMPLE_REPORT")) {
        if (FILE *out = std::fopen(path, "w")) {
            std::fprintf(out, "wakeups %llu\n",
                         static_cast<unsigned long long>(pelk::ios::main_run_loop().wakeups()));
            for (const std::string &event : form->events)
                std::fprintf(out, "event %s\n", event.c_str());
            std::fclose(out);
        }
    }
    return rc;
}
