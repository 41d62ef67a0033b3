/*
 * Hands out 16-bit numbers for names. A record can be reached from its name through a hash bucket
 * and from its number through an array that grows in steps, so a registration must enter it in
 * both. vosHandleInit builds the tables, opens the registry and then registers the reserved names
 * through the public call. One lock guards the tables from then on, and failing calls release it
 * before they store an error number and report. Module registrations live in a separate short
 * list.
 */
#include "platform/core/vos_handle.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/osal_lock.h"
#include "platform/base/vos_errno.h"
#include "platform/core/vos_report.h"

namespace {

constexpr uint16_t kHandleMid = 0x2102;
constexpr const char *kFile = "vos_handle";
// Leaves one byte of a name field for the terminator.
constexpr uint32_t kNameChars = VOS_HANDLE_NAME_LEN - 1;
constexpr uint32_t kNoHandleYet = 0xFFFF;  // m_uiMaxHandleNum before the first handle
// One above the largest 16-bit value, so it serves both as the modulus that cuts a handle to its
// number and as a search result that no real number can equal.
constexpr uint32_t kHandleSpace = 0x10000;
constexpr uint32_t kModRegFailed = 0xFFFFFFFF;

// Link of a circular list. An empty bucket points to itself in both directions, so inserting needs
// no null checks.
struct dlist {
    dlist *next;
    dlist *prev;
};

// One record per registered name, from the host heap.
struct vos_handle_cb {
    dlist links;  // first member: a bucket link is the record
    char name[VOS_HANDLE_NAME_LEN];
    // Marks a live record; the look-ups by name and by number both pass over a record without it.
    uint32_t magic;
    uint16_t in_use;
    uint16_t handle;
    uint64_t reserved[2];
    uint64_t mod_slot[HANDLE_MAX_MODREG];
};

// One record per registered module name, newest first in the list.
struct vos_handle_mod {
    vos_handle_mod *next;
    char name[VOS_HANDLE_NAME_LEN];
    uint32_t index;
    uint32_t reserved;
};

// Registry state, guarded by m_HandleLock once vosHandleInit has run.
std::atomic<bool> m_bHandleInit{false};
// Created by vosHandleInit before the ready flag is set. The public calls test that flag first, so
// they do not touch the lock before it exists.
osal_lock m_HandleLock;
dlist *m_pstHashHead = nullptr;
vos_handle_cb **m_ppstHandleCBHead = nullptr;
vos_handle_cb **m_ppstHandleCBHeadBak = nullptr;
// Slots in the handle array, whether used or empty.
uint32_t m_uiHandleCBCnt = 0;
// Where the next search starts. It is only a hint, as FindFreeNumber tests the slots themselves.
uint32_t m_uiNextHandleNum = 0;
// Largest number handed out so far, used as the upper bound when a name is looked up by number.
uint32_t m_uiMaxHandleNum = kNoHandleYet;
uint32_t m_uiMaxModNum = 0;
vos_handle_mod *m_pstModList = nullptr;
uint32_t g_uiHandleMaxPid = 0;
// A number that is really registered, under a reserved name, so that no other name is given it.
uint32_t m_uiInvalidHandle = 0;

// Names are stored and compared on 31 characters, so the bucket is chosen on
// the same 31: two names that agree there land in one bucket and match.
dlist *BucketOf(const char *name) {
    const uint32_t key = vosHandleHashKeyGet(name, strnlen(name, kNameChars));
    // The mask picks a bucket inside the table only while VOS_HANDLE_HASH_SIZE is a power of two.
    return &m_pstHashHead[key & (VOS_HANDLE_HASH_SIZE - 1)];
}

bool SameName(const char *a, const char *b) {
    return std::strncmp(a, b, kNameChars) == 0;
}

// Writes up to VOS_HANDLE_NAME_LEN bytes, terminator included, so dst must have that much room.
// Longer names are cut, and bytes of dst after the terminator stay as they were.
void CopyName(char *dst, const char *src) {
    const size_t n = strnlen(src, kNameChars);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// The caller must hold m_HandleLock. The walk ends when it is back at the bucket head, which is a
// bare link and not a record.
vos_handle_cb *FindByName(const char *name) {
    dlist *head = BucketOf(name);
    for (dlist *it = head->next; it != head; it = it->next) {
        auto *cb = reinterpret_cast<vos_handle_cb *>(it);
        if (cb->magic == VOS_HANDLE_MAGIC && SameName(cb->name, name)) {
            return cb;
        }
    }
    return nullptr;
}

// A number beyond the array counts as free, so the array must be grown before such a slot is
// written. The bounds test comes first to keep the later reads inside the array.
bool SlotFree(uint32_t n) {
    return n >= m_uiHandleCBCnt || m_ppstHandleCBHead[n] == nullptr ||
           m_ppstHandleCBHead[n]->magic != VOS_HANDLE_MAGIC;
}

// Grows the handle array by one step; the replaced array is kept as backup and
// the backup before it is freed.
bool GrowArray() {
    const uint32_t count = m_uiHandleCBCnt + VOS_HANDLE_ARRAY_STEP;
    // Zeroed memory makes the added slots null, which SlotFree takes as free.
    auto **bigger = static_cast<vos_handle_cb **>(std::calloc(count, sizeof(vos_handle_cb *)));
    // Nothing has been changed yet, so after a failure the registry goes on with the old array.
    if (bigger == nullptr) {
        return false;
    }
    std::memcpy(bigger, m_ppstHandleCBHead, m_uiHandleCBCnt * sizeof(vos_handle_cb *));
    // On the first growth the backup is still null, which free ignores.
    std::free(m_ppstHandleCBHeadBak);
    m_ppstHandleCBHeadBak = m_ppstHandleCBHead;
    m_ppstHandleCBHead = bigger;
    m_uiHandleCBCnt = count;
    return true;
}

// First free number from m_uiNextHandleNum up, then from 0; kHandleSpace if none.
uint32_t FindFreeNumber() {
    // With a start of 5 this tries 5 up to the largest valid number, and the second loop then
    // tries 0 to 4.
    for (uint32_t n = m_uiNextHandleNum; n <= VOS_HANDLE_MAX_VALID; ++n) {
        if (SlotFree(n)) {
            return n;
        }
    }
    for (uint32_t n = 0; n < m_uiNextHandleNum; ++n) {
        if (SlotFree(n)) {
            return n;
        }
    }
    return kHandleSpace;
}

}  // namespace

// Shifts in four bits per character and folds whatever reaches the top four bits back into the low
// byte, so the value stays below 2^28 after each character. For "ab" it goes from 0x61 to 0x672.
// The loop does not stop at a terminator, so length must not run past the readable text.
uint32_t vosHandleHashKeyGet(const char *name, size_t length) {
    uint32_t h = 0;
    const size_t n = length < VOS_HANDLE_NAME_LEN ? length : VOS_HANDLE_NAME_LEN;
    for (size_t i = 0; i < n; ++i) {
        // Bytes count as signed whatever the host's plain char is, so a name hashes alike on every
        // host: 0xE9 adds -23.
        const auto c = static_cast<int32_t>(static_cast<int8_t>(name[i]));
        h = (h << 4) + static_cast<uint32_t>(c);
        const uint32_t g = h & 0xF0000000u;
        if (g != 0) {
            h = h ^ (g >> 24) ^ g;
        }
    }
    return h;
}

vos_errcode vosHandleInit(void * /*arg*/) {
    // A repeated call keeps the existing registry. The flag is set only after the tables are
    // built, so the first call must have finished before another thread makes one.
    if (m_bHandleInit.load(std::memory_order_acquire)) {
        return VOS_OK;
    }
    g_uiHandleMaxPid = VOS_HANDLE_PID_BUTT;
    // One number is used up for each reserved process name, so their count has to stay below the
    // 16-bit limit.
    if (g_uiHandleMaxPid >= 0xFFFF) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        vos_report(kHandleMid, VOS_ERRNO_INVAL, kFile, __LINE__,
                   "[BRENVO-%s]:The config VOS_HANDLE_PID_BUTT(%d) is larger than 0xFFFF.",
                   "vosHandleInit", static_cast<int>(g_uiHandleMaxPid));
        return VOS_ERRNO_INVAL;
    }
    m_pstHashHead = static_cast<dlist *>(std::malloc(VOS_HANDLE_HASH_SIZE * sizeof(dlist)));
    if (m_pstHashHead == nullptr) {
        VOS_ErrorNoSet(VOS_ERRNO_NOMEM);
        vos_report(kHandleMid, VOS_ERRNO_NOMEM, kFile, __LINE__,
                   "[BRENVO-%s]:HANDLE_MALLOC(%lu) for HashHead fail.", "vosHandleInit",
                   static_cast<unsigned long>(VOS_HANDLE_HASH_SIZE * sizeof(dlist)));
        return VOS_ERRNO_NOMEM;
    }
    for (uint32_t i = 0; i < VOS_HANDLE_HASH_SIZE; ++i) {
        // FindByName stops only on returning to the head, so each bucket must be a closed ring
        // before the first look-up.
        m_pstHashHead[i].next = m_pstHashHead[i].prev = &m_pstHashHead[i];
    }
    m_ppstHandleCBHead =
        static_cast<vos_handle_cb **>(std::calloc(VOS_HANDLE_ARRAY_STEP, sizeof(vos_handle_cb *)));
    if (m_ppstHandleCBHead == nullptr) {
        // Gives back the bucket table and leaves the flag unset, so a later call can start from
        // the beginning.
        std::free(m_pstHashHead);
        m_pstHashHead = nullptr;
        VOS_ErrorNoSet(VOS_ERRNO_NOMEM);
        vos_report(kHandleMid, VOS_ERRNO_NOMEM, kFile, __LINE__,
                   "[BRENVO-%s]:HANDLE_MALLOC(%lu) for HandleCBArry fail.", "vosHandleInit",
                   static_cast<unsigned long>(VOS_HANDLE_ARRAY_STEP * sizeof(vos_handle_cb *)));
        return VOS_ERRNO_NOMEM;
    }
    m_uiHandleCBCnt = VOS_HANDLE_ARRAY_STEP;
    m_ppstHandleCBHeadBak = nullptr;
    m_uiMaxHandleNum = kNoHandleYet;
    m_uiNextHandleNum = 0;
    m_uiMaxModNum = 0;
    m_pstModList = nullptr;
    (void)OSAL_LockCreate(&m_HandleLock);
    // Must follow the tables and the lock: the release store makes them visible to threads that
    // read the flag with acquire, and the registrations below are refused while it is unset.
    m_bHandleInit.store(true, std::memory_order_release);

