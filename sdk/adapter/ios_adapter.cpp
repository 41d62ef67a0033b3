/*
 * Turns requests of the packet-tunnel extension into client options followed by an engine call,
 * and wires the engine's modules and connection hooks together. A request enters through an ios_
 * or Ios_ entry and goes on to an SSL_ builder, which checks the record, sets the options and
 * calls the client; when the builder reports a refusal, the entry posts the failure.
 * ios_engine_wire runs before the first connect, and ios_SSL_FirstConn then creates g_client,
 * which the later entries use. Engine results come back through the callbacks registered on that
 * client. Start and reset share g_adapter_lock, and after a reset only a new first connect
 * supplies a client again.
 */
#include "sdk/adapter/ios_adapter.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "sdk/core/bizctl/bizctl.h"
#include "sdk/adapter/cadm_info.h"
#include "sdk/gateway/authflow/cauth_flow.h"
#include "sdk/core/cswm/cswm.h"
#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/pref/pref_module.h"
#include "sdk/gateway/proxy/proxy_dispatch.h"
#include "sdk/core/client/client_log.h"
#include "sdk/core/client/osal_brenvo_init.h"
#include "sdk/core/client/wsdk_ids.h"
#include "sdk/gateway/netc/netc_proxy_info.h"
#include "sdk/adapter/oc_result.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "platform/bytes/secret_wipe.h"
#include "platform/compat/vos_kzq.h"

// Written by the start and cleared by Ios_CSDK_Reset, both under g_adapter_lock. While it is null
// the builders refuse, so an entry called too early ends as a failed request.
wsdk_client *g_client = nullptr;
uint32_t g_Ios_CSDK_StartupBiz = 0;
// Goes through atomic_ref on both sides: ios_SSL_FirstConn stores it and get_gmalgorithm loads it.
// A reset leaves the value in place until the next first connect overwrites it.
uint32_t g_uiGmCipherFlag = 0;
// Both callbacks are null until the extension sets them.
ios_sendbuftovnic_fn g_ios_sendbuftovnic_callback = nullptr;
ios_vnicburstend_fn g_ios_vnicburstend_callback = nullptr;

