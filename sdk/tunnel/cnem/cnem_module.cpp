// Registration, the task's messages, start, stop and teardown.
#include "sdk/tunnel/cnem/cnem_module.h"

#include <atomic>
#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/core/client/cadm.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/client/wsdk_client.h"
#include "sdk/core/tskm/tskm.h"
#include "sdk/gateway/auth/cauth_module.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/cnem/cnem_tunnel.h"
#include "sdk/tunnel/hostnet/hostnet_hooks.h"

namespace {

// Holds a function that returns the callback, not the callback itself. cnem_packet_callback asks
// it at each call, so a callback that changes behind the source takes effect without a new
// install. Null until CNEM_Module_Install stores one, and null reads as "no callback".
std::atomic<cnem_packet_source_fn> g_packet_source{nullptr};
std::atomic<cnem_packets_end_source_fn> g_packets_end_source{nullptr};

// CNEM_Init takes a null result as the sign to create a context; the stop, teardown and status
// paths treat null as a failure. CNEM_Start uses the result unchecked because CNEM_Init has just
// run for the same client.
CnemCtx *ctx_of(wsdk_client *client) {
    return static_cast<CnemCtx *>(client_get_ctx(client, CNEM_BIZTYPE));
}

// Writes `value` only on success, so the caller's start value is the default. CNEM_Init relies on
// this and ignores the result of both its calls.
uint32_t read_word_option(wsdk_client *client, uint32_t id, uint32_t &value) {
    uint32_t word = 0;
    if (client_get_optval(client, id, &word, sizeof word) != 0) {
        return 1;
    }
    value = word;
    return 0;
}

// Step 2 of init: every per-tunnel field back to its start value.
void reset_fields(CnemCtx *ctx) {
    // The client pointer is the one field that must survive: cnem_slot_ended reads the slot's
    // status through it.
    wsdk_client *client = ctx->pstClient;
    // Zero is a meaningful start value here: CNEM_DetecTive_Timer_Create returns without arming
    // when ulDetecTimer is not 0, and ulReconnectFailures counts up from 0. The raw clear also
    // means that CnemCtx must not gain a member that owns something or needs its constructor.
    std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    ctx->pstClient = client;
}

// The TLS mode is tested first, since the range test below would otherwise take it for a UDP mode.
// Each other value up to CNEM_TUNNELMODE_MAX gives UDPS; a larger one returns 1 and leaves `trans`
// as it was.
uint32_t tunnel_mode_to_trans(uint32_t tunnelmode, uint32_t &trans) {
    if (tunnelmode == CNEM_TUNNELMODE_TLS) {
        trans = CNEM_TRANSMODE_SSL;
        return 0;
    }
    if (tunnelmode <= CNEM_TUNNELMODE_MAX) {
        trans = CNEM_TRANSMODE_UDPS;
        return 0;
    }
    return 1;
}

// The module stop of the logout's exit protocol (code 41).
void module_stop(wsdk_client *client) {
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem module proc][Cnem moudle stop]");
    // A stop request may have ended the slot before the logout arrives here. The teardown is then
    // skipped, but the answer below still goes out, because the exit protocol counts it.
    if (ctx_get_status(client, CNEM_BIZTYPE) != CLIENT_CTX_ENDED) {
        // Ended before the teardown, so that a tick or a queued status message that comes later
        // finds the ended slot and does nothing.
        ctx_set_status(client, CNEM_BIZTYPE, CLIENT_CTX_ENDED);
        (void)CNEM_Uninit(client);
    }
    // The line comes before the answer: the exit protocol may end the
    // engine as soon as it counts the answer, and the line must not be lost
    // with it or written after that end.
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem module proc][Cnem moudle stop success]");
    ctx_send_updatestatus(client, CNEM_BIZCTL_ANSWER_SOURCE, CNEM_BIZCTL_STOPPED);
}

