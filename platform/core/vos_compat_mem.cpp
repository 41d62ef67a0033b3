/*
 * Routes the compatibility calls for memory and locks to the partition allocator and the platform
 * mutex. Allocations read their partition number from shared atomics at each call, and a lock is a
 * mutex placed in a block from the same allocator, so creating and destroying one also allocates
 * and frees.
 */
#include "platform/core/vos_compat_mem.h"

#include <cstring>

#include "platform/core/osal_lock.h"
#include "platform/safec/safec.h"
#include "platform/core/vos_mempt.h"

std::atomic<uint8_t> g_ucKzqBlockPtNo{0};
std::atomic<uint8_t> g_ucKzqDynamicPtNo{0};
std::atomic<uint8_t> g_ucKzqStaticPtNo{0};

static_assert(sizeof(osal_lock) <= VOS_COMPAT_LOCK_SIZE, "a lock must fit its block");

// The numbers start out as 0 as well, so an allocation made before this call uses the same
// partition.
uint32_t KZQ_MemInit(void * /*arg*/) {
    g_ucKzqBlockPtNo.store(0, std::memory_order_release);
    g_ucKzqDynamicPtNo.store(0, std::memory_order_release);
    g_ucKzqStaticPtNo.store(0, std::memory_order_release);
    return 0;
}

// The owner handle is the module id with its halves swapped: 0x00012102 becomes 0x21020001.
void *VOS_Malloc(uint32_t mid, size_t size) {
    return VOS_MemAlloc(VOS_ConverMIDTOHandle(mid),
                        g_ucKzqBlockPtNo.load(std::memory_order_acquire), size);
}

void *VOS_RawMalloc(uint32_t mid, uint32_t /*unused*/, size_t size) {
    return VOS_MemAlloc(VOS_ConverMIDTOHandle(mid),
                        g_ucKzqDynamicPtNo.load(std::memory_order_acquire), size);
}

void *VOS_Mem_Calloc(uint32_t mid, uint32_t /*unused*/, size_t size) {
    void *block = VOS_Malloc(mid, size);
    if (block != nullptr) {
        (void)VOS_memset_s(block, size, 0, size);
    }
    return block;
}

void *VOS_Mem_ReMalloc(void *block, size_t size) {
    return VOS_MemReAlloc(0, g_ucKzqBlockPtNo.load(std::memory_order_acquire), block, size);
}

uint32_t VOS_Free(void *block) {
    return VOS_MemFree(0, block);
}

uint32_t VOS_Mem_GetRef(void *block, uint32_t *count) {
    return VOS_MemRefGet(block, count);
}

int32_t VOS_Mem_Cmp(const void *a, const void *b, size_t length, int32_t *result) {
    if (a == nullptr || b == nullptr || result == nullptr) {
        return -1;
    }
    *result = VOS_MemCmp(a, b, length);
    return 0;
}

int32_t VOS_Mem_Copy_Safe(void *dest, size_t dest_size, const void *src, size_t length) {
    if (length == 0) {
        return 0;
    }
    // Length 0 has already succeeded, even with null pointers. From here, 10 bytes into a
    // destination of 4 copy 4 and still give 0. The ranges may overlap, as memmove does the copy.
    if (dest == nullptr || src == nullptr || dest_size == 0) {
        return -1;
    }
    // A destination smaller than the length is filled and the rest dropped.
    std::memmove(dest, src, length < dest_size ? length : dest_size);
    return 0;
}

void *VOS_LockInit() {
    void *block = VOS_Malloc(0, VOS_COMPAT_LOCK_SIZE);
    if (block == nullptr) {
        return nullptr;
    }
    (void)VOS_memset_s(block, VOS_COMPAT_LOCK_SIZE, 0, VOS_COMPAT_LOCK_SIZE);
    // A host mutex must stay at the address where it was initialised, so this block must not be
    // moved with VOS_Mem_ReMalloc.
    if (OSAL_LockCreate(static_cast<osal_lock *>(block)) != 0) {
        (void)VOS_Free(block);
        return nullptr;
    }
    return block;
}

uint32_t VOS_LockLock(void *lock) {
    return OSAL_LockLock(static_cast<osal_lock *>(lock));
}

uint32_t VOS_LockUnLock(void *lock) {
    return OSAL_LockUnLock(static_cast<osal_lock *>(lock));
}

uint32_t VOS_LockDestroy(void *lock) {
    const vos_errcode rc = OSAL_LockDestroy(static_cast<osal_lock *>(lock));
    // A null lock gets 14 from the destroy call and so does not reach VOS_Free.
    if (rc == 0) {
        (void)VOS_Free(lock);
    }
    return rc;
}
