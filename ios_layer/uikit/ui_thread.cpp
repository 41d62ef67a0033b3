/*
 * Tests the calling thread against the main-loop thread and one process-wide claimed id, and ends
 * the process on a violation.
 */
#include "ios_layer/uikit/ui_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ios_layer/foundation/dispatch.h"

namespace pelk::ui {
namespace {

// A default id equals no running thread's, so before a claim only the main-loop check can succeed.
std::atomic<std::thread::id> &claimed() {
    static std::atomic<std::thread::id> id{};
    return id;
}

}  // namespace

bool is_ui_thread() {
    return ios::is_main_thread() ||
           claimed().load(std::memory_order_acquire) == std::this_thread::get_id();
}

void claim_ui_thread() {
    claimed().store(std::this_thread::get_id(), std::memory_order_release);
}

namespace detail {

void ui_thread_violation(const char *function) {
    std::fprintf(stderr, "uikit: %s called off the main executor\n", function);
    std::abort();
}

}  // namespace detail
}  // namespace pelk::ui
