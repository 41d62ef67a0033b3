#include "platform/alloc/vos_dlm.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/base/vos_errno.h"

namespace {

constexpr uint16_t kDlmModule = 0x210C;
constexpr uint64_t kPageHeadSize = sizeof(dlm_page);
constexpr uint64_t kPieceHeadSize = 24;  // itself, its size, the next piece
constexpr uint64_t kBigFreshHead = 0x7010CAFE;
constexpr uint32_t kMaxRef = 255;
// Segment-allocator overhead plus the two head words, taken from a big
// block's recorded size to give its usable size.
constexpr uint64_t kBigOverhead = MSPACE_CHUNK_OVERHEAD + DLM_HEAD_SIZE;
constexpr uint64_t kSizeFlag4 = 4;
// Bound on list steps, so that a cycle made by damage cannot hang.
constexpr int kMaxWalk = 1 << 20;

struct dlm_piece {
    uintptr_t self;
    uint64_t size;
    uintptr_t next;
};
static_assert(sizeof(dlm_piece) == kPieceHeadSize);

#define DLM_REPORT(err, op, fmt, ...)                                                             \
    do {                                                                                          \
        const vos_errcode e_ = (err);                                                             \
        VOS_ErrorNoSet(e_);                                                                       \
        VOS_LogWrite(VOS_LOG_LEVEL_ERROR, vos_errcode_code(e_),                                   \
                     vos_errcode_module(e_) != 0 ? vos_errcode_module(e_) : kDlmModule, __FILE__, \
                     static_cast<uint16_t>(__LINE__), fmt, op __VA_OPT__(, ) __VA_ARGS__);        \
    } while (0)

// For the reference-count messages, which name their operation in the text.
#define DLM_REPORT_PLAIN(err, fmt, ...)                                                           \
    do {                                                                                          \
        const vos_errcode e_ = (err);                                                             \
        VOS_ErrorNoSet(e_);                                                                       \
        VOS_LogWrite(VOS_LOG_LEVEL_ERROR, vos_errcode_code(e_),                                   \
                     vos_errcode_module(e_) != 0 ? vos_errcode_module(e_) : kDlmModule, __FILE__, \
                     static_cast<uint16_t>(__LINE__), fmt __VA_OPT__(, ) __VA_ARGS__);            \
    } while (0)

// Block head words live in region memory; read them through memcpy so that
// no access depends on the caller's pointer being aligned.
uint64_t ld(uintptr_t a) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const void *>(a), sizeof v);
    return v;
}
void st(uintptr_t a, uint64_t v) {
    std::memcpy(reinterpret_cast<void *>(a), &v, sizeof v);
}

bool is_slice_head(uint64_t w) {
    return (w & DLM_SLICE_HEAD_MASK) == DLM_SLICE_HEAD_MARK;
}
bool is_big_head(uint64_t w) {
    return (w & DLM_BIG_HEAD_MASK) == DLM_BIG_HEAD_MARK;
}
uint32_t ref_of(uint64_t w) {
    return static_cast<uint32_t>((w >> 20) & 0xFF);
}
uint64_t with_ref(uint64_t w, uint32_t ref) {
    return (w & ~(uint64_t{0xFF} << 20)) | (uint64_t{ref & 0xFF} << 20);
}
uint64_t slice_distance(uint64_t w) {
    return ((w >> 4) & 0xFFF) * 8;
}

uint64_t round8(uint64_t n) {
    return (n + 7) & ~uint64_t{7};
}

dlm_region_head *region_of(void *region) {
    auto *h = static_cast<dlm_region_head *>(region);
    return (h != nullptr && h->magic == DLM_REGION_MAGIC) ? h : nullptr;
}

dlm_page *page_at(uintptr_t a) {
    return reinterpret_cast<dlm_page *>(a);
}
uintptr_t addr(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}
uintptr_t first_slice(const dlm_page *p) {
    return addr(p) + kPageHeadSize;
}

