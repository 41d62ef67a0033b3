/*
 * Keeps a fixed table of named slots, each tying a virtual interface record to a channel that an
 * event loop can poll. A filter goes through open, which reserves a slot and allocates the record,
 * then the init option, which creates the interface and publishes its descriptor in the channel,
 * then receive and send, and at last close or exit, which free the record. Apart from the route
 * and descriptor options, calls find the slot again by the name in the handle, so a handle may be
 * a copy of a slot. The name is therefore both the key and the mark of a slot in use.
 */
#include "sdk/tunnel/hostnet/netf_filter.h"

#include <atomic>
#include <cstring>
#include <new>

#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/hostnet/hostnet_names.h"
#include "sdk/tunnel/hostnet/netf_dns.h"
#include "sdk/tunnel/hostnet/route_model.h"
#include "sdk/tunnel/hostnet/vnic.h"

NETF_FILTER_S g_astNetFilter[NETF_FILTER_NUM] = {};

namespace {

// The slot a handle names, when it is a virtual-interface filter.
NETF_FILTER_S *vnic_slot(const NETF_FILTER_S *handle) {
    // Matches by name and not by address, and gives back the table's own slot, so callers work on
    // the table's record even when the handle is a copy.
    if (handle == nullptr) {
        return nullptr;
    }
    const uint32_t i = NETF_Filter_Find(handle->szName);
    if (i == NETF_NOT_FOUND || g_astNetFilter[i].ulType != NETF_FILTER_VNIC ||
        g_astNetFilter[i].pstVnic == nullptr) {
        return nullptr;
    }
    return &g_astNetFilter[i];
}

void set_name(char (&field)[NETF_FILTER_NAME_SIZE], const char *name) {
    // Zeroing first and copying at most 31 of the 32 bytes keeps the name terminated: a
    // 40-character name is cut to its first 31.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, name, strnlen(name, sizeof field - 1));
}

void clear_slot(NETF_FILTER_S &slot) {
    // The slot owns its record, so it must be freed before the assignment wipes the pointer. The
    // wipe also empties the name, which makes the slot free again.
    delete slot.pstVnic;
    slot = {};
}

uint32_t init_filter(NETF_FILTER_S *handle, const NETF_VNIC_INIT_S *data) {
    NETF_FILTER_S *slot = vnic_slot(handle);
    if (slot == nullptr || data == nullptr) {
        return 1;
    }
    VNIC_INFO_S &vnic = *slot->pstVnic;
    vnic.ulIpAddr = data->ulIpAddr;
    vnic.ulMask = data->ulMask;
    for (uint32_t i = 0; i < VNIC_DNS_NUM; ++i) {
        vnic.aulDns[i] = data->aulDns[i];
        DDM_LOG(kNetf, kDebug, "[%lu]pstVnic->uiDnsServer[%d]=%x", static_cast<int>(i),
                vnic.aulDns[i]);
    }
    vnic.ulGateway = data->ulGateway;
    DDM_LOG(kNetf, kDebug, "[%lu]pstVnic->uiGateway =%x", vnic.ulGateway);
    for (uint32_t i = 0; i < VNIC_WINS_NUM; ++i) {
        vnic.aulWins[i] = data->aulWins[i];
        DDM_LOG(kNetf, kDebug, "[%lu]pstVnic->uiWINSServer[%d]=%x", static_cast<int>(i),
                vnic.aulWins[i]);
    }
    DDM_LOG(kNetf, kInfo, "[%lu][netf filter][init Enter]");
    // A failure here leaves the slot with its name and record, so the caller can try the init
    // again or give the slot back through an exit.
    if (VNIC_Init_Vic(&vnic) != 0) {
        DDM_LOG(kNetf, kError, "[%lu][netf filter failed][reason:netf init fail]");
        return 1;
    }
    DDM_LOG(kNetf, kInfo, "[%lu][netf filter][Init Vnic Success]");
    // The slot takes the name the record holds after the interface is made; from here on lookups
    // match this name, even if it differs from the one given to open.
    set_name(slot->szName, vnic.szName);
    DDM_LOG(kNetf, kInfo, "[%lu][netf filter][create vnic name:%s]", slot->szName);
    // The event loop reads kind and id without a lock: it must never see
    // kind 1 beside an id that is not yet the interface's.
    std::atomic_ref<uint32_t>(slot->stChannel.chid)
        .store(static_cast<uint32_t>(vnic.iChannelFd), std::memory_order_release);
    std::atomic_ref<uint32_t>(slot->stChannel.kind)
        .store(CSWM_KIND_FILTER, std::memory_order_release);
    // A copied handle still has the old name and channel. Refreshing it lets later calls find the
    // slot if the name changed.
    if (handle != slot) {
        *handle = *slot;
    }
    return 0;
}

}  // namespace

