/*
 * Manages numbered memory partitions, each a stretch of memory handed to a registered algorithm
 * that serves allocations and frees from it. vosMemPtInit comes first: it builds the control
 * blocks and locks, registers the DLM algorithm and creates SYSPT. MemAlloc writes a head word
 * with the partition number and owner handle in front of the address it returns, and MemFree reads
 * that word back to find the partition. m_stPtMutex covers creation and lookup by name and is
 * taken before a control block's own lock, which covers that partition's allocations, frees and
 * accounting.
 */
#include "platform/core/vos_mempt.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/core/osal_lock.h"
#include "platform/safec/safec.h"
#include "platform/base/vos_errno.h"
#include "platform/core/vos_handle.h"
#include "platform/core/vos_report.h"

// Both numbers are set by vosMemPtInit. 0 is also a valid partition number, so the starting value
// does not show whether start-up has run.
std::atomic<uint8_t> g_ucSysMemPtNo{0};
std::atomic<uint8_t> g_ucExtMemPtNo{0};

namespace {

constexpr uint16_t kMemPtMid = 0x2118;
constexpr const char *kFile = "vos_mempt";
// Used for both comparing and copying names, so a name cut on storing still matches the longer
// name it came from.
constexpr uint32_t kNameChars = VOS_MEMPT_NAME_LEN - 1;
// The kind decides who gives the memory back when creation fails: host memory is released by
// VOS_MemPtCreateEx, a caller's memory is left alone.
constexpr uint32_t kKindHost = 0;
constexpr uint32_t kKindCaller = 2;
// Capacity of an allocation-failure report.
constexpr size_t kReportSize = 2048;

// Stored inside the memory it describes, at the first 8-byte aligned address. start and size cover
// the whole range as obtained, so address searches and overlap tests include the alignment gap and
// this header too.
struct vos_mempt_piece {
    uint64_t magic;
    vos_mempt_piece *next;
    vos_mempt_piece *prev;
    void *start;  // the memory as obtained, before alignment
    uint64_t size;
};

// One slot of the algorithm registry. ops is a copy of the caller's table, and a slot counts as
// filled once in_use is nonzero.
struct vos_memalgo_cb {
    std::atomic<uint32_t> in_use;  // set last, after name and operations
    char name[VOS_MEMPT_NAME_LEN];
    vos_memalgo_ops ops;
};

// State of one partition. A block is free while magic differs from VOS_MEMPT_CB_MAGIC; the other
// fields have meaning only after that value is stored.
struct vos_mempt_cb {
    // Tested without the lock before it is taken, so atomic; stored last when
    // a partition is created.
    std::atomic<uint64_t> magic;
    // Taken from m_bMemAtutoFlex at creation and printed as AppendSwitch in allocation-failure
    // reports.
    uint32_t growth;
    osal_lock lock;
    // What pfnFormat returned; it goes back to the algorithm as the first argument of pfnAlloc,
    // pfnFree and pfnGetPtSize.
    void *algo;
    // Sum of the sizes the algorithm reported for live blocks, head words included; changed under
    // lock.
    uint64_t used;
    // The usable size reported by the algorithm, or the raw size when it cannot report one.
    // Failure reports print total - used as the free size.
    uint64_t total;
    vos_memalgo_ops ops;
    uint32_t appended;
    char name[VOS_MEMPT_NAME_LEN];
    vos_mempt_piece pieces;  // list head; only next and prev are used
};

// Readers load this with acquire, which pairs with the release store in BuildTables: whoever sees
// true also sees the finished tables and locks.
std::atomic<bool> m_bIsMemPtInit{false};
vos_mempt_cb *m_pstMemPtCB = nullptr;
// Raw size asked for at creation, indexed by partition number and written under m_stPtMutex.
uint64_t *m_puiPtTotalSize = nullptr;
uint32_t m_bMemAtutoFlex = 0;
// Held from the search for a free number until the partition is installed, so two creators cannot
// pick the same number or name.
osal_lock m_stPtMutex;
// Serializes writers of m_astMemAlgoCB; FindAlgo reads the slots without it and relies on in_use
// instead.
osal_lock m_stRegAlgoMutex;
vos_memalgo_cb m_astMemAlgoCB[VOS_MEMALGO_MAX_NUM];

// Names that agree in their first kNameChars characters count as equal, even if they differ later.
bool SameName(const char *a, const char *b) {
    return std::strncmp(a, b, kNameChars) == 0;
}

void CopyName(char *dst, const char *src) {
    const size_t n = strnlen(src, kNameChars);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// The order of the tests matters: the flag comes first because m_pstMemPtCB is null before
// start-up, and the range comes before the array access.
bool Installed(uint8_t number) {
    return m_bIsMemPtInit.load(std::memory_order_acquire) && number < VOS_MEMPT_MAX_NUM &&
           m_pstMemPtCB[number].magic.load(std::memory_order_acquire) == VOS_MEMPT_CB_MAGIC;
}

bool IsPartitionHead(uint64_t word) {
    return (word & VOS_MEMPT_HEAD_MASK) == VOS_MEMPT_HEAD_MARK;
}

// Copies the word out instead of dereferencing a cast pointer, so the address needs no particular
// alignment. The VOS_MEMPT_HEAD_SIZE bytes before the address must be readable.
uint64_t HeadWordBefore(const void *address) {
    uint64_t word = 0;
    std::memcpy(&word, static_cast<const uint8_t *>(address) - VOS_MEMPT_HEAD_SIZE, sizeof word);
    return word;
}

// The handle's name for a report, or "null" when it has none.
void HandleName(uint32_t handle, char (&name)[VOS_HANDLE_NAME_LEN]) {
    if (VOS_HandleNameGet(handle, name) != VOS_OK) {
        std::strcpy(name, "null");
    }
}

// Declared apart from the definition because GCC does not accept this attribute on a definition.
// It makes the compiler check each caller's arguments against its format.
void Fail(vos_errcode err, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Sets the calling thread's error number and reports the failure.
void Fail(vos_errcode err, const char *format, ...) {
    char text[kReportSize];
    va_list args;
    va_start(args, format);
    // An overlong report is cut; the bounded formatter keeps its first part.
    (void)VOS_vsnprintf_s(text, sizeof text, sizeof text - 1, format, args);
    va_end(args);
    VOS_ErrorNoSet(err);
    // The finished text goes through "%s", so a percent sign in a partition or algorithm name is
    // not read as a conversion.
    vos_report(kMemPtMid, err, kFile, 0, "%s", text);
}

// Compares half-open ranges, so neighbours may touch. With a piece at 0x1000 of size 0x100, a
// range starting at 0x1100 does not overlap, while one starting at 0x10FF does. The caller holds
// the partition's lock.
bool Overlaps(const vos_mempt_cb &cb, const uint8_t *start, uint64_t size) {
    for (const vos_mempt_piece *p = cb.pieces.next; p != &cb.pieces; p = p->next) {
        const auto *ps = static_cast<const uint8_t *>(p->start);
        if (start < ps + p->size && ps < start + size) {
            return true;
        }
    }
    return false;
}

// The acquire load of in_use pairs with the release store in VOS_MemAlgoReg, so name and ops are
// complete when a slot is seen as filled. Null means no such algorithm.
const vos_memalgo_cb *FindAlgo(const char *name) {
    for (const auto &algo : m_astMemAlgoCB) {
        if (algo.in_use.load(std::memory_order_acquire) != 0 && SameName(algo.name, name)) {
            return &algo;
        }
    }
    return nullptr;
}

// Builds the control blocks and locks on the first start-up.
vos_errcode BuildTables() {
    m_bMemAtutoFlex = 0;
    // The trailing parentheses zero the blocks, and nothrow turns a lack of memory into a null
    // pointer that can be reported as an error code.
    m_pstMemPtCB = new (std::nothrow) vos_mempt_cb[VOS_MEMPT_MAX_NUM]();
    if (m_pstMemPtCB == nullptr) {
        Fail(VOS_ERRNO_MEMPT_HOST_MEM, "[BRENVO-%s]:malloc(%lu) for partition control block fail.",
             "vosMemPtInit", static_cast<unsigned long>(sizeof(vos_mempt_cb) * VOS_MEMPT_MAX_NUM));
        return VOS_ERRNO_MEMPT_HOST_MEM;
    }
    m_puiPtTotalSize = static_cast<uint64_t *>(std::calloc(VOS_MEMPT_MAX_NUM, sizeof(uint64_t)));
    if (m_puiPtTotalSize == nullptr) {
        Fail(VOS_ERRNO_MEMPT_HOST_MEM, "[BRENVO-%s]:malloc(%lu) for partition total size fail.",
             "vosMemPtInit", static_cast<unsigned long>(VOS_MEMPT_MAX_NUM * sizeof(uint64_t)));
        return VOS_ERRNO_MEMPT_HOST_MEM;
    }
    for (uint8_t i = 0; i < VOS_MEMPT_MAX_NUM; ++i) {
        (void)OSAL_LockCreate(&m_pstMemPtCB[i].lock);
        // An empty list is a head that points at itself. Walks stop on reaching the head, so they
        // need no null test and end at once on an empty partition.
        m_pstMemPtCB[i].pieces.next = m_pstMemPtCB[i].pieces.prev = &m_pstMemPtCB[i].pieces;
    }
    (void)OSAL_LockCreate(&m_stPtMutex);
    (void)OSAL_LockCreate(&m_stRegAlgoMutex);
    // Comes last: from here on other threads may use the control blocks and take their locks.
    m_bIsMemPtInit.store(true, std::memory_order_release);
    return VOS_OK;
}

// Fills a free control block with a formatted partition; under m_stPtMutex.
void InstallPartition(uint8_t number, const char *name, const vos_memalgo_cb &algo, void *handle,
                      vos_mempt_piece *piece, void *start, uint64_t size) {
    vos_mempt_cb &cb = m_pstMemPtCB[number];
    pelk::OsalLockGuard guard(&cb.lock);
    CopyName(cb.name, name);
    cb.ops = algo.ops;
    uint64_t usable = 0;
    uint64_t free = 0;
    cb.total = size;
    // The algorithm keeps part of the region for its own use, so its own figure is preferred.
    // Without pfnGetPtSize, or when it returns nonzero, total stays at the raw size.
    if (cb.ops.pfnGetPtSize != nullptr && cb.ops.pfnGetPtSize(handle, &usable, &free) == 0) {
        cb.total = usable;
    }
    cb.algo = handle;
    piece->magic = VOS_MEMPT_PIECE_MAGIC;
    piece->start = start;
    piece->size = size;
    // Links the piece in at the tail of the circular list. Its own links are set before the
    // neighbours point to it.
    piece->next = &cb.pieces;
    piece->prev = cb.pieces.prev;
    cb.pieces.prev->next = piece;
    cb.pieces.prev = piece;
    cb.appended = 0;
    cb.growth = m_bMemAtutoFlex;
    cb.used = 0;
    // Publishes the partition. Installed may test magic without the lock, so every other field has
    // to be in place before this store.
    cb.magic.store(VOS_MEMPT_CB_MAGIC, std::memory_order_release);
}

enum class AllocForm { kPlain, kWithSource };
enum class FreeForm { kPlain, kWithSource };

void ReportNotInstalled(AllocForm form, uint8_t number) {
    if (form == AllocForm::kPlain) {
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]: MemPt(%u) is not installed or PT may be damaged.",
             "VOS_MemAlloc", static_cast<unsigned>(number));
    } else {
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]: MemPt(%u) is not installed.", "VOS_MemAlloc_F",
             static_cast<unsigned>(number));
    }
}