// True when [a, a + len) lies inside the region or one of its pieces. Used
// before any word at a caller-given or linked address is read.
bool in_region(const dlm_region_head *h, uintptr_t a, uint64_t len) {
    auto inside = [a, len](uintptr_t lo, uint64_t size) {
        return a >= lo && a - lo <= size && size - (a - lo) >= len;
    };
    if (inside(addr(h), h->region_size)) {
        return true;
    }
    uintptr_t pc = h->pieces;
    for (int n = 0; pc != 0 && n < kMaxWalk; ++n) {
        const auto *piece = reinterpret_cast<const dlm_piece *>(pc);
        if (inside(pc, piece->size)) {
            return true;
        }
        pc = piece->next;
    }
    return false;
}

bool page_sound(const dlm_region_head *h, uintptr_t p) {
    return (p & 7) == 0 && in_region(h, p, kPageHeadSize) && page_at(p)->magic == DLM_PAGE_MAGIC;
}

void list_unlink(dlm_page *p) {
    page_at(p->prev)->next = p->next;
    page_at(p->next)->prev = p->prev;
    p->next = 0;
    p->prev = 0;
}

void list_push_front(dlm_class *r, dlm_page *p) {
    p->next = r->next;
    p->prev = addr(r);
    page_at(r->next)->prev = addr(p);
    r->next = addr(p);
}

// Drops a damaged first page from the class list for good: the list is
// rejoined from its back, over every sound page, to the class record.
void drop_damaged_front(const dlm_region_head *h, dlm_class *r) {
    uintptr_t cur = addr(r);
    for (int n = 0; n < kMaxWalk; ++n) {
        uintptr_t prev = page_at(cur)->prev;
        if (prev == addr(r) || !page_sound(h, prev)) {
            break;
        }
        cur = prev;
    }
    r->next = cur;
    page_at(cur)->prev = addr(r);
}

dlm_page *alloc_page(dlm_region_head *h, uint32_t type) {
    const uint64_t s = m_usTypetoSize[type];
    void *mem = mspace_malloc(h->space, kPageHeadSize + h->page_size);
    if (mem == nullptr) {
        return nullptr;
    }
    auto *p = new (mem) dlm_page{};
    p->magic = DLM_PAGE_MAGIC;
    p->type = type;
    p->count = static_cast<uint32_t>(h->page_size / s);
    p->used = 0;
    p->free_slice = first_slice(p);
    for (uint32_t k = 0; k < p->count; ++k) {
        const uintptr_t slice = first_slice(p) + k * s;
        st(slice, DLM_SLICE_HEAD_MARK | (((k * s) / 8) << 4));
        st(slice + 8, k + 1 < p->count ? slice + s : slice);
    }
    h->usable -= kPageHeadSize;
    h->free -= kPageHeadSize;
    return p;
}

// A slice is intact when its head word is a slice head whose distance field
// names its own offset in the page.
bool slice_intact(const dlm_page *p, uint64_t s, uintptr_t slice) {
    const uintptr_t first = first_slice(p);
    if (slice < first || slice - first >= uint64_t{p->count} * s || (slice - first) % s != 0) {
        return false;
    }
    const uint64_t w = ld(slice);
    return is_slice_head(w) && slice_distance(w) == slice - first;
}

void quarantine(dlm_region_head *h, dlm_page *p, uint64_t s) {
    // The head word shown is that of the nearest intact slice at or below the
    // damaged one, or of the page's first slice.
    const uintptr_t first = first_slice(p);
    uint64_t k = 0;
    if (p->free_slice >= first && p->count != 0) {
        k = (p->free_slice - first) / s;
        if (k >= p->count) {
            k = p->count - 1;
        }
    }
    while (k > 0 && !slice_intact(p, s, first + k * s)) {
        --k;
    }
    DLM_REPORT(DLM_ERR_SLICE_DAMAGED, "DLM_AllocSlice",
               "[BRENVO-%s]:The slice with head(0x%lx) is damaged.",
               static_cast<unsigned long>(ld(first + k * s)));
    list_unlink(p);
    list_push_front(&h->classes[DLM_QUARANTINE_TYPE], p);
}

