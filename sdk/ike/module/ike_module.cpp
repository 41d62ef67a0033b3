/*
 * Connects the IKE engine to its host: it takes in the configuration, starts and stops the engine,
 * and passes datagrams, timer ticks, control messages and key notices into it. IKE_ReadConfig
 * translates the host's settings into g_stIKECfg, while IKE_Init installs the outer entry points,
 * has IKE_Open copy a configuration into the engine's working globals and then runs ike_init.
 * IKE_SetOuterEntries therefore has to come before IKE_Init. The entry points used while the
 * engine runs hold an SplSection for the length of their work. IKE_Release tears the engine down
 * again.
 */
#include "sdk/ike/module/ike_module.h"

#include <cstring>
#include <mutex>

#include "platform/bytes/secret_wipe.h"
#include "platform/compat/vos_kzq.h"
#include "platform/compat/vos_sock.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/gbk/vos_gbk.h"
#include "sdk/ike/cert/ike_cert.h"
#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/info/ike_info.h"
#include "sdk/ike/info/ike_keepalive.h"
#include "sdk/ike/info/ike_modecfg.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/phase1/ike_phase1.h"
#include "sdk/ike/quick/ike_pfkey.h"
#include "sdk/ike/quick/ike_quick_mode.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

// Optional replacements for engine steps, null by default. An unset DOI or certificate hook falls
// back to the built-in function, whereas an unset negotiation, expire or acquire hook means that
// nothing is done.
IKE_ENGINE_HOOKS_S g_stIKEEngineHooks{};
uint8_t VID_NAT_TRAVERSAL0[IKE_VID_LEN + 1];
uint8_t VID_NAT_TRAVERSAL1[IKE_VID_LEN + 1];
uint8_t VID_NAT_TRAVERSAL2[IKE_VID_LEN + 1];

namespace {

// The send and key entries are only parked here, so a change takes effect at the next IKE_Init.
// The notify function is read on each IKE_SendNotify and takes effect at once.
ike_send_packet_fn g_send_entry = nullptr;
ike_process_pfk_fn g_pfk_entry = nullptr;
ike_notify_post_fn g_notify_post = nullptr;

constexpr uint8_t kVid0[IKE_VID_LEN] = {0x4a, 0x13, 0x1c, 0x81, 0x07, 0x03, 0x58, 0x45,
                                        0x5c, 0x57, 0x28, 0xf2, 0x0e, 0x95, 0x45, 0x2f};
constexpr uint8_t kVid1[IKE_VID_LEN] = {0x44, 0x85, 0x15, 0x2d, 0x18, 0xb6, 0xbb, 0xcd,
                                        0x0b, 0xe8, 0xa8, 0x46, 0x95, 0x79, 0xdd, 0xcc};
constexpr uint8_t kVid2[IKE_VID_LEN] = {0x90, 0xcb, 0x80, 0x91, 0x3e, 0xbb, 0x69, 0x6e,
                                        0x08, 0x63, 0x81, 0xb5, 0xec, 0x42, 0x7b, 0x1f};

// One gateway name: UTF-8 in, GBK out, at most the field's size (always
// NUL-terminated).
bool convert_name(const char *utf8, size_t field_len, char *out, size_t out_len) {
    // The field may be full without a terminator, so its size bounds the scan. An empty name
    // counts as success and leaves out untouched.
    size_t len = strnlen(utf8, field_len);
    if (len == 0) {
        return true;
    }
    char *gbk = nullptr;
    uint32_t gbk_len = 0;
    if (VOS_Utf8toGBK(utf8, static_cast<uint32_t>(len), &gbk, &gbk_len) != 0) {
        return false;
    }
    // One byte is kept back for the terminator: with a 64-byte out, a 70-byte result is cut to 63
    // bytes and the NUL goes to index 63. out_len must be at least 1, or the subtraction would
    // wrap.
    size_t n = gbk_len < out_len - 1 ? gbk_len : out_len - 1;
    std::memcpy(out, gbk, n);
    out[n] = '\0';
    (void)VOS_Free(gbk);
    return true;
}

// The configuration holds addresses in 64 bits, but only the low 32 bits are used here.
void set_sockaddr(ike_sockaddr_in &sin, uint64_t addr) {
    sin = ike_sockaddr_in{};
    sin.sin_len = sizeof(ike_sockaddr_in);
    sin.sin_family = 2;
    uint32_t a = static_cast<uint32_t>(addr);
    std::memcpy(sin.sin_addr, &a, 4);  // already network order
}

// Restores the saved level on every way out of a scope, early returns included. Each object keeps
// its own level, so nested sections unwind in the right order.
struct SplSection {
    SplSection() { (void)VOS_SplImp(&level); }
    ~SplSection() { (void)VOS_SplX(level); }
    uint32_t level = 0;
};

}  // namespace

