/*
 * Keeps each client's state and moves it as requests and events pass through. sched_stable_run
 * takes an input, has the dispatcher serve it and calls sched_stable_update, before the dispatch
 * for a request and after it for an event. The update finds the act table of the current state,
 * looks for a row that fits the input and takes over that row's next state. Each client has its
 * own sched_stable record, but the act tables with their match fields are shared by all clients.
 */
#include <cstring>

#include "sdk/core/client/client_log.h"
#include "sdk/core/client/sched_mreg.h"
#include "platform/core/vos_compat_mem.h"

namespace {

constexpr uint32_t kClientMid = 0;
// Search bounds of the tables.
constexpr uint32_t kMaxStateRows = 16;
constexpr uint32_t kMaxActRows = 32;
// Match bits: the request side and the event side of a row agree.
constexpr uint32_t kMatchRequest = 1;
constexpr uint32_t kMatchEvent = 2;
constexpr uint32_t kMatchBoth = kMatchRequest | kMatchEvent;

// No request, or no event, in an act row.
constexpr int32_t kNone = -1;

// A row leads from Init to the state in its third column. The next value 0 in the last row stops
// the searches, which is why no state may have the value 0.
fsm_act InitStateActTable[] = {
    {WSDK_IOCTL_LOGIN, kNone, SCHED_STATE_LOGIN, 0},
    {WSDK_IOCTL_SMS, kNone, SCHED_STATE_LOGIN, 0},
    {WSDK_IOCTL_IPSC_START, kNone, SCHED_STATE_BIZ, 0},
    {kNone, kNone, 0, 0},
};
fsm_act LoginStateActTable[] = {
    {kNone, CLIENT_MSGTYPE_LOGIN_OK, SCHED_STATE_BIZ, 0},
    {kNone, CLIENT_MSGTYPE_LOGIN_FAIL, SCHED_STATE_INIT, 0},
    {kNone, kNone, 0, 0},
};
fsm_act BizStateActTable[] = {
    {WSDK_IOCTL_LOGOUT, kNone, SCHED_STATE_LOGOUT, 0},
    {WSDK_IOCTL_IPSC_STOP, kNone, SCHED_STATE_LOGOUT, 0},
    {kNone, kNone, 0, 0},
};
fsm_act LogoutStateActTable[] = {
    {kNone, CLIENT_MSGTYPE_LOGOUT, SCHED_STATE_INIT, 0},
    {kNone, kNone, 0, 0},
};

// Both message kinds carry their key (request number, message type) in the
// fourth word.
uint32_t InputKey(const void *input) {
    uint32_t key = 0;
    // The word lies at byte 12, after kind, module and client id, so both message structs must
    // keep their first four words in place.
    std::memcpy(&key, static_cast<const unsigned char *>(input) + 3 * sizeof(uint32_t), sizeof key);
    return key;
}

}  // namespace

fsm_statetbl g_statetbls[] = {
    {SCHED_STATE_INIT, InitStateActTable},
    {SCHED_STATE_LOGIN, LoginStateActTable},
    {SCHED_STATE_BIZ, BizStateActTable},
    {SCHED_STATE_LOGOUT, LogoutStateActTable},
    {0, nullptr},
};

void fsm_statetbls_register(sched_stable *machine, fsm_statetbl *tables) {
    if (machine != nullptr) {
        machine->tables = tables;
    }
}

void fsm_movestate(sched_stable *machine, uint32_t state) {
    if (machine != nullptr) {
        machine->state = state;
    }
}

fsm_statetbl *fsm_getstatetable(sched_stable *machine, uint32_t state) {
    if (machine == nullptr || machine->tables == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < kMaxStateRows && machine->tables[i].state != 0; ++i) {
        if (machine->tables[i].state == state) {
            return &machine->tables[i];
        }
    }
    return nullptr;
}

// Each row collects two bits and wins when both are set. Example: WSDK_IOCTL_SMS in Init gives the
// first row only the event bit (2), because its event is kNone; the second row gets 1 for the
// request and 2 for the event, together 3, and SCHED_STATE_LOGIN is returned. 0 means that no row
// fits.
uint32_t fsm_get_nextstate(fsm_statetbl *table, uint16_t kind, uint32_t key) {
    if (table == nullptr || table->acts == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < kMaxActRows && table->acts[i].next != 0; ++i) {
        fsm_act &act = table->acts[i];
        if (kind == SCHED_INPUT_RPC) {
            if (static_cast<uint32_t>(act.request) == key) {
                act.match |= kMatchRequest;
            }
            if (act.event == kNone) {
                act.match |= kMatchEvent;
            }
        } else if (kind == SCHED_INPUT_BIZEV) {
            if (act.request == kNone) {
                act.match |= kMatchRequest;
            }
            if (static_cast<uint32_t>(act.event) == key) {
                act.match |= kMatchEvent;
            }
        }
        if (act.match == kMatchBoth) {
            return act.next;
        }
    }
    return 0;
}

