// MBUF: the packet buffer of the whole L2TP/IPsec path. A head with a chain
// of data blocks, each described by a block descriptor; the first descriptor
// lives inside the head. Creators leave free space in front of the data
// (headroom) so that each layer can write its header in place; when that is
// not enough a block is put in front. The operations add, remove, copy and
// flatten data and never interpret it.
//
// Invariants kept by every operation: the total length is the sum of the
// blocks' data lengths; each block's data lie inside its block; a descriptor
// may hold 0 bytes. A block whose reference count (VOS_Mem_GetRef) is not 1
// is shared with another packet: nothing is ever written past its data end,
// and no operation moves data inside it.
//
// Ownership: whoever holds an MBUF owns it; passing it on gives it away, and
// the receiver destroys it when done or on failure.
//
// Results: 0 success, 1 failure. Failures log to module 21 at level 3.
#pragma once

#include <cstddef>
#include <cstdint>

// Blocks hold one Ethernet-size packet, so a datagram read from a socket or
// the virtual interface usually fits one block.
inline constexpr uint64_t MBUF_DATA_BLOCK_SIZE = 2048;
// Size of a merged block when the data exceed one block (MBUF_Compress).
inline constexpr uint64_t MBUF_BIG_DATA_BLOCK_SIZE = 4096;
inline constexpr size_t MBUF_PACKET_INFO_SIZE = 232;
// Block type every creator passes.
inline constexpr uint64_t MBUF_TYPE_DATA = 1;
// Memory is charged to the caller's module id with these bits added: heads,
// and descriptors with their blocks.
inline constexpr uint32_t MBUF_HEAD_MID_BITS = 0x100;
inline constexpr uint32_t MBUF_BLOCK_MID_BITS = 2;

struct MBUF_DataBlockDescriptor {
    uint64_t ulType;  // tag; new descriptors take the first descriptor's
    uint64_t ulReserved;
    uint64_t ulDataLength;       // bytes of data in this block
    uint8_t *pucData;            // first data byte, inside the block
    uint64_t ulDataBlockLength;  // size of the block
    uint8_t *pucDataBlock;       // the block's memory
    MBUF_DataBlockDescriptor *pstNextDataBlockDescriptor;
};

struct MBUF {
    MBUF *pstNextMBuf;  // link for the layers' packet queues
    uint64_t ulTotalDataLength;
    uint64_t ulDataBlockNumber;  // descriptors in the chain, the embedded one included
    uint8_t aucPacketInfo[MBUF_PACKET_INFO_SIZE];  // opaque to the buffer operations
    MBUF_DataBlockDescriptor stDataBlockDescriptor;
};

// A new packet holding length bytes of data, with headroom free bytes in
// front of them in the first block (more blocks follow when they do not fit
// one). Null for null data, a headroom above 2048 or no memory.
MBUF *MBUF_CreateByCopyBuffer(uint64_t headroom, uint64_t length, const uint8_t *data,
                              uint64_t type, uint32_t mid);
// A one-block packet of length zero bytes starting headroom bytes into the
// block, for the caller to fill. Null when headroom + length exceeds 2048.
MBUF *MBUF_CreateForControlPacket(uint64_t headroom, uint64_t length, uint64_t type, uint32_t mid);
// A descriptor with a zeroed block of block_size bytes, no data yet, its data
// start at the block's start.
MBUF_DataBlockDescriptor *MBUF_CreateDBDescriptorAndDB(uint64_t block_size, uint64_t type,
                                                       uint32_t mid);

// Writes length bytes at offset (0 to the total length), overwriting data and
// extending the chain as needed.
uint32_t MBUF_CopyDataFromBufferToMBuf(MBUF *mbuf, uint64_t offset, uint64_t length,
                                       const uint8_t *data, uint32_t mid);
// Copies length bytes from offset into buffer (length bytes of room).
uint32_t MBUF_CopyDataFromMBufToBuffer(const MBUF *mbuf, uint64_t offset, uint64_t length,
                                       uint8_t *buffer);
// A new packet holding a copy of the range, with headroom free bytes in front
// and the source's block type and packet information.
MBUF *MBUF_RawCopy(const MBUF *mbuf, uint64_t offset, uint64_t length, uint64_t headroom,
                   uint32_t mid);

// Removes up to length bytes from the front; emptied blocks stay.
void MBUF_CutHeadInMultiDataBlock(MBUF *mbuf, uint64_t length);
// Removes length bytes from the front and frees the blocks this empties.
uint32_t MBUF_CutAndFreeHead(MBUF *mbuf, uint64_t length);
// Removes length bytes at offset.
uint32_t MBUF_CutPart(MBUF *mbuf, uint64_t offset, uint64_t length);
// Removes length bytes from the end and frees the blocks after the new end.
uint32_t MBUF_CutTail(MBUF *mbuf, uint64_t length);

// Room for length (at most 2048) more bytes at the end: their address, or
// null. Contents as found (zeros in a new block).
uint8_t *MBUF_AppendMemorySpace(MBUF *mbuf, uint64_t length, uint32_t mid);
// Makes the first length bytes (at most 2048 and the total) contiguous in the
// first block; a refused length leaves the packet unchanged.
uint32_t MBUF_PullUp(MBUF *mbuf, uint64_t length, uint32_t mid);
// Puts a new block in front whose last length bytes (zeros, at most 2048)
// become the first data bytes, for the caller's header.
uint32_t MBUF_PrependDataBlock(MBUF *mbuf, uint64_t length, uint32_t mid);
// Merges blocks so that the chain has count blocks: 1 flattens the packet
// into one buffer (2048 or 4096 bytes, or exactly the total, no headroom);
// n keeps the first n - 1 blocks and merges the rest. count must be between
// 1 and the packet's block count.
uint32_t MBUF_Compress(MBUF *mbuf, uint64_t count, uint32_t mid);
// Frees the head, every descriptor and every block (a shared block only
// loses this holder). 1 for null.
uint32_t MBUF_Destroy(MBUF *mbuf);

// True when nothing may be written into the block beyond its data: it is shared
// with another packet, or its count cannot be read. Layers that write a header
// into the headroom check the first block with this.
bool MBUF_IsSharedBlock(const MBUF_DataBlockDescriptor *descriptor);
