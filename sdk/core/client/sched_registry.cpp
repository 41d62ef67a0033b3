/*
 * Holds the tables of modules, tasks and ioctls, with the functions that fill and search them.
 * Entry functions go in first through the two set functions; sched_module_loads then calls the
 * register function of each selected module, and sched_ioctl_register records which module an
 * ioctl belongs to and in which client states it is allowed. The dispatcher reads these rows to
 * route and gate requests.
 */
#include <atomic>
#include <cstring>

#include "sdk/core/client/cadm.h"
#include "sdk/core/client/client_log.h"
#include "sdk/core/cswm/cswm.h"
#include "sdk/core/client/sched_mreg.h"

// PREF and AUTH share CADM's task, while IPSC and CNEM have their own. The last column is the set
// of client states in which a module accepts work: IPSC's 1 | 4 | 8 = 13 leaves out Login.
mreg_mod mreg_mods[SCHED_MODULE_ROWS] = {
    {SCHED_MOD_CADM, "CADM", &cadm_module_register, &cadm_module_proc, TSKM_TYPE_CADM,
     SCHED_STATE_ALL},
    {SCHED_MOD_PREF, "PREF", nullptr, nullptr, TSKM_TYPE_CADM, SCHED_STATE_INIT | SCHED_STATE_BIZ},
    {SCHED_MOD_AUTH, "AUTH", nullptr, nullptr, TSKM_TYPE_CADM,
     SCHED_STATE_INIT | SCHED_STATE_LOGIN | SCHED_STATE_BIZ | SCHED_STATE_LOGOUT},
    {SCHED_MOD_IPSC, "IPSC", nullptr, nullptr, TSKM_TYPE_IPSC,
     SCHED_STATE_INIT | SCHED_STATE_BIZ | SCHED_STATE_LOGOUT},
    {SCHED_MOD_CNEM, "CNEM", nullptr, nullptr, TSKM_TYPE_CNEM,
     SCHED_STATE_BIZ | SCHED_STATE_LOGOUT},
};

// Rows must stay in the order of the type values, because sched_task_entries_set and
// sched_task_lookup use the type as the index.
mreg_task mreg_tasks[SCHED_TASK_ROWS] = {
    {TSKM_TYPE_CADM, "CADM", &cadm_task_init, nullptr, &cadm_task_uninit},
    {TSKM_TYPE_VNET, "VNET", &vnet_task_init, &vnet_task_run, &vnet_task_uninit},
    {TSKM_TYPE_IPSC, "IPSC", nullptr, nullptr, nullptr},
    {TSKM_TYPE_CNEM, "CNEM", nullptr, nullptr, nullptr},
};

ioctl_entry g_ioctl[WSDK_IOCTL_NUM] = {};

int32_t sched_module_entries_set(uint32_t module, mreg_register_fn register_fn,
                                 mreg_proc_fn proc_fn) {
    if (module == SCHED_MOD_CADM) {
        return -1;
    }
    for (mreg_mod &row : mreg_mods) {
        if (row.id == module) {
            row.register_fn = register_fn;
            row.proc_fn = proc_fn;
            return 0;
        }
    }
    return -1;
}

int32_t sched_task_entries_set(uint32_t type, tskm_init_fn init, tskm_run_fn run,
                               tskm_uninit_fn uninit) {
    if (type != TSKM_TYPE_IPSC && type != TSKM_TYPE_CNEM) {
        return -1;
    }
    mreg_task &row = mreg_tasks[type];
    row.init = init;
    row.run = run;
    row.uninit = uninit;
    return 0;
}

int32_t sched_module_loads(uint32_t mask) {
    // CADM is always loaded.
    mask |= sched_module_bit(SCHED_MOD_CADM);
    for (const mreg_mod &row : mreg_mods) {
        if ((mask & sched_module_bit(row.id)) == 0 || row.register_fn == nullptr) {
            continue;
        }
        // Modules load in table order and the first failure ends the loading; what earlier modules
        // registered stays in place.
        if (row.register_fn(&row) != 0) {
            DDM_LOG(kFrame, kError, "[%lu][load module failed][reason:module(%d) register error]",
                    row.id);
            return -1;
        }
    }
    return 0;
}

mreg_mod *sched_module_lookup(uint32_t module) {
    if (module >= WSDK_MODULE_NUM) {
        DDM_LOG(kFrame, kError, "[%lu][get sched module error][reason:invalid biztype]");
        return nullptr;
    }
    for (mreg_mod &row : mreg_mods) {
        if (row.id == module) {
            return &row;
        }
    }
    return nullptr;
}

mreg_task *sched_task_lookup(uint32_t type) {
    if (type >= SCHED_TASK_ROWS) {
        DDM_LOG(kFrame, kError, "[%lu][get sched task error][reason:invalid parameter]");
        return nullptr;
    }
    return &mreg_tasks[type];
}

int32_t sched_ioctl_register(uint32_t module, uint32_t ioctl, uint32_t allowed) {
    if (ioctl >= WSDK_IOCTL_NUM) {
        return -1;
    }
    const mreg_mod *row = sched_module_lookup(module);
    if (row == nullptr) {
        return -1;
    }
    const uint32_t module_mask =
        std::atomic_ref<const uint32_t>(row->state_mask).load(std::memory_order_acquire);
    // An ioctl may not allow a state that its module lacks. With PREF's mask 5, allowed 4 passes,
    // but 6 fails because 6 & ~5 = 2.
    if ((allowed & ~module_mask) != 0) {
        return -1;
    }
    ioctl_entry &entry = g_ioctl[ioctl];
    entry.module = module;
    entry.task_type = row->task_type;
    entry.ioctl = ioctl;
    // Written last with release, so that a reader that acquires the new mask also sees the fields
    // stored above.
    std::atomic_ref<uint32_t>(entry.allowed).store(allowed, std::memory_order_release);
    return 0;
}

ioctl_entry *sched_ioctl_lookup(uint32_t ioctl) {
    // A number in range gives a non-null entry even when nobody registered it; its allowed mask of
    // 0 is what marks it.
    return ioctl < WSDK_IOCTL_NUM ? &g_ioctl[ioctl] : nullptr;
}

void sched_ioctl_reset() {
    std::memset(static_cast<void *>(g_ioctl), 0, sizeof g_ioctl);
}
