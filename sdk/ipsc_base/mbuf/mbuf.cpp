/*
 * Creates, fills, reads, copies and frees packets held as a chain of data blocks. The head
 * contains the first descriptor by value, while later descriptors are allocations of their own,
 * and the head's total length and block count have to follow each change to the chain. Creation
 * makes one block and sends its payload through MBUF_CopyDataFromBufferToMBuf, which overwrites
 * existing data and appends blocks as needed; MBUF_RawCopy uses the same path for each source
 * block. Blocks can be shared between packets, so the write path asks MBUF_IsSharedBlock before it
 * extends data in place.
 */
#include "sdk/ipsc_base/mbuf/mbuf.h"

#include <cstring>
#include <utility>

#include "platform/core/vos_compat_mem.h"
#include "platform/safec/safec.h"
#include "sdk/ipsc_base/mbuf/mbuf_internal.h"

namespace pelk::mbuf {

// Callers rely on the zeros: lengths, links and counts they do not set start at 0 or null. A
// failed allocation is passed on as null.
void *AllocZeroed(uint32_t mid, uint64_t size) {
    void *block = VOS_Malloc(mid, size);
    if (block != nullptr) {
        std::memset(block, 0, size);
    }
    return block;
}

// Only for descriptors allocated on their own. The first one is part of the packet head and must
// not come here.
void FreeDescriptor(MBUF_DataBlockDescriptor *d) {
    (void)VOS_Free(d->pucDataBlock);
    (void)VOS_Free(d);
}

// Keeps d itself and returns how many descriptors went, as the packet's block count and total are
// left to the caller.
uint64_t FreeChainAfter(MBUF_DataBlockDescriptor *d) {
    uint64_t freed = 0;
    MBUF_DataBlockDescriptor *next = d->pstNextDataBlockDescriptor;
    d->pstNextDataBlockDescriptor = nullptr;
    while (next != nullptr) {
        // The link is read before the descriptor that holds it is freed.
        MBUF_DataBlockDescriptor *after = next->pstNextDataBlockDescriptor;
        FreeDescriptor(next);
        next = after;
        ++freed;
    }
    return freed;
}

// Reduces *offset to a position inside the block returned. With blocks of 100 and 50 bytes, offset
// 100 gives the second block at 0, and offset 150 gives null. Empty blocks are stepped over, so a
// non-null result has at least one byte to read.
const MBUF_DataBlockDescriptor *Locate(const MBUF *m, uint64_t *offset) {
    const MBUF_DataBlockDescriptor *d = &m->stDataBlockDescriptor;
    while (d != nullptr && *offset >= d->ulDataLength) {
        *offset -= d->ulDataLength;
        d = d->pstNextDataBlockDescriptor;
    }
    return d;
}

void PutInFront(MBUF *m, MBUF_DataBlockDescriptor *d) {
    // The first descriptor lives in the head and cannot be relinked, so the contents trade places:
    // d leaves with the old first block and its link to the rest, and the head takes the new
    // block. From then on d belongs to the chain. The total length is not touched here.
    std::swap(m->stDataBlockDescriptor, *d);
    m->stDataBlockDescriptor.pstNextDataBlockDescriptor = d;
    ++m->ulDataBlockNumber;
}

}  // namespace pelk::mbuf

using pelk::mbuf::Min;

// A null descriptor or a count that cannot be read is reported as shared, so that a caller in
// doubt does not extend data in the block.
bool MBUF_IsSharedBlock(const MBUF_DataBlockDescriptor *descriptor) {
    uint32_t count = 0;
    return descriptor == nullptr || VOS_Mem_GetRef(descriptor->pucDataBlock, &count) != 0 ||
           count != 1;
}

