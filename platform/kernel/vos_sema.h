// Semaphores. The kernel hands out counting and binary semaphores as handles
// (pointers to a control block checked by a magic word); the numbered layer
// keeps 400 kernel semaphores in a table and gives callers ids 1 to 400.
#pragma once

#include <cstdint>

#include "platform/base/vos_types.h"

// Magic word of a live semaphore block.
inline constexpr uint32_t VOS_SEMA_MAGIC = 0x1A2B3C4E;
// Numbered semaphores: ids 1 to VOS_MAX_SEMA4.
inline constexpr uint32_t VOS_MAX_SEMA4 = 400;
// Semaphore kinds stored in the block.
inline constexpr uint32_t VOS_SEMA_BINARY = 0;
inline constexpr uint32_t VOS_SEMA_COUNTING = 1;

struct vos_sema_cb;
using vos_sm_id = uint32_t;

// Creates a counting semaphore with the given count (at most 0x7FFFFFFF).
vos_errcode VOS_SemaCreate(const char *name, uint32_t init_count, uint32_t flags,
                           vos_sema_cb **sem);
// Creates a binary semaphore; the initial count must be 0 or 1.
vos_errcode VOS_SemaBCreate(const char *name, uint32_t init_count, uint32_t flags,
                            vos_sema_cb **sem);
// Takes one count, waiting while there is none; timeout_ms 0 waits without
// limit, otherwise 109 once the time has run out (measured on the monotonic
// clock). A task deleted by another task ends here instead of waiting.
vos_errcode VOS_SemaP(vos_sema_cb *sem, uint32_t timeout_ms);
// Takes one count if there is one, else 16 at once.
vos_errcode VOS_SemaAsynP(vos_sema_cb *sem);
// Gives one count and wakes one waiter.
vos_errcode VOS_SemaV(vos_sema_cb *sem);
// Destroys the semaphore; refused with 16 while a thread waits on it.
vos_errcode VOS_SemaDelete(vos_sema_cb *sem);
// Start-up of the kernel; 0.
vos_errcode vosSemaInit();

// Start-up of the numbered layer; 0, or 12.
vos_errcode Sema4Init();
// Creates a counting semaphore under the lowest free id 1..400. Flags with
// both bit 0 and bit 1 set are refused (22).
vos_errcode VOS_SmCCreate(const char *name, uint32_t init_count, uint32_t flags, vos_sm_id *id);
vos_errcode VOS_SmP(vos_sm_id id, uint32_t timeout_ms);
vos_errcode VOS_Sm_AsyP(vos_sm_id id, uint32_t unused1, uint32_t unused2);
vos_errcode VOS_SmV(vos_sm_id id);
vos_errcode VOS_SmDelete(vos_sm_id id);