uint32_t NETF_Filter_Find(const char *name) {
    if (name == nullptr || name[0] == '\0') {
        return NETF_NOT_FOUND;
    }
    // Free slots have an empty name and are skipped; an empty search name was refused above, so it
    // can't match one of them.
    for (uint32_t i = 0; i < NETF_FILTER_NUM; ++i) {
        if (g_astNetFilter[i].szName[0] != '\0' &&
            std::strncmp(g_astNetFilter[i].szName, name, NETF_FILTER_NAME_SIZE) == 0) {
            return i;
        }
    }
    return NETF_NOT_FOUND;
}

// Takes the lowest free index: with slots 0 and 2 in use it returns 1. Nothing is reserved until
// the caller writes a name into the slot.
uint32_t NETF_Filter_FindFree() {
    for (uint32_t i = 0; i < NETF_FILTER_NUM; ++i) {
        if (g_astNetFilter[i].szName[0] == '\0') {
            return i;
        }
    }
    return NETF_NOT_FOUND;
}

NETF_FILTER_S *NETF_Filter_Open(uint32_t type, const char *name) {
    if (name == nullptr) {
        DDM_LOG(kNetf, kError, "[%lu][netf filter failed][reason:pcName is NULL]");
        return nullptr;
    }
    // The name becomes the virtual interface's name.
    if (!HOSTNET_Name_Check(DDM_MOD_NETF, "netf filter", name)) {
        return nullptr;
    }
    const uint32_t existing = NETF_Filter_Find(name);
    // An open of a known name shares the existing slot, with no count of users: one close or exit
    // ends it for every holder.
    if (existing != NETF_NOT_FOUND) {
        DDM_LOG(kNetf, kWarn, "[%lu][netf filter][this filter is exist]");
        return &g_astNetFilter[existing];
    }
    const uint32_t free_slot = NETF_Filter_FindFree();
    if (free_slot == NETF_NOT_FOUND) {
        DDM_LOG(kNetf, kError, "[%lu][netf filter failed][reason:has no empty filter]");
        return nullptr;
    }
    if (type != NETF_FILTER_VNIC) {
        return nullptr;
    }
    // Allocated before the slot is touched, so running out of memory leaves the slot free.
    auto *vnic = new (std::nothrow) VNIC_INFO_S{};
    if (vnic == nullptr) {
        return nullptr;
    }
    NETF_FILTER_S &slot = g_astNetFilter[free_slot];
    slot.ulType = NETF_FILTER_VNIC;
    set_name(slot.szName, name);
    std::memcpy(vnic->szName, slot.szName, sizeof vnic->szName);
    slot.pstVnic = vnic;
    return &slot;
}

