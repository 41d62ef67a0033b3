// Administration module CADM, module 2 and task 0: the hub through which every
// client request and every module result passes.
#pragma once

#include <cstdint>

#include "sdk/core/client/sched_mreg.h"

// Task entries.
int32_t cadm_task_init(uint32_t task_id, uint32_t queue_id);
void cadm_task_uninit(uint32_t task_id);

// Module entries.
int32_t cadm_module_register(const mreg_mod *row);
int32_t cadm_module_proc(void *message);
int32_t cadm_ioctl_proc(const sched_rpc_msg *request);

// Task handlers.
int32_t cadm_ioctl_syncresp(void *request, uint32_t length);
int32_t cadm_bizev_proc(void *event);

// The single entry through which a module reports a result, from any thread.
int32_t cadm_bizmsg_callback(uint32_t client_id, uint32_t module, uint32_t type, uint32_t code);

// Seams filled by later code: the information requests (29, 30, 34 to 38) and
// the business-control handling of the exit protocol. Until they are set,
// information requests give 0 without writing and business-control messages
// are refused as unknown.
using cadm_info_proc_fn = int32_t (*)(wsdk_client *client, const sched_rpc_msg *request);
void cadm_info_proc_set(cadm_info_proc_fn proc);
using cadm_bizctl_proc_fn = int32_t (*)(void *message);
void cadm_bizctl_proc_set(cadm_bizctl_proc_fn proc);
