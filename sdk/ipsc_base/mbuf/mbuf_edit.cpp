// Cutting, appending, pulling up, prepending and compressing packet buffers.
#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "platform/safec/safec.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/ipsc_base/mbuf/mbuf_internal.h"

using pelk::mbuf::Min;

// Reshapes a packet by adjusting its descriptors, and moves or copies bytes only to close a gap or
// to make data contiguous. Head and tail cuts advance a data start or shorten a data length, which
// writes nothing into the block and so suits shared blocks too. Operations that need a new block
// obtain it before they free or relink anything, so a failed allocation leaves the packet as it
// was. Pulling up combines the head cut with PutInFront, which prepending uses as well. Every
// change to the chain has to be matched in ulTotalDataLength and ulDataBlockNumber.
void MBUF_CutHeadInMultiDataBlock(MBUF *mbuf, uint64_t length) {
    if (mbuf == nullptr) {
        return;
    }
    for (MBUF_DataBlockDescriptor *d = &mbuf->stDataBlockDescriptor; d != nullptr && length > 0;
         d = d->pstNextDataBlockDescriptor) {
        // A length beyond the total empties the blocks and the excess is dropped without an error.
        // Blocks of 100 and 50 bytes cut by 120 keep 0 and 30.
        const uint64_t n = Min(length, d->ulDataLength);
        d->pucData += n;
        d->ulDataLength -= n;
        mbuf->ulTotalDataLength -= n;
        length -= n;
    }
}

// Moves the data starts first, then drops what became empty, so that the first block holds data
// whenever the packet has any. Blocks of 100, 50 and 800 bytes cut by 150 become 0, 0 and 800: the
// second is freed, the third moves into the head, and the count falls from 3 to 1. A length above
// the total is refused here.
uint32_t MBUF_CutAndFreeHead(MBUF *mbuf, uint64_t length) {
    if (mbuf == nullptr || length > mbuf->ulTotalDataLength) {
        DDM_LOG(kIpsc, kError, "[%lu][Cut mbuf head failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    MBUF_DataBlockDescriptor &first = mbuf->stDataBlockDescriptor;
    if (first.ulDataLength >= length) {
        first.pucData += length;
        first.ulDataLength -= length;
        mbuf->ulTotalDataLength -= length;
    } else {
        MBUF_CutHeadInMultiDataBlock(mbuf, length);
    }
    // Free the emptied blocks behind the first one.
    while (first.pstNextDataBlockDescriptor != nullptr &&
           first.pstNextDataBlockDescriptor->ulDataLength == 0) {
        MBUF_DataBlockDescriptor *empty = first.pstNextDataBlockDescriptor;
        // Unlinked before it is freed, because the way to the rest of the chain is read from this
        // descriptor.
        first.pstNextDataBlockDescriptor = empty->pstNextDataBlockDescriptor;
        pelk::mbuf::FreeDescriptor(empty);
        --mbuf->ulDataBlockNumber;
    }
    // An emptied first block gives way to the first block that holds data.
    if (first.ulDataLength == 0 && first.pstNextDataBlockDescriptor != nullptr) {
        MBUF_DataBlockDescriptor *next = first.pstNextDataBlockDescriptor;
        (void)VOS_Free(first.pucDataBlock);
        // The embedded descriptor is part of the head and cannot be freed, so the next one's
        // contents are copied over it. The head then holds that block, which is why only the
        // descriptor is freed below; FreeDescriptor would release the block as well.
        first = *next;
        (void)VOS_Free(next);
        --mbuf->ulDataBlockNumber;
    }
    return 0;
}

namespace {

// Removes length bytes at offset from inside one shared block without
// touching it: the bytes after the cut move to a new block of their own.
uint32_t SplitSharedBlock(MBUF *m, MBUF_DataBlockDescriptor *d, uint64_t offset, uint64_t length) {
    // The caller passes a cut that ends inside the block, so this cannot wrap. Cutting 200 bytes
    // at 300 from a block of 1000 gives a tail of 500, which moves to the new block while d keeps
    // its first 300.
    const uint64_t tail = d->ulDataLength - offset - length;
    MBUF_DataBlockDescriptor *rest =
        MBUF_CreateDBDescriptorAndDB(pelk::mbuf::BlockSizeFor(tail), d->ulType, 0);
    if (rest == nullptr) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Cut mbuf part failed][reason:create data block descriptor error]");
        return 1;
    }
    std::memcpy(rest->pucData, d->pucData + offset + length, tail);
    rest->ulDataLength = tail;
    rest->pstNextDataBlockDescriptor = d->pstNextDataBlockDescriptor;
    d->pstNextDataBlockDescriptor = rest;
    d->ulDataLength = offset;
    // Only the block count is settled here; MBUF_CutPart takes the cut off the total for all its
    // branches.
    ++m->ulDataBlockNumber;
    return 0;
}

}  // namespace