// Request 1: tell the gateway, tear down, report the stop.
uint32_t ioctl_stop(wsdk_client *client) {
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem AsyncMsg IoCtl Proc][Cnem moudle stop]");
    // Taken before the next line overwrites the status; it decides below whether there is a
    // gateway to tell and a tunnel to tear down.
    const bool was_ended = ctx_get_status(client, CNEM_BIZTYPE) == CLIENT_CTX_ENDED;
    // Marked before the quit frame leaves: if the gateway closes the connection in answer, the
    // report of the lost channel is dropped instead of starting a reconnect.
    ctx_set_status(client, CNEM_BIZTYPE, CLIENT_CTX_ENDED);
    CnemCtx *ctx = ctx_of(client);
    if (ctx == nullptr) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem uninit failed][reason:get cnem ctx failed]");
        return 1;
    }
    // A tunnel that already ended has no channel to tell and nothing to free.
    if (!was_ended && CNEM_EncodeQuit_Send(ctx) != 0) {
        // Only logged: the local teardown must go on even when the gateway cannot be told.
        DDM_LOG(kCnem, kWarn, "[%lu][Quit msg send to gateway failed]");
    }
    uint32_t code = CNEM_CODE_STOPPED;
    // For a slot that had already ended, the first operand skips CNEM_Uninit and the stop is
    // reported as a success.
    if (was_ended || CNEM_Uninit(client) == 0) {
        DDM_LOG(kCnem, kInfo, "[%lu][Cnem module proc][Cnem moudle stop success]");
    } else {
        DDM_LOG(kCnem, kInfo, "[%lu][Cnem module proc][Cnem moudle stop failed]");
        code = CNEM_CODE_STOP_FAILED;
    }
    (void)cadm_bizmsg_callback(client->id, CNEM_BIZTYPE, CNEM_MSGTYPE_START, code);
    // 0 even after a failed teardown, whose outcome travels in `code` through the callback. Only a
    // missing context returns 1, and then no callback is made.
    return 0;
}

}  // namespace

// The sources are stored before the entries are registered, so a handler reached through those
// entries already finds them. Either source may be null.
void CNEM_Module_Install(cnem_packet_source_fn packet_source,
                         cnem_packets_end_source_fn end_source) {
    g_packet_source.store(packet_source);
    g_packets_end_source.store(end_source);
    (void)sched_module_entries_set(CNEM_BIZTYPE, &CNEM_Module_Register, &CNEM_Module_Proc);
    (void)sched_task_entries_set(CNEM_TASK_TYPE, &CNEM_Task_Init, nullptr, &CNEM_Task_Uninit);
}

cnem_sendbuftovnic_fn cnem_packet_callback() {
    // Loaded once into a local, so that the null test and the call use the same pointer even if an
    // install runs in between.
    const cnem_packet_source_fn source = g_packet_source.load();
    return source != nullptr ? source() : nullptr;
}

void cnem_packets_end() {
    const cnem_packets_end_source_fn source = g_packets_end_source.load();
    // Two things may be absent: the source, or the callback it returns. Either way the end of the
    // burst goes unreported.
    const cnem_packets_end_fn end = source != nullptr ? source() : nullptr;
    if (end != nullptr) {
        end();
    }
}

int32_t CNEM_Module_Register(const mreg_mod * /*row*/) {
    (void)sched_ioctl_register(CNEM_BIZTYPE, CNEM_IOCTL_START, SCHED_STATE_BIZ);
    (void)sched_ioctl_register(CNEM_BIZTYPE, CNEM_IOCTL_STOP, SCHED_STATE_BIZ);
    return 0;
}

// Status and control messages share one dispatcher, so CNEM_Module_Proc has to tell them apart by
// their first word.
int32_t CNEM_Task_Init(uint32_t /*task_id*/, uint32_t /*queue_id*/) {
    (void)tskm_syncmsg_register(CNEM_TASK_TYPE, SCHED_SYNC_RPC, &sched_ioctl_syncresp);
    (void)tskm_asyncmsg_register(CNEM_TASK_TYPE, CNEM_KIND_STATUS, &sched_bizctl_dispatch);
    (void)tskm_asyncmsg_register(CNEM_TASK_TYPE, CNEM_KIND_BIZCTL, &sched_bizctl_dispatch);
    return 0;
}

// Frees nothing: the tunnel is torn down by CNEM_Uninit on the stop paths, not by the end of the
// task.
void CNEM_Task_Uninit(uint32_t /*task_id*/) {
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem task uninit enter]");
}

