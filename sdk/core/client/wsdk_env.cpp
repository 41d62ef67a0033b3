/*
 * Starts the SDK's process-wide environment and turns client calls into requests. wsdk_env_init
 * serialises its callers on one lock, runs the stages of EnvStart in order and sets
 * sdk_env.initialised only when the last has succeeded; the flags kept beside the lock let a later
 * call resume after a failed stage. The client calls take a separate path: each chooses a request
 * number, and wsdk_client_ioctl checks it before passing it to sched_ioctl_syncrpc.
 */
#include <atomic>
#include <mutex>

#include "sdk/core/client/client_log.h"
#include "sdk/core/cswm/cswm.h"
#include "sdk/core/client/osal_brenvo_init.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/tskm/sdk_env.h"
#include "sdk/core/tskm/tskm.h"
#include "sdk/core/client/wsdk_client.h"
#include "sdk/core/client/wsdk_ids.h"

namespace {

struct ServiceIoctl {
    uint32_t service;
    uint32_t ioctl;
};
// The two numberings differ: service 5 sends request 0 and service 7 sends request 6, so a service
// id cannot stand in for a request number.
constexpr ServiceIoctl kServices[] = {
    {WSDK_SERVICE_IPSC, WSDK_IOCTL_IPSC_START}, {WSDK_SERVICE_CNEM, WSDK_IOCTL_CNEM_START},
    {WSDK_SERVICE_6, WSDK_IOCTL_SERVICE_6},     {WSDK_SERVICE_7, WSDK_IOCTL_SERVICE_7},
    {WSDK_SERVICE_8, WSDK_IOCTL_SERVICE_8},
};

// The platform, the task manager and the module table start once per process:
// the SDK tasks keep running across a reset of the clients, and starting any of
// them again would pull their queues and handler tables from under them.
std::mutex g_env_lock;
bool g_platform_started = false;
bool g_tasks_started = false;
bool g_modules_loaded = false;

bool EnvReady() {
    return std::atomic_ref<uint32_t>(sdk_env.initialised).load(std::memory_order_acquire) == 1;
}

// The caller holds g_env_lock, which guards the three flags. If loading the modules fails, for
// example, the next call skips platform and tasks and resumes at the task rows; the mode passed
// then goes unused.
int32_t EnvStart(uint32_t mode, uint32_t mask) {
    if (!g_platform_started) {
        if (osal_brenvo_init(mode) != 0) {
            DDM_LOG(kEnv, kError, "[%lu]sdk environment init platform start error");
            return -1;
        }
        g_platform_started = true;
    }
    if (!g_tasks_started) {
        if (tskm_task_init() != 0) {
            DDM_LOG(kEnv, kError, "[%lu]sdk environment init task init error");
            return -1;
        }
        g_tasks_started = true;
    }
    tskm_task_rows_set(mreg_tasks, SCHED_TASK_ROWS);
    if (!g_modules_loaded) {
        if (sched_module_loads(mask) != 0) {
            DDM_LOG(kEnv, kError, "[%lu]sdk environment init load modules error");
            return -1;
        }
        g_modules_loaded = true;
    }
    if (cswm_global_init() != 0) {
        DDM_LOG(kEnv, kError, "[%lu]sdk environment init cswm global error");
        return -1;
    }
    // A result of 0 means that no CADM is running, so a retry does not create a second one.
    if (tskm_task_checkvalid(TSKM_TYPE_CADM) == 0 && tskm_task_easycreate(TSKM_TYPE_CADM) != 0) {
        DDM_LOG(kEnv, kError, "[%lu]sdk environment init create cadm thread error");
        return -1;
    }
    // A CADM whose init failed has ended at once.
    if (tskm_task_checkvalid(TSKM_TYPE_CADM) == 0) {
        DDM_LOG(kEnv, kError, "[%lu]sdk environment init create cadm thread error");
        return -1;
    }
    return 0;
}

}  // namespace

int32_t wsdk_env_init(uint32_t mode, const wsdk_env_cfg *configuration) {
    if (mode >= WSDK_ENV_MODE_NUM || configuration == nullptr) {
        return -1;
    }
    const std::lock_guard lock(g_env_lock);
    if (EnvReady()) {
        DDM_LOG(kEnv, kError, "[%lu]sdk environment ready init");
        return 0;
    }
    if (EnvStart(mode, configuration->words[WSDK_ENV_CFG_MASK]) != 0) {
        return -1;
    }
    // The release pairs with the acquire in EnvReady: a thread that reads 1 also sees what
    // EnvStart wrote before it.
    std::atomic_ref<uint32_t>(sdk_env.initialised).store(1, std::memory_order_release);
    return 0;
}

int32_t wsdk_client_ioctl(wsdk_client *client, uint32_t ioctl, void *data) {
    // Request numbers run from 0 to 38, so 39 is refused here. data may be null, as in the logout
    // call.
    if (client == nullptr || ioctl >= WSDK_IOCTL_NUM) {
        return -1;
    }
    return sched_ioctl_syncrpc(client, ioctl, data);
}

int32_t wsdk_client_logout(wsdk_client *client) {
    return wsdk_client_ioctl(client, WSDK_IOCTL_LOGOUT, nullptr);
}

int32_t wsdk_client_modifypwd(wsdk_client *client) {
    return wsdk_client_ioctl(client, WSDK_IOCTL_MODIFY_PWD, nullptr);
}

int32_t wsdk_client_firstconn(wsdk_client *client) {
    return wsdk_client_ioctl(client, WSDK_IOCTL_FIRSTCONN, nullptr);
}

int32_t wsdk_client_startservice(wsdk_client *client, uint32_t service) {
    DDM_LOG(kCadm, kInfo, "[%lu][wsdk client start service][service ID :%d]", service);
    for (const ServiceIoctl &row : kServices) {
        if (row.service == service) {
            return wsdk_client_ioctl(client, row.ioctl, nullptr);
        }
    }
    // A service outside the table, such as 9, sends no request.
    return -1;
}
