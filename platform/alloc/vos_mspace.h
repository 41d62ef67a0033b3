// Segment allocator: a best-fit allocator space ("mspace") over caller-owned
// memory, in the boundary-tag and bitwise-trie form of the classic mspace
// allocator, without locks and without host memory. Every chunk carries
// CHUNK_MAGIC so that damage met on a list, tree link or neighbour is cut off
// instead of followed. The DLM slice allocator is its only user and
// serialises all calls on one mspace.
#pragma once

#include <cstddef>
#include <cstdint>

using mspace = void *;

inline constexpr uint64_t CHUNK_MAGIC = 0xFBADBEEF;

// Per-chunk cost: the header words in front of the user area less the
// previous-footer word, which overlaps the end of the chunk before.
inline constexpr size_t MSPACE_CHUNK_OVERHEAD = 64;
// Offset of the user area from the chunk start.
inline constexpr size_t MSPACE_CHUNK_MEM_OFFSET = 72;
// The state chunk plus the 128 bytes kept free at the end of the base area.
inline constexpr size_t MSPACE_MIN_CAPACITY = 1096;
// A remainder below this stays in the chunk instead of being split off.
inline constexpr uint64_t MSPACE_MIN_SPLIT = 256;

// Creates an mspace over [base, base + capacity). Returns null, with error
// number 1, when the capacity is 1096 bytes or less, too large, or the area
// wraps the address space. `locked` is ignored.
mspace create_mspace_with_base(void *base, size_t capacity, int locked);

// User area of a chunk with at least n usable bytes, or null.
void *mspace_malloc(mspace msp, size_t n);

// Returns 0, or 1 (error number 1) when the pointer is refused.
uint32_t mspace_free(mspace msp, void *mem);

// Adds [base, base + size) as a segment whose free space enters the tree bins.
// The segment must be 8-byte aligned and large enough for its record chunk,
// fenceposts and one chunk (MSPACE_MIN_SEGMENT bytes); smaller ones are refused
// with error number 1 and nothing changes.
inline constexpr size_t MSPACE_MIN_SEGMENT = 136 + 72;
uint32_t add_segment(mspace msp, void *base, size_t size, uint32_t flags);

// Releases the added segment starting at base (any, when base is null) if none
// of its memory is in use; returns its size, or 0.
size_t release_unused_segments(mspace msp, void *base);

// Largest usable size that one mspace_malloc could get now, or 0.
size_t mspace_maxsize_freechunk(mspace msp);

// Lowers the lowest address that belongs to the mspace (pointers below it
// count as damage). The owner calls this before it adds a segment below the
// current lowest address.
void mspace_lower_least_addr(mspace msp, void *addr);

// The size word (size and in-use bits) of the chunk whose user area is mem.
uint64_t mspace_chunk_head_word(const void *mem);
