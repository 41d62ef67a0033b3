// Platform start-up: every platform service brought up in one fixed order,
// after which tasks may run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/vos_types.h"

// One start-up step: its name (for reports) and its operation.
struct VosStartStep {
    const char *name;
    uint32_t (*run)();
};

inline constexpr size_t VOS_START_STEP_NUM = 21;

// The start-up steps in their order.
extern const VosStartStep g_astVosStartSteps[VOS_START_STEP_NUM];

// Result of a second start in one process: the platform is started once.
inline constexpr vos_errcode VOS_ERRNO_START_AGAIN = VOS_ERRNO_BUSY;

// Runs every step in order, also after a failure, and adds their results
// (wrapping). Enables task dispatching only when every step gave 0. Returns the
// sum, or the first failing step's result when the failures' sum wraps to 0.
uint32_t vosStartRun(const VosStartStep *steps, size_t count);

// The platform start: vosStartRun over g_astVosStartSteps, once per process.
// A second call runs no step and returns VOS_ERRNO_START_AGAIN.
uint32_t VOS_Start();
