/*
 * Creates, finds and destroys client records and keeps what belongs to each: options, message
 * callbacks and module contexts. A record lives in slot id - 1 of sdk_env_clients; wsdk_client_new
 * stores it there once it is complete, and wsdk_client_cleanup takes it out before freeing its
 * parts. Options and callbacks are heap blocks whose pointers sit in maps indexed by option id or
 * message type, so replacing one frees the earlier block. The atomics cover the slots, the
 * initialised flag and the sender pointer, not the contents of a record.
 */
#include "sdk/core/client/wsdk_client.h"

#include <atomic>
#include <cstring>

#include "platform/bytes/secret_wipe.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/tskm/sdk_env.h"

wsdk_client *sdk_env_clients[WSDK_CLIENT_NUM] = {};

namespace {

// Module id under which client records, options and callbacks are allocated.
constexpr uint32_t kClientMid = 0;

std::atomic<cadm_bizctl_send_fn> g_bizctl_send{nullptr};

// The table is written by the adapter's thread and read by any reporter.
wsdk_client *SlotGet(uint32_t index) {
    return std::atomic_ref<wsdk_client *>(sdk_env_clients[index]).load(std::memory_order_acquire);
}
void SlotSet(uint32_t index, wsdk_client *client) {
    std::atomic_ref<wsdk_client *>(sdk_env_clients[index]).store(client, std::memory_order_release);
}

// The credentials, the proxy record (it carries the proxy's password) and
// the one-time SMS code.
bool IsSecretOption(uint32_t id) {
    return id == CLIENT_OPT_USER || id == CLIENT_OPT_PASSWORD || id == CLIENT_OPT_NEW_PASSWORD ||
           id == CLIENT_OPT_PROXY || id == CLIENT_OPT_SMS_CODE;
}

uint16_t OptionField(const void *block, size_t offset) {
    uint16_t value = 0;
    std::memcpy(&value, static_cast<const unsigned char *>(block) + offset, sizeof value);
    return value;
}

// Blocks holding a credential are wiped before the memory goes back.
void OptionFree(void *block) {
    if (block == nullptr) {
        return;
    }
    const uint16_t id = OptionField(block, offsetof(client_option, id));
    if (IsSecretOption(id)) {
        // The wipe covers head and value, so a 5-byte password gives 4 + 5 = 9 bytes; the two zero
        // bytes behind them hold nothing secret. The length is read from the block itself, so it
        // must still be intact here.
        const size_t size =
            CLIENT_OPTION_HEAD + OptionField(block, offsetof(client_option, length));
        pelk::wipe_secret(block, size);
    }
    (void)VOS_Free(block);
}

void BlockFree(void *block) {
    (void)VOS_Free(block);
}

void **OptionSlots(wsdk_client *client) {
    return static_cast<void **>(client->options.array);
}

}  // namespace

void cadm_bizctl_send_set(cadm_bizctl_send_fn send) {
    g_bizctl_send.store(send, std::memory_order_release);
}

wsdk_client *env_client_lookup(uint32_t id) {
    // Ids run from 1 to 5 and 0 means no client: id 5 reads slot 4, id 6 is refused.
    if (id == 0 || id > WSDK_CLIENT_NUM) {
        return nullptr;
    }
    wsdk_client *client = SlotGet(id - 1);
    if (client == nullptr || client->id == 0) {
        return nullptr;
    }
    return client;
}

void wsdk_client_cleanup(wsdk_client *client) {
    if (client == nullptr) {
        return;
    }
    // The slot is emptied first, so that later lookups cannot find a record that is being freed. A
    // pointer obtained earlier is not covered by this; the caller makes sure that it is no longer
    // used.
    for (uint32_t i = 0; i < WSDK_CLIENT_NUM; ++i) {
        if (SlotGet(i) == client) {
            SlotSet(i, nullptr);
        }
    }
    umap_uninit(&client->options, &OptionFree);
    umap_uninit(&client->msgcbs, &BlockFree);
    for (client_ctx &ctx : client->ctxs) {
        if (ctx.context != nullptr) {
            if (ctx.free != nullptr) {
                ctx.free(ctx.context);
            } else {
                (void)VOS_Free(ctx.context);
            }
            ctx.context = nullptr;
            ctx.free = nullptr;
        }
    }
    sched_stable_uninit(client);
    (void)VOS_Free(client);
}