void *alloc_slice(dlm_region_head *h, uint64_t gross, uint64_t *size) {
    const uint32_t type = m_ucSizetoType[gross / 8];
    const uint64_t s = m_usTypetoSize[type];
    dlm_class *r = &h->classes[type];
    for (int attempt = 0; attempt < kMaxWalk; ++attempt) {
        if (r->next == addr(r)) {
            dlm_page *np = alloc_page(h, type);
            if (np == nullptr) {
                return nullptr;
            }
            r->count += np->count;
            np->next = addr(r);
            np->prev = addr(r);
            r->next = addr(np);
            r->prev = addr(np);
        }
        if (!page_sound(h, r->next)) {
            const uintptr_t bad = r->next;
            const uint32_t magic = in_region(h, bad, kPageHeadSize) ? page_at(bad)->magic : 0;
            DLM_REPORT(
                DLM_ERR_PAGE_DAMAGED, "DLM_AllocSlice",
                "[BRENVO-%s]:The page(0x%p) with magic(0x%x) is damaged. DLM_PAGE_MAGIC is 0x%x.",
                reinterpret_cast<void *>(bad), magic, DLM_PAGE_MAGIC);
            drop_damaged_front(h, r);
            continue;
        }
        dlm_page *p = page_at(r->next);
        const uintptr_t slice = p->free_slice;
        if (!slice_intact(p, s, slice)) {
            quarantine(h, p, s);
            continue;
        }
        const uintptr_t link = ld(slice + 8);
        if (link == slice) {
            p->free_slice = 0;
            list_unlink(p);
        } else {
            p->free_slice = link;
        }
        ++p->used;
        ++r->used;
        st(slice, with_ref(ld(slice), 1));
        h->free -= s;
        *size = s;
        return reinterpret_cast<void *>(slice + DLM_HEAD_SIZE);
    }
    return nullptr;
}

// Page of a slice from its head word, or null when the page is damaged.
dlm_page *page_of_slice(const dlm_region_head *h, uintptr_t slice, uint64_t w) {
    const uint64_t dist = slice_distance(w);
    if (slice < dist + kPageHeadSize) {
        return nullptr;
    }
    const uintptr_t p = slice - dist - kPageHeadSize;
    if (h != nullptr ? !page_sound(h, p) : page_at(p)->magic != DLM_PAGE_MAGIC) {
        return nullptr;
    }
    return page_at(p)->type < DLM_TYPE_NUM ? page_at(p) : nullptr;
}

uint32_t free_slice(dlm_region_head *h, uintptr_t slice, uint64_t w, uint64_t *size) {
    dlm_page *p = page_of_slice(h, slice, w);
    if (p == nullptr) {
        const uint64_t dist = slice_distance(w);
        const uintptr_t pa = slice - dist - kPageHeadSize;
        const uint32_t magic = in_region(h, pa, kPageHeadSize) ? page_at(pa)->magic : 0;
        DLM_REPORT(
            DLM_ERR_PAGE_DAMAGED, "DLM_FreeSlice",
            "[BRENVO-%s]:The page(0x%p) with magic(0x%x) is damaged. DLM_PAGE_MAGIC is 0x%x.",
            reinterpret_cast<void *>(pa), magic, DLM_PAGE_MAGIC);
        return DLM_ERR_PAGE_DAMAGED;
    }
    dlm_class *r = &h->classes[p->type];
    const uint64_t s = m_usTypetoSize[p->type];
    // A head word found inside a block's data names a page, but not a slice
    // start of it: refuse it rather than link it into the free list.
    if (!slice_intact(p, s, slice) || p->used == 0) {
        DLM_REPORT(DLM_ERR_SLICE_DAMAGED, "DLM_FreeSlice",
                   "[BRENVO-%s]:The slice(0x%p) is damaged.",
                   reinterpret_cast<void *>(slice + DLM_HEAD_SIZE));
        return DLM_ERR_SLICE_DAMAGED;
    }
    if (p->used == p->count) {
        list_push_front(r, p);
        st(slice + 8, slice);
    } else {
        st(slice + 8, p->free_slice);
    }
    p->free_slice = slice;
    --p->used;
    --r->used;
    if (p->used == 0) {
        // An empty page goes straight back to the segment allocator.
        list_unlink(p);
        r->count -= p->count;
        p->magic = 0;
        mspace_free(h->space, p);
        h->usable += kPageHeadSize;
        h->free += kPageHeadSize;
    }
    h->free += s;
    *size = s;
    return 0;
}

