// Helpers of the VPN framework's tests: private temporary folders, scoped
// environment variables, and waiting for events with a generous bound.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/eventually.h"
#include "platform/tests/support/temp_dir.h"
#include "platform/tests/support/recorder.h"
#include "platform/tests/support/scoped_env.h"

namespace pelk::ios::test {

// Long enough for a loaded sanitizer build; reached only when a test fails.
constexpr std::chrono::seconds kEventBound{60};

class TempDir : public pelk_test::TempDir {
public:
    TempDir() : pelk_test::TempDir("pelk-ne") { EXPECT_FALSE(path().empty()); }
};

using pelk_test::ScopedEnv;

using pelk_test::Recorder;

// Waits until check() holds, looking again each time after a short pause
// (for state that announces no event, such as a file's contents).
inline bool eventually(const std::function<bool()> &check) {
    return pelk_test::Eventually(check, kEventBound, std::chrono::milliseconds(20));
}

}  // namespace pelk::ios::test
