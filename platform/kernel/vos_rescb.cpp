/*
 * Hands out fixed-size control blocks from tables of pages, naming each block by a 1-based index.
 * Creating a table builds its first page and publishes the table in a process-wide array;
 * allocation takes a slot from the table's free list, and freeing puts it on the list of the page
 * that owns it. When the table's list runs dry, the lowest page with free slots supplies the next
 * one, and only a table with no free slot at all grows by a page. The lock covers registration
 * alone, so an owner must serialise allocation and free in its table.
 */
#include "platform/kernel/vos_rescb.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>

#include "platform/kernel/kernel_report.h"

namespace {

using pelk::kernel::kModRescb;
using pelk::kernel::report;

// A slot's data area starts on this boundary so that an owner can keep any
// object in it.
constexpr uint64_t kDataAlign = alignof(std::max_align_t);
// What one slot costs in the size check of a first page: a link and a data word.
constexpr uint64_t kSlotBytes = 2 * sizeof(void *);

struct RescbSlot {
    RescbSlot *next;  // next free slot while free
    bool in_use;
    void *data;  // own data area, or the caller's pointer for data size 0
};

struct RescbPage {
    RescbSlot *slots;
    RescbSlot *free_list;  // slots given back here, not yet on the table's list
    // Slots of this page in use. If this is below slot_count while the table's list is empty, the
    // page's free_list holds the missing slots; page_find_free relies on that.
    uint32_t used;
    // Index of slots[0]. Pages cover consecutive ranges: with 10 blocks in page 0 and growth by 4,
    // page 0 starts at 1, page 1 at 11 and page 2 at 15.
    uint32_t first_index;
    uint32_t slot_count;
};

struct RescbTable {
    vos_rescb_append_fn append;
    // The page that owns every slot on next_free. The two change together, because allocation
    // takes the use count and the index from this page.
    uint32_t current;
    uint32_t data_size;
    uint32_t init_num;
    uint32_t growth_num;
    uint32_t free_count;
    // Also the highest valid index, since numbering starts at 1 and has no gaps.
    uint32_t total_count;
    RescbSlot *next_free;
    std::array<RescbPage *, VOS_RESCB_MAX_PAGES> pages;
};

std::mutex m_RcbOsalLock;
// Read without the lock by allocation and free; written once under it.
std::array<std::atomic<RescbTable *>, VOS_RESCB_MAX_TABLES> m_pstRescbTbl{};

// Rounds up so that data areas laid end to end all start aligned. With a boundary of 16, 20 bytes
// take 32 and 0 bytes take none.
uint64_t data_stride(uint32_t data_size) {
    return (static_cast<uint64_t>(data_size) + kDataAlign - 1) / kDataAlign * kDataAlign;
}

// One block holds the page header, its slots and, for a data size, the data
// areas in slot order.
RescbPage *page_build(uint32_t slot_count, uint32_t data_size, uint32_t first_index) {
    const uint64_t head = (sizeof(RescbPage) + kDataAlign - 1) / kDataAlign * kDataAlign;
    const uint64_t slots =
        (slot_count * sizeof(RescbSlot) + kDataAlign - 1) / kDataAlign * kDataAlign;
    const uint64_t bytes = head + slots + slot_count * data_stride(data_size);
    // Zeroed, so a block's first owner finds zeros. Neither free nor allocation clears the data
    // area, so a later owner finds what the last one left.
    auto *raw = static_cast<std::byte *>(std::calloc(1, bytes));
    if (raw == nullptr) {
        return nullptr;
    }
    auto *page = reinterpret_cast<RescbPage *>(raw);
    page->slots = reinterpret_cast<RescbSlot *>(raw + head);
    page->free_list = nullptr;
    page->used = 0;
    page->first_index = first_index;
    page->slot_count = slot_count;
    std::byte *data = raw + head + slots;
    for (uint32_t i = 0; i < slot_count; ++i) {
        RescbSlot &slot = page->slots[i];
        // Chained in index order, so a new page gives out its lowest index first.
        slot.next = (i + 1 < slot_count) ? &page->slots[i + 1] : nullptr;
        slot.in_use = false;
        slot.data = data_size != 0 ? data + i * data_stride(data_size) : nullptr;
    }
    return page;
}

// Null stands for an id out of range as well as for one without a table. The acquire load pairs
// with the release store in VOS_RescbTableCreate, so whoever sees the pointer also sees the
// filled-in table.
RescbTable *table_get(uint32_t table_id) {
    if (table_id >= VOS_RESCB_MAX_TABLES) {
        return nullptr;
    }
    return m_pstRescbTbl[table_id].load(std::memory_order_acquire);
}

// Call this only when next_free is null: the list is overwritten with the new page's slots, and
// anything still on it would be lost. On failure the table is unchanged.
vos_errcode page_add(RescbTable &table) {
    uint32_t position = 1;
    while (position < VOS_RESCB_MAX_PAGES && table.pages[position] != nullptr) {
        ++position;
    }
    // Indexes must stay below 0xFFFFFFFF, the value that means "none".
    const uint64_t new_total = static_cast<uint64_t>(table.total_count) + table.growth_num;
    if (position == VOS_RESCB_MAX_PAGES || new_total >= VOS_RESCB_INVALID_INDEX) {
        return report(VOS_ERRNO_NOMEM, kModRescb, "vos_rescb", __LINE__,
                      "[BRENVO-%s]:Too many Rescb Group, reach to max number.", "vosRescbAddPage");
    }
    RescbPage *page = page_build(table.growth_num, table.data_size, table.total_count + 1);
    if (page == nullptr) {
        return report(VOS_ERRNO_NOMEM, kModRescb, "vos_rescb", __LINE__,
                      "[BRENVO-%s]:RESCB_MALLOC(%d) fail.", "vosRescbAddPage",
                      static_cast<int>(table.growth_num));
    }
    // Asked after the page is built but before it is linked in, so a refusal only has to free the
    // page.
    if (table.append != nullptr && table.append(table.growth_num) != 0) {
        std::free(page);
        return report(VOS_ERRNO_NOMEM, kModRescb, "vos_rescb", __LINE__,
                      "[BRENVO-%s]:pstRcbTbl->pfnAppend(%d) fail.", "vosRescbAddPage",
                      static_cast<int>(table.growth_num));
    }
    table.pages[position] = page;
    table.total_count += table.growth_num;
    table.free_count += table.growth_num;
    table.current = position;
    table.next_free = page->slots;
    page->free_list = nullptr;
    return VOS_OK;
}

// Makes the lowest page with a free slot current and moves its page free list
// onto the table's list; page 0 first.
void page_find_free(RescbTable &table) {
    for (uint32_t position = 0; position < VOS_RESCB_MAX_PAGES; ++position) {
        RescbPage *page = table.pages[position];
        // Skips full pages as well as unused positions. If no page qualifies, next_free stays
        // null, which tells the next allocation to grow the table.
        if (page == nullptr || page->used >= page->slot_count) {
            continue;
        }
        table.current = position;
        table.next_free = page->free_list;
        page->free_list = nullptr;
        return;
    }
}

}  // namespace