#ifdef PELK_DLM_HOST_HEAP
constexpr bool kHostHeap = true;
#else
constexpr bool kHostHeap = false;
#endif

// Host-heap mode: every block is its own host allocation of exactly the two
// head words plus the bytes asked for, so that AddressSanitizer sees any
// access past them. The second head word keeps the size asked for.
void *host_alloc(dlm_region_head *h, uint64_t n, uint64_t gross, uint64_t *size) {
    auto b = reinterpret_cast<uintptr_t>(std::malloc(DLM_HEAD_SIZE + n));
    if (b == 0) {
        return nullptr;
    }
    st(b, kBigFreshHead);
    st(b + 8, n);
    h->free -= gross;
    h->big_block_bytes += gross;
    if (++h->big_blocks > h->peak_big_blocks) {
        h->peak_big_blocks = h->big_blocks;
    }
    *size = gross;
    return reinterpret_cast<void *>(b + DLM_HEAD_SIZE);
}

uint32_t host_free(dlm_region_head *h, uintptr_t b, uint64_t *size) {
    const uint64_t n = ld(b - 8);
    const uint64_t gross = round8(n) + DLM_HEAD_SIZE;
    std::free(reinterpret_cast<void *>(b - DLM_HEAD_SIZE));
    --h->big_blocks;
    h->free += gross;
    h->big_block_bytes -= gross;
    *size = gross;
    return 0;
}

// True when the head word of block b may be read.
bool block_readable(const dlm_region_head *h, uintptr_t b) {
    if (b < DLM_HEAD_SIZE) {
        return false;
    }
    return kHostHeap || h == nullptr || in_region(h, b - DLM_HEAD_SIZE, DLM_HEAD_SIZE);
}

}  // namespace

void *DLM_Format(void *start, uint64_t size, const uint32_t *config) {
    uint16_t page_size = m_usPageSize;
    uint16_t largest = m_usMaxSliceSize;
    if (config != nullptr) {
        const auto ps = static_cast<uint16_t>(config[1]);
        const auto ls = static_cast<uint16_t>(config[2]);
        if (ps == 8192 || ps == 16384) {
            page_size = ps;
        }
        if (ls == 256 || ls == 512 || ls == 1024 || ls == 2048 || ls == 4096) {
            largest = ls;
        }
    }
    const uint64_t min = uint64_t{largest} + DLM_MIN_REGION_EXTRA;
    if (start == nullptr || (addr(start) & 7) != 0 || size < min) {
        DLM_REPORT(VOS_ERRNO_INVAL, "DLM_Format",
                   "[BRENVO-%s]:The partition size(%lu) for DLMEM is smaller than min partition "
                   "size(%lu).",
                   static_cast<unsigned long>(size), static_cast<unsigned long>(min));
        return nullptr;
    }
    const uint64_t space_size = size - sizeof(dlm_region_head);
    void *space_start = static_cast<char *>(start) + sizeof(dlm_region_head);
    mspace space = create_mspace_with_base(space_start, space_size, 0);
    if (space == nullptr) {
        return nullptr;
    }
    auto *h = new (start) dlm_region_head{};
    h->magic = DLM_REGION_MAGIC;
    h->self = addr(h);
    h->region_size = size;
    h->usable = space_size;
    h->free = space_size;
    h->page_size = page_size;
    h->largest_slice = largest;
    h->space = space;
    for (uint32_t i = 0; i <= DLM_TYPE_NUM; ++i) {
        dlm_class *r = &h->classes[i];
        r->magic = DLM_PAGE_MAGIC;
        r->type = i;
        r->next = addr(r);
        r->prev = addr(r);
    }
    return h;
}