MBUF_DataBlockDescriptor *MBUF_CreateDBDescriptorAndDB(uint64_t block_size, uint64_t type,
                                                       uint32_t mid) {
    auto *d = static_cast<MBUF_DataBlockDescriptor *>(
        pelk::mbuf::AllocZeroed(mid | MBUF_BLOCK_MID_BITS, sizeof(MBUF_DataBlockDescriptor)));
    auto *block =
        static_cast<uint8_t *>(pelk::mbuf::AllocZeroed(mid | MBUF_BLOCK_MID_BITS, block_size));
    // The two allocations are checked together, so if one fails the other is given back.
    if (d == nullptr || block == nullptr) {
        (void)VOS_Free(d);
        (void)VOS_Free(block);
        DDM_LOG(kIpsc, kError,
                "[%lu][Create data block descriptor failed][reason:malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    // The data length stays 0 from the zeroed memory. Linking the descriptor and counting it in
    // the packet are the caller's part.
    d->ulType = type;
    d->ulDataBlockLength = block_size;
    d->pucDataBlock = block;
    d->pucData = block;
    return d;
}

namespace {

// A head and its first block, zeroed, or null (nothing left allocated).
MBUF *NewPacket(uint64_t type, uint32_t mid) {
    auto *m = static_cast<MBUF *>(pelk::mbuf::AllocZeroed(mid | MBUF_HEAD_MID_BITS, sizeof(MBUF)));
    auto *block = static_cast<uint8_t *>(
        pelk::mbuf::AllocZeroed(mid | MBUF_BLOCK_MID_BITS, MBUF_DATA_BLOCK_SIZE));
    if (m == nullptr || block == nullptr) {
        (void)VOS_Free(m);
        (void)VOS_Free(block);
        return nullptr;
    }
    // Both lengths are still 0 here; the creating function sets headroom and data length.
    MBUF_DataBlockDescriptor &first = m->stDataBlockDescriptor;
    first.ulType = type;
    first.pucDataBlock = block;
    first.pucData = block;
    first.ulDataBlockLength = MBUF_DATA_BLOCK_SIZE;
    m->ulDataBlockNumber = 1;
    return m;
}

}  // namespace

// Treats the headroom as data while the payload is written, then takes it off the front. For
// headroom 100 and length 3000 the first block starts at length 2048, the write puts 1948 bytes
// there and 1052 in a second block for a total of 3100, and removing the headroom leaves 3000.
MBUF *MBUF_CreateByCopyBuffer(uint64_t headroom, uint64_t length, const uint8_t *data,
                              uint64_t type, uint32_t mid) {
    if (data == nullptr || headroom > MBUF_DATA_BLOCK_SIZE || length > UINT64_MAX - headroom) {
        DDM_LOG(kIpsc, kError, "[%lu][Create mbuf failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return nullptr;
    }
    MBUF *m = NewPacket(type, mid);
    if (m == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Create mbuf failed][reason:malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    MBUF_DataBlockDescriptor &first = m->stDataBlockDescriptor;
    // The write refuses an offset beyond the total, so the headroom has to count as data before
    // the call.
    first.ulDataLength = Min(headroom + length, MBUF_DATA_BLOCK_SIZE);
    m->ulTotalDataLength = first.ulDataLength;
    if (MBUF_CopyDataFromBufferToMBuf(m, headroom, length, data, mid) != 0) {
        (void)MBUF_Destroy(m);
        return nullptr;
    }
    if (first.ulDataLength >= headroom) {
        // Moving the pointer leaves the headroom bytes in the block, where a header can later go
        // in front of the data. Both lengths shrink by the same amount to stay in step.
        first.pucData += headroom;
        first.ulDataLength -= headroom;
        m->ulTotalDataLength -= headroom;
    } else {
        MBUF_CutHeadInMultiDataBlock(m, headroom);
    }
    return m;
}

MBUF *MBUF_CreateForControlPacket(uint64_t headroom, uint64_t length, uint64_t type, uint32_t mid) {
    // The headroom is checked first so that the subtraction cannot wrap. The packet is a single
    // block: with headroom 2048 only length 0 fits.
    if (headroom > MBUF_DATA_BLOCK_SIZE || length > MBUF_DATA_BLOCK_SIZE - headroom) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Create mbuf for control packet failed][reason:invalid size of mbuf data "
                "block]");
        return nullptr;
    }
    MBUF *m = NewPacket(type, mid);
    if (m == nullptr) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Create mbuf for control packet failed][reason:malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    MBUF_DataBlockDescriptor &first = m->stDataBlockDescriptor;
    first.pucData = first.pucDataBlock + headroom;
    // The length counts as data at once, and its bytes read as zeros until the caller fills them.
    first.ulDataLength = length;
    m->ulTotalDataLength = length;
    return m;
}

namespace {

// Undoes the blocks a failed write added after `last_old`, and sets the
// total back to the sum of the lengths kept.
void DropAddedBlocks(MBUF *m, MBUF_DataBlockDescriptor *last_old) {
    // The old last block keeps what the failed write put into it, so the total is summed afresh
    // instead of being restored to its earlier value.
    m->ulDataBlockNumber -= pelk::mbuf::FreeChainAfter(last_old);
    uint64_t total = 0;
    for (const MBUF_DataBlockDescriptor *d = &m->stDataBlockDescriptor; d != nullptr;
         d = d->pstNextDataBlockDescriptor) {
        total += d->ulDataLength;
    }
    m->ulTotalDataLength = total;
}

}  // namespace

// Writes over existing data from offset on, then into the free room of the last block, then into
// appended blocks. An offset equal to the total appends; a larger one is refused, as it would
// leave a gap.
uint32_t MBUF_CopyDataFromBufferToMBuf(MBUF *mbuf, uint64_t offset, uint64_t length,
                                       const uint8_t *data, uint32_t mid) {
    if (mbuf == nullptr || data == nullptr) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Copy data from buffer failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    // The second test keeps offset + length from wrapping around.
    if (offset > mbuf->ulTotalDataLength || length > UINT64_MAX - offset) {
        DDM_LOG(kIpsc, kError, "[%lu][Copy data from buffer failed][reason:invalid data length]");
        return 1;
    }
    // An offset equal to a block's length stays in that block (its end).
    MBUF_DataBlockDescriptor *d = &mbuf->stDataBlockDescriptor;
    // Stopping at a block's end matters for appending: with one block of 100 bytes, offset 100
    // stays there and uses the room behind it. If another block follows, the first round copies 0
    // bytes and moves on.
    while (offset > d->ulDataLength && d->pstNextDataBlockDescriptor != nullptr) {
        offset -= d->ulDataLength;
        d = d->pstNextDataBlockDescriptor;
    }
    MBUF_DataBlockDescriptor *last_old = nullptr;  // the chain's end before this call
    bool made_here = false;                        // d was appended by this call
    bool copy_failed = false;
    uint64_t remaining = length;
    while (remaining > 0) {
        const bool last = d->pstNextDataBlockDescriptor == nullptr;
        // A block this call made is its own, whatever the count says: were it
        // taken for shared, the write would chain empty blocks for ever.
        const bool shared = !made_here && MBUF_IsSharedBlock(d);
        uint64_t n = 0;
        // A block with a successor cannot grow, as its new bytes would land in front of the next
        // block's data. A shared block must not grow either, so the rest goes to the following
        // block or a fresh one.
        if (!last || shared) {
            n = Min(remaining, d->ulDataLength - offset);  // overwrite only
        } else {
            // Room reaches from the write position to the end of the block: with 2048 bytes,
            // headroom 100 and offset 200, that is 1748.
            const uint64_t room = static_cast<uint64_t>(d->pucDataBlock + d->ulDataBlockLength -
                                                        (d->pucData + offset));
            n = Min(remaining, room);
        }
        if (n > 0 && VOS_memcpy_s(d->pucData + offset, n, data, n) != 0) {
            copy_failed = true;  // the chain's shape stays right; the call fails at the end
        }
        // Overwriting changes no length; only the part beyond the old end is added to the block
        // and to the total.
        if (last && !shared && offset + n > d->ulDataLength) {
            mbuf->ulTotalDataLength += offset + n - d->ulDataLength;
            d->ulDataLength = offset + n;
        }
        data += n;
        remaining -= n;
        offset = 0;
        if (remaining == 0) {
            break;
        }
        if (last) {
            MBUF_DataBlockDescriptor *fresh = MBUF_CreateDBDescriptorAndDB(
                MBUF_DATA_BLOCK_SIZE, mbuf->stDataBlockDescriptor.ulType, mid);
            if (fresh == nullptr) {
                // If no block was appended before the allocation failed, there is nothing to
                // unlink.
                if (last_old != nullptr) {
                    DropAddedBlocks(mbuf, last_old);
                }
                return 1;
            }
            // Set once, at the first append, so that a later failure can cut the chain right
            // behind the old end.
            if (last_old == nullptr) {
                last_old = d;
            }
            fresh->ulDataLength = 0;  // grows as the next round writes it
            d->pstNextDataBlockDescriptor = fresh;
            ++mbuf->ulDataBlockNumber;
        }
        d = d->pstNextDataBlockDescriptor;
        // The block moved to is one this call appended exactly when the block just left was the
        // last.
        made_here = last;
    }
    return copy_failed ? 1 : 0;
}

uint32_t MBUF_CopyDataFromMBufToBuffer(const MBUF *mbuf, uint64_t offset, uint64_t length,
                                       uint8_t *buffer) {
    // The offset is compared before the subtraction so that it cannot wrap. Reading 0 bytes at the
    // very end is valid, and Locate's null is then harmless because the loop does not run.
    if (mbuf == nullptr || buffer == nullptr || offset > mbuf->ulTotalDataLength ||
        length > mbuf->ulTotalDataLength - offset) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Copy data from mbuf failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    const MBUF_DataBlockDescriptor *d = pelk::mbuf::Locate(mbuf, &offset);
    while (length > 0 && d != nullptr) {
        const uint64_t n = Min(length, d->ulDataLength - offset);
        if (n > 0 && VOS_memcpy_s(buffer, n, d->pucData + offset, n) != 0) {
            DDM_LOG(kIpsc, kError, "[%lu][Copy data from mbuf failed][reason:memory copy error]");
            return 1;
        }
        buffer += n;
        length -= n;
        // Only the first block is entered part way; the following ones are read from their start.
        offset = 0;
        d = d->pstNextDataBlockDescriptor;
    }
    if (length > 0) {  // the lengths disagree with the total: never read past the chain
        DDM_LOG(kIpsc, kError,
                "[%lu][Copy data from mbuf failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    return 0;
}

// Makes a deep copy of a range: the new packet has blocks of its own, takes over the packet info
// and the type, and shares no data with the source.
MBUF *MBUF_RawCopy(const MBUF *mbuf, uint64_t offset, uint64_t length, uint64_t headroom,
                   uint32_t mid) {
    if (mbuf == nullptr || offset > mbuf->ulTotalDataLength ||
        length > mbuf->ulTotalDataLength - offset || headroom > MBUF_DATA_BLOCK_SIZE) {
        DDM_LOG(kIpsc, kError, "[%lu][Raw copy failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return nullptr;
    }
    // Created with length 0, so that each write below begins at the copy's current end and makes
    // the packet grow.
    MBUF *copy = MBUF_CreateForControlPacket(headroom, 0, mbuf->stDataBlockDescriptor.ulType, mid);
    if (copy == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Raw copy failed][reason:can't create mbuf]");
        return nullptr;
    }
    if (VOS_memcpy_s(copy->aucPacketInfo, sizeof copy->aucPacketInfo, mbuf->aucPacketInfo,
                     sizeof mbuf->aucPacketInfo) != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][Raw copy failed][reason:memory copy error]");
        (void)MBUF_Destroy(copy);
        return nullptr;
    }
    const MBUF_DataBlockDescriptor *d = pelk::mbuf::Locate(mbuf, &offset);
    uint64_t position = 0;
    while (length > 0 && d != nullptr) {
        const uint64_t n = Min(length, d->ulDataLength - offset);
        // The position always equals the copy's total, so this appends. The copy is divided by its
        // own headroom and block size, not by the source's blocks: 3000 bytes with headroom 100
        // become 1948 and 1052.
        if (MBUF_CopyDataFromBufferToMBuf(copy, position, n, d->pucData + offset, mid) != 0) {
            DDM_LOG(kIpsc, kError, "[%lu][Raw copy failed][reason:copy data from buffer error]");
            (void)MBUF_Destroy(copy);
            return nullptr;
        }
        position += n;
        length -= n;
        offset = 0;
        d = d->pstNextDataBlockDescriptor;
    }
    return copy;
}

// Frees the later blocks first, then the first block, and the head last, because the first
// descriptor and the chain's start are stored inside the head.
uint32_t MBUF_Destroy(MBUF *mbuf) {
    if (mbuf == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Destroy mbuf failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    (void)pelk::mbuf::FreeChainAfter(&mbuf->stDataBlockDescriptor);
    (void)VOS_Free(mbuf->stDataBlockDescriptor.pucDataBlock);
    (void)VOS_Free(mbuf);
    return 0;
}