vos_errcode vosRescbinit() {
    std::lock_guard guard(m_RcbOsalLock);
    return VOS_OK;
}

vos_errcode VOS_RescbTableCreate(uint32_t data_size, uint32_t init_num, uint32_t growth_num,
                                 vos_rescb_append_fn append, uint32_t *table_id) {
    if (table_id == nullptr || init_num == 0) {
        return report(VOS_ERRNO_INVAL, kModRescb, "vos_rescb", __LINE__,
                      "[BRENVO-%s]:Inval Param puiTableID(0x%p), uiInitNum(%d).",
                      "VOS_RescbTableCreate", static_cast<void *>(table_id),
                      static_cast<int>(init_num));
    }
    *table_id = VOS_RESCB_INVALID_INDEX;
    // Estimates the first page in 64 bits so that a size beyond 32 bits shows up. On a 64-bit
    // host, 100 blocks of 48 bytes count as 100 * (48 + 16) = 6400 bytes plus the two headers.
    const uint64_t first_page = static_cast<uint64_t>(init_num) * (data_size + kSlotBytes) +
                                sizeof(RescbTable) + sizeof(RescbPage);
    if (first_page > UINT32_MAX) {
        return report(VOS_ERRNO_INVAL, kModRescb, "vos_rescb", __LINE__,
                      "[BRENVO-%s]:The Param uiAppCBDataSize(%u) or uiInitNum(%u) is too large.",
                      "VOS_RescbTableCreate", data_size, init_num);
    }
    auto *table = static_cast<RescbTable *>(std::calloc(1, sizeof(RescbTable)));
    RescbPage *page0 = table != nullptr ? page_build(init_num, data_size, 1) : nullptr;
    // Covers both failures: without a table no page is built, and freeing a null table does
    // nothing.
    if (page0 == nullptr) {
        std::free(table);
        return report(VOS_ERRNO_NOMEM, kModRescb, "vos_rescb", __LINE__,
                      "[BRENVO-%s]:RESCB_MALLOC(%d) fail.", "VOS_RescbTableCreate",
                      static_cast<int>(first_page));
    }
    table->append = append;
    table->current = 0;
    table->data_size = data_size;
    table->init_num = init_num;
    table->growth_num = growth_num;
    table->free_count = init_num;
    table->total_count = init_num;
    table->next_free = page0->slots;
    table->pages.fill(nullptr);
    table->pages[0] = page0;

    // The table is complete by now. The lock only keeps two creators from taking the same id,
    // which is why the relaxed load below is enough.
    std::lock_guard guard(m_RcbOsalLock);
    for (uint32_t id = 0; id < VOS_RESCB_MAX_TABLES; ++id) {
        if (m_pstRescbTbl[id].load(std::memory_order_relaxed) == nullptr) {
            m_pstRescbTbl[id].store(table, std::memory_order_release);
            *table_id = id;
            return VOS_OK;
        }
    }
    std::free(page0);
    std::free(table);
    return report(VOS_ERRNO_NOMEM, kModRescb, "vos_rescb", __LINE__,
                  "[BRENVO-%s]:the rescb table array is full.", "VOS_RescbTableCreate");
}