void *DLM_Alloc(void *region, uint64_t *size) {
    dlm_region_head *h = region_of(region);
    if (h == nullptr || size == nullptr) {
        DLM_REPORT(VOS_ERRNO_INVAL, "DLM_Alloc", "[BRENVO-%s]:Inval Param region(0x%p).", region);
        return nullptr;
    }
    const uint64_t n = *size;
    const uint64_t gross = round8(n) + DLM_HEAD_SIZE;
    if (gross < n) {
        DLM_REPORT(VOS_ERRNO_INVAL, "DLM_Alloc",
                   "[BRENVO-%s]:The mem size(%lu) allocate overflow(%lu).",
                   static_cast<unsigned long>(n), static_cast<unsigned long>(gross));
        return nullptr;
    }
    if (kHostHeap) {
        return host_alloc(h, n, gross, size);
    }
    if (gross <= h->largest_slice) {
        return alloc_slice(h, gross, size);
    }
    void *mem = mspace_malloc(h->space, gross);
    if (mem == nullptr) {
        return nullptr;
    }
    const uintptr_t b = addr(mem);
    st(b, kBigFreshHead);
    const uint64_t s = mspace_chunk_head_word(mem) & ~uint64_t{3};
    *size = s;
    h->free -= s;
    h->big_block_bytes += s;
    if (++h->big_blocks > h->peak_big_blocks) {
        h->peak_big_blocks = h->big_blocks;
    }
    return reinterpret_cast<void *>(b + DLM_HEAD_SIZE);
}

uint32_t DLM_Free(void *region, void *block, uint64_t *size) {
    dlm_region_head *h = region_of(region);
    uint64_t out = 0;
    if (size == nullptr) {
        size = &out;
    }
    const uintptr_t b = addr(block);
    if (h == nullptr || !block_readable(h, b)) {
        DLM_REPORT(DLM_ERR_SLICE_DAMAGED, "DLM_Free", "[BRENVO-%s]:The slice(0x%p) is damaged.",
                   block);
        return DLM_ERR_SLICE_DAMAGED;
    }
    const uintptr_t hw = b - DLM_HEAD_SIZE;
    const uint64_t w = ld(hw);
    if (!kHostHeap && is_slice_head(w)) {
        const uint32_t ref = ref_of(w);
        if (ref == 0) {
            return 2;
        }
        if (ref > 1) {
            st(hw, with_ref(w, ref - 1));
            return 1;
        }
        const uint32_t rc = free_slice(h, hw, w, size);
        if (rc == 0) {
            st(hw, with_ref(w, 0));
        }
        return rc;
    }
    if (is_big_head(w)) {
        const uint32_t ref = ref_of(w);
        if (ref == 0) {
            return 2;
        }
        if (ref > 1) {
            st(hw, with_ref(w, ref - 1));
            return 1;
        }
        if (kHostHeap) {
            return host_free(h, b, size);
        }
        const uint64_t s = mspace_chunk_head_word(reinterpret_cast<void *>(hw)) & ~uint64_t{3};
        st(hw, with_ref(w, 0));
        if (mspace_free(h->space, reinterpret_cast<void *>(hw)) != 0) {
            st(hw, w);
            DLM_REPORT(DLM_ERR_SLICE_DAMAGED, "DLM_Free", "[BRENVO-%s]:The slice(0x%p) is damaged.",
                       block);
            return DLM_ERR_SLICE_DAMAGED;
        }
        --h->big_blocks;
        h->free += s;
        h->big_block_bytes -= s;
        *size = s;
        return 0;
    }
    DLM_REPORT(DLM_ERR_SLICE_DAMAGED, "DLM_Free", "[BRENVO-%s]:The slice(0x%p) is damaged.", block);
    return DLM_ERR_SLICE_DAMAGED;
}

