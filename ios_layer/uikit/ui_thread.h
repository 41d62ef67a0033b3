// Views, controllers, alerts and the driver belong to the main executor: the
// thread running the main run loop (ios_layer/foundation/dispatch.h), or the
// thread that claimed the interface before any loop runs (the program's main
// thread during start-up, a test's thread). Work from other threads reaches
// the interface through dispatch_async(main_queue(), ...). Debug builds check
// this on every call that changes the interface.
#pragma once

namespace pelk::ui {

// True on the thread running the main run loop, and on the claiming thread.
bool is_ui_thread();

// The calling thread becomes the interface's thread as well (the one running
// the main loop always is). A later claim replaces an earlier one.
void claim_ui_thread();

namespace detail {
[[noreturn]] void ui_thread_violation(const char *function);
}

}  // namespace pelk::ui

#ifdef NDEBUG
#define PELK_UI_ASSERT_MAIN() ((void)0)
#else
#define PELK_UI_ASSERT_MAIN()                                  \
    do {                                                       \
        if (!::pelk::ui::is_ui_thread()) {                     \
            ::pelk::ui::detail::ui_thread_violation(__func__); \
        }                                                      \
    } while (0)
#endif