namespace {

constexpr uint32_t kEnvMode = 6;
// PREF, AUTH and CNEM; the start adds CADM.
constexpr uint32_t kModuleMask = sched_module_bit(SCHED_MOD_PREF) |
                                 sched_module_bit(SCHED_MOD_AUTH) |
                                 sched_module_bit(SCHED_MOD_CNEM);
// 42 is binary 101010, so the assertion also proves that the three modules have distinct bits.
static_assert(kModuleMask == 42);
constexpr uint32_t kSendQueueLength = 4096;
constexpr uint32_t kSendQueueFlags = 10;

// Failure codes posted for a refused request.
constexpr MsgCode kLoginFailed = 0x30001;
// The extension receives these codes as signed decimal text: 0x30001 arrives as "196609" and
// 0x40001 as "262145".
constexpr MsgCode kModifyPwdFailed = 0x40001;

// Callback registrations of a new client, in this order.
struct Registration {
    uint32_t type;
    wsdk_msgcb_fn callback;
};
// Rows with CSDK_IOS_MSG_CallBack can end in a result notification; those with CSDK_MSG_CallBack
// only write a queue record. A logout is among the latter because its notification comes from
// ios_exit_end instead.
constexpr Registration kCallbacks[] = {
    {CLIENT_MSGTYPE_LOGIN_OK, &CSDK_IOS_MSG_CallBack},
    {CLIENT_MSGTYPE_LOGIN_FAIL, &CSDK_IOS_MSG_CallBack},
    {CLIENT_MSGTYPE_MODIFY_PWD, &CSDK_IOS_MSG_CallBack},
    {CLIENT_MSGTYPE_LOGOUT, &CSDK_MSG_CallBack},
    {CLIENT_MSGTYPE_PREF, &CSDK_IOS_MSG_CallBack},
    {CLIENT_MSGTYPE_TUNNEL, &CSDK_IOS_MSG_CallBack},
    {CLIENT_MSGTYPE_TUNNEL_ERROR, &CSDK_IOS_MSG_CallBack},
    {CLIENT_MSGTYPE_IPSC_CONNECTED, &CSDK_MSG_CallBack},
    {CLIENT_MSGTYPE_IPSC_CONNECTING, &CSDK_MSG_CallBack},
};

// Entries come from two queues of the extension; they never run a start or
// a reset at the same time.
std::mutex g_adapter_lock;

// The queue "SEND": created once per process. Nothing reads or writes it, so
// a restart reuses it instead of filling the queue table.
vos_que_id g_uiCSDKSendQueID = 0;
// Survives Ios_CSDK_Reset on purpose: clearing it there would make each restart create another
// queue.
bool g_send_queue_made = false;
// The queue of CSDK_MSG_CallBack: never set, so it names no queue.
vos_que_id g_iMSgQueID = 0;

// Stores a text field with its terminator; false when it has none.
template <size_t N>
bool SetTextOption(wsdk_client *client, uint32_t id, const char (&field)[N]) {
    // The length passed on counts the terminator, so "abc" is stored as 4 bytes. The result tells
    // only whether the field was terminated, since the client's own answer is dropped.
    const auto text = ssl_record_text(field);
    if (!text) {
        return false;
    }
    (void)wsdk_client_setopt(client, id, text->data(), static_cast<uint32_t>(text->size() + 1));
    return true;
}

void SetWordOption(wsdk_client *client, uint32_t id, uint32_t value) {
    (void)wsdk_client_setopt(client, id, &value, sizeof value);
}

// A zeroed record has proxyType 0, which CSDK_ProxyInfo_Set maps to NETC_PROXY_NONE. Both connect
// builders call this, so a proxy stored earlier does not carry over into their request.
uint32_t SetNoProxy(wsdk_client *client) {
    SslProxyInfo none{};
    return CSDK_ProxyInfo_Set(&none, client);
}

// All texts of a record carry their terminator.
template <size_t... N>
bool AllTerminated(const char (&...fields)[N]) {
    // Stops at the first field without a terminator. Callers run it before setting any option, so
    // a bad record leaves the client's options as they were.
    return ((ssl_record_text(fields).has_value()) && ...);
}

// The end of every logout, on the administration task.
void ios_exit_end(wsdk_client * /*client*/, uint32_t result) {
    (void)ssl_login_out(result);
}

}  // namespace

// Translates the extension's proxy record into the connection layer's ProxyInfo and stores that as
// one option. Nothing is stored when it returns 1.
uint32_t CSDK_ProxyInfo_Set(const SslProxyInfo *proxy, wsdk_client *client) {
    if (proxy == nullptr || client == nullptr ||
        !AllTerminated(proxy->proxyServer, proxy->proxyUser, proxy->proxyPassword)) {
        return 1;
    }
    // Zeroed first because the copies below leave out the terminators; the bytes after each text
    // must already be zero.
    ProxyInfo info{};
    // Types 1 and 3 share one protocol, as do 2 and 4. Any other value, 0 included, means a direct
    // connection.
    switch (proxy->proxyType) {
        case 1:
        case 3:
            info.usType = NETC_PROXY_HTTP_CONNECT;
            break;
        case 2:
        case 4:
            info.usType = NETC_PROXY_SOCKS5;
            break;
        default:
            info.usType = NETC_PROXY_NONE;
            break;
    }
    // Fields of the record are no longer than the stored ones.
    static_assert(sizeof proxy->proxyServer <= sizeof info.szHost);
    // With the terminator check above, these bounds leave at least one zero byte behind each text:
    // a field of N bytes holds at most N - 1 characters.
    static_assert(sizeof proxy->proxyUser <= sizeof info.szUser);
    static_assert(sizeof proxy->proxyPassword <= sizeof info.szPassword);
    std::memcpy(info.szHost, proxy->proxyServer, strnlen(proxy->proxyServer, sizeof info.szHost));
    std::memcpy(info.szUser, proxy->proxyUser, strnlen(proxy->proxyUser, sizeof info.szUser));
    std::memcpy(info.szPassword, proxy->proxyPassword,
                strnlen(proxy->proxyPassword, sizeof proxy->proxyPassword));
    info.usPort = static_cast<uint16_t>(proxy->proxyPort);
    (void)wsdk_client_setopt(client, CLIENT_OPT_PROXY, &info, sizeof info);
    DDM_LOG(kCadm, kInfo, "[%lu][Proxy Info ][proxy is %s:%d ,Username is %s, proxy type is %x]",
            info.szHost, info.usPort, info.szUser, info.usType);
    // Clears the password from this stack copy. It has to follow the setopt, which is given the
    // address of info.
    pelk::wipe_secret(info.szPassword, sizeof info.szPassword);
    return 0;
}

