// What a test's own threads are doing, read from /proc: lets a test wait
// until a thread is blocked (in a semaphore, a queue) instead of sleeping a
// fixed time and hoping it got there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace pelk_test {

// True while thread `tid` of this process sleeps in the kernel.
inline bool ThreadSleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the command name, which is in parentheses and may
    // itself hold blanks and parentheses.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// True when thread `tid` sleeps at two looks a few milliseconds apart: it is
// blocked in its wait, not held up for a moment on its way there.
inline bool ThreadBlocked(pid_t tid) {
    if (tid == 0 || !ThreadSleeping(tid)) {
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ThreadSleeping(tid);
}

}  // namespace pelk_test
