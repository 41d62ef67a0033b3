// Compatibility memory and locks: the small, stable API that engine code uses
// for its memory (VOS_Malloc/VOS_Free under a module id) and plain mutexes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/base/vos_types.h"

// Size of the block that holds one compatibility lock.
inline constexpr size_t VOS_COMPAT_LOCK_SIZE = 64;

// Partitions of the compatibility calls: the block partition (VOS_Malloc,
// VOS_Mem_Calloc, VOS_Mem_ReMalloc), the dynamic partition (VOS_RawMalloc) and
// one that no call uses. All are the system partition after KZQ_MemInit.
extern std::atomic<uint8_t> g_ucKzqBlockPtNo;
extern std::atomic<uint8_t> g_ucKzqDynamicPtNo;
extern std::atomic<uint8_t> g_ucKzqStaticPtNo;

uint32_t KZQ_MemInit(void *arg);

// Owner handle of a module id: its two 16-bit halves swapped.
constexpr uint32_t VOS_ConverMIDTOHandle(uint32_t mid) {
    return ((mid & 0xFFFFu) << 16) | (mid >> 16);
}

void *VOS_Malloc(uint32_t mid, size_t size);
void *VOS_RawMalloc(uint32_t mid, uint32_t unused, size_t size);
void *VOS_Mem_Calloc(uint32_t mid, uint32_t unused, size_t size);
void *VOS_Mem_ReMalloc(void *block, size_t size);
uint32_t VOS_Free(void *block);
uint32_t VOS_Mem_GetRef(void *block, uint32_t *count);
// 0 and *result = VOS_MemCmp(a, b, length); -1 when a, b or result is null.
int32_t VOS_Mem_Cmp(const void *a, const void *b, size_t length, int32_t *result);
// Copies min(length, dest_size) bytes: 0; length 0 gives 0 without copying;
// -1 for a null destination or source, or a destination size of 0.
int32_t VOS_Mem_Copy_Safe(void *dest, size_t dest_size, const void *src, size_t length);

// A new non-recursive (error-checking) lock, or null.
void *VOS_LockInit();
// The mutex call's result; a second take by the holder gives EDEADLK.
uint32_t VOS_LockLock(void *lock);
uint32_t VOS_LockUnLock(void *lock);
// Destroys the mutex and frees the block: 0. 14 when the mutex cannot be
// destroyed (it is still held); the block then stays allocated, since its
// holder will still unlock it.
uint32_t VOS_LockDestroy(void *lock);

inline uint32_t VOS_Lock(void *lock) {
    return VOS_LockLock(lock);
}
inline uint32_t VOS_UnLock(void *lock) {
    return VOS_LockUnLock(lock);
}