    uint32_t handle = 0;
    // The first name in an empty registry gets number 0. If all goes well and no other thread
    // registers meanwhile, reserved process name 1 gets number 1, and so on.
    vos_errcode rc = VOS_HandleInitialize("vos.sys", &handle);
    for (uint32_t pid = 1; pid < g_uiHandleMaxPid; ++pid) {
        const std::string name = "vos.pid.reserve" + std::to_string(pid) + "$";
        // A failure does not stop the remaining registrations. Several different failures merge
        // into one value, so the result can only be compared with VOS_OK.
        rc |= VOS_HandleInitialize(name.c_str(), &handle);
    }
    rc |= VOS_HandleInitialize("vos.handle.invalid", &m_uiInvalidHandle);
    if (rc != VOS_OK) {
        VOS_ErrorNoSet(rc);
        vos_report(kHandleMid, rc, kFile, __LINE__, "[BRENVO-%s]:HandleInitialize Failed.",
                   "vosHandleInit");
    }
    return rc;
}

// The steps that can fail come before the record is entered anywhere, so a failed call leaves no
// half-registered name and does not write *handle. An array that has grown by then stays grown.
vos_errcode VOS_HandleInitialize(const char *name, uint32_t *handle) {
    if (name == nullptr || handle == nullptr) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        vos_report(kHandleMid, VOS_ERRNO_INVAL, kFile, __LINE__,
                   "[BRENVO-%s]: The parameters(%s) is NULL!", "VOS_HandleInitialize",
                   name == nullptr ? "pName" : "pHandle");
        return VOS_ERRNO_INVAL;
    }
    if (!m_bHandleInit.load(std::memory_order_acquire)) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return VOS_ERRNO_INVAL;
    }
    pelk::OsalLockGuard guard(&m_HandleLock);
    // The check and the insertion below share one hold of the lock; otherwise two threads could
    // both find the name missing and register it twice.
    if (FindByName(name) != nullptr) {
        guard.unlock();
        VOS_ErrorNoSet(VOS_ERRNO_HANDLE_EXIST);
        vos_report(kHandleMid, VOS_ERRNO_HANDLE_EXIST, kFile, __LINE__,
                   "[BRENVO-%s]:Handle name(%s) has been registered.", "VOS_HandleInitialize",
                   name);
        return VOS_ERRNO_HANDLE_EXIST;
    }
    // Grows one slot early: an array of 8 slots would grow once the next number reaches 7.
    if (m_uiNextHandleNum >= m_uiHandleCBCnt - 1 && !GrowArray()) {
        guard.unlock();
        VOS_ErrorNoSet(VOS_ERRNO_NOMEM);
        vos_report(kHandleMid, VOS_ERRNO_NOMEM, kFile, __LINE__,
                   "[BRENVO-%s]:HANDLE_MALLOC(%lu) for HandleCBArr fail.", "VOS_HandleInitialize",
                   static_cast<unsigned long>((m_uiHandleCBCnt + VOS_HANDLE_ARRAY_STEP) *
                                              sizeof(vos_handle_cb *)));
        return VOS_ERRNO_NOMEM;
    }
    const uint32_t number = FindFreeNumber();
    if (number == kHandleSpace) {
        guard.unlock();
        VOS_ErrorNoSet(VOS_ERRNO_HANDLE_NO_FREE);
        vos_report(kHandleMid, VOS_ERRNO_HANDLE_NO_FREE, kFile, __LINE__,
                   "[BRENVO-%s]:vosHandleUpdateNextHandleNum fail.", "VOS_HandleInitialize");
        return VOS_ERRNO_HANDLE_NO_FREE;
    }
    // Numbers are handed out in order, so a free number lies inside the array;
    // should one ever lie beyond it, the array grows to hold it rather than
    // being written past its end.
    bool stored = true;
    while (stored && number >= m_uiHandleCBCnt) {
        stored = GrowArray();
    }
    // After a failed growth no record is allocated, and both failures end in the same error below.
    auto *cb =
        stored ? static_cast<vos_handle_cb *>(std::calloc(1, sizeof(vos_handle_cb))) : nullptr;
    if (cb == nullptr) {
        guard.unlock();
        VOS_ErrorNoSet(VOS_ERRNO_NOMEM);
        vos_report(kHandleMid, VOS_ERRNO_NOMEM, kFile, __LINE__,
                   "[BRENVO-%s]:vosHandleNodeCreate fail.", "VOS_HandleInitialize");
        return VOS_ERRNO_NOMEM;
    }
    // After 0xFFFE the next search starts at 0 instead of 0xFFFF, the value that stands for no
    // handle yet.
    m_uiNextHandleNum = number + 1 >= kNoHandleYet ? 0 : number + 1;
    cb->magic = VOS_HANDLE_MAGIC;
    cb->in_use = 1;
    cb->handle = static_cast<uint16_t>(number);
    CopyName(cb->name, name);
    m_ppstHandleCBHead[number] = cb;
    // The record goes in directly behind the head. head->next is replaced last because the step
    // before it still needs the old first link.
    dlist *head = BucketOf(cb->name);
    cb->links.next = head->next;
    cb->links.prev = head;
    head->next->prev = &cb->links;
    head->next = &cb->links;
    // The first test stands on its own because a first number such as 0 would not exceed the
    // 0xFFFF held there.
    if (m_uiMaxHandleNum == kNoHandleYet || number > m_uiMaxHandleNum) {
        m_uiMaxHandleNum = number;
    }
    *handle = number;
    return VOS_OK;
}