wsdk_client *wsdk_client_new() {
    if (std::atomic_ref<uint32_t>(sdk_env.initialised).load(std::memory_order_acquire) != 1) {
        return nullptr;
    }
    uint32_t index = 0;
    // Takes the lowest free slot. Finding it and filling it are separate steps, so two calls must
    // not overlap.
    while (index < WSDK_CLIENT_NUM && SlotGet(index) != nullptr) {
        ++index;
    }
    if (index == WSDK_CLIENT_NUM) {
        return nullptr;
    }
    auto *client = static_cast<wsdk_client *>(VOS_Malloc(kClientMid, sizeof(wsdk_client)));
    if (client == nullptr) {
        return nullptr;
    }
    // The zeroes matter: sched_stable_init keeps a non-null stable pointer, and after a failure
    // halfway the cleanup must find null for the parts that were not made.
    std::memset(static_cast<void *>(client), 0, sizeof *client);
    if (sched_stable_init(client) != 0 ||
        umap_init(&client->options, CLIENT_OPT_NUM, sizeof(void *)) != 0 ||
        umap_init(&client->msgcbs, CLIENT_MSGTYPE_NUM, sizeof(void *)) != 0) {
        wsdk_client_cleanup(client);
        return nullptr;
    }
    client->status = WSDK_CLIENT_NORMAL;
    client->id = index + 1;
    // Published last with release, so that a thread that finds the client in the table sees it
    // fully set up.
    SlotSet(index, client);
    return client;
}

void wsdk_env_reset() {
    for (uint32_t i = 0; i < WSDK_CLIENT_NUM; ++i) {
        wsdk_client_cleanup(SlotGet(i));
    }
}

int32_t wsdk_client_setopt(wsdk_client *client, uint32_t id, const void *value, uint32_t length) {
    if (client == nullptr || client->options.array == nullptr || value == nullptr ||
        id >= CLIENT_OPT_NUM || length == 0 || length > CLIENT_OPT_MAX_LENGTH) {
        return -1;
    }
    void **slots = OptionSlots(client);
    // The old block goes first, so value must not point into it, and after a failed allocation the
    // option is unset.
    OptionFree(slots[id]);
    slots[id] = nullptr;

    // Value plus two zero bytes, so that a text option stays terminated.
    const size_t size = CLIENT_OPTION_HEAD + static_cast<size_t>(length) + 2;
    auto *block = static_cast<unsigned char *>(VOS_Malloc(kClientMid, size));
    if (block == nullptr) {
        return -1;
    }
    std::memset(block, 0, size);
    const client_option head{static_cast<uint16_t>(id), static_cast<uint16_t>(length)};
    std::memcpy(block, &head, sizeof head);
    std::memcpy(block + CLIENT_OPTION_HEAD, value, length);
    slots[id] = block;
    return 0;
}

int32_t client_get_optval(wsdk_client *client, uint32_t id, void *buffer, uint32_t buffer_length) {
    if (client == nullptr || client->options.array == nullptr || buffer == nullptr ||
        id >= CLIENT_OPT_NUM || buffer_length == 0) {
        return -1;
    }
    const void *block = OptionSlots(client)[id];
    if (block == nullptr || OptionField(block, offsetof(client_option, id)) != id) {
        return -1;
    }
    const uint16_t length = OptionField(block, offsetof(client_option, length));
    if (buffer_length < length) {
        return -1;
    }
    // Copies the stored length without the two zero bytes and does not report that length. A
    // 5-byte text in an 8-byte buffer leaves the last 3 bytes as they were, so a caller that needs
    // a terminated text clears a large enough buffer beforehand.
    std::memcpy(buffer, static_cast<const unsigned char *>(block) + CLIENT_OPTION_HEAD, length);
    return 0;
}

