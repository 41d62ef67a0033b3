// Rows of the task table: the name and entry functions of each SDK task type,
// from which tskm_task_easycreate creates a task. The registries install the
// real table at start-up; tests install rows of their own.
#pragma once

#include <cstdint>

#include "sdk/core/tskm/tskm.h"

inline constexpr uint32_t MREG_TASK_NAME_SIZE = 12;

struct mreg_task {
    uint32_t type;
    char name[MREG_TASK_NAME_SIZE];
    tskm_init_fn init;
    tskm_run_fn run;
    tskm_uninit_fn uninit;
};

// Installs the table tskm_task_easycreate reads (count rows, kept by pointer:
// the rows must outlive every creation). Null or 0 removes it. Call before any
// task is created.
void tskm_task_rows_set(const mreg_task *rows, uint32_t count);