// A registry that is not open and an unknown name end in the same error and report, with *handle
// left unwritten.
vos_errcode VOS_HandleGetByName(const char *name, uint32_t *handle) {
    if (name == nullptr || handle == nullptr) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        vos_report(kHandleMid, VOS_ERRNO_INVAL, kFile, __LINE__,
                   "[BRENVO-%s]: The parameters(%s) is NULL!", "VOS_HandleGetByName",
                   name == nullptr ? "pscName" : "puiHandle");
        return VOS_ERRNO_INVAL;
    }
    // The guard lives in the inner block, so the lock is free again before the report.
    if (m_bHandleInit.load(std::memory_order_acquire)) {
        pelk::OsalLockGuard guard(&m_HandleLock);
        if (const vos_handle_cb *cb = FindByName(name)) {
            *handle = cb->handle;
            return VOS_OK;
        }
    }
    VOS_ErrorNoSet(VOS_ERRNO_INVAL);
    vos_report(kHandleMid, VOS_ERRNO_INVAL, kFile, __LINE__,
               "[BRENVO-%s]:Handle name(%s) has not been registered.", "VOS_HandleGetByName", name);
    return VOS_ERRNO_INVAL;
}

// name must have room for VOS_HANDLE_NAME_LEN bytes, since no size is passed.
vos_errcode VOS_HandleNameGet(uint32_t handle, char *name) {
    if (name == nullptr) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        vos_report(kHandleMid, VOS_ERRNO_INVAL, kFile, __LINE__,
                   "[BRENVO-%s]: The parameters(%s) is NULL!", "VOS_HandleNameGet", "scName");
        return VOS_ERRNO_INVAL;
    }
    // Only the low 16 bits choose the record: 0x00030005 looks up number 5.
    const uint32_t number = handle % kHandleSpace;
    if (!m_bHandleInit.load(std::memory_order_acquire)) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return VOS_ERRNO_INVAL;
    }
    pelk::OsalLockGuard guard(&m_HandleLock);
    // Copied under the lock because the report uses it after the release.
    const uint32_t max = m_uiMaxHandleNum;
    if (max != kNoHandleYet && number > max) {
        guard.unlock();
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        vos_report(kHandleMid, VOS_ERRNO_INVAL, kFile, __LINE__,
                   "[BRENVO-%s]:MaxHandleNum(%d), invalid handle(%d).", "VOS_HandleNameGet",
                   static_cast<int>(max), static_cast<int>(number));
        return VOS_ERRNO_INVAL;
    }
    if (SlotFree(number)) {
        guard.unlock();
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        vos_report(kHandleMid, VOS_ERRNO_INVAL, kFile, __LINE__, "[BRENVO-%s]:Invalid Handle(%d).",
                   "VOS_HandleNameGet", static_cast<int>(number));
        return VOS_ERRNO_INVAL;
    }
    CopyName(name, m_ppstHandleCBHead[number]->name);
    return VOS_OK;
}