// Asks the partition's algorithm for size plus the head, writes the head word and returns the
// address just behind it. Null means failure, with the thread's error number set; a size of 0 is
// refused. The form only changes the report texts.
void *MemAlloc(uint32_t handle, uint8_t number, uint64_t size, AllocForm form) {
    const char *op = form == AllocForm::kPlain ? "VOS_MemAlloc" : "VOS_MemAlloc_F";
    if (number >= VOS_MEMPT_MAX_NUM || size == 0) {
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]:Invalid param ucPtNo(%u) or uvSize(%lu).", op,
             static_cast<unsigned>(number), static_cast<unsigned long>(size));
        return nullptr;
    }
    // Tested before locking, because the lock itself exists only after start-up. The same test is
    // repeated under the lock, where the state is settled.
    if (!Installed(number)) {
        ReportNotInstalled(form, number);
        return nullptr;
    }
    vos_mempt_cb &cb = m_pstMemPtCB[number];
    pelk::OsalLockGuard guard(&cb.lock);
    if (!guard.held()) {
        // Only a caller that already holds this partition's lock gets here:
        // the log callback of the partition's own failure report. It is
        // refused quietly, since a report would call the callback again.
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return nullptr;
    }
    if (!Installed(number)) {
        // The lock is dropped before reporting, so a log callback that uses this partition is not
        // refused.
        guard.unlock();
        ReportNotInstalled(form, number);
        return nullptr;
    }
    uint64_t request = size + VOS_MEMPT_HEAD_SIZE;
    // Unsigned addition wraps, so a sum below size means overflow. A size of 2^64 - 1 would
    // otherwise become a request of VOS_MEMPT_HEAD_SIZE - 1 bytes and yield a far too small block.
    if (request < size) {
        guard.unlock();
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]: uvSize(%lu) is too big.", op,
             static_cast<unsigned long>(size));
        return nullptr;
    }
    // request goes in by address, so the algorithm can replace it with the amount really taken.
    // That amount is what used is charged with below, to match what pfnFree reports later.
    auto *block = static_cast<uint8_t *>(cb.ops.pfnAlloc(cb.algo, &request));
    if (block == nullptr) {
        // Reported while the partition's lock is held, so the report shows the
        // partition as it was when the request failed.
        char name[VOS_HANDLE_NAME_LEN];
        HandleName(handle, name);
        char text[kReportSize];
        (void)VOS_sprintf_s(text, sizeof text,
                            "[BRENVO-%s]:alloc size(%lu) failed info.\r\nPtNo=%u,PtName=%s,"
                            "PtTotalSize=%lu,PtFreeSize=%lu\r\nAppendSwitch=%u,AppendNum=%u,"
                            "AppendedSize=%lu\r\nHandle=%u,HandleName=%s,AllocFile[Line]=%s[%u]",
                            op, static_cast<unsigned long>(size), static_cast<unsigned>(number),
                            cb.name, static_cast<unsigned long>(cb.total),
                            static_cast<unsigned long>(cb.total - cb.used), cb.growth, cb.appended,
                            0UL, handle, name, "null", 0U);
        text[sizeof text - 1] = '\0';
        VOS_ErrorNoSet(VOS_ERRNO_MEM_ALLOC_FAIL);
        vos_report(kMemPtMid, VOS_ERRNO_MEM_ALLOC_FAIL, kFile, 0, "%s", text);
        return nullptr;
    }
    cb.used += request;
    // MemFree finds the partition from this word alone. It reads the number from bits 4 to 11 and
    // the handle from bits 12 to 27: partition 3 with handle 5 appear there as 0x30 and 0x5000.
    const uint64_t head = vos_mempt_head_word(number, handle);
    std::memcpy(block, &head, sizeof head);
    return block + VOS_MEMPT_HEAD_SIZE;
}