// Returns -1 for a null message, an unknown client or a failed handler. An unknown kind or control
// code is logged and returns 0.
int32_t CNEM_Module_Proc(void *message) {
    if (message == nullptr) {
        return -1;
    }
    // Each kind begins with the same three words: head[0] is the kind and head[2] the client id,
    // in the order CNEM_StatusMsg_Send fills them. Copying avoids any assumption about the
    // buffer's alignment. The sender must supply the full size for its kind, since the cases below
    // copy that much: a control message is read as 5 words, 20 bytes.
    uint32_t head[3] = {};
    std::memcpy(head, message, sizeof head);
    wsdk_client *client = env_client_lookup(head[2]);
    if (client == nullptr) {
        return -1;
    }
    switch (head[0]) {
        case CNEM_KIND_RPC: {
            sched_rpc_msg request{};
            std::memcpy(&request, message, sizeof request);
            if (CNEM_AsyncMsg_IoCtlProc(client, &request) != 0) {
                DDM_LOG(kCnem, kError,
                        "[%lu][Cnem module proc failed][reason:asyncmsg ioctl proc failed]");
                return -1;
            }
            return 0;
        }
        case CNEM_KIND_STATUS: {
            CnemStatusMsg status{};
            std::memcpy(&status, message, sizeof status);
            if (CNEM_AsyncMsg_BizNemProc(client, &status) != 0) {
                DDM_LOG(kCnem, kError,
                        "[%lu][Cnem module proc failed][reason:asyncmsg biznem proc failed]");
                return -1;
            }
            return 0;
        }
        case CNEM_KIND_BIZCTL: {
            uint32_t words[5] = {};
            std::memcpy(words, message, sizeof words);
            // The control code is the fifth word, at byte offset 16.
            if (words[4] == CNEM_BIZCTL_STOP) {
                module_stop(client);
            } else {
                DDM_LOG(kCnem, kInfo, "[%lu][Cnem module proc][Msg is error]");
            }
            return 0;
        }
        default:
            DDM_LOG(kCnem, kInfo, "[%lu][Cnem module proc][Msg is unknow]");
            return 0;
    }
}

uint32_t CNEM_AsyncMsg_IoCtlProc(wsdk_client *client, const sched_rpc_msg *request) {
    switch (request->ioctl) {
        case CNEM_IOCTL_START:
            if (CNEM_Start(client) != 0) {
                DDM_LOG(kCnem, kError,
                        "[%lu][Cnem asyncmsg ioctl failed][reason:cnem start failed]");
                return 1;
            }
            return 0;
        case CNEM_IOCTL_STOP:
            return ioctl_stop(client);
        default:
            DDM_LOG(kCnem, kError, "[%lu][Cnem asyncmsg ioctl failed][reason:unknow bizctl msg]");
            return 1;
    }
}

// Runs one step of the state machine. The result of CNEM_Run is not passed on, so 1 means only
// that the client has no context.
uint32_t CNEM_AsyncMsg_BizNemProc(wsdk_client *client, const CnemStatusMsg *message) {
    CnemCtx *ctx = ctx_of(client);
    if (ctx == nullptr) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem asyncmsg biznem failed][reason:invalid parameter cnem ctx]");
        return 1;
    }
    // A message still queued when its tunnel ended belongs to that tunnel:
    // acting on it would only report the end a second time.
    if (cnem_slot_ended(ctx)) {
        DDM_LOG(kCnem, kInfo, "[%lu][Cnem asyncmsg biznem][tunnel ended, status msg %u dropped]",
                message->ulMsg);
        return 0;
    }
    (void)CNEM_Run(ctx, message->ulMsg);
    return 0;
}

// Queues the message instead of calling CNEM_Run, so the next step starts after the current
// handler has returned and steps do not nest. Returning 0 means queued, not carried out.
uint32_t CNEM_StatusMsg_Send(uint32_t client_id, uint32_t msg) {
    if (client_id == 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem send status msg to self failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // The field order must match what CNEM_Module_Proc reads: the kind first, the client id third.
    const CnemStatusMsg message{CNEM_KIND_STATUS, CNEM_BIZTYPE, client_id, msg};
    if (tskm_task_asyncsend(CNEM_TASK_TYPE, &message, sizeof message) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem send status msg to self failed][reason:queue failed]");
        return 1;
    }
    DDM_LOG(kCnem, kDebug, "[%lu][Cnem send status msg to self ok]");
    return 0;
}

bool cnem_slot_ended(CnemCtx *ctx) {
    return ctx_get_status(ctx->pstClient, CNEM_BIZTYPE) == CLIENT_CTX_ENDED;
}

// Only allocates and clears; CNEM_Init puts the result into the client's slot. Null when memory
// runs out.
CnemCtx *CNEM_CTX_Create(wsdk_client *client) {
    auto *ctx = static_cast<CnemCtx *>(VOS_Malloc(CNEM_MID, sizeof(CnemCtx)));
    if (ctx == nullptr) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem create ctx failed][reason:malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    ctx->pstClient = client;
    return ctx;
}

