// Registries of the engine: the module table, the task table and the ioctl
// table that the modules fill at start, and the client state machine that
// requests and business events pass through.
#pragma once

#include <cstdint>

#include "sdk/core/tskm/mreg_task.h"
#include "sdk/core/client/wsdk_client.h"
#include "sdk/core/client/wsdk_ids.h"

inline constexpr uint32_t SCHED_MODULE_ROWS = 5;
inline constexpr uint32_t SCHED_TASK_ROWS = 4;

// Client states, bit values so that a set of states is a mask.
enum : uint32_t {
    SCHED_STATE_INIT = 1,
    SCHED_STATE_LOGIN = 2,
    SCHED_STATE_BIZ = 4,
    SCHED_STATE_LOGOUT = 8,
};
inline constexpr uint32_t SCHED_STATE_ALL = 0xFFFFFFFF;

// Every request exchange between tasks waits at most this long.
inline constexpr uint32_t SCHED_RPC_TIMEOUT_MS = 30000;

// Input kinds of the state machine.
inline constexpr uint16_t SCHED_INPUT_RPC = 1;
inline constexpr uint16_t SCHED_INPUT_BIZEV = 2;

struct mreg_mod;
using mreg_register_fn = int32_t (*)(const mreg_mod *row);
using mreg_proc_fn = int32_t (*)(void *message);

inline constexpr uint32_t MREG_MOD_NAME_SIZE = 12;

struct mreg_mod {
    uint32_t id;
    char name[MREG_MOD_NAME_SIZE];
    mreg_register_fn register_fn;
    mreg_proc_fn proc_fn;
    uint32_t task_type;
    uint32_t state_mask;  // read atomically
};

struct ioctl_entry {
    uint32_t module;
    uint32_t task_type;
    uint32_t ioctl;
    uint32_t allowed;  // written atomically
};

// A client request on its way to its module.
struct sched_rpc_msg {
    uint32_t kind;  // SCHED_MSG_RPC
    uint32_t module;
    uint32_t client_id;
    uint32_t ioctl;
    void *data;
};

// A business event: the payload of an asynchronous message of kind 3 to CADM.
struct cadm_bizev_msg {
    uint32_t kind;  // SCHED_MSG_BIZEV
    uint32_t module;
    uint32_t client_id;
    uint32_t msgtype;
    uint32_t msgcode;
};

struct fsm_act {
    int32_t request;  // -1: none
    int32_t event;    // -1: none
    uint32_t next;    // 0 ends the table
    uint32_t match;   // work space of the matching
};

struct fsm_statetbl {
    uint32_t state;  // 0 ends the table
    fsm_act *acts;
};

struct sched_stable {
    fsm_statetbl *tables;
    uint32_t state;
};

struct sched_stable_input {
    uint16_t kind;  // SCHED_INPUT_RPC or SCHED_INPUT_BIZEV
    const void *message;
};

extern mreg_mod mreg_mods[SCHED_MODULE_ROWS];
extern mreg_task mreg_tasks[SCHED_TASK_ROWS];
extern ioctl_entry g_ioctl[WSDK_IOCTL_NUM];
extern fsm_statetbl g_statetbls[];

// Entry seams of the modules and tasks that are built elsewhere (PREF, AUTH,
// IPSC, CNEM): their code installs its entries here before the environment
// starts. A row without a register function loads as registering nothing; a
// module without a process function fails every request it is given. CADM's
// entries are fixed. 0, or -1 for CADM or an unknown id.
int32_t sched_module_entries_set(uint32_t module, mreg_register_fn register_fn,
                                 mreg_proc_fn proc_fn);
// Task types 2 (IPSC) and 3 (CNEM) only; 0 or -1.
int32_t sched_task_entries_set(uint32_t type, tskm_init_fn init, tskm_run_fn run,
                               tskm_uninit_fn uninit);

// Registries.
int32_t sched_module_loads(uint32_t mask);
mreg_mod *sched_module_lookup(uint32_t module);
mreg_task *sched_task_lookup(uint32_t type);
int32_t sched_ioctl_register(uint32_t module, uint32_t ioctl, uint32_t allowed);
ioctl_entry *sched_ioctl_lookup(uint32_t ioctl);
// Clears g_ioctl (the environment start fills it again).
void sched_ioctl_reset();

// Requests and events.
int32_t sched_ioctl_syncrpc(wsdk_client *client, uint32_t ioctl, void *data);
int32_t sched_ioctl_syncresp(void *request, uint32_t length);
int32_t sched_ioctl_dispatch(wsdk_client *client, const sched_rpc_msg *request);
int32_t sched_bizev_dispatch(wsdk_client *client, const cadm_bizev_msg *event);
// Module messages by their second word (the target module), on that module's
// own task only.
int32_t sched_bizctl_dispatch(void *payload);

// State machine.
int32_t sched_stable_init(wsdk_client *client);
void sched_stable_uninit(wsdk_client *client);
int32_t sched_stable_run(wsdk_client *client, const sched_stable_input *input);
uint32_t sched_stable_curstate(const wsdk_client *client);
void sched_stable_update(sched_stable *machine, uint16_t kind, const void *input);
fsm_statetbl *fsm_getstatetable(sched_stable *machine, uint32_t state);
uint32_t fsm_get_nextstate(fsm_statetbl *table, uint16_t kind, uint32_t key);
void sched_stable_clear(fsm_statetbl *table);
void fsm_movestate(sched_stable *machine, uint32_t state);
void fsm_statetbls_register(sched_stable *machine, fsm_statetbl *tables);