// Must be called without the partition's lock, which it takes itself to read total and used as a
// matching pair. The lock is released again before the report goes out.
void ReportFreeFailure(FreeForm form, bool repeated, void *address, uint8_t number,
                       uint32_t handle) {
    const char *op = form == FreeForm::kPlain ? "VOS_MemFree" : "VOS_MemFree_F";
    const vos_mempt_cb &cb = m_pstMemPtCB[number];
    uint64_t total = 0;
    uint64_t free = 0;
    {
        pelk::OsalLockGuard guard(&m_pstMemPtCB[number].lock);
        total = cb.total;
        free = cb.total - cb.used;
    }
    char name[VOS_HANDLE_NAME_LEN];
    HandleName(handle, name);
    const auto t = static_cast<unsigned long>(total);
    const auto f = static_cast<unsigned long>(free);
    const auto n = static_cast<unsigned>(number);
    if (!repeated) {
        Fail(VOS_ERRNO_MEM_FREE_FAIL,
             "[BRENVO-%s]: memory free pAddress(0x%p) fail.\r\n                      Pt %s has "
             "totalsize %lu, freesize %lu\r\n                      handle = %u, Handle Name = %s, "
             "Ptno = %u,Free File[line] = %s[%u]",
             op, address, cb.name, t, f, handle, name, n, "null", 0U);
    } else if (form == FreeForm::kPlain) {
        Fail(VOS_ERRNO_MEM_REFREE_NO,
             "[BRENVO-%s]:pAddress(0x%p) repeatly free memory.\r\n                      Pt %s has "
             "totalsize %lu, freesize %lu\r\n                      handle = %u, Handle Name = %s, "
             "Ptno = %u,Refree File[line] = %s[%u]",
             op, address, cb.name, t, f, handle, name, n, "null", 0U);
    } else {
        Fail(VOS_ERRNO_MEM_REFREE_NO,
             "[BRENVO-%s]:pAddress(0x%p) repeatly free memory.\r\n                      Pt %s has "
             "totalsize %lu, freesize %lu\r\n                      handle = %u, Handle Name = %s, "
             "Ptno = %u,\r\n                      Last free File[line] = %s[%u], Refree "
             "File[line] = %s[%u]",
             op, address, cb.name, t, f, handle, name, n, "null", 0U, "null", 0U);
    }
}