// Prepares the context for a new tunnel, reusing the one an earlier tunnel of this client left in
// the slot. On failure the context stays in the slot.
uint32_t CNEM_Init(wsdk_client *client) {
    CnemCtx *ctx = ctx_of(client);
    if (ctx == nullptr) {
        ctx = CNEM_CTX_Create(client);
        if (ctx == nullptr) {
            DDM_LOG(kCnem, kError, "[%lu][Cnem init failed][reason:cnem ctx create failed]");
            return 1;
        }
    }
    {
        // The address fields are read and written under this lock elsewhere, so the reset must not
        // run in the middle of such an access.
        const std::lock_guard lock(cnem_tunnel().cfg_lock);
        reset_fields(ctx);
    }
    (void)client_set_ctx(client, CNEM_BIZTYPE, ctx);
    if (!CNEM_Set_Status(ctx, CNEM_SM_PUSHCOND_INIT)) {
        return 1;
    }
    // The tunnel's session id is the user id of the login's user record.
    const CauthUserInfo *user = Cauth_API_GetUserInfo(client);
    if (CAUTH_API_Get_Ctx(client) == nullptr || user == nullptr) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem init failed][reason:get cauth ctx from cauth failed]");
        return 1;
    }
    ctx->ulSessionId = user->uiUserId;
    // An option that was never set reads as 0: TLS frames only.
    (void)read_word_option(client, CLIENT_OPT_TUNNEL_MODE, ctx->ulTunnelmode);
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem init][from UI Tunnelmode is %d]",
            static_cast<int>(ctx->ulTunnelmode));
    // For example, an unset option leaves ulTunnelmode at the 0 from reset_fields, which gives
    // CNEM_TRANSMODE_SSL; a value above the maximum fails the start here, before the VNIC is
    // touched.
    if (tunnel_mode_to_trans(ctx->ulTunnelmode, ctx->ulTransMode) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem init][set Tunnelmode error!]");
        return 1;
    }
    uint32_t route_cover = 0;
    (void)read_word_option(client, CLIENT_OPT_ROUTE_COVER_TYPE, route_cover);
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem init][from UI RouteCoverType is %d]",
            static_cast<int>(route_cover));
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem init ok]");
    return 0;
}

// Returns 0 once the first status message is queued; the connection itself is made later, when the
// task handles that message. So 0 does not mean that the tunnel is up.
uint32_t CNEM_Start(wsdk_client *client) {
    // One tunnel per process: a second start while one runs would orphan its
    // connection.
    if (cnem_tunnel().running.load()) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem start failed][reason:tunnel already running]");
        return 1;
    }
    if (CNEM_Init(client) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem start failed][reason:init failed]");
        return 1;
    }
    // A logout before this tunnel gave up the reconnects of the last one.
    cnem_reconnect_allow();
    VNIC_INFO_S vnic{};
    if (VNIC_Start_Vnic(&vnic) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem start failed][reason:Start VNIC Failed]");
        return 1;
    }
    CnemCtx *ctx = ctx_of(client);
    // The session id and mode were filled in by CNEM_Init, which therefore has to come first.
    if (CNEM_Tunnel_Open(client->id, ctx->ulSessionId, ctx->ulTransMode) != 0) {
        return 1;
    }
    if (CNEM_StatusMsg_Send(client->id, CNEM_MSG_SSL_CREATE) != 0) {
        // Without its first message nothing would move the opened tunnel on, so it is closed
        // again.
        CNEM_Tunnel_Close();
        return 1;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem Start OK]");
    return 0;
}

// Tears down what the tunnel holds but keeps the context in the client's slot, where the next
// CNEM_Init finds it. Callers mark the slot ended first.
uint32_t CNEM_Uninit(wsdk_client *client) {
    if (client == nullptr) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem uninit failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    CnemCtx *ctx = ctx_of(client);
    if (ctx == nullptr) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem uninit failed][reason:get cnem ctx failed]");
        return 1;
    }
    CNEM_UdpPath_Stop();
    CNEM_Tunnel_Close();
    (void)ROUTE_StopRouteMonitor();
    (void)CPAC_Restore_BrowserProxy_Fast(&g_stProxyCfg);
    // Cleared only after the restore has read it, so that a later teardown does not apply the same
    // saved proxy settings again.
    std::memset(&g_stProxyCfg, 0, sizeof g_stProxyCfg);
    // The keepalive tick is stopped here, so that it never fires for a
    // context the client layer may free with the client.
    CNEM_DetecTive_Timer_Stop(ctx);
    CNEM_Dhcp_Stop(ctx);
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem uninit ok]");
    return 0;
}