// Runs on every first connect, also when the client already exists, and always ahead of
// Ios_CSDK_StartupBiz.
uint32_t ios_csdk_init() {
    const wsdk_env_cfg configuration{{0, 0, 0, 0, kModuleMask, 0}};
    if (wsdk_env_init(kEnvMode, &configuration) != 0) {
        DDM_LOG(kCadm, kError, "[%lu][wsdk_env_init fail]");
        return 1;
    }
    return 0;
}

// Creates the client, registers its callbacks and makes the queue. The caller holds
// g_adapter_lock, which guards the flag and the queue state used here.
uint32_t Ios_CSDK_StartupBiz(wsdk_client **client) {
    if (client == nullptr) {
        return 1;
    }
    // A repeated first connect ends here with success and leaves *client untouched, so the caller
    // must pass the variable that still holds the earlier client.
    if (g_Ios_CSDK_StartupBiz != 0) {
        DDM_LOG(kCadm, kError, "[%lu]Ios_CSDK_StartupBiz is already ok");
        return 0;
    }
    DDM_LOG(kCadm, kInfo, "[%lu]Ios_CSDK_StartupBiz start");
    wsdk_client *made = wsdk_client_new();
    if (made == nullptr) {
        DDM_LOG(kCadm, kError, "[%lu][client is NULL][Line :%d]", 1093);
        return 1;
    }
    for (const Registration &row : kCallbacks) {
        (void)wsdk_client_regmsgcb(made, row.type, row.callback);
    }
    // The queue is made at most once, but a failed creation leaves the flag false, so the next
    // first connect tries again.
    if (!g_send_queue_made) {
        if (VOS_Que_Create("SEND", kSendQueueLength, kSendQueueFlags, &g_uiCSDKSendQueID) != 0) {
            DDM_LOG(kCadm, kError, "[%lu][Fail to create msg queue]");
            // A half-made client would hold one of the five slots for good.
            wsdk_client_cleanup(made);
            return 1;
        }
        g_send_queue_made = true;
    }
    *client = made;
    // Set last: after any failure above it is still 0 and *client is unchanged, so the whole start
    // can be repeated.
    g_Ios_CSDK_StartupBiz = 1;
    return 0;
}

// Shuts bizctl down before the environment is reset, and drops the pointer and flag in the same
// locked section, so a start sees either the old client with its flag or neither.
void Ios_CSDK_Reset() {
    const std::lock_guard lock(g_adapter_lock);
    bizctl_shutdown();
    wsdk_env_reset();
    g_client = nullptr;
    g_Ios_CSDK_StartupBiz = 0;
}

// The acquire load pairs with the release store in ios_SSL_FirstConn. ios_engine_wire hands this
// function to the connection layer, which therefore asks for the flag instead of keeping a
// reference to it.
uint32_t get_gmalgorithm() {
    return std::atomic_ref<uint32_t>(g_uiGmCipherFlag).load(std::memory_order_acquire);
}

