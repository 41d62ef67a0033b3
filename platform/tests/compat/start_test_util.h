// A whole platform start for the tests that need the running clock. Every
// test runs in its own process, so each may start the platform once.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/clock/vos_cputick.h"
#include "platform/compat/vos_start.h"

namespace start_test {

// Gives the process its own state folder, so that the log start-up writes
// nowhere else.
inline void UsePrivateStateFolder() {
    char path[] = "/tmp/pelk-compat-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    ASSERT_EQ(setenv("PELK_HOME", path, 1), 0);
}

inline void StartPlatform() {
    UsePrivateStateFolder();
    vosGetCpuTick_SetCallBack(vosMonotonicCpuTick);
    ASSERT_EQ(VOS_Start(), 0u);
}

}  // namespace start_test
