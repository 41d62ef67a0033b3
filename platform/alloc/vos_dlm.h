// DLM slice allocator: the memory algorithm behind the platform's memory
// partitions. Small requests are cut from fixed-size slices in 8 KiB pages,
// one size class per page; every other request is a big block of the segment
// allocator, which owns the region behind the region head and also supplies
// the pages. Every block starts with a head word (mark, reference count and,
// for a slice, the distance back to its page), so a free validates the block
// and finds its page by arithmetic alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/alloc/vos_mspace.h"
#include "platform/base/vos_types.h"

inline constexpr uint32_t DLM_PAGE_MAGIC = 0x3C50483E;
inline constexpr uint32_t DLM_REGION_MAGIC = 0xABCDABCD;
inline constexpr uint32_t DLM_TYPE_NUM = 60;         // size classes 0..59
inline constexpr uint32_t DLM_QUARANTINE_TYPE = 60;  // class record of damaged pages
inline constexpr uint64_t DLM_HEAD_SIZE = 16;        // two head words before each block

inline constexpr uint64_t DLM_SLICE_HEAD_MARK = 0xB000000D;
inline constexpr uint64_t DLM_SLICE_HEAD_MASK = 0xF000000F;
inline constexpr uint64_t DLM_BIG_HEAD_MARK = 0x7000CAFE;
inline constexpr uint64_t DLM_BIG_HEAD_MASK = 0xF000FFFF;

inline constexpr vos_errcode DLM_ERR_SLICE_DAMAGED = 0x210C1005;
inline constexpr vos_errcode DLM_ERR_PAGE_DAMAGED = 0x210C1006;
inline constexpr vos_errcode DLM_ERR_REF_OVERLOAD = 0x210C100A;
inline constexpr vos_errcode DLM_ERR_REF_ZERO = 0x210C100B;
inline constexpr vos_errcode DLM_ERR_NO_HEAD = 0x210C100C;

extern const uint16_t m_usPageSize;
extern const uint16_t m_usMaxSliceSize;
extern const uint16_t m_usTypetoSize[DLM_TYPE_NUM];
extern const uint8_t m_ucSizetoType[513];

// Page head; a class record has the same layout so that it can close the
// circular list of its pages (count = total slices of the class, free_slice
// always null).
struct dlm_page {
    uint32_t magic;
    uint32_t type;
    uint32_t count;
    uint32_t used;
    uintptr_t free_slice;
    uintptr_t next;
    uintptr_t prev;
};
using dlm_class = dlm_page;

struct dlm_region_head {
    uint32_t magic;
    uint32_t reserved0;
    uintptr_t self;
    uint64_t region_size;
    uintptr_t pieces;
    uint64_t usable;
    uint64_t free;
    uint16_t page_size;
    uint16_t largest_slice;
    uint32_t peak_big_blocks;
    uint32_t big_blocks;
    uint32_t reserved1;
    uint64_t big_block_bytes;
    mspace space;
    dlm_class classes[DLM_TYPE_NUM + 1];
};

// Format: a region smaller than the largest slice plus this is refused.
inline constexpr uint64_t DLM_MIN_REGION_EXTRA = 3556;
// Append: a piece smaller than the largest slice plus this is refused.
inline constexpr uint64_t DLM_MIN_PIECE_EXTRA = 156;

void *DLM_Format(void *start, uint64_t size, const uint32_t *config);
uint32_t DLM_Append(void *region, void *piece, uint64_t size);
uint32_t DLM_UnAppend(void *region, void *piece);
void *DLM_Alloc(void *region, uint64_t *size);
uint32_t DLM_Free(void *region, void *block, uint64_t *size);
uint32_t DLM_IncRef(void *block);
uint32_t DLM_GetRef(void *block, uint32_t *count);
uint32_t DLM_GetPtSize(void *region, uint64_t *usable, uint64_t *free);
uint64_t DLM_MaxUsableSizeGet(void *region);
void DLM_MemPtGetUsedBlock(void *region, uint64_t *bytes, uint32_t *count);
uint32_t DLM_TypeNumGet();
void DLM_MemTypeBySizeGet(void *region, uint64_t gross, uint32_t *type);
void DLM_MemPtFreeNumbyTypeGet(void *region, uint32_t type, uint32_t *total, uint32_t *free);
uint32_t DLM_MemGetTypeAndSize(void *block, uint32_t *type, uint64_t *size);
void DLM_MemGetUsageInfo(void *region, uint32_t *usage);
int64_t DLM_GetSliceSize(void *block);
uint32_t DLM_MemSliceByTypeGet(uint32_t type);
void *DLM_SliceHeadAdd(void *address);

// Operation table of a memory algorithm, 29 slots in this order; empty slots
// are null. The partition layer copies it and calls the algorithm only
// through the copy.
struct vos_memalgo_ops {
    void *(*pfnFormat)(void *start, uint64_t size, const uint32_t *config);     // 0
    uint32_t (*pfnAppend)(void *region, void *piece, uint64_t size);            // 1
    uint32_t (*pfnUnAppend)(void *region, void *piece);                         // 2
    void (*pfnReserved3)();                                                     // 3
    void *(*pfnAlloc)(void *region, uint64_t *size);                            // 4
    uint32_t (*pfnFree)(void *region, void *block, uint64_t *size);             // 5
    void (*pfnReserved6)();                                                     // 6
    uint32_t (*pfnIncRef)(void *block);                                         // 7
    uint32_t (*pfnGetRef)(void *block, uint32_t *count);                        // 8
    uint32_t (*pfnGetPtSize)(void *region, uint64_t *usable, uint64_t *free);   // 9
    void (*pfnReserved10)();                                                    // 10
    uint64_t (*pfnMaxUsableSizeGet)(void *region);                              // 11
    void (*pfnMemPtGetUsedBlock)(void *region, uint64_t *bytes, uint32_t *n);   // 12
    uint32_t (*pfnTypeNumGet)();                                                // 13
    void (*pfnMemTypeBySizeGet)(void *region, uint64_t gross, uint32_t *type);  // 14
    void (*pfnMemPtFreeNumbyTypeGet)(void *region, uint32_t type, uint32_t *total,
                                     uint32_t *free);                               // 15
    uint32_t (*pfnMemGetTypeAndSize)(void *block, uint32_t *type, uint64_t *size);  // 16
    void (*pfnMemGetUsageInfo)(void *region, uint32_t *usage);                      // 17
    int64_t (*pfnGetSliceSize)(void *block);                                        // 18
    uint32_t (*pfnMemSliceByTypeGet)(uint32_t type);                                // 19
    void *(*pfnSliceHeadAdd)(void *address);                                        // 20
    void (*pfnReserved[8])();                                                       // 21..28
};
inline constexpr size_t VOS_MEMALGO_SLOTS = 29;
static_assert(sizeof(vos_memalgo_ops) == VOS_MEMALGO_SLOTS * sizeof(void (*)()));

extern const vos_memalgo_ops g_stDlmAlgo;