void ios_sendbuftovnic_SetCallBack(ios_sendbuftovnic_fn callback) {
    g_ios_sendbuftovnic_callback = callback;
    DDM_LOG(kCnem, kError, "[%lu]ios_sendbuftovnic_SetCallBack");
}

void ios_vnicburstend_SetCallBack(ios_vnicburstend_fn callback) {
    g_ios_vnicburstend_callback = callback;
}

// Checks the site list and the gateway text before the first option is stored, then sets
// everything the connect uses, and only then starts it. A result of 0 means accepted; the gateway
// details follow through PrefResult.
uint32_t SSL_FirstConn(wsdk_client *client, const SslFirstConnInfo *info) {
    if (client == nullptr || info == nullptr) {
        return 1;
    }
    if (!ssl_site_count(info->siteList)) {
        return 1;
    }
    if (!SetTextOption(client, CLIENT_OPT_GATEWAY, info->gatewayAddress)) {
        return 1;
    }
    SetWordOption(client, CLIENT_OPT_FIRSTCONN_WORD, info->reserved);
    (void)wsdk_client_setopt(client, CLIENT_OPT_SITE_LIST, &info->siteList, sizeof info->siteList);
    (void)SetNoProxy(client);
    return wsdk_client_firstconn(client) == 0 ? 0 : 1;
}

// Hands over the whole record as one option, so its address text must be terminated before it
// leaves here.
uint32_t SSL_LinkSelConn(wsdk_client *client, const SslLinkSelConnInfo *info) {
    if (client == nullptr || info == nullptr || !ssl_record_text(info->serverAddress)) {
        return 1;
    }
    (void)wsdk_client_setopt(client, CLIENT_OPT_LINK_SELECT, info, sizeof *info);
    (void)SetNoProxy(client);
    return wsdk_client_ioctl(client, WSDK_IOCTL_LINK_SEL, nullptr) == 0 ? 0 : 1;
}

uint32_t SSL_LogIn(wsdk_client *client, const SslLogInInfo *info) {
    if (client == nullptr || info == nullptr) {
        DDM_LOG(kEnv, kError, "[%lu]SSL_LogIn error");
        return 1;
    }
    // All four texts are checked up front, which is why the results of the SetTextOption calls
    // below can be ignored.
    if (!AllTerminated(info->userName, info->gatewayAddress, info->plugInInfo, info->password)) {
        return 1;
    }
    (void)SetTextOption(client, CLIENT_OPT_USER, info->userName);
    (void)SetTextOption(client, CLIENT_OPT_GATEWAY, info->gatewayAddress);
    (void)SetTextOption(client, CLIENT_OPT_PLUGIN_INFO, info->plugInInfo);
    SetWordOption(client, CLIENT_OPT_AUTH_TYPE, info->authType);
    SetWordOption(client, CLIENT_OPT_CERT_CHECK, info->checkCert);
    SetWordOption(client, CLIENT_OPT_LOGIN_TYPE, info->loginType);
    SetWordOption(client, CLIENT_OPT_SELECT_LANGUAGE, info->selectLanguage);
    (void)SetTextOption(client, CLIENT_OPT_PASSWORD, info->password);
    // The request carries no data of its own (nullptr): it works from the options set above, so
    // they must come first.
    return wsdk_client_ioctl(client, WSDK_IOCTL_LOGIN, nullptr) == 0 ? 0 : 1;
}

// The old password goes into the same option that SSL_LogIn uses for its password, and the new one
// into an option of its own.
uint32_t SSL_ModifyPWD(wsdk_client *client, const SslModifyPwdInfo *info) {
    if (client == nullptr || info == nullptr ||
        !AllTerminated(info->oldPassword, info->newPassword)) {
        return 1;
    }
    (void)SetTextOption(client, CLIENT_OPT_PASSWORD, info->oldPassword);
    (void)SetTextOption(client, CLIENT_OPT_NEW_PASSWORD, info->newPassword);
    return wsdk_client_modifypwd(client) == 0 ? 0 : 1;
}

