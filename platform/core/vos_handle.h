// Handles and names: small numbers that stand for a named owner inside the
// platform (a module, a reserved process slot, the platform itself). Memory
// partitions record the owner handle of every block and print its name in
// their reports. Handles are never released.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/vos_types.h"

inline constexpr uint32_t VOS_HANDLE_NAME_LEN = 32;       // buffer, 31 characters and NUL
inline constexpr uint32_t VOS_HANDLE_HASH_SIZE = 1024;    // buckets of the name hash
inline constexpr uint32_t VOS_HANDLE_ARRAY_STEP = 1024;   // start size and growth of the array
inline constexpr uint32_t VOS_HANDLE_MAX_VALID = 0xFFFE;  // highest handle ever handed out
inline constexpr uint32_t VOS_HANDLE_PID_BUTT = 100;      // reserved process slots 0..99
inline constexpr uint32_t HANDLE_MAX_MODREG = 8;
inline constexpr uint32_t VOS_HANDLE_MAGIC = 0x3C5E763E;

inline constexpr vos_errcode VOS_ERRNO_HANDLE_EXIST = 0x210213E8;    // name already registered
inline constexpr vos_errcode VOS_ERRNO_HANDLE_NO_FREE = 0x210213E9;  // no free handle number

// Builds the registry and registers "vos.sys" (0), "vos.pid.reserve1$" to
// "vos.pid.reserve99$" (1..99) and "vos.handle.invalid" (100). A second call
// changes nothing and returns 0.
vos_errcode vosHandleInit(void *arg);
// Registers name and hands out a new handle number.
vos_errcode VOS_HandleInitialize(const char *name, uint32_t *handle);
// The handle registered for name (first 31 characters compared); 22 if none.
vos_errcode VOS_HandleGetByName(const char *name, uint32_t *handle);
// Copies the handle's name into name[VOS_HANDLE_NAME_LEN]; the handle number is
// taken modulo 0x10000.
vos_errcode VOS_HandleNameGet(uint32_t handle, char *name);
// Registers a module for a per-handle data slot; indexes run from 1 to 8.
vos_errcode VOS_HandleModReg(const char *name, uint32_t *index);
// ELF symbol hash over the first min(length, 32) bytes taken as signed chars.
uint32_t vosHandleHashKeyGet(const char *name, size_t length);

// Registry figures for diagnostics, read under the registry lock.
uint32_t vosHandleArraySlots();  // m_uiHandleCBCnt
uint32_t vosHandleInvalid();     // m_uiInvalidHandle
