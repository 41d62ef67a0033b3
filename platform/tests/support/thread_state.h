// What a test's own threads are doing, read from /proc: lets a test wait
// until a thread is blocked (in a semaphore, a queue) instead of sleeping a
// fixed time and hoping it got there.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace pelk_test