uint32_t SSL_StartNem(wsdk_client *client, const SslStartNemInfo *info) {
    if (client == nullptr || info == nullptr) {
        DDM_LOG(kEnv, kError, "[%lu]SSL_StartNem error ,pbuf= %d,client = %d", info != nullptr,
                client != nullptr);
        return 1;
    }
    // The mode must be stored before the service starts. A start that fails after being accepted
    // is reported later by CnemResult.
    SetWordOption(client, CLIENT_OPT_TUNNEL_MODE, ssl_start_nem_mode(*info));
    return wsdk_client_startservice(client, WSDK_SERVICE_CNEM) == 0 ? 0 : 1;
}

uint32_t SSL_LogOut(wsdk_client *client) {
    if (client == nullptr) {
        return 1;
    }
    // The logout always ends with "ssl_login_out": through the exit
    // protocol, or settled by CADM when none runs.
    (void)bizctl_logout(client);
    return 0;
}

namespace {

// Gateway connections are the channels of kind socket: their receive and send
// go through the connection object (TLS, GM-TLS or plain).
int32_t netc_channel_recv(cswm_channel *channel, void *buffer, uint32_t size) {
    // The channel pointer is the NetcSocket itself, so the cast holds only for channels of kind
    // CSWM_KIND_SOCKET, the kind this pair is registered for.
    return NETC_Socket_Recv(reinterpret_cast<NetcSocket *>(channel), buffer, size);
}

int32_t netc_channel_send(cswm_channel *channel, const void *data, uint32_t length) {
    return NETC_Socket_Send(reinterpret_cast<NetcSocket *>(channel), data, length);
}

}  // namespace

void ios_engine_wire() {
    static std::once_flag once;
    // Later calls do nothing, so each hook is installed once per process and stays in place across
    // Ios_CSDK_Reset.
    std::call_once(once, [] {
        osal_brenvo_tls_init_set(&NETC_Ssl_Openssl_Init);
        (void)PREF_Install();
        CAUTH_Flow_Install();
        // The lambdas read the globals when they are called, so the extension may set its
        // callbacks after the wiring too.
        CNEM_Module_Install([] { return g_ios_sendbuftovnic_callback; },
                            [] { return g_ios_vnicburstend_callback; });
        NETC_Proxy_Register();
        NETC_Set_GmAlgorithmSource(&get_gmalgorithm);
        (void)cswm_io_set(CSWM_KIND_SOCKET, &netc_channel_recv, &netc_channel_send);
    });
}

uint32_t ios_SSL_FirstConn(const SslFirstConnInfo *info) {
    DDM_LOG(kCadm, kInfo, "[%lu][ssl First Connect start]");
    if (info == nullptr) {
        DDM_LOG(kCadm, kError, "[%lu][ios_csdk_init fail]");
        return 1;
    }
    {
        // The lock covers only the start. The connect below runs without it, so a slow gateway
        // does not hold up a reset.
        const std::lock_guard lock(g_adapter_lock);
        // Both handlers are in place before the environment starts and before a client exists that
        // could need them.
        bizctl_install(&ios_exit_end);
        cadm_info_install();
        if (ios_csdk_init() != 0) {
            DDM_LOG(kCadm, kError, "[%lu][ios_csdk_init fail]");
            return 1;
        }
        if (Ios_CSDK_StartupBiz(&g_client) != 0) {
            DDM_LOG(kCadm, kError, "[%lu][Ios_CSDK_StartupBiz fail]");
            return 1;
        }
    }
    // Stored before SSL_FirstConn so that the connections this request opens already see the new
    // setting.
    std::atomic_ref<uint32_t>(g_uiGmCipherFlag).store(info->isSecurity, std::memory_order_release);
    DDM_LOG(kCadm, kInfo, "[%lu][GM cipher flag][%d]", info->isSecurity);
    if (SSL_FirstConn(g_client, info) != 0) {
        (void)firstConnect_result(MSG_FIRSTCONN_FAILED, FirstConnResult{});
        return 1;
    }
    return 0;
}