uint32_t DLM_IncRef(void *block) {
    const uintptr_t b = addr(block);
    const uint64_t w = b >= DLM_HEAD_SIZE ? ld(b - DLM_HEAD_SIZE) : 0;
    if (!is_slice_head(w) && !is_big_head(w)) {
        DLM_REPORT_PLAIN(VOS_ERRNO_INVAL, "[Brenvo-DLM_IncRef]Invalid address(0x%p).", block);
        return VOS_ERRNO_INVAL;
    }
    const uint32_t ref = ref_of(w);
    if (ref == kMaxRef) {
        DLM_REPORT_PLAIN(DLM_ERR_REF_OVERLOAD, "[Brenvo-DLM_IncRef]the slice reference overload.");
        return DLM_ERR_REF_OVERLOAD;
    }
    if (ref == 0) {
        DLM_REPORT_PLAIN(DLM_ERR_REF_ZERO, "[Brenvo-DLM_IncRef]the slice reference is zero.");
        return DLM_ERR_REF_ZERO;
    }
    st(b - DLM_HEAD_SIZE, with_ref(w, ref + 1));
    return 0;
}

uint32_t DLM_GetRef(void *block, uint32_t *count) {
    const uintptr_t b = addr(block);
    const uint64_t w = b >= DLM_HEAD_SIZE ? ld(b - DLM_HEAD_SIZE) : 0;
    if (count == nullptr || (!is_slice_head(w) && !is_big_head(w))) {
        DLM_REPORT_PLAIN(VOS_ERRNO_INVAL, "[Brenvo-DLM_GetRef]Invalid address(0x%p).", block);
        return VOS_ERRNO_INVAL;
    }
    *count = ref_of(w);
    return 0;
}

uint32_t DLM_GetPtSize(void *region, uint64_t *usable, uint64_t *free) {
    const dlm_region_head *h = region_of(region);
    if (usable != nullptr) {
        *usable = h != nullptr ? h->usable : 0;
    }
    if (free != nullptr) {
        *free = h != nullptr ? h->free : 0;
    }
    return 0;
}

int64_t DLM_GetSliceSize(void *block) {
    const uintptr_t b = addr(block);
    if (b < DLM_HEAD_SIZE) {
        return -1;
    }
    const uintptr_t hw = b - DLM_HEAD_SIZE;
    const uint64_t w = ld(hw);
    if (kHostHeap) {
        return is_big_head(w) ? static_cast<int64_t>(ld(hw + 8)) : -1;
    }
    if (is_slice_head(w)) {
        const dlm_page *p = page_of_slice(nullptr, hw, w);
        return p != nullptr ? static_cast<int64_t>(m_usTypetoSize[p->type] - DLM_HEAD_SIZE) : -1;
    }
    if (is_big_head(w)) {
        const uint64_t sw = mspace_chunk_head_word(reinterpret_cast<void *>(hw));
        const uint64_t s = sw & ~uint64_t{3};
        const uint64_t over = kBigOverhead + ((sw & kSizeFlag4) != 0 ? 8 : 0);
        return s >= over ? static_cast<int64_t>(s - over) : -1;
    }
    return -1;
}