// Takes the partition and the owner from the head word, not from the caller, so address must be
// exactly what an allocation returned. Returns VOS_OK when the algorithm frees the block or says
// that it is still referenced.
vos_errcode MemFree(void *address, FreeForm form) {
    const char *op = form == FreeForm::kPlain ? "VOS_MemFree" : "VOS_MemFree_F";
    if (address == nullptr) {
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]:The Param pAddr is null.", op);
        return VOS_ERRNO_INVAL;
    }
    // Kept in a local copy because the block may be reused once it is freed, while the owner is
    // still needed for a failure report.
    const uint64_t head = HeadWordBefore(address);
    const auto number = static_cast<uint32_t>((head >> 4) & 0xFF);
    // Eight bits can hold up to 255, so the number is checked against VOS_MEMPT_MAX_NUM before it
    // serves as an index.
    if (!IsPartitionHead(head) || number >= VOS_MEMPT_MAX_NUM) {
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]: Inval Param pAddr(0x%p).", op, address);
        return VOS_ERRNO_INVAL;
    }
    const auto pt = static_cast<uint8_t>(number);
    if (!Installed(pt)) {
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]: the MemPtNo(%u) is not install.", op, number);
        return VOS_ERRNO_INVAL;
    }
    vos_mempt_cb &cb = m_pstMemPtCB[pt];
    pelk::OsalLockGuard guard(&cb.lock);
    if (!guard.held()) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);  // see MemAlloc
        return VOS_ERRNO_INVAL;
    }
    if (!Installed(pt)) {
        guard.unlock();
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]: the MemPtNo(%u) is not install.", op, number);
        return VOS_ERRNO_INVAL;
    }
    uint64_t freed = 0;
    const uint32_t rc =
        cb.ops.pfnFree(cb.algo, static_cast<uint8_t *>(address) - VOS_MEMPT_HEAD_SIZE, &freed);
    // Only a real free lowers used. A block that is still referenced keeps its memory and stays
    // charged to the partition.
    if (rc == 0) {
        cb.used -= freed;
    }
    // Has to come before the switch, since ReportFreeFailure takes the same lock again.
    guard.unlock();
    const auto owner = static_cast<uint32_t>((head >> 12) & 0xFFFF);
    switch (rc) {
        case 0:  // freed
        case 1:  // still referenced
            return VOS_OK;
        // The block was already free. The return value is VOS_ERRNO_MEM_REFREE, while the thread's
        // error number is set from VOS_ERRNO_MEM_REFREE_NO.
        case 2:
            ReportFreeFailure(form, true, address, pt, owner);
            return VOS_ERRNO_MEM_REFREE;
        default:
            ReportFreeFailure(form, false, address, pt, owner);
            return VOS_ERRNO_MEM_FREE_FAIL;
    }
}

}  // namespace

// Creates SYSPT on top of the tables and publishes its number. The tables are built only while the
// flag is false; once SYSPT exists, the name check in VOS_MemPtCreateEx refuses a second one and
// this returns that error.
vos_errcode vosMemPtInit(void * /*arg*/) {
    if (!m_bIsMemPtInit.load(std::memory_order_acquire)) {
        const vos_errcode rc = BuildTables();
        if (rc != VOS_OK) {
            return rc;
        }
    }
    uint8_t number = VOS_MEMPT_NONE;
    const vos_errcode rc = vosMemPtCreatePt("vos_mempt.SYSPT", "SYSPT", &number);
    if (rc != VOS_OK) {
        Fail(rc, "[BRENVO-%s]:Create system partion fail.", "vosMemPtInit");
        return rc;
    }
    g_ucSysMemPtNo.store(number, std::memory_order_release);
    uint8_t ext = VOS_MEMPT_NONE;
    // Without a partition named EXTPT, the system partition serves as the extended one too, so
    // both globals hold the same number.
    if (VOS_MemPtNoGet("EXTPT", &ext) != VOS_OK) {
        ext = number;
    }
    g_ucExtMemPtNo.store(ext, std::memory_order_release);
    return VOS_OK;
}