uint32_t VOS_RescbAlloc(uint32_t table_id, void **data) {
    RescbTable *table = table_get(table_id);
    if (table == nullptr || data == nullptr) {
        report(VOS_ERRNO_INVAL, kModRescb, "vos_rescb", __LINE__,
               "[BRENVO-%s]:Inval Param uiTableID(%u), ppAppCB(0x%p).", "VOS_RescbAlloc", table_id,
               static_cast<void *>(data));
        return VOS_RESCB_INVALID_INDEX;
    }
    // Each allocation and free refills an empty list where it can, so a null list here means that
    // every page is full.
    if (table->next_free == nullptr) {
        if (table->growth_num == 0 || page_add(*table) != VOS_OK) {
            report(VOS_ERRNO_NOMEM, kModRescb, "vos_rescb", __LINE__,
                   "[BRENVO-%s]:The Param pstNextFreeAppCB is null.", "VOS_RescbAlloc");
            return VOS_RESCB_INVALID_INDEX;
        }
    }
    // Must be read before page_find_free runs, which may make another page current.
    RescbPage *page = table->pages[table->current];
    RescbSlot *slot = table->next_free;
    table->next_free = slot->next;
    --table->free_count;
    ++page->used;
    slot->next = nullptr;
    slot->in_use = true;
    if (table->data_size != 0) {
        *data = slot->data;
    } else {
        slot->data = *data;
    }
    // The third slot of a page whose first index is 11 gets 11 + 2 = 13.
    const uint32_t index = page->first_index + static_cast<uint32_t>(slot - page->slots);
    if (table->next_free == nullptr) {
        page_find_free(*table);
    }
    return index;
}

// Finds the page by arithmetic instead of a search, since all pages after page 0 have the same
// size. The index is checked against the table's total and the slot's in_use mark before anything
// changes.
vos_errcode VOS_RescbFree(uint32_t table_id, uint32_t index) {
    RescbTable *table = table_get(table_id);
    if (table == nullptr) {
        return report(VOS_ERRNO_INVAL, kModRescb, "vos_rescb", __LINE__,
                      "[BRENVO-%s]:uiTableID(%d), uiCBIndex(%d), totalnum(%d).", "VOS_RescbFree",
                      static_cast<int>(table_id), static_cast<int>(index), 0);
    }
    if (index == 0 || index > table->total_count) {
        return report(VOS_ERRNO_INVAL, kModRescb, "vos_rescb", __LINE__,
                      "[BRENVO-%s]:uiTableID(%d), uiCBIndex(%d), totalnum(%d).", "VOS_RescbFree",
                      static_cast<int>(table_id), static_cast<int>(index),
                      static_cast<int>(table->total_count));
    }
    // Index 0 < index <= total, so a page beyond 0 implies a non-zero growth number.
    const uint32_t position =
        index <= table->init_num ? 0 : (index - table->init_num - 1) / table->growth_num + 1;
    // With 10 blocks in page 0 and growth by 4, index 14 gives (14 - 10 - 1) / 4 + 1 = page 1, and
    // index 15 gives page 2.
    RescbPage *page = position < VOS_RESCB_MAX_PAGES ? table->pages[position] : nullptr;
    if (page == nullptr) {
        return report(VOS_ERRNO_INVAL, kModRescb, "vos_rescb", __LINE__,
                      "[BRENVO-%s]:find_page_of_index fail, please check the RcbID.",
                      "VOS_RescbFree");
    }
    RescbSlot &slot = page->slots[index - page->first_index];
    // Catches a block given back twice, which would otherwise link the slot into the list a second
    // time.
    if (!slot.in_use) {
        return report(VOS_ERRNO_INVAL, kModRescb, "vos_rescb", __LINE__,
                      "[BRENVO-%s]:uiTableID(%d), uiCBIndex(%d), the rescb is not used.",
                      "VOS_RescbFree", static_cast<int>(table_id), static_cast<int>(index));
    }
    slot.in_use = false;
    // The slot goes on its page's list, not the table's, because the table's list may hold slots
    // of the current page only. It is reused once that list has run out.
    slot.next = page->free_list;
    page->free_list = &slot;
    --page->used;
    ++table->free_count;
    // True only if the table was full; the slot's page then becomes current at once.
    if (table->next_free == nullptr) {
        page_find_free(*table);
    }
    return VOS_OK;
}