int32_t wsdk_client_regmsgcb(wsdk_client *client, uint32_t type, wsdk_msgcb_fn callback) {
    if (client == nullptr || client->msgcbs.array == nullptr || callback == nullptr ||
        type >= CLIENT_MSGTYPE_NUM) {
        return -1;
    }
    // The new entry is allocated before the old one is freed, so a failed allocation keeps the
    // earlier callback in force.
    auto *entry = static_cast<client_msgcb *>(VOS_Malloc(kClientMid, sizeof(client_msgcb)));
    if (entry == nullptr) {
        return -1;
    }
    entry->type = type;
    entry->callback = callback;
    auto **slots = static_cast<client_msgcb **>(client->msgcbs.array);
    BlockFree(slots[type]);
    slots[type] = entry;
    return 0;
}

client_msgcb *client_get_msgcb(wsdk_client *client, uint32_t type) {
    if (client == nullptr || client->msgcbs.array == nullptr || type >= CLIENT_MSGTYPE_NUM) {
        return nullptr;
    }
    client_msgcb *entry = static_cast<client_msgcb **>(client->msgcbs.array)[type];
    if (entry == nullptr || entry->type != type) {
        return nullptr;
    }
    return entry;
}

int32_t client_set_ctx(wsdk_client *client, uint32_t module, void *context) {
    return client_set_ctx_owned(client, module, context, nullptr);
}

// Failure is 1 here, not -1. From now on the cleanup frees the context, through release or, when
// that is null, with VOS_Free. An earlier pointer is simply overwritten, so whoever replaces a
// context deals with the old one first.
int32_t client_set_ctx_owned(wsdk_client *client, uint32_t module, void *context,
                             client_ctx_free_fn release) {
    if (client == nullptr || module >= WSDK_MODULE_NUM) {
        return 1;
    }
    client->ctxs[module].context = context;
    client->ctxs[module].free = release;
    client->ctxs[module].status = CLIENT_CTX_STORED;
    return 0;
}

void *client_get_ctx(wsdk_client *client, uint32_t module) {
    if (client == nullptr || module >= WSDK_MODULE_NUM) {
        return nullptr;
    }
    return client->ctxs[module].context;
}

void ctx_set_status(wsdk_client *client, uint32_t module, uint32_t status) {
    if (client == nullptr || module >= WSDK_MODULE_NUM) {
        return;
    }
    if (client->ctxs[module].status != status) {
        client->ctxs[module].status = status;
    }
}

uint32_t ctx_get_status(wsdk_client *client, uint32_t module) {
    if (client == nullptr || module >= WSDK_MODULE_NUM) {
        return CLIENT_CTX_NONE;
    }
    if (module == SCHED_MOD_CADM) {
        return CLIENT_CTX_CADM;
    }
    client_ctx &ctx = client->ctxs[module];
    // A null context overrides the stored status, and the field is set to match; a value from
    // ctx_set_status thus counts only while a context is there.
    if (ctx.context == nullptr) {
        ctx.status = CLIENT_CTX_NONE;
        return CLIENT_CTX_NONE;
    }
    return ctx.status;
}

void ctx_send_updatestatus(wsdk_client *client, uint32_t module, uint32_t code) {
    if (client == nullptr || module >= WSDK_MODULE_NUM || module == SCHED_MOD_CADM) {
        return;
    }
    // Loaded once, so that the null test and the call use the same pointer even if the sender is
    // replaced in between.
    const cadm_bizctl_send_fn send = g_bizctl_send.load(std::memory_order_acquire);
    if (send != nullptr) {
        (void)send(client, module, SCHED_MSG_BIZCTL, code);
    }
}
