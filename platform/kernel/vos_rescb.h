// Resource control-block tables: fixed-size blocks handed out by a small
// 1-based index. A table starts with one page of blocks and grows by further
// pages, so a block never moves once handed out and the owner can keep a flat
// array from index to block.
#pragma once

#include <cstdint>

#include "platform/base/vos_types.h"

// Room for this many tables in the process.
inline constexpr uint32_t VOS_RESCB_MAX_TABLES = 12;
// Pages per table: page 0 plus up to 31 added on demand.
inline constexpr uint32_t VOS_RESCB_MAX_PAGES = 32;
// Result of VOS_RescbAlloc when no block can be had.
inline constexpr uint32_t VOS_RESCB_INVALID_INDEX = 0xFFFFFFFF;

// Called with the growth number before a further page is added; 0 lets the
// page be added, anything else refuses it.
using vos_rescb_append_fn = uint32_t (*)(uint32_t growth_number);

// Creates the table registry. 0, or 12.
vos_errcode vosRescbinit();

// Creates a table of blocks of data_size bytes (0: each slot carries the
// caller's pointer instead), init_num blocks in page 0 and growth_num in each
// further page (0: never grows). 0, 22 or 12; the table's id goes to *table_id.
vos_errcode VOS_RescbTableCreate(uint32_t data_size, uint32_t init_num, uint32_t growth_num,
                                 vos_rescb_append_fn append, uint32_t *table_id);

// Takes a free block and returns its index, or 0xFFFFFFFF when none can be had.
// With a data size, *data receives the block's data area; with data size 0 the
// slot keeps the pointer passed in *data. The table's owner serialises calls.
uint32_t VOS_RescbAlloc(uint32_t table_id, void **data);

// Gives block index back. 0, or 22.
vos_errcode VOS_RescbFree(uint32_t table_id, uint32_t index);
