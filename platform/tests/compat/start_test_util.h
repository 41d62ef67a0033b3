// A whole platform start for the tests that need the running clock. Every
// test runs in its own process, so each may start the platform once.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/clock/vos_cputick.h"
#include "platform/compat/vos_start.h"
#include "platform/tests/support/temp_dir.h"

namespace start_test {

// Gives the process its own state folder, so that the log start-up writes
// nowhere else; the folder goes when the process ends.
inline void UsePrivateStateFolder() {
    ASSERT_TRUE(pelk_test::UseProcessStateFolder("pelk-compat"));
}

inline void StartPlatform() {
    UsePrivateStateFolder();
    vosGetCpuTick_SetCallBack(vosMonotonicCpuTick);
    ASSERT_EQ(VOS_Start(), 0u);
}

}  // namespace start_test