// Starts at the block holding offset and trims each block the cut reaches. Cutting 700 bytes at
// 1000 from blocks of 1500 and 800 shortens the first to 1000, which leaves 200 to remove, then
// advances the second's data start by 200 so that it keeps 600. Blocks emptied on the way stay in
// the chain with 0 bytes.
uint32_t MBUF_CutPart(MBUF *mbuf, uint64_t offset, uint64_t length) {
    if (mbuf == nullptr || offset > mbuf->ulTotalDataLength ||
        length > mbuf->ulTotalDataLength - offset) {
        DDM_LOG(kIpsc, kError, "[%lu][Cut mbuf part failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (length == 0) {
        return 0;
    }
    // Locate also rewrites offset, from a position in the packet to one inside d.
    auto *d = const_cast<MBUF_DataBlockDescriptor *>(pelk::mbuf::Locate(mbuf, &offset));
    uint64_t remaining = length;
    bool first_touched = true;
    while (remaining > 0 && d != nullptr) {
        const uint64_t available = d->ulDataLength - offset;
        if (remaining > available) {
            d->ulDataLength = offset;  // the cut runs on into the next block
            remaining -= available;
        } else if (first_touched && offset != 0) {
            // The cut lies inside this block: close the gap.
            const uint64_t tail = available - remaining;
            // Without a tail nothing has to move, so a shared block can simply be shortened like
            // any other.
            if (tail > 0 && MBUF_IsSharedBlock(d)) {
                if (SplitSharedBlock(mbuf, d, offset, remaining) != 0) {
                    // A gap is closed only in the first block touched, so this failure returns
                    // before any length has changed.
                    return 1;
                }
            } else {
                if (tail > 0 && VOS_memmove_s(d->pucData + offset, tail,
                                              d->pucData + offset + remaining, tail) != 0) {
                    DDM_LOG(kIpsc, kError,
                            "[%lu][Cut mbuf part failed][reason:memory move error][line:%d]",
                            __LINE__);
                    return 1;
                }
                d->ulDataLength -= remaining;
            }
            remaining = 0;
        } else {
            // The cut begins at this block's first data byte, so advancing the start is enough.
            d->pucData += remaining;
            d->ulDataLength -= remaining;
            remaining = 0;
        }
        first_touched = false;
        offset = 0;
        d = d->pstNextDataBlockDescriptor;
    }
    mbuf->ulTotalDataLength -= length;
    return 0;
}

uint32_t MBUF_CutTail(MBUF *mbuf, uint64_t length) {
    if (mbuf == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Cut mbuf tail failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (length > mbuf->ulTotalDataLength) {
        DDM_LOG(kIpsc, kError, "[%lu][Cut mbuf tail failed][reason:invalid mbuf length]");
        return 1;
    }
    // The budget is the number of bytes to keep. Blocks of 1000, 500 and 300 cut by 300 keep 1500:
    // the first takes 1000, the remaining 500 end exactly in the second, and the third is freed.
    uint64_t budget = mbuf->ulTotalDataLength - length;
    MBUF_DataBlockDescriptor *d = &mbuf->stDataBlockDescriptor;
    // The strict comparison stops at a block the budget fills exactly. A budget of 0 stops at the
    // first block, which stays with 0 bytes.
    while (d != nullptr && d->ulDataLength < budget) {
        budget -= d->ulDataLength;
        d = d->pstNextDataBlockDescriptor;
    }
    if (d == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Cut mbuf tail failed][reason:invalid data block descriptor]");
        return 1;
    }
    d->ulDataLength = budget;
    mbuf->ulDataBlockNumber -= pelk::mbuf::FreeChainAfter(d);
    mbuf->ulTotalDataLength -= length;
    return 0;
}

// Reserves the bytes in the last block if it is unshared and has room, otherwise in a new one.
// They count as data at once, so the caller has to fill them. A 2048-byte block with 1500 data
// bytes starting at 100 has 448 free: a request for 449 opens a new block. The upper limit on
// length makes every request fit a new block.
uint8_t *MBUF_AppendMemorySpace(MBUF *mbuf, uint64_t length, uint32_t mid) {
    if (mbuf == nullptr || length > MBUF_DATA_BLOCK_SIZE) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Append memory space failed][reason:invalid parameter][line:%d]", __LINE__);
        return nullptr;
    }
    MBUF_DataBlockDescriptor *last = &mbuf->stDataBlockDescriptor;
    while (last->pstNextDataBlockDescriptor != nullptr) {
        last = last->pstNextDataBlockDescriptor;
    }
    if (length == 0) {
        // Nothing is reserved: this is just the current data end.
        return last->pucData + last->ulDataLength;
    }
    if (MBUF_IsSharedBlock(last) || pelk::mbuf::TailRoom(last) < length) {
        MBUF_DataBlockDescriptor *fresh = MBUF_CreateDBDescriptorAndDB(
            MBUF_DATA_BLOCK_SIZE, mbuf->stDataBlockDescriptor.ulType, mid);
        if (fresh == nullptr) {
            DDM_LOG(kIpsc, kError,
                    "[%lu][Append memory space failed][reason:create data block descriptor error]");
            return nullptr;
        }
        last->pstNextDataBlockDescriptor = fresh;
        ++mbuf->ulDataBlockNumber;
        last = fresh;
    }
    // Taken before the length grows, while it still points just behind the old data.
    uint8_t *space = last->pucData + last->ulDataLength;
    last->ulDataLength += length;
    mbuf->ulTotalDataLength += length;
    return space;
}

