// The engine's outward interface: the SDK environment, client records, their
// options, message callbacks and module contexts, and client requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/client/wsdk_ids.h"
#include "sdk/core/tskm/umap.h"

struct sched_stable;
struct wsdk_client;

inline constexpr uint32_t WSDK_CLIENT_NUM = 5;
inline constexpr uint32_t WSDK_ENV_MODE_NUM = 7;
// Option ids and message types (wsdk_ids.h) index the client's maps.
// An option's length travels in a 16-bit field of its block.
inline constexpr uint32_t CLIENT_OPT_MAX_LENGTH = 0xFFFF;

// Client status word.
inline constexpr uint32_t WSDK_CLIENT_NORMAL = 1;
inline constexpr uint32_t WSDK_CLIENT_EXITING = 3;

// Module context status.
inline constexpr uint32_t CLIENT_CTX_NONE = 0;
inline constexpr uint32_t CLIENT_CTX_STORED = 1;
inline constexpr uint32_t CLIENT_CTX_CADM = 2;
inline constexpr uint32_t CLIENT_CTX_ENDED = 4;

// (client, module id, message type, message code).
using wsdk_msgcb_fn = void (*)(wsdk_client *client, uint32_t module, uint32_t type, uint32_t code);

struct wsdk_env_cfg {
    uint32_t words[6];  // only words[4], the module mask, is read
};
inline constexpr size_t WSDK_ENV_CFG_MASK = 4;

// One stored option, a heap block: id, length, the value, two zero bytes.
struct client_option {
    uint16_t id;
    uint16_t length;
    // value bytes follow
};
inline constexpr size_t CLIENT_OPTION_HEAD = sizeof(client_option);

struct client_msgcb {
    uint32_t type;
    wsdk_msgcb_fn callback;
};

// Releases a module context when its client is cleaned up.
using client_ctx_free_fn = void (*)(void *context);

struct client_ctx {
    uint32_t status;
    void *context;            // owned by the module
    client_ctx_free_fn free;  // null: the context is one VOS_Malloc block
};

struct wsdk_client {
    uint32_t id;           // 1..5
    uint32_t status;       // WSDK_CLIENT_NORMAL or WSDK_CLIENT_EXITING
    uint32_t exit_source;  // module that started the exit protocol
    uint32_t exit_set;     // bit (1 << module id) per module told to end
    sched_stable *stable;
    umap options;  // client_option pointers by id
    umap msgcbs;   // client_msgcb pointers by message type
    client_ctx ctxs[WSDK_MODULE_NUM];
};

// Client table of the environment: slot i holds the client with id i + 1.
extern wsdk_client *sdk_env_clients[WSDK_CLIENT_NUM];

// Environment.
int32_t wsdk_env_init(uint32_t mode, const wsdk_env_cfg *configuration);
// Frees every client with its options, callbacks and module contexts. The
// platform, the task manager, the channel manager and the SDK tasks keep
// running; the next wsdk_client_new creates client 1 in state Init again.
void wsdk_env_reset();

// Clients.
wsdk_client *wsdk_client_new();
void wsdk_client_cleanup(wsdk_client *client);
wsdk_client *env_client_lookup(uint32_t id);

// Options and callbacks.
int32_t wsdk_client_setopt(wsdk_client *client, uint32_t id, const void *value, uint32_t length);
int32_t client_get_optval(wsdk_client *client, uint32_t id, void *buffer, uint32_t buffer_length);
int32_t wsdk_client_regmsgcb(wsdk_client *client, uint32_t type, wsdk_msgcb_fn callback);
client_msgcb *client_get_msgcb(wsdk_client *client, uint32_t type);

// Requests.
int32_t wsdk_client_ioctl(wsdk_client *client, uint32_t ioctl, void *data);
int32_t wsdk_client_logout(wsdk_client *client);
int32_t wsdk_client_modifypwd(wsdk_client *client);
int32_t wsdk_client_firstconn(wsdk_client *client);
int32_t wsdk_client_startservice(wsdk_client *client, uint32_t service);

// Module contexts.
int32_t client_set_ctx(wsdk_client *client, uint32_t module, void *context);
// As client_set_ctx, for a context that owns more than one VOS_Malloc block
// (records of its own, secrets to wipe): the cleanup calls release instead.
int32_t client_set_ctx_owned(wsdk_client *client, uint32_t module, void *context,
                             client_ctx_free_fn release);
void *client_get_ctx(wsdk_client *client, uint32_t module);
void ctx_set_status(wsdk_client *client, uint32_t module, uint32_t status);
uint32_t ctx_get_status(wsdk_client *client, uint32_t module);
void ctx_send_updatestatus(wsdk_client *client, uint32_t module, uint32_t code);

// Business-control send to CADM, filled in by the exit protocol; until then
// ctx_send_updatestatus sends nothing. (client, source module, kind, code).
using cadm_bizctl_send_fn = int32_t (*)(wsdk_client *client, uint32_t module, uint32_t kind,
                                        uint32_t code);
void cadm_bizctl_send_set(cadm_bizctl_send_fn send);