// Registers g_stDlmAlgo under whatever name is given. An existing entry counts as success, which
// lets vosMemPtCreatePt call this for every partition it creates.
vos_errcode vosMemPtAlgoReg(const char * /*key*/, const char *name) {
    const vos_errcode rc = VOS_MemAlgoReg(name, &g_stDlmAlgo);
    return rc == VOS_ERRNO_MEMALGO_EXIST ? VOS_OK : rc;
}

// Creates a DLM partition of VOS_MEMPT_SYS_SIZE bytes from host memory. number may be null, and is
// written only on success.
vos_errcode vosMemPtCreatePt(const char * /*key*/, const char *name, uint8_t *number) {
    // Partitions take their memory from the host: there is no fixed start.
    vos_errcode rc = vosMemPtAlgoReg("vos_memdlm.DLM", "DLM");
    if (rc != VOS_OK) {
        return rc;
    }
    uint8_t created = VOS_MEMPT_NONE;
    rc = VOS_MemPtCreateEx(name, "DLM", nullptr, nullptr, VOS_MEMPT_SYS_SIZE, &created);
    if (rc != VOS_OK) {
        Fail(rc, "[Brenvo-%s]:Create Pt %s Failed\n", "vosMemPtCreatePt", name);
        return rc;
    }
    if (number != nullptr) {
        *number = created;
    }
    return VOS_OK;
}

// Copies ops into the first unused slot. A name already present is found before the operations are
// checked, so registering it again gives VOS_ERRNO_MEMALGO_EXIST even with an incomplete table.
vos_errcode VOS_MemAlgoReg(const char *name, const vos_memalgo_ops *ops) {
    if (name == nullptr || ops == nullptr) {
        Fail(VOS_ERRNO_MEMPT_PARAM, "[BRENVO-%s]:Inval Param pszName(0x%p), pAlgoFunc(0x%p).",
             "VOS_MemAlgoReg", static_cast<const void *>(name), static_cast<const void *>(ops));
        return VOS_ERRNO_MEMPT_PARAM;
    }
    if (!m_bIsMemPtInit.load(std::memory_order_acquire)) {
        return VOS_ERRNO_INVAL;
    }
    pelk::OsalLockGuard guard(&m_stRegAlgoMutex);
    vos_memalgo_cb *free_entry = nullptr;
    // The scan goes on after a free slot is found, because the name may still turn up in a later
    // one. Relaxed loads are enough here, since writers hold the same mutex.
    for (auto &algo : m_astMemAlgoCB) {
        if (algo.in_use.load(std::memory_order_relaxed) == 0) {
            if (free_entry == nullptr) {
                free_entry = &algo;
            }
        } else if (SameName(algo.name, name)) {
            return VOS_ERRNO_MEMALGO_EXIST;
        }
    }
    if (free_entry == nullptr) {
        guard.unlock();
        Fail(VOS_ERRNO_MEMALGO_FULL, "[BRENVO-%s]: Algo(%s) pool has been full.", "VOS_MemAlgoReg",
             name);
        return VOS_ERRNO_MEMALGO_FULL;
    }
    // Format, alloc and free are called without a null test elsewhere, so they are required here.
    // The remaining operations are tested at their point of use.
    if (ops->pfnFormat == nullptr || ops->pfnAlloc == nullptr || ops->pfnFree == nullptr) {
        guard.unlock();
        Fail(VOS_ERRNO_MEMALGO_NO_BASE, "[BRENVO-%s]: Base API(Algo(%s)) is VOS_NULL_PTR.",
             "VOS_MemAlgoReg", name);
        return VOS_ERRNO_MEMALGO_NO_BASE;
    }
    CopyName(free_entry->name, name);
    free_entry->ops = *ops;
    free_entry->in_use.store(1, std::memory_order_release);
    return VOS_OK;
}