uint32_t ios_SSL_LinkSelConn(const SslLinkSelConnInfo *info) {
    DDM_LOG(kCadm, kInfo, "[%lu][ssl link select start]");
    if (info == nullptr) {
        DDM_LOG(kCadm, kError, "[%lu][ssl link select fail][reason:parm is NULL]");
        return 1;
    }
    // A refusal is posted with a null link, which gives a notification without a content part.
    if (SSL_LinkSelConn(g_client, info) != 0) {
        DDM_LOG(kCadm, kError, "[%lu][ssl link select fail]");
        (void)linkSelResult(MSG_LINKSEL_FAILED, static_cast<const LinkSelResult *>(nullptr));
        return 1;
    }
    return 0;
}

uint32_t ios_SSL_LogIn(const SslLogInInfo *info) {
    DDM_LOG(kCadm, kInfo, "[%lu][ssl login start]");
    if (info == nullptr) {
        DDM_LOG(kCadm, kError, "[%lu][ssl login fail]");
        return 1;
    }
    // The two zeros stand for the password alarm values; OCResult_LogIn leaves them out for a
    // failure code.
    if (SSL_LogIn(g_client, info) != 0) {
        (void)ssl_login_result(kLoginFailed, 0, 0);
        return 1;
    }
    return 0;
}

uint32_t ios_SSL_StartNem(const SslStartNemInfo *info) {
    DDM_LOG(kCadm, kInfo, "[%lu][ssl nem start]");
    if (info == nullptr) {
        DDM_LOG(kCadm, kError, "[%lu][ssl start nem fail]");
        return 1;
    }
    if (SSL_StartNem(g_client, info) != 0) {
        (void)cnem_start_result(MSG_TUNNEL_START_FAILED);
        return 1;
    }
    return 0;
}

// Gives up a running reconnect first, then asks for the logout. The caller learns of the end from
// the notification alone, never from the return value.
uint32_t ios_SSL_LogOut() {
    DDM_LOG(kCadm, kInfo, "[%lu][ssl login out start]");
    // A reconnect attempt under way on a path that is down would hold the
    // logout behind it for the rest of its time.
    CNEM_Reconnect_GiveUp();
    if (SSL_LogOut(g_client) != 0) {
        // No client: nothing to log out of, but the extension still waits
        // for the logout's end.
        (void)ssl_login_out(SSL_LOGOUT_RESULT);
    }
    return 0;
}

uint32_t Ios_SSL_ModifyPWD(const SslModifyPwdInfo *info) {
    if (info == nullptr) {
        DDM_LOG(kCadm, kError, "[%lu][ssl ModifyPWD fail]");
        return 1;
    }
    // A null client is refused by the builder as well, so it also ends in the failure
    // notification.
    if (SSL_ModifyPWD(g_client, info) != 0) {
        (void)ssl_ModifyPWD_result(kModifyPwdFailed);
        return 1;
    }
    return 0;
}

void CSDK_MSG_CallBack(wsdk_client * /*client*/, uint32_t module, uint32_t type, uint32_t code) {
    // Values outside the known message types and modules are dropped without a log line.
    if (type >= CLIENT_MSGTYPE_NUM || module >= WSDK_MODULE_NUM) {
        return;
    }
    // Only the first five words are given; the rest of the fixed-size record is zero.
    uint32_t record[VOS_QUE_MSG_SIZE / sizeof(uint32_t)] = {3, module, type, 4, code};
    if (VOS_Que_Write(g_iMSgQueID, record, 0x40000000, 0) != 0) {
        DDM_LOG(kEnv, kError, "[%lu]VOS_Que_Write error");
    }
}