void IKE_SetOuterEntries(ike_send_packet_fn send_packet, ike_process_pfk_fn process_pfk) {
    g_send_entry = send_packet;
    g_pfk_entry = process_pfk;
}

void IKE_SetNotifyPost(ike_notify_post_fn post) {
    g_notify_post = post;
}

// Moves the host's settings into g_stIKECfg. g_pstSocketCfg must already be set, because the local
// and peer addresses come from there and not from config.
void IKE_ReadConfig(IPSC_CONFIG_S *config) {
    if (config == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][IKE Read configure failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    // Clearing the whole structure first keeps an earlier connection's secret and names from
    // carrying over. It also covers fields that are not written below, such as the names when the
    // ID type is not 2.
    pelk::wipe_secret(&g_stIKECfg, sizeof(g_stIKECfg));
    IKE_PEER_S &peer = g_stIKECfg.stPeer;
    // The secret lives in the IKE only from here on.
    size_t psk = strnlen(config->szPreSharedKey, sizeof(config->szPreSharedKey));
    // An overlong key is shortened so that the last byte of the destination stays clear as a
    // terminator.
    if (psk >= sizeof(peer.acPreSharedSecret)) {
        psk = sizeof(peer.acPreSharedSecret) - 1;
    }
    std::memcpy(peer.acPreSharedSecret, config->szPreSharedKey, psk);
    // The caller's structure is changed: its key is gone afterwards, so it has to be filled in
    // again before another call with the same structure.
    pelk::wipe_secret(config->szPreSharedKey, sizeof(config->szPreSharedKey));
    if (config->uiIkeIdType == 2) {
        if (!convert_name(config->szRemoteGatewayName, sizeof(config->szRemoteGatewayName),
                          peer.acRemoteName, sizeof(peer.acRemoteName))) {
            DDM_LOG(
                kIke, kError,
                "[%lu][IKE Read configure failed][reason:remote gateway name Utf8toGBK failed]");
            return;
        }
        if (!convert_name(config->szLocalGatewayName, sizeof(config->szLocalGatewayName),
                          peer.acLocalName, sizeof(peer.acLocalName))) {
            DDM_LOG(kIke, kError,
                    "[%lu][IKE Read configure failed][reason:local gateway name Utf8toGBK failed]");
            return;
        }
    }
    peer.ulLocalAddr = g_pstSocketCfg->ulLocalAddr;
    peer.ulPeerAddr = g_pstSocketCfg->ulPeerAddr;
    // The extra zeroed byte guarantees a terminated string for VOS_inet_addr even when the text
    // fills its whole field.
    char lns[IPSC_CFG_TEXT_LEN + 1] = {};
    std::memcpy(lns, config->szLnsAddr, strnlen(config->szLnsAddr, IPSC_CFG_TEXT_LEN));
    peer.ulServerAddr = VOS_inet_addr(lns);
    peer.ulExchangeType = config->uiPhase1Mode;
    peer.ulIdType = config->uiIkeIdType;
    peer.ulNatTraversal = 1;
    IKE_POLICY_S &pol = g_stIKECfg.stPolicy;
    pol.ulPolicyNum = 1;
    pol.usEncAlg = static_cast<uint16_t>(config->uiIkeCipher);
    pol.usHashAlg = static_cast<uint16_t>(config->uiIkeHash);
    pol.usAuthMethod = static_cast<uint16_t>(config->uiIkeAuthMethod);
    pol.usDhGroup = static_cast<uint16_t>(config->uiDhGroup);
    pol.ulLifetime = config->uiIkeSaLifetime;
    g_stIKECfg.ulHeartbeatInterval = 0;
    g_stIKECfg.ulHeartbeatTimeout = 0;
}

// The arrays are one byte longer than an ID, and that last byte is set to 0. The ID itself is
// IKE_VID_LEN bytes.
void vid_init() {
    std::memcpy(VID_NAT_TRAVERSAL0, kVid0, IKE_VID_LEN);
    std::memcpy(VID_NAT_TRAVERSAL1, kVid1, IKE_VID_LEN);
    std::memcpy(VID_NAT_TRAVERSAL2, kVid2, IKE_VID_LEN);
    VID_NAT_TRAVERSAL0[IKE_VID_LEN] = VID_NAT_TRAVERSAL1[IKE_VID_LEN] =
        VID_NAT_TRAVERSAL2[IKE_VID_LEN] = 0;
}

// Reads ike_peer_S, so IKE_Open must have copied the peer settings first.
void Sockaddr_Init() {
    set_sockaddr(g_dst, ike_peer_S.ulPeerAddr);
    set_sockaddr(g_src, ike_peer_S.ulLocalAddr);
}

// Expects the working globals to be filled already: the addresses come from ike_peer_S and the
// heartbeat values from ike_keepalive_S. Nothing here reports failure, and the result of
// ipsec_doi_init is dropped.
void ike_init() {
    vid_init();
    Sockaddr_Init();
    doi_init();
    exchange_init();
    group_init();
    if (g_stIKEEngineHooks.pfDoiInit != nullptr) {
        g_stIKEEngineHooks.pfDoiInit();
    } else {
        (void)ipsec_doi_init();
    }
    ike_phase1_init();
    ike_quick_init();
    isakmp_doi_init();
    timer_init();
    sa_init();
    cookie_init();
    ike_transport_init();
    transaction_giveup_hook = exchange_establish_transaction_giveup;
    info_init();
    modecfg_init();
    exchange_establish_init();
    // A heartbeat interval and timeout of 0 (as IKE_ReadConfig writes them)
    // keep the heartbeat off; the NAT keepalive always runs.
    ike_nat_keepalive_init();
    ike_heartbeat_handler(ike_keepalive_S.ulHeartbeatInterval);
    ike_keepalive_timeout_handler(ike_keepalive_S.ulHeartbeatTimeout);
}

void ike_destroy() {
    // Exchanges freed from here on are no negotiation failures.
    exchange_establish_quiesce();
    ike_pfkey_destroy();
    exchange_tab_free();
    sa_tab_free();
    modp_groups_free();
    timer_events_free();
    timer_destory();
    sa_destory();
    DDM_LOG(kIke, kInfo, "[%lu][ike destroy][free cert]");
    cert_usbkey_unload();
    if (g_stIKEEngineHooks.pfCertDestroy != nullptr) {
        g_stIKEEngineHooks.pfCertDestroy();
    } else {
        x509_cert_destroy();
    }
    group_destroy();
    // This global holds the pre-shared secret that IKE_Open copied in, so it is wiped once the
    // teardown steps are done. The next IKE_Open fills it again.
    pelk::wipe_secret(&ike_peer_S, sizeof(ike_peer_S));
    DDM_LOG(kIke, kInfo, "[%lu][ike destroy][success]");
}

// config must not be null; IKE_Init checks that before calling. The settings are copied by value,
// and the copies have to come before ike_init, which reads them.
uint32_t IKE_Open(IKE_CFG_S *config) {
    ike_policy_S = config->stPolicy;
    ike_peer_S = config->stPeer;
    ike_keepalive_S = IKE_KEEPALIVE_S{config->ulHeartbeatInterval, config->ulHeartbeatTimeout};
    ike_usbkey_cert_S = config->stUsbkeyCert;
    ike_init();
    DDM_LOG(kIke, kDebug, "[%lu][IKE Open][end]");
    return 0;
}

void IKE_Close() {
    ike_destroy();
}

// The outer entry points are installed even when config is null. The certificate errors are
// returned after IKE_Open has run, so the engine is already initialised at that point and
// IKE_Release is what takes it down.
uint32_t IKE_Init(IKE_CFG_S *config) {
    // The exchange lock (exchange_lock) is a recursive mutex that exists for
    // the life of the process: there is nothing to create and nothing fails.
    g_IKEOuterFunc.pfProcessPFK = g_pfk_entry;
    g_IKEOuterFunc.pfSendPacket = g_send_entry;
    if (config == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][IKE Init failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return IKE_INIT_NO_CONFIG;
    }
    if (IKE_Open(config) != 0) {
        DDM_LOG(kIke, kError, "[%lu][IKE Init failed][reason:ike open error]");
        return IKE_INIT_OPEN_FAILED;
    }
    // CA certificates are loaded only for RSA signature authentication; other methods go straight
    // on to the negotiation.
    if (config->stPolicy.usAuthMethod == IKE_AUTH_RSA_SIG) {
        // The hook and the built-in loader share one result convention: 0 means no certificate was
        // found, negative values are failures and a positive value lets startup continue.
        int rc = g_stIKEEngineHooks.pfCertInit != nullptr ? g_stIKEEngineHooks.pfCertInit()
                                                          : x509_cert_init(ike_cert_dir());
        if (rc == 0) {
            log_error(0x80013, "No CA certificate is found in the certificate directory!");
            return IKE_INIT_NO_CA;
        }
        // Has to be tested before the general negative case, or duplicates would be reported as a
        // load failure.
        if (rc == -2) {
            log_error(0x80014, "Failed to load duplicate subject ca certificates!");
            return IKE_INIT_CA_DUPLICATE;
        }
        if (rc < 0) {
            log_error(0x80012, "Failed to load the local CA certificate file!");
            return IKE_INIT_CA_LOAD_FAILED;
        }
    }
    DDM_LOG(kIke, kInfo, "[%lu][IKE Phase1 negotiate start]");
    // The hook's result is ignored, so IKE_INIT_OK says that startup finished, not that a
    // negotiation succeeded. The inner scope ends the section before the return.
    if (g_stIKEEngineHooks.pfStartNegotiation != nullptr) {
        SplSection spl;
        (void)g_stIKEEngineHooks.pfStartNegotiation();
    }
    return IKE_INIT_OK;
}

uint32_t IKE_Release() {
    IKE_Close();
    return 0;
}

uint32_t IKE_ProcessDataUp(uint8_t *data, uint32_t len) {
    SplSection spl;
    // Only wraps the caller's pointer and length; the bytes are not copied at this point.
    ike_datagram d{data, len};
    return ike_handle_messages(&d) != 0 ? IKE_DATA_UP_FAILED : 0;
}

void IKE_ProcessTimer() {
    SplSection spl;
    timer_handle_expirations();
}

// The meaning of the result depends on the kind: the port query returns the port number itself,
// while registration returns 0.
uint32_t IKE_ProcessMsg(IKE_PROCESS_MSG_S *msg) {
    if (msg == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][IKE Process Msg failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return IKE_PROCESS_MSG_INVALID;
    }
    SplSection spl;
    switch (msg->ulKind) {
        case IKE_MSG_REG_NOTIFY:
            // ulValue carries a function address as an integer, so the sender must supply a
            // function with exactly this signature, as IKE_AddrInterfaceInit does.
            g_IKEOuterFunc.pfNotify =
                reinterpret_cast<uint32_t (*)(uint64_t, const char *)>(msg->ulValue);
            return 0;
        case IKE_MSG_GET_L2TP_PORT:
            return g_usLocalPort;
        default:
            return IKE_PROCESS_MSG_INVALID;
    }
}

uint32_t IKE_ProcessPFK(IKE_PFKEY_NOTIFY_S *notice) {
    if (notice == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][IKE Process PFK failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return IKE_PROCESS_MSG_INVALID;
    }
    SplSection spl;
    // A known notice returns 0 whether or not a hook is set, and the hook's own result is dropped.
    // Only an unknown type gives 1.
    switch (notice->ulMsgType) {
        case IKE_PFKEY_EXPIRE:
            if (g_stIKEEngineHooks.pfExpire != nullptr) {
                (void)g_stIKEEngineHooks.pfExpire(notice);
            }
            return 0;
        case IKE_PFKEY_ACQUIRE:
            if (g_stIKEEngineHooks.pfAcquire != nullptr) {
                (void)g_stIKEEngineHooks.pfAcquire(notice);
            }
            return 0;
        default:
            return 1;
    }
}

// Returns 1 for a null text and also when no post function has been set; otherwise the post
// function's result is passed on.
uint32_t IKE_SendNotify(uint64_t code, const char *text) {
    if (text == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send notify failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    return g_notify_post != nullptr ? g_notify_post(code, text) : 1;
}

// Registers IKE_SendNotify through the ordinary message path, so a call to pfNotify ends up in the
// function given to IKE_SetNotifyPost.
uint32_t IKE_AddrInterfaceInit() {
    IKE_PROCESS_MSG_S reg{IKE_MSG_REG_NOTIFY, reinterpret_cast<uint64_t>(&IKE_SendNotify)};
    return IKE_ProcessMsg(&reg) == 0 ? 0 : 1;
}

// Removes the SAs but leaves the rest of the engine initialised, unlike ike_destroy.
void IKE_DeleteAllSA_Proc() {
    SplSection spl;
    // The mutex is recursive, so code called below may take it again on this thread. It is
    // declared after the section and so is released before the level is restored.
    std::lock_guard<std::recursive_mutex> lock(exchange_lock());
    // The connection stops: a negotiation that fails from here on (one an
    // ACQUIRE for the SAs deleted here may start) is part of the stop, not
    // a failure to report.
    exchange_establish_quiesce();
    info_delete_all_sas();
    sa_tab_free();  // what was never ready
}

}  // namespace ike