// Takes memory from the host when start is null, checks name, range and algorithm, formats the
// region and installs it under the lowest free number. A refusal of the parameters or the size
// leaves *number untouched; later failures leave VOS_MEMPT_NONE in it.
vos_errcode VOS_MemPtCreateEx(const char *name, const char *algo_name, const uint32_t *config,
                              void *start, uint64_t size, uint8_t *number) {
    const char *op = "VOS_MemPtCreateEx";
    if (name == nullptr || algo_name == nullptr || number == nullptr) {
        Fail(VOS_ERRNO_MEMPT_PARAM,
             "[BRENVO-%s]:Inval Param pszPtName(%s), pszAlgoName(%s), pucPtNo(0x%p).", op,
             name != nullptr ? name : "null", algo_name != nullptr ? algo_name : "null",
             static_cast<void *>(number));
        return VOS_ERRNO_MEMPT_PARAM;
    }
    if (size < VOS_MEMPT_MIN_SIZE) {
        Fail(VOS_ERRNO_MEMPT_TOO_SMALL, "[BRENVO-%s]:pszPtName(%s), Inval Param uvSize(%lu) < 32k.",
             op, name, static_cast<unsigned long>(size));
        return VOS_ERRNO_MEMPT_TOO_SMALL;
    }
    *number = VOS_MEMPT_NONE;
    if (!m_bIsMemPtInit.load(std::memory_order_acquire)) {
        return VOS_ERRNO_INVAL;
    }
    uint32_t kind = kKindCaller;
    if (start == nullptr) {
        // Done before m_stPtMutex is taken, so the table is not blocked during the host
        // allocation. In return, each later failure has to go through release.
        const vos_errcode rc = vosMemPtAlloc(size, &start, &kind);
        if (rc != VOS_OK) {
            Fail(VOS_ERRNO_MEMPT_HOST_MEM, "[BRENVO-%s]:pszPtName(%s), alloc memory(%lu) fail.", op,
                 name, static_cast<unsigned long>(size));
            return rc;
        }
    }
    auto *mem = static_cast<uint8_t *>(start);
    const auto release = [&] {
        if (kind != kKindCaller) {
            vosMemPtFree(start, size, kind);
        }
    };

    pelk::OsalLockGuard table(&m_stPtMutex);
    int free_number = -1;
    vos_errcode rc = VOS_OK;
    // One pass finds the lowest free number and looks for a clash of names or addresses. It cannot
    // stop at the first free block, since a clash may sit behind it.
    for (uint8_t i = 0; i < VOS_MEMPT_MAX_NUM && rc == VOS_OK; ++i) {
        vos_mempt_cb &cb = m_pstMemPtCB[i];
        if (cb.magic.load(std::memory_order_acquire) != VOS_MEMPT_CB_MAGIC) {
            if (free_number < 0) {
                free_number = i;
            }
            continue;
        }
        if (SameName(cb.name, name)) {
            rc = VOS_ERRNO_MEMPT_EXIST;
            break;
        }
        pelk::OsalLockGuard guard(&cb.lock);
        if (Overlaps(cb, mem, size)) {
            rc = VOS_ERRNO_MEMPT_OVERLAP;
        }
    }
    const vos_memalgo_cb *algo = nullptr;
    // From here each step runs only while rc is VOS_OK, so the first failure decides the result
    // and they all share the cleanup below.
    if (rc == VOS_OK && free_number < 0) {
        rc = VOS_ERRNO_MEMPT_NO_FREE_CB;
    }
    if (rc == VOS_OK) {
        algo = FindAlgo(algo_name);
        if (algo == nullptr) {
            rc = VOS_ERRNO_MEMALGO_NOT_REG;
        }
    }
    // The piece head sits at the first 8-byte aligned address; the algorithm's
    // region runs from behind it to the end, in whole 8-byte words.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(mem);
    // With 40-byte piece heads, begin 0x1003 and size 0x8000 give end 0x9003 and aligned 0x1008.
    // The region then starts at 0x1030, and of the 0x7FD3 bytes left the algorithm gets 0x7FD0.
    const uintptr_t end = begin + size;
    const uintptr_t aligned = (begin + 7) & ~uintptr_t{7};
    // The first test catches begin + 7 wrapping past the top of the address space; the second
    // demands room behind the piece head.
    if (rc == VOS_OK && (aligned < begin || aligned + sizeof(vos_mempt_piece) >= end)) {
        rc = VOS_ERRNO_MEMPT_TOO_SMALL;
    }
    void *handle = nullptr;
    if (rc == VOS_OK) {
        m_puiPtTotalSize[free_number] = size;
        const uintptr_t region = aligned + sizeof(vos_mempt_piece);
        handle = algo->ops.pfnFormat(reinterpret_cast<void *>(region),
                                     (end - region) & ~uint64_t{7}, config);
        if (handle == nullptr) {
            rc = VOS_ERRNO_MEMPT_FORMAT;
        }
    }
    if (rc == VOS_OK) {
        InstallPartition(static_cast<uint8_t>(free_number), name, *algo, handle,
                         reinterpret_cast<vos_mempt_piece *>(aligned), start, size);
        *number = static_cast<uint8_t>(free_number);
        return VOS_OK;
    }
    // The table is unlocked before the memory goes back and the report is made, so a log callback
    // may look up partitions.
    table.unlock();
    release();
    switch (rc) {
        case VOS_ERRNO_MEMPT_EXIST:
            Fail(rc, "[BRENVO-%s]: Partition(%s) already exists.", op, name);
            break;
        case VOS_ERRNO_MEMPT_OVERLAP:
            Fail(rc, "[BRENVO-%s]: Partition(%s) address(0x%p) memory overlap.", op, name, start);
            break;
        case VOS_ERRNO_MEMPT_NO_FREE_CB:
            Fail(rc, "[BRENVO-%s]: No free PtCB m_ucMaxPtNum(%u).", op,
                 static_cast<unsigned>(VOS_MEMPT_MAX_NUM));
            break;
        case VOS_ERRNO_MEMALGO_NOT_REG:
            Fail(rc, "[BRENVO-%s]: Algo(%s) is not registered.", op, algo_name);
            break;
        case VOS_ERRNO_MEMPT_TOO_SMALL:
            Fail(rc, "[BRENVO-%s]: PtAddr(0x%p), size(%lu) is too small.", op,
                 reinterpret_cast<void *>(aligned), static_cast<unsigned long>(size));
            break;
        // Reached for a format failure, which can only occur after FindAlgo succeeded, so algo is
        // not null here.
        default:
            Fail(rc, "[BRENVO-%s]: Format fail (pfnFormat=0x%p).", op,
                 reinterpret_cast<void *>(algo->ops.pfnFormat));
            break;
    }
    return rc;
}

