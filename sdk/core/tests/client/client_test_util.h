// Start-up and log capture shared by the client-layer tests. Every test runs
// as its own process, so each may start the platform once.
#pragma once

#include "sdk/core/tests/support/engine_test_env.h"

namespace client_test {

using pelk_core_test::Eventually;
using pelk_core_test::kSoon;
using pelk_core_test::LogCapture;

// Own state folder, log capture and the CPU tick: everything a platform start
// needs; the caller then starts the platform its own way.
inline void PreparePlatform() {
    pelk_core_test::PrepareEngine("pelk-client");
}

}  // namespace client_test