// Copies the bytes into a new block even if the first block already holds them contiguously, so
// success always brings fresh headroom. For a length of 20 the data start at byte 2028 of the
// block.
uint32_t MBUF_PullUp(MBUF *mbuf, uint64_t length, uint32_t mid) {
    if (mbuf == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Pull up failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // Callers probe with header lengths a short packet does not have: that is
    // an answer, not a fault worth a log line.
    if (length > mbuf->ulTotalDataLength || length > MBUF_DATA_BLOCK_SIZE) {
        return 1;
    }
    if (length == 0) {
        return 0;
    }
    MBUF_DataBlockDescriptor *fresh =
        MBUF_CreateDBDescriptorAndDB(MBUF_DATA_BLOCK_SIZE, mbuf->stDataBlockDescriptor.ulType, mid);
    if (fresh == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Pull up failed][reason:create data block descriptor error]");
        return 1;
    }
    // The data end at the block's end, leaving the whole block as headroom.
    fresh->pucData = fresh->pucDataBlock + MBUF_DATA_BLOCK_SIZE - length;
    fresh->ulDataLength = length;
    // The copy has to come before the cut, which may free the blocks these bytes are read from.
    if (MBUF_CopyDataFromMBufToBuffer(mbuf, 0, length, fresh->pucData) != 0) {
        pelk::mbuf::FreeDescriptor(fresh);
        DDM_LOG(kIpsc, kError, "[%lu][Pull up failed][reason:create data from mbuf error]");
        return 1;
    }
    (void)MBUF_CutAndFreeHead(mbuf, length);
    // The cut took these bytes off the total, but they return in the new block. It cannot refuse
    // the length, which was checked against the total above.
    mbuf->ulTotalDataLength += length;
    pelk::mbuf::PutInFront(mbuf, fresh);
    return 0;
}

uint32_t MBUF_PrependDataBlock(MBUF *mbuf, uint64_t length, uint32_t mid) {
    if (mbuf == nullptr || length > MBUF_DATA_BLOCK_SIZE) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Prepend data block failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    if (length == 0) {
        return 0;
    }
    MBUF_DataBlockDescriptor *fresh =
        MBUF_CreateDBDescriptorAndDB(MBUF_DATA_BLOCK_SIZE, mbuf->stDataBlockDescriptor.ulType, mid);
    if (fresh == nullptr) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Prepend data block failed][reason:create data block descriptor]");
        return 1;
    }
    // The empty data range starts at the block's end, so stepping back by length below yields the
    // header room. For 8 bytes the data start at byte 2040.
    fresh->pucData = fresh->pucDataBlock + MBUF_DATA_BLOCK_SIZE;
    pelk::mbuf::PutInFront(mbuf, fresh);
    // After the exchange the embedded descriptor describes the new block and fresh the former
    // first one, so the room must be taken through first.
    MBUF_DataBlockDescriptor &first = mbuf->stDataBlockDescriptor;
    first.pucData -= length;
    first.ulDataLength += length;
    mbuf->ulTotalDataLength += length;
    return 0;
}

