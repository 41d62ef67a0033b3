// Memory partitions: the platform's own heap. A partition is a named block of
// memory taken once from the host and managed by a registered memory algorithm
// ("DLM"). Every block handed out carries a partition head word naming its
// partition and owner, so a free needs nothing but the address.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/alloc/vos_dlm.h"
#include "platform/base/vos_types.h"

inline constexpr uint8_t VOS_MEMPT_MAX_NUM = 8;      // m_ucMaxPtNum
inline constexpr uint8_t VOS_MEMPT_NONE = 0xFF;      // no partition
inline constexpr uint32_t VOS_MEMALGO_MAX_NUM = 10;  // m_ucMaxAlgoNum
inline constexpr uint32_t VOS_MEMPT_NAME_LEN = 16;   // 15 characters and NUL
inline constexpr uint64_t VOS_MEMPT_MIN_SIZE = 0x8000;
inline constexpr uint64_t VOS_MEMPT_SYS_SIZE = 0x500000;  // "SYSPT", 5 MiB
inline constexpr uint64_t VOS_MEMPT_CB_MAGIC = 0xBEADFACE;
inline constexpr uint64_t VOS_MEMPT_PIECE_MAGIC = 0xFACEBEAD;
inline constexpr uint64_t VOS_MEMPT_HEAD_SIZE = 8;
inline constexpr uint64_t VOS_MEMPT_HEAD_MARK = 0xB000000D;
inline constexpr uint64_t VOS_MEMPT_HEAD_MASK = 0xF000000F;
inline constexpr uint64_t VOS_MEMPT_ERR_SIZE = ~uint64_t{0};

inline constexpr vos_errcode VOS_ERRNO_MEMPT_OVERLAP = 0x21182711;
inline constexpr vos_errcode VOS_ERRNO_MEMPT_NO_FREE_CB = 0x21182712;
inline constexpr vos_errcode VOS_ERRNO_MEMPT_FORMAT = 0x21182713;
inline constexpr vos_errcode VOS_ERRNO_MEMPT_EXIST = 0x21182716;
inline constexpr vos_errcode VOS_ERRNO_MEMALGO_EXIST = 0x2118271D;
inline constexpr vos_errcode VOS_ERRNO_MEMALGO_FULL = 0x2118271E;
inline constexpr vos_errcode VOS_ERRNO_MEMPT_HOST_MEM = 0x21182720;
inline constexpr vos_errcode VOS_ERRNO_MEMALGO_NO_BASE = 0x21182722;
inline constexpr vos_errcode VOS_ERRNO_MEMPT_PARAM = 0x21182723;
inline constexpr vos_errcode VOS_ERRNO_MEMPT_TOO_SMALL = 0x21182724;
inline constexpr vos_errcode VOS_ERRNO_MEMALGO_NOT_REG = 0x21182725;
inline constexpr vos_errcode VOS_ERRNO_MEM_REFREE = 0x2118272C;
inline constexpr vos_errcode VOS_ERRNO_MEM_ALLOC_FAIL = 0x21182731;
inline constexpr vos_errcode VOS_ERRNO_MEM_REFREE_NO = 0x21182732;
inline constexpr vos_errcode VOS_ERRNO_MEM_FREE_FAIL = 0x21182733;

// Number of the partition "SYSPT", and of the extension partition, which is the
// same since no "EXTPT" exists. Read by every thread, hence atomic.
extern std::atomic<uint8_t> g_ucSysMemPtNo;
extern std::atomic<uint8_t> g_ucExtMemPtNo;

// Start-up and registry.
vos_errcode vosMemPtInit(void *arg);
vos_errcode vosMemPtCreatePt(const char *key, const char *name, uint8_t *number);
vos_errcode vosMemPtAlgoReg(const char *key, const char *name);
vos_errcode VOS_MemAlgoReg(const char *name, const vos_memalgo_ops *ops);
vos_errcode VOS_MemPtCreateEx(const char *name, const char *algo, const uint32_t *config,
                              void *start, uint64_t size, uint8_t *number);
vos_errcode VOS_MemPtNoGet(const char *name, uint8_t *number);
vos_errcode vosMemPtAlloc(uint64_t size, void **start, uint32_t *kind);
void vosMemPtFree(void *start, uint64_t size, uint32_t kind);

// Blocks.
void *VOS_MemAlloc(uint32_t handle, uint8_t number, uint64_t size);
void *VOS_MemAlloc_F(uint32_t handle, uint8_t number, uint64_t size, const char *file,
                     uint32_t line);
vos_errcode VOS_MemFree(uint32_t handle, void *address);
vos_errcode VOS_MemFree_F(uint32_t handle, void *address, const char *file, uint32_t line);
void *VOS_MemReAlloc(uint32_t handle, uint8_t number, void *old, uint64_t size);

// Queries.
vos_errcode VOS_MemPtFind(const void *address, uint8_t *number, uint8_t held);
uint64_t VOS_MemPtFreeSizeGet(uint8_t number);
uint64_t VOS_MemUsedSliceSizeGet(uint8_t number, const void *address);
vos_errcode VOS_MemRefGet(const void *address, uint32_t *count);
vos_errcode vosMemRefGet(const void *address, uint32_t *count, uint8_t number);

// The partition head word in front of a block: partition number and the low
// 16 bits of the owner handle under the slice-head mark.
constexpr uint64_t vos_mempt_head_word(uint8_t number, uint32_t handle) {
    return VOS_MEMPT_HEAD_MARK | (uint64_t{number} << 4) | (uint64_t{handle & 0xFFFFu} << 12);
}