// Finds an installed partition by name under m_stPtMutex. Once the parameters are accepted,
// *number is VOS_MEMPT_NONE unless a match is found, and an unknown name is not reported.
vos_errcode VOS_MemPtNoGet(const char *name, uint8_t *number) {
    if (name == nullptr || number == nullptr) {
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]: The parameters(%s) is NULL!", "VOS_MemPtNoGet",
             name == nullptr ? "pszPtName" : "pucPtNo");
        return VOS_ERRNO_INVAL;
    }
    *number = VOS_MEMPT_NONE;
    if (!m_bIsMemPtInit.load(std::memory_order_acquire)) {
        return 0xFFFFFFFF;
    }
    pelk::OsalLockGuard table(&m_stPtMutex);
    for (uint8_t i = 0; i < VOS_MEMPT_MAX_NUM; ++i) {
        if (Installed(i) && SameName(m_pstMemPtCB[i].name, name)) {
            *number = i;
            return VOS_OK;
        }
    }
    return 0xFFFFFFFF;
}

// kind may be null. On failure it is not written, so the caller's preset value stays.
vos_errcode vosMemPtAlloc(uint64_t size, void **start, uint32_t *kind) {
    if (size == 0 || start == nullptr) {
        return VOS_ERRNO_MEMPT_PARAM;
    }
    *start = std::malloc(size);
    if (*start == nullptr) {
        Fail(VOS_ERRNO_MEMPT_HOST_MEM, "[BRENVO-%s]:malloc(%lu) fail.", "vosMemPtAlloc",
             static_cast<unsigned long>(size));
        return VOS_ERRNO_MEMPT_HOST_MEM;
    }
    if (kind != nullptr) {
        *kind = kKindHost;
    }
    return VOS_OK;
}

void vosMemPtFree(void *start, uint64_t /*size*/, uint32_t /*kind*/) {
    std::free(start);
}

void *VOS_MemAlloc(uint32_t handle, uint8_t number, uint64_t size) {
    return MemAlloc(handle, number, size, AllocForm::kPlain);
}

void *VOS_MemAlloc_F(uint32_t handle, uint8_t number, uint64_t size, const char * /*file*/,
                     uint32_t /*line*/) {
    return MemAlloc(handle, number, size, AllocForm::kWithSource);
}

vos_errcode VOS_MemFree(uint32_t /*handle*/, void *address) {
    return MemFree(address, FreeForm::kPlain);
}

vos_errcode VOS_MemFree_F(uint32_t /*handle*/, void *address, const char * /*file*/,
                          uint32_t /*line*/) {
    return MemFree(address, FreeForm::kWithSource);
}

// Moves the data to a new block, even when shrinking, and number may name a different partition
// from the old one. A size of 0 frees old and returns null, so null alone does not mean failure.
void *VOS_MemReAlloc(uint32_t handle, uint8_t number, void *old, uint64_t size) {
    const char *op = "VOS_MemReAlloc";
    if (old == nullptr) {
        return VOS_MemAlloc(handle, number, size);
    }
    uint8_t old_number = VOS_MEMPT_NONE;
    if (VOS_MemPtFind(old, &old_number, VOS_MEMPT_NONE) != VOS_OK) {
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]:pOldMemPtr(0x%p) is not in any PtNo", op, old);
        return nullptr;
    }
    if (size == 0) {
        const vos_errcode rc = VOS_MemFree(handle, old);
        if (rc != VOS_OK) {
            Fail(rc, "[BRENVO-%s]:Call VOS_MemFree(0x%p) fail!", op, old);
        }
        return nullptr;
    }
    const uint64_t old_size = VOS_MemUsedSliceSizeGet(old_number, old);
    // Without a known old size the copy length cannot be bounded, so nothing is allocated and old
    // stays as it was.
    if (old_size == VOS_MEMPT_ERR_SIZE) {
        return nullptr;
    }
    void *fresh = VOS_MemAlloc_F(handle, number, size, nullptr, 0);
    // The old block is still intact and owned by the caller. The error number now becomes
    // VOS_ERRNO_NOMEM in place of the one MemAlloc set.
    if (fresh == nullptr) {
        Fail(VOS_ERRNO_NOMEM, "[BRENVO-%s]:MemPtNo(%u), call VOS_MemAlloc fail! ", op,
             static_cast<unsigned>(number));
        return nullptr;
    }
    // The smaller size limits both the read and the write: an old payload of 24 bytes grown to 100
    // copies 24, and shrunk to 10 copies 10.
    const uint64_t copy = old_size < size ? old_size : size;
    (void)VOS_memcpy_s(fresh, size, old, copy);
    const vos_errcode rc = VOS_MemFree(handle, old);
    // The data has already moved, so a failed free is reported but the new block is still
    // returned.
    if (rc != VOS_OK) {
        Fail(rc, "[BRENVO-%s]:MemPtNo(%u), call VOS_MemFree fail!", op,
             static_cast<unsigned>(old_number));
    }
    return fresh;
}