// Handles and modules do not share a list, so a module may carry the same name as a handle.
vos_errcode VOS_HandleModReg(const char *name, uint32_t *index) {
    if (name == nullptr || index == nullptr) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        vos_report(kHandleMid, VOS_ERRNO_INVAL, kFile, __LINE__,
                   "[BRENVO-%s]: The parameters(%s) is NULL!", "VOS_HandleModReg",
                   name == nullptr ? "scName" : "puiIndex");
        return VOS_ERRNO_INVAL;
    }
    *index = kModRegFailed;
    // From here on, a failing call leaves all bits set in *index.
    if (!m_bHandleInit.load(std::memory_order_acquire)) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return VOS_ERRNO_INVAL;
    }
    pelk::OsalLockGuard guard(&m_HandleLock);
    for (const vos_handle_mod *m = m_pstModList; m != nullptr; m = m->next) {
        if (SameName(m->name, name)) {
            guard.unlock();
            VOS_ErrorNoSet(VOS_ERRNO_INVAL);
            vos_report(kHandleMid, VOS_ERRNO_INVAL, kFile, __LINE__,
                       "[BRENVO-%s]:Handle name(%s) has been registered.", "VOS_HandleModReg",
                       name);
            // A duplicate returns all bits set, although the stored error number is
            // VOS_ERRNO_INVAL.
            return kModRegFailed;
        }
    }
    if (m_uiMaxModNum >= HANDLE_MAX_MODREG) {
        guard.unlock();
        VOS_ErrorNoSet(VOS_ERRNO_NOMEM);
        vos_report(kHandleMid, VOS_ERRNO_NOMEM, kFile, __LINE__,
                   "[BRENVO-%s]:HANDLE_MAX_MODREG = 8, cur Reg mod num is full.",
                   "VOS_HandleModReg");
        return VOS_ERRNO_NOMEM;
    }
    auto *mod = static_cast<vos_handle_mod *>(std::calloc(1, sizeof(vos_handle_mod)));
    if (mod == nullptr) {
        guard.unlock();
        VOS_ErrorNoSet(VOS_ERRNO_NOMEM);
        vos_report(kHandleMid, VOS_ERRNO_NOMEM, kFile, __LINE__,
                   "[BRENVO-%s]:HANDLE_MALLOC(%ld) for FuncMod fail.", "VOS_HandleModReg",
                   static_cast<long>(sizeof(vos_handle_mod)));
        return VOS_ERRNO_NOMEM;
    }
    // Indexes start at 1. The count rises only after the allocation has succeeded, so a failed
    // call uses up no index.
    mod->index = ++m_uiMaxModNum;
    CopyName(mod->name, name);
    mod->next = m_pstModList;
    m_pstModList = mod;
    *index = mod->index;
    return VOS_OK;
}

// Gives the array's capacity, not the number of registered names, and 0 before the registry is
// open.
uint32_t vosHandleArraySlots() {
    if (!m_bHandleInit.load(std::memory_order_acquire)) {
        return 0;
    }
    pelk::OsalLockGuard guard(&m_HandleLock);
    return m_uiHandleCBCnt;
}

// Before the registry is open this gives 0, which later belongs to an ordinary handle, so the
// result is meaningful only after vosHandleInit.
uint32_t vosHandleInvalid() {
    if (!m_bHandleInit.load(std::memory_order_acquire)) {
        return 0;
    }
    pelk::OsalLockGuard guard(&m_HandleLock);
    return m_uiInvalidHandle;
}