namespace {

// Copies the data of d and every block after it to out.
uint32_t CopyChain(const MBUF_DataBlockDescriptor *d, uint8_t *out, uint64_t room) {
    for (; d != nullptr; d = d->pstNextDataBlockDescriptor) {
        // Checked before each copy, so lengths that do not add up to the expected sum cannot write
        // past the target.
        if (d->ulDataLength > room) {
            return 1;
        }
        if (d->ulDataLength > 0 &&
            VOS_memcpy_s(out, d->ulDataLength, d->pucData, d->ulDataLength) != 0) {
            return 1;
        }
        out += d->ulDataLength;
        room -= d->ulDataLength;
    }
    return 0;
}

// Even a one-block packet is copied, which drops its headroom. A total of 3000 bytes gets a
// 4096-byte block, one of 5000 a block of exactly 5000. The old blocks are released only after the
// copy succeeded.
uint32_t CompressToOne(MBUF *m, uint32_t mid) {
    const uint64_t size = pelk::mbuf::BlockSizeFor(m->ulTotalDataLength);
    auto *buffer = static_cast<uint8_t *>(pelk::mbuf::AllocZeroed(mid | MBUF_BLOCK_MID_BITS, size));
    if (buffer == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Compress mbuf failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (MBUF_CopyDataFromMBufToBuffer(m, 0, m->ulTotalDataLength, buffer) != 0) {
        (void)VOS_Free(buffer);
        DDM_LOG(kIpsc, kError, "[%lu][Compress mbuf failed][reason:copy data from mbuf error]");
        return 1;
    }
    MBUF_DataBlockDescriptor &first = m->stDataBlockDescriptor;
    (void)pelk::mbuf::FreeChainAfter(&first);
    (void)VOS_Free(first.pucDataBlock);
    first.pucDataBlock = buffer;
    first.pucData = buffer;
    first.ulDataBlockLength = size;
    first.ulDataLength = m->ulTotalDataLength;
    m->ulDataBlockNumber = 1;
    return 0;
}

// A descriptor for rest bytes: a standard or big block, or a raw block of
// exactly rest bytes.
MBUF_DataBlockDescriptor *MergeBlock(uint64_t rest, uint64_t type, uint32_t mid) {
    const uint64_t size = pelk::mbuf::BlockSizeFor(rest);
    if (size <= MBUF_BIG_DATA_BLOCK_SIZE) {
        MBUF_DataBlockDescriptor *d = MBUF_CreateDBDescriptorAndDB(size, type, mid);
        if (d == nullptr) {
            DDM_LOG(kIpsc, kError,
                    "[%lu][Compress mbuf failed][reason:copy data bock descriptor error]");
        }
        return d;
    }
    // The zeroed descriptor starts with no data and no successor, as the end of a chain needs.
    auto *d = static_cast<MBUF_DataBlockDescriptor *>(
        pelk::mbuf::AllocZeroed(mid | MBUF_BLOCK_MID_BITS, sizeof(MBUF_DataBlockDescriptor)));
    if (d == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Compress mbuf failed][reason:malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    auto *block = static_cast<uint8_t *>(VOS_RawMalloc(mid | MBUF_BLOCK_MID_BITS, 0, size));
    if (block == nullptr) {
        (void)VOS_Free(d);
        DDM_LOG(kIpsc, kError, "[%lu][Compress mbuf failed][reason:raw malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    d->ulType = type;
    d->pucDataBlock = block;
    d->pucData = block;
    d->ulDataBlockLength = size;
    return d;
}

}  // namespace

uint32_t MBUF_Compress(MBUF *mbuf, uint64_t count, uint32_t mid) {
    // More blocks than the packet has cannot be made; walking that far would
    // run off the chain.
    if (mbuf == nullptr || count == 0 || count > mbuf->ulDataBlockNumber) {
        DDM_LOG(kIpsc, kError, "[%lu][Compress mbuf failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (count == 1) {
        return CompressToOne(mbuf, mid);
    }
    MBUF_DataBlockDescriptor *keep_last = &mbuf->stDataBlockDescriptor;
    uint64_t kept = keep_last->ulDataLength;
    // Stops at block count - 1, the last one kept. With 5 blocks and a count of 3 it advances
    // once, to the second block, and blocks 3 to 5 are merged.
    for (uint64_t i = 2; i < count; ++i) {
        keep_last = keep_last->pstNextDataBlockDescriptor;
        if (keep_last == nullptr) {
            DDM_LOG(kIpsc, kError, "[%lu][Compress mbuf failed][reason:invalid parameter][line:%d]",
                    __LINE__);
            return 1;
        }
        kept += keep_last->ulDataLength;
    }
    const uint64_t rest = mbuf->ulTotalDataLength - kept;
    MBUF_DataBlockDescriptor *merged = MergeBlock(rest, mbuf->stDataBlockDescriptor.ulType, mid);
    if (merged == nullptr) {
        return 1;
    }
    if (CopyChain(keep_last->pstNextDataBlockDescriptor, merged->pucData, rest) != 0) {
        pelk::mbuf::FreeDescriptor(merged);
        DDM_LOG(kIpsc, kError, "[%lu][Compress mbuf failed][reason:memory copy error]");
        return 1;
    }
    merged->ulDataLength = rest;
    (void)pelk::mbuf::FreeChainAfter(keep_last);
    // Linked only after the old tail is freed, since FreeChainAfter would otherwise free the
    // merged block too.
    keep_last->pstNextDataBlockDescriptor = merged;
    mbuf->ulDataBlockNumber = count;
    return 0;
}
