// Helpers shared by the packet-buffer operations.
#pragma once

#include <cstdint>

#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"

namespace pelk::mbuf {

inline uint64_t Min(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

// Size of a block that takes n bytes: one standard block, a big one, or
// exactly n.
inline uint64_t BlockSizeFor(uint64_t n) {
    if (n <= MBUF_DATA_BLOCK_SIZE) {
        return MBUF_DATA_BLOCK_SIZE;
    }
    return n <= MBUF_BIG_DATA_BLOCK_SIZE ? MBUF_BIG_DATA_BLOCK_SIZE : n;
}

// Free bytes after the block's data end.
inline uint64_t TailRoom(const MBUF_DataBlockDescriptor *d) {
    return static_cast<uint64_t>(d->pucDataBlock + d->ulDataBlockLength -
                                 (d->pucData + d->ulDataLength));
}

// A zeroed engine block, or null.
void *AllocZeroed(uint32_t mid, uint64_t size);
// Frees a chained descriptor with its block.
void FreeDescriptor(MBUF_DataBlockDescriptor *d);
// Frees every descriptor after d (with its blocks) and returns how many.
uint64_t FreeChainAfter(MBUF_DataBlockDescriptor *d);
// The descriptor holding byte offset (blocks skipped while the offset is at
// least their length), with the offset inside it; null past the chain.
const MBUF_DataBlockDescriptor *Locate(const MBUF *m, uint64_t *offset);
// Exchanges the contents of the embedded descriptor and d and links d right
// after it: the packet gets d's block in front of its former first block.
void PutInFront(MBUF *m, MBUF_DataBlockDescriptor *d);

}  // namespace pelk::mbuf
