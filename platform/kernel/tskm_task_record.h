// The task manager's record of one SDK task. Shared with the task kernel,
// which stores the new thread's handle into the record's thread field when it
// creates a task named "CADM", "VNET", "IPSC", "CPFM", "CNEM" or "CEPS" whose
// first task argument points at such a record. The store happens before the
// task's start event, so the field is set before the task's entry runs.
#pragma once

#include <pthread.h>

#include <cstdint>

// Task states, read and written with VOS_AtomicGet and VOS_AtomicSet.
inline constexpr uint32_t TSKM_TASK_CREATED = 0;
inline constexpr uint32_t TSKM_TASK_RUNNING = 1;
inline constexpr uint32_t TSKM_TASK_EXITED = 2;

struct tskm_task {
    uint32_t type;      // task type 0..3
    char name[5];       // at most 4 characters and a terminating zero
    uint32_t task_id;   // platform task id
    uint32_t state;     // TSKM_TASK_*
    uint32_t queue_id;  // the task's queue
    pthread_t thread;   // written by the task kernel, never by the task manager
    int32_t (*init)(uint32_t task_id, uint32_t queue_id);  // 0 on success; may be absent
    void (*run)(uint32_t task_id, uint32_t queue_id);      // absent: the queue loop runs
    void (*uninit)(uint32_t task_id);                      // may be absent
};