uint64_t DLM_MaxUsableSizeGet(void *region) {
    const dlm_region_head *h = region_of(region);
    if (h == nullptr) {
        return 0;
    }
    const uint64_t m = mspace_maxsize_freechunk(h->space);
    if (m >= h->largest_slice) {
        return m - DLM_HEAD_SIZE;
    }
    for (uint32_t t = DLM_TYPE_NUM; t-- > 0;) {
        if (h->classes[t].used < h->classes[t].count) {
            return m_usTypetoSize[t] - DLM_HEAD_SIZE;
        }
    }
    return 0;
}

void DLM_MemPtGetUsedBlock(void *region, uint64_t *bytes, uint32_t *count) {
    const dlm_region_head *h = region_of(region);
    uint64_t b = 0;
    uint32_t n = 0;
    if (h != nullptr) {
        for (uint32_t t = 0; t < DLM_TYPE_NUM; ++t) {
            b += uint64_t{h->classes[t].used} * m_usTypetoSize[t];
            n += h->classes[t].used;
        }
        b += h->big_block_bytes;
        n += h->big_blocks;
    }
    if (bytes != nullptr) {
        *bytes = b;
    }
    if (count != nullptr) {
        *count = n;
    }
}

uint32_t DLM_TypeNumGet() {
    return DLM_TYPE_NUM;
}

void DLM_MemTypeBySizeGet(void *region, uint64_t gross, uint32_t *type) {
    const dlm_region_head *h = region_of(region);
    if (type == nullptr) {
        return;
    }
    const uint64_t largest = h != nullptr ? h->largest_slice : m_usMaxSliceSize;
    *type = gross > largest ? DLM_QUARANTINE_TYPE : m_ucSizetoType[gross / 8];
}

void DLM_MemPtFreeNumbyTypeGet(void *region, uint32_t type, uint32_t *total, uint32_t *free) {
    const dlm_region_head *h = region_of(region);
    uint32_t t = 0xFFFFFFFF;
    uint32_t f = 0xFFFFFFFF;
    if (h != nullptr && type < DLM_TYPE_NUM) {
        t = h->classes[type].count;
        f = t - h->classes[type].used;
    }
    if (total != nullptr) {
        *total = t;
    }
    if (free != nullptr) {
        *free = f;
    }
}

uint32_t DLM_MemGetTypeAndSize(void *block, uint32_t *type, uint64_t *size) {
    const uintptr_t b = addr(block);
    const uintptr_t hw = b >= DLM_HEAD_SIZE ? b - DLM_HEAD_SIZE : 0;
    const uint64_t w = hw != 0 ? ld(hw) : 0;
    uint32_t t = 0xFFFFFFFF;
    uint64_t s = ~uint64_t{0};
    vos_errcode rc = 0;
    if (!kHostHeap && is_slice_head(w) && page_of_slice(nullptr, hw, w) != nullptr) {
        t = page_of_slice(nullptr, hw, w)->type;
        s = m_usTypetoSize[t];
    } else if (is_big_head(w)) {
        t = DLM_QUARANTINE_TYPE;
        s = kHostHeap ? round8(ld(hw + 8)) + DLM_HEAD_SIZE
                      : mspace_chunk_head_word(reinterpret_cast<void *>(hw)) & ~uint64_t{3};
    } else {
        rc = DLM_ERR_NO_HEAD;
        DLM_REPORT(rc, "DLM_MemGetTypeAndSize",
                   "[BRENVO-%s]:Get the memory head pulBH(0x%p) by pAddr(0x%p) fail.",
                   reinterpret_cast<void *>(hw), block);
    }
    if (type != nullptr) {
        *type = t;
    }
    if (size != nullptr) {
        *size = s;
    }
    return rc;
}