// Searches the raw ranges of the installed partitions. A hit proves only that the address lies
// inside a piece, not that it starts a block. held names a partition whose lock the caller already
// has; VOS_MEMPT_NONE stands for no such partition.
vos_errcode VOS_MemPtFind(const void *address, uint8_t *number, uint8_t held) {
    if (!m_bIsMemPtInit.load(std::memory_order_acquire) || address == nullptr ||
        number == nullptr) {
        return VOS_ERRNO_INVAL;
    }
    const auto *a = static_cast<const uint8_t *>(address);
    for (uint8_t i = 0; i < VOS_MEMPT_MAX_NUM; ++i) {
        if (!Installed(i)) {
            continue;
        }
        vos_mempt_cb &cb = m_pstMemPtCB[i];
        bool found = false;
        const vos_mempt_piece *damaged = nullptr;
        {
            pelk::OsalLockGuard guard(i == held ? nullptr : &cb.lock);
            for (const vos_mempt_piece *p = cb.pieces.next; p != &cb.pieces; p = p->next) {
                // The links of a piece with a wrong magic cannot be relied on, so the walk of this
                // partition ends and the search goes on with the next one.
                if (p->magic != VOS_MEMPT_PIECE_MAGIC) {
                    damaged = p;
                    break;
                }
                const auto *s = static_cast<const uint8_t *>(p->start);
                if (a >= s && a < s + p->size) {
                    found = true;
                    break;
                }
            }
        }
        if (found) {
            *number = i;
            return VOS_OK;
        }
        // Reported outside the guarded scope, so the lock taken for the walk is already released.
        if (damaged != nullptr) {
            Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]:MemPtNo(%u) piece(0x%p) was damaged.",
                 "VOS_MemPtFind", static_cast<unsigned>(i), static_cast<const void *>(damaged));
        }
    }
    return VOS_ERRNO_INVAL;
}

// Asks the algorithm instead of computing total - used. VOS_MEMPT_ERR_SIZE marks a failure, while
// 0 is also the answer when the algorithm has no pfnGetPtSize.
uint64_t VOS_MemPtFreeSizeGet(uint8_t number) {
    const char *op = "VOS_MemPtFreeSizeGet";
    if (number >= VOS_MEMPT_MAX_NUM) {
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]:The Param ucPtNo(%u) >= MaxPtNo(%u).", op,
             static_cast<unsigned>(number), static_cast<unsigned>(VOS_MEMPT_MAX_NUM));
        return VOS_MEMPT_ERR_SIZE;
    }
    if (!Installed(number)) {
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]:MemPtNo(%u) is not created!", op,
             static_cast<unsigned>(number));
        return VOS_MEMPT_ERR_SIZE;
    }
    vos_mempt_cb &cb = m_pstMemPtCB[number];
    pelk::OsalLockGuard guard(&cb.lock);
    if (!guard.held()) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);  // see MemAlloc
        return VOS_MEMPT_ERR_SIZE;
    }
    if (!Installed(number)) {
        guard.unlock();
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]:MemPtNo(%u) is not created!", op,
             static_cast<unsigned>(number));
        return VOS_MEMPT_ERR_SIZE;
    }
    if (cb.ops.pfnGetPtSize == nullptr) {
        return 0;
    }
    uint64_t usable = 0;
    uint64_t free = 0;
    (void)cb.ops.pfnGetPtSize(cb.algo, &usable, &free);
    return free;
}

// Gives the room behind the head word, which can exceed the size asked for if the algorithm rounds
// up. address must come from an allocation in partition number.
uint64_t VOS_MemUsedSliceSizeGet(uint8_t number, const void *address) {
    if (!Installed(number) || address == nullptr) {
        return VOS_MEMPT_ERR_SIZE;
    }
    const vos_mempt_cb &cb = m_pstMemPtCB[number];
    if (cb.ops.pfnGetSliceSize == nullptr) {
        return VOS_MEMPT_ERR_SIZE;
    }
    auto *block =
        const_cast<uint8_t *>(static_cast<const uint8_t *>(address)) - VOS_MEMPT_HEAD_SIZE;
    const int64_t usable = cb.ops.pfnGetSliceSize(block);
    // A negative result is the algorithm's error. A slice no larger than the head has no payload,
    // so a successful result is at least 1.
    if (usable < 0 || static_cast<uint64_t>(usable) <= VOS_MEMPT_HEAD_SIZE) {
        return VOS_MEMPT_ERR_SIZE;
    }
    return static_cast<uint64_t>(usable) - VOS_MEMPT_HEAD_SIZE;
}

// Finds the partition by address range and leaves the checks of the head word and of count to
// vosMemRefGet.
vos_errcode VOS_MemRefGet(const void *address, uint32_t *count) {
    uint8_t number = VOS_MEMPT_NONE;
    if (VOS_MemPtFind(address, &number, VOS_MEMPT_NONE) != VOS_OK) {
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]: Mem(0x%p) is damaged.", "VOS_MemRefGet", address);
        return VOS_ERRNO_INVAL;
    }
    return vosMemRefGet(address, count, number);
}

// For callers that already know the partition. The head mark is tested before the algorithm sees
// the block, and the result of pfnGetRef is passed on unchanged.
vos_errcode vosMemRefGet(const void *address, uint32_t *count, uint8_t number) {
    const char *op = "vosMemRefGet";
    if (address == nullptr || count == nullptr || !Installed(number)) {
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]: Invalid address(0x%p).", op, address);
        return VOS_ERRNO_INVAL;
    }
    const vos_mempt_cb &cb = m_pstMemPtCB[number];
    if (!IsPartitionHead(HeadWordBefore(address)) || cb.ops.pfnGetRef == nullptr) {
        Fail(VOS_ERRNO_INVAL, "[BRENVO-%s]: Invalid address(0x%p).", op, address);
        return VOS_ERRNO_INVAL;
    }
    auto *block =
        const_cast<uint8_t *>(static_cast<const uint8_t *>(address)) - VOS_MEMPT_HEAD_SIZE;
    return cb.ops.pfnGetRef(block, count);
}