uint32_t NETF_Filter_Setopt(NETF_FILTER_S *filter, uint32_t option, void *data) {
    switch (option) {
        case NETF_OPT_ADDR: {
            NETF_FILTER_S *slot = vnic_slot(filter);
            return slot != nullptr && data != nullptr &&
                           VNIC_Set_Ioctl(slot->pstVnic, VNIC_IOCTL_ADDR_MASK, data) == 0
                       ? 0
                       : 1;
        }
        // Routes belong to the host and not to a filter, so the filter argument is ignored and may
        // be NULL.
        case NETF_OPT_ROUTE:
            return data != nullptr && ROUTE_Set_Entry(static_cast<ROUTE_MODEL_S *>(data)) == 0 ? 0
                                                                                               : 1;
        case NETF_OPT_IOFD: {
            // Works on the caller's record, not the slot's; the filter only lends its name when
            // that record has none.
            auto *vnic = static_cast<VNIC_INFO_S *>(data);
            if (filter == nullptr || vnic == nullptr) {
                return 1;
            }
            if (vnic->szName[0] == '\0') {
                std::memcpy(vnic->szName, filter->szName, sizeof vnic->szName);
                vnic->szName[VNIC_NAME_SIZE - 1] = '\0';
            }
            return VNIC_Get_Iofd(vnic) == 0 ? 0 : 1;
        }
        case NETF_OPT_INIT:
            return init_filter(filter, static_cast<const NETF_VNIC_INIT_S *>(data));
        default:
            return 1;
    }
}

int32_t NETF_Filter_Recv(NETF_FILTER_S *filter, uint8_t *buffer, uint32_t size) {
    if (filter == nullptr || buffer == nullptr || filter->szName[0] == '\0') {
        return -1;
    }
    NETF_FILTER_S *slot = vnic_slot(filter);
    if (slot == nullptr) {
        return -1;
    }
    const int32_t n = VNIC_Filter_Recv(slot->pstVnic, buffer, size);
    return n < 0 ? -1 : n;
}

int32_t NETF_Filter_Send(NETF_FILTER_S *filter, const uint8_t *frame, uint32_t length) {
    if (filter == nullptr || frame == nullptr) {
        return -1;
    }
    NETF_FILTER_S *slot = vnic_slot(filter);
    if (slot == nullptr) {
        return -1;
    }
    const int32_t n = VNIC_Filter_Send(slot->pstVnic, frame, length);
    return n < 0 ? -1 : n;
}

uint32_t NETF_Filter_Close(NETF_FILTER_S *filter) {
    if (filter == nullptr) {
        return 1;
    }
    const uint32_t i = NETF_Filter_Find(filter->szName);
    if (i == NETF_NOT_FOUND) {
        return 1;
    }
    NETF_FILTER_S &slot = g_astNetFilter[i];
    if (slot.ulType != NETF_FILTER_VNIC) {
        return 0;
    }
    // The slot is cleared only after the interface has closed, because a retry needs both the name
    // and the record.
    if (VNIC_Nic_Close(slot.pstVnic) != 0) {
        return 1;
    }
    clear_slot(slot);
    return 0;
}

uint32_t NETF_Filter_Exit(NETF_FILTER_S *filter) {
    if (filter == nullptr) {
        DDM_LOG(kNetf, kError, "[%lu][netf filter failed][reason:Invalid Paramater]");
        return 1;
    }
    const uint32_t i = NETF_Filter_Find(filter->szName);
    if (i == NETF_NOT_FOUND) {
        DDM_LOG(kNetf, kError, "[%lu][netf filter failed][reason:this filter not exit]");
        return 1;
    }
    NETF_FILTER_S &slot = g_astNetFilter[i];
    if (slot.ulType != NETF_FILTER_VNIC) {
        return 0;
    }
    // A connection that failed before its interface was made leaves a filter
    // with nothing behind it: there is nothing to close and no failure to
    // report, only the DNS servers to put back as every exit does.
    if (slot.pstVnic == nullptr || VNIC_Find_Vnic(slot.pstVnic->szName) == VNIC_NOT_FOUND) {
        (void)NETF_RestoreDNS();
        clear_slot(slot);
        return 0;
    }
    const uint32_t rc = VNIC_Exit(slot.pstVnic);
    if (rc != 0) {
        DDM_LOG(kNetf, kError, "[%lu][netf filter failed][reason:Unknown]");
    }
    // Runs after a failed exit too, so exit can't be retried: a second call with that name finds
    // no slot and returns 1.
    clear_slot(slot);
    return rc == 0 ? 0 : 1;
}