void DLM_MemGetUsageInfo(void *region, uint32_t *usage) {
    const dlm_region_head *h = region_of(region);
    if (h == nullptr || usage == nullptr) {
        return;
    }
    uint32_t total = h->big_blocks;
    uint32_t used = h->big_blocks;
    for (uint32_t t = 0; t < DLM_TYPE_NUM; ++t) {
        total += h->classes[t].count;
        used += h->classes[t].used;
    }
    usage[1] += total;
    usage[2] += used;
}

uint32_t DLM_MemSliceByTypeGet(uint32_t type) {
    return type < DLM_TYPE_NUM ? m_usTypetoSize[type] : 4096;
}

void *DLM_SliceHeadAdd(void *address) {
    return static_cast<char *>(address) + DLM_HEAD_SIZE;
}

uint32_t DLM_Append(void *region, void *piece, uint64_t size) {
    dlm_region_head *h = region_of(region);
    const uint64_t min = (h != nullptr ? h->largest_slice : m_usMaxSliceSize) + DLM_MIN_PIECE_EXTRA;
    const uintptr_t pc = addr(piece);
    if (h == nullptr || piece == nullptr || (pc & 7) != 0 || size < min ||
        pc > UINTPTR_MAX - size || size - kPieceHeadSize < MSPACE_MIN_SEGMENT) {
        DLM_REPORT(VOS_ERRNO_INVAL, "DLM_Append",
                   "[BRENVO-%s]:The piece size(%lu) is smaller than min piece size(%lu).",
                   static_cast<unsigned long>(size), static_cast<unsigned long>(min));
        return VOS_ERRNO_INVAL;
    }
    auto *head = new (piece) dlm_piece{pc, size, h->pieces};
    const uintptr_t space = pc + kPieceHeadSize;
    const uint64_t space_size = size - kPieceHeadSize;
    mspace_lower_least_addr(h->space, reinterpret_cast<void *>(space));
    if (add_segment(h->space, reinterpret_cast<void *>(space), space_size, 0) != 0) {
        return VOS_ERRNO_INVAL;
    }
    h->pieces = addr(head);
    h->usable += space_size;
    h->free += space_size;
    return 0;
}

uint32_t DLM_UnAppend(void *region, void *piece) {
    dlm_region_head *h = region_of(region);
    if (h == nullptr || piece == nullptr) {
        return VOS_ERRNO_INVAL;
    }
    // Only a piece on the region's list is looked at.
    uintptr_t *link = &h->pieces;
    for (int n = 0; *link != 0 && *link != addr(piece) && n < kMaxWalk; ++n) {
        link = &reinterpret_cast<dlm_piece *>(*link)->next;
    }
    const auto *head = reinterpret_cast<const dlm_piece *>(*link);
    const size_t released =
        head != nullptr
            ? release_unused_segments(h->space, reinterpret_cast<char *>(piece) + kPieceHeadSize)
            : 0;
    if (head == nullptr || released != head->size - kPieceHeadSize) {
        DLM_REPORT(VOS_ERRNO_INVAL, "DLM_UnAppend",
                   "[BRENVO-%s]: Release_unused_segments(0x%p) fail.", piece);
        return VOS_ERRNO_INVAL;
    }
    *link = head->next;
    h->usable -= released;
    h->free -= released;
    return 0;
}

const vos_memalgo_ops g_stDlmAlgo = {
    DLM_Format,
    DLM_Append,
    DLM_UnAppend,
    nullptr,
    DLM_Alloc,
    DLM_Free,
    nullptr,
    DLM_IncRef,
    DLM_GetRef,
    DLM_GetPtSize,
    nullptr,
    DLM_MaxUsableSizeGet,
    DLM_MemPtGetUsedBlock,
    DLM_TypeNumGet,
    DLM_MemTypeBySizeGet,
    DLM_MemPtFreeNumbyTypeGet,
    DLM_MemGetTypeAndSize,
    DLM_MemGetUsageInfo,
    DLM_GetSliceSize,
    DLM_MemSliceByTypeGet,
    DLM_SliceHeadAdd,
    {},
};