// Matching only adds bits, so they must be reset after a move; a row left at 3 would win at the
// next search of this table, whatever the input.
void sched_stable_clear(fsm_statetbl *table) {
    if (table == nullptr || table->acts == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < kMaxActRows && table->acts[i].next != 0; ++i) {
        table->acts[i].match = 0;
    }
}

void sched_stable_update(sched_stable *machine, uint16_t kind, const void *input) {
    if (machine == nullptr || input == nullptr) {
        return;
    }
    const uint32_t current = machine->state;
    fsm_statetbl *table = fsm_getstatetable(machine, current);
    if (table == nullptr) {
        DDM_LOG(kFrame, kError, "[%lu][update state][state tbl is null]");
        return;
    }
    const uint32_t next = fsm_get_nextstate(table, kind, InputKey(input));
    // Finding no row is normal: the input is then handled without a change of state.
    if (next == 0 || next == current) {
        return;
    }
    fsm_movestate(machine, next);
    sched_stable_clear(table);
    DDM_LOG(kFrame, kDebug, "[%lu][update state][state update %d-->%d]", current, next);
}

int32_t sched_stable_init(wsdk_client *client) {
    if (client == nullptr) {
        return -1;
    }
    // For an existing machine this is a reset to Init in place, without a second allocation. The
    // pointer must be null or valid, so a new client record has to be zeroed before the first
    // call.
    if (client->stable == nullptr) {
        client->stable = static_cast<sched_stable *>(VOS_Malloc(kClientMid, sizeof(sched_stable)));
        if (client->stable == nullptr) {
            return -1;
        }
    }
    std::memset(static_cast<void *>(client->stable), 0, sizeof *client->stable);
    fsm_statetbls_register(client->stable, g_statetbls);
    fsm_movestate(client->stable, SCHED_STATE_INIT);
    return 0;
}

void sched_stable_uninit(wsdk_client *client) {
    if (client != nullptr && client->stable != nullptr) {
        (void)VOS_Free(client->stable);
        client->stable = nullptr;
    }
}

uint32_t sched_stable_curstate(const wsdk_client *client) {
    if (client == nullptr || client->stable == nullptr) {
        // 0 contains no state bit, so the mask checks in the dispatcher refuse a client without a
        // machine.
        return 0;
    }
    return client->stable->state;
}

int32_t sched_stable_run(wsdk_client *client, const sched_stable_input *input) {
    // A missing client or input is a failed request, never a served one.
    if (client == nullptr || input == nullptr || input->message == nullptr) {
        return -1;
    }
    if (client->stable == nullptr && sched_stable_init(client) != 0) {
        return -1;
    }
    sched_stable *machine = client->stable;
    if (input->kind == SCHED_INPUT_RPC) {
        // The state moves before the module runs, so that the module's gate
        // sees the state the request leads to; a failed request goes back.
        const uint32_t before = machine->state;
        // Example: WSDK_IOCTL_IPSC_START in Init moves the state from 1 to 4 here, so the gate
        // tests bit 4; if the dispatch fails, the state is set back to 1.
        sched_stable_update(machine, SCHED_INPUT_RPC, input->message);
        const int32_t result =
            sched_ioctl_dispatch(client, static_cast<const sched_rpc_msg *>(input->message));
        if (result != 0) {
            fsm_movestate(machine, before);
        }
        return result;
    }
    if (input->kind == SCHED_INPUT_BIZEV) {
        // The callback runs in the state that produced the event.
        const int32_t result =
            sched_bizev_dispatch(client, static_cast<const cadm_bizev_msg *>(input->message));
        // CLIENT_MSGTYPE_LOGIN_OK in Login runs the callback in state 2 and only then moves to Biz
        // (4). A refused event leaves the state as it was.
        if (result == 0) {
            sched_stable_update(machine, SCHED_INPUT_BIZEV, input->message);
        }
        return result;
    }
    return -1;
}
