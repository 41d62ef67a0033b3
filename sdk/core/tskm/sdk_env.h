// The one environment record of the process. The task manager keeps its task
// table here; the client layer keeps its client table beside it.
#pragma once

#include <cstdint>

#include "platform/kernel/tskm_task_record.h"

inline constexpr uint32_t SDK_ENV_TASK_NUM = 4;

struct sdk_env_record {
    uint32_t initialised;                // 1 after a successful environment start
    tskm_task *tasks[SDK_ENV_TASK_NUM];  // indexed by task type; null when not created
};

// Cleared as a whole by the shell after a logout, so a later start begins anew.
extern sdk_env_record sdk_env;
