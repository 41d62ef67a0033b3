// The TLS data channel: opening the connection, reading it on the event loop
// and acting on each frame the gateway sends.
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/bytes/secret_wipe.h"
#include "sdk/core/client/wsdk_client.h"
#include "sdk/core/cswm/cswm.h"
#include "sdk/gateway/auth/cauth_module.h"
#include "sdk/gateway/netc/netc_proxy_info.h"
#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/cnem/cnem_tunnel.h"
#include "sdk/tunnel/codec/cnem_frame.h"

namespace {

// Reads of one readable event before the loop serves its other channels;
// input the session already holds is read on past this bound, because no
// event of the socket would announce it.
constexpr int kReadsPerEvent = 64;
// DHCP server messages waiting for the tunnel task.
constexpr size_t kDhcpQueueMax = 16;

struct SockClose {
    void operator()(NetcSocket *sock) const { (void)NETC_Socket_Close(sock); }
};
using SockPtr = std::unique_ptr<NetcSocket, SockClose>;

// Steps of opening a TLS connection to `url`, with the service name, no
// delay and the client's proxy; every failure logs "[<who> failed][reason:...]".
uint32_t ssl_fail(const char *who, const char *reason) {
    DDM_LOG(kCnem, kError, "[%lu][%s failed][reason:%s]", who, reason);
    return 1;
}

uint32_t ssl_set_options(CnemCtx *ctx, NetcSocket *sock, const char *url, const char *service,
                         const char *who, uint32_t connect_limit_ms) {
    if (NETC_Socket_SetOpt(sock, NETC_OPT_ADDRESS, url) != 0) {
        return ssl_fail(who, "socket set addr failed");
    }
    if (connect_limit_ms != 0) {
        const uint32_t nonblock = 1;
        if (NETC_Socket_SetOpt(sock, NETC_OPT_NONBLOCK, &nonblock) != 0) {
            return ssl_fail(who, "socket set notblock failed");
        }
        if (NETC_Socket_SetOpt(sock, NETC_OPT_CONNECT_LIMIT, &connect_limit_ms) != 0) {
            return ssl_fail(who, "socket set connect limit failed");
        }
        // A reconnect's or link switch's connect: a stop gives it up.
        const std::atomic<bool> *give_up = cnem_reconnect_give_up_flag();
        if (NETC_Socket_SetOpt(sock, NETC_OPT_GIVE_UP, &give_up) != 0) {
            return ssl_fail(who, "socket set give-up flag failed");
        }
    }
    if (service != nullptr && service[0] != '\0' &&
        NETC_Socket_SetOpt(sock, NETC_OPT_SERVICE_NAME, service) != 0) {
        return ssl_fail(who, "socket set servicename failed");
    }
    const uint32_t nodelay = 1;
    if (NETC_Socket_SetOpt(sock, NETC_OPT_NODELAY, &nodelay) != 0) {
        return ssl_fail(who, "socket set nodelay failed");
    }
    ProxyInfo proxy{};
    if (client_get_optval(ctx->pstClient, CLIENT_OPT_PROXY, &proxy, sizeof proxy) != 0) {
        pelk::wipe_secret(&proxy, sizeof proxy);
        return ssl_fail(who, "client get optval failed");
    }
    proxy.szHost[sizeof proxy.szHost - 1] = '\0';
    proxy.szUser[sizeof proxy.szUser - 1] = '\0';
    DDM_LOG(kCnem, kInfo, "[%lu][%s][get proxy url :%s ,port :%d, name is %s, type is %x]", who,
            proxy.szHost, int{proxy.usPort}, proxy.szUser, unsigned{proxy.usType});
    // The connection keeps its own copy; this one carries the proxy's password.
    const bool proxied = NETC_Socket_SetOpt(sock, NETC_OPT_PROXY, &proxy) == 0;
    pelk::wipe_secret(&proxy, sizeof proxy);
    if (!proxied) {
        return ssl_fail(who, "socket set proxy failed");
    }
    return 0;
}

void end_tunnel(uint32_t reason) {
    (void)CNEM_Tunnel_RequestEnd(reason);
}

void post(CnemTunnel &t, uint32_t msg) {
    (void)CNEM_StatusMsg_Send(t.client_id.load(), msg);
}

// What a network-configuration reply leads to, decided under the
// configuration's lock.
enum class VipNext {
    kDropped,       // late: the reconnect tick counted the check already
    kSetUp,         // the set-up's reply: address known, or DHCP next
    kDhcpRecheck,   // a reconnect re-asks for its address by DHCP
    kConfirmed,     // a reconnect kept its static address
    kOtherAddress,  // a reconnect was given another static address
};

void log_late_vip() {
    DDM_LOG(kCnem, kWarn,
            "[%lu][Cnem handle packet from gateway][vip reply after the reconnect check "
            "dropped]");
}

// Takes the reply into the context, unless it came after the reconnect
// check was counted (the tick and this decision exclude each other through
// the lock: the check is taken by exactly one of them).
VipNext take_vip(CnemCtx *ctx, CnemTunnel &t, const CnemNetCfg &cfg) {
    const std::lock_guard lock(t.cfg_lock);
    const bool reconnecting = g_uiReConnectResult.load() == 1;
    if (!reconnecting && t.up.load()) {
        return VipNext::kDropped;
    }
    CNEM_ProcNewNetCfgInfo(ctx, cfg);
    if (!reconnecting) {
        return VipNext::kSetUp;
    }
    if (CNEM_DHCP_IsEnable(cfg)) {
        return VipNext::kDhcpRecheck;
    }
    // The static address decides the check here and now.
    g_uiReConnectResult.store(0);
    return ctx->ulVirtualIP == ctx->ulOldVirtualIP ? VipNext::kConfirmed : VipNext::kOtherAddress;
}

// CMDType 3: the network configuration.
void on_vip_reply(CnemCtx *ctx, CnemTunnel &t, std::span<const uint8_t> payload) {
    const uint32_t status = CNEM_Get_Status(ctx);
    if (status != CNEM_SM_GETVIP_REQ && status != CNEM_SM_RECONNECT_OK) {
        DDM_LOG(kCnem, kWarn,
                "[%lu][Cnem handle packet from gateway][vip reply in status %u dropped]", status);
        return;
    }
    // Once the tunnel is up a reply only answers a reconnect's open check; a
    // later one is not even read, so that whatever it holds neither changes
    // nor ends the running tunnel.
    if (t.up.load() && g_uiReConnectResult.load() != 1) {
        log_late_vip();
        return;
    }
    CnemNetCfg cfg;
    if (CNEM_ParseVipReply(payload, cfg) != 0) {
        // The tick may have counted the check while the reply was read.
        if (t.up.load() && g_uiReConnectResult.load() != 1) {
            log_late_vip();
            return;
        }
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:parse vip failed]");
        end_tunnel(CNEM_ERR_START_FAILED);
        return;
    }
    switch (take_vip(ctx, t, cfg)) {
        case VipNext::kDropped:
            log_late_vip();
            return;
        case VipNext::kSetUp:
            if (CNEM_DHCP_IsEnable(cfg)) {
                post(t, CNEM_MSG_DHCP_START);
            } else if (CNEM_Set_Status(ctx, CNEM_SM_GETVIP_OK)) {
                post(t, ctx->ulTransMode != CNEM_TRANSMODE_SSL ? CNEM_MSG_UDP_KEY_REQ
                                                               : CNEM_MSG_NEM_INFO);
            }
            return;
        case VipNext::kDhcpRecheck:
            // A refused move leaves the tunnel to whoever moved it.
            if (CNEM_Set_Status(ctx, CNEM_SM_RECONNECT_OK)) {
                post(t, CNEM_MSG_DHCP_REQUEST);
            }
            return;
        case VipNext::kConfirmed:
            post(t, CNEM_MSG_RECONNECT_OK);
            return;
        case VipNext::kOtherAddress:
            end_tunnel(CNEM_ERR_RECONNECT_FAILED);
            return;
    }
}

void on_data(CnemCtx *ctx, std::span<const uint8_t> frame) {
    if (frame.size() < CNEM_DATA_FRAME_MIN) {
        DDM_LOG(kCnem, kWarn,
                "[%lu][Cnem handle packet from gateway][data frame %zu < %zu, no packet]",
                frame.size(), CNEM_DATA_FRAME_MIN);
        return;
    }
    if (CNEM_ParseDataAndSend(ctx, frame.data(), static_cast<uint32_t>(frame.size())) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:SSL send packet to vnic "
                "failed]");
        end_tunnel(CNEM_ERR_KICKOUT);
    }
}

void on_dhcp(CnemTunnel &t, std::span<const uint8_t> frame) {
    {
        const std::lock_guard lock(t.dhcp_lock);
        // A server that floods the client gets its excess dropped.
        if (t.dhcp_queue.size() >= kDhcpQueueMax) {
            DDM_LOG(kCnem, kWarn,
                    "[%lu][Cnem handle packet from gateway][DHCP queue full, dropped]");
            return;
        }
        std::memcpy(t.dhcp_copy.get(), frame.data(), frame.size());
        t.dhcp_copy_len.store(static_cast<uint32_t>(frame.size()));
        t.dhcp_queue.emplace_back(frame.begin(), frame.end());
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem handle packet from gateway][CMDtype is DHCP]");
    post(t, CNEM_MSG_DHCP_REPLY);
}

// One whole frame from the gateway, handed on by the read callback (on VNET).
void dispatch(CnemCtx *ctx, CnemTunnel &t, std::span<const uint8_t> bytes) {
    CnemFrame frame;
    if (CNEM_DecodeFrame(bytes, frame) != 0) {
        return;
    }
    g_bIsReconnect.store(0);
    g_bIsSendDetecTive.store(0);
    t.tls_frames.fetch_add(1, std::memory_order_relaxed);
    switch (frame.stHead.CMDType) {
        case CNEM_CMD_DATA:
            on_data(ctx, bytes);
            return;
        case CNEM_CMD_VIP:
            on_vip_reply(ctx, t, frame.payload);
            return;
        case CNEM_CMD_DHCP:
            on_dhcp(t, bytes);
            return;
        case CNEM_CMD_ACL:
            if (CNEM_Get_Status(ctx) != CNEM_SM_GETACL_REQ) {
                DDM_LOG(kCnem, kWarn,
                        "[%lu][Cnem handle packet from gateway][acl reply in status %u dropped]",
                        CNEM_Get_Status(ctx));
                return;
            }
            if (CNEM_Set_Status(ctx, CNEM_SM_GETACL_OK)) {
                post(t, CNEM_MSG_VIP_REQ);
            }
            return;
        case CNEM_CMD_KEEPALIVE:
            DDM_LOG(kCnem, kDebug, "[%lu][Cnem handle packet from gateway][CMDtype is KEEPALIVE]");
            return;
        case CNEM_CMD_KICKOUT:
            DDM_LOG(kCnem, kWarn, "[%lu][Cnem handle packet from gateway][CMDtype is KICKOUT]");
            if (t.running.load()) {
                end_tunnel(CNEM_ERR_KICKOUT);
            }
            return;
        case CNEM_CMD_IP_UNAVAILABLE:
            DDM_LOG(kCnem, kWarn,
                    "[%lu][Cnem handle packet from gateway][CMDtype is IP UNAVAILABLE]");
            if (g_uiReConnectResult.load() == 1) {
                // The gateway refuses the session a reconnect re-checks: the
                // reconnect tick counts the attempt as failed.
                return;
            }
            // The move is allowed from every status, and the tunnel ends
            // on this message whatever the status was.
            (void)CNEM_Set_Status(ctx, CNEM_SM_IP_UNAVAILABLE);
            post(t, CNEM_MSG_GET_VIP_FAILED);
            return;
        case CNEM_CMD_UDPS_KEY:
        case CNEM_CMD_UDP_PORT:
            CNEM_UdpPath_Reply(ctx, frame.stHead.CMDType, frame.payload);
            return;
        default:
            DDM_LOG(kCnem, kWarn,
                    "[%lu][Cnem handle packet from gateway failed][SSL read unknown CMD]");
            return;
    }
}

// Takes every whole frame out of the receive buffer. False when the stream
// can no longer be framed.
bool take_frames(CnemCtx *ctx, CnemTunnel &t) {
    std::span<const uint8_t> frame;
    CnemFrameReader::Result result;
    while ((result = t.rx->next(frame)) == CnemFrameReader::Result::kFrame) {
        // Once the end is asked for, what follows belongs to a tunnel that
        // is going away (a second kick out among them).
        if (t.end_reason.load() == CNEM_NO_END_REASON) {
            dispatch(ctx, t, frame);
        }
    }
    t.rx->compact();
    return result == CnemFrameReader::Result::kNeedMore;
}

void read_ssl(CnemCtx *ctx, CnemTunnel &t, cswm_chid chid) {
    for (int reads = 0;; ++reads) {
        if (reads >= kReadsPerEvent && !t.ssl->buffered()) {
            return;
        }
        const int32_t n = t.ssl->read_some(t.rx->space());
        if (n == 0) {
            return;
        }
        if (n < 0) {
            DDM_LOG(kCnem, kWarn,
                    "[%lu][Cnem handle packet from gateway failed][reason:SSL channel closed]");
            CNEM_SSL_ChannelLost(ctx, chid);
            return;
        }
        t.rx->commit(static_cast<size_t>(n));
        if (!take_frames(ctx, t)) {
            CNEM_SSL_ChannelLost(ctx, chid);
            return;
        }
    }
}

}  // namespace

uint32_t cnem_ssl_open(CnemCtx *ctx, const char *url, const char *service, const char *who,
                       uint32_t connect_limit_ms) {
    if (ctx == nullptr || ctx->pstClient == nullptr) {
        return ssl_fail(who, "get client failed");
    }
    SockPtr sock(NETC_Socket_New(NETC_SOCK_SSL));
    if (!sock) {
        return ssl_fail(who, "socket create failed");
    }
    DDM_LOG(kCnem, kInfo, "[%lu][%s][uiFd = %d]", who, sock->iFd);
    if (ssl_set_options(ctx, sock.get(), url, service, who, connect_limit_ms) != 0) {
        return 1;
    }
    if (NETC_Socket_Connect(sock.get()) != 0) {
        return ssl_fail(who, "socket connect failed");
    }
    DDM_LOG(kCnem, kInfo, "[%lu][%s ok][%d]", who, sock->iFd);
    NetcSocket *raw = sock.release();
    const cswm_chid chid = raw->stChannel.chid;
    // The tunnel holds the connection before the loop can report it readable.
    CNEM_Tunnel_AttachSsl(std::make_unique<CnemConn>(raw), chid);
    if (cswm_channel_bind(&raw->stChannel, CSWM_EV_READ, CSWM_DELIVER_LOOP, &CNEM_NetcPacket_Read,
                          ctx) < 0) {
        CNEM_Tunnel_AttachSsl(nullptr, 0);
        return ssl_fail(who, "channel bind failed");
    }
    return 0;
}

uint32_t cnem_take_login_url(CnemCtx *ctx, const char *who, const char **service) {
    wsdk_client *client = ctx->pstClient;
    if (client == nullptr) {
        return ssl_fail(who, "get client failed");
    }
    CAuthCtx *auth = CAUTH_API_Get_Ctx(client);
    if (auth == nullptr) {
        return ssl_fail(who, "get cauth ctx from cauth failed");
    }
    const char *url = CAUTH_Get_UrlInfo(auth);
    if (url == nullptr || strnlen(url, CNEM_URL_SIZE) == CNEM_URL_SIZE) {
        return ssl_fail(who, "socket set addr failed");
    }
    std::memset(ctx->szGatewayUrl, 0, sizeof ctx->szGatewayUrl);
    std::memcpy(ctx->szGatewayUrl, url, strnlen(url, CNEM_URL_SIZE));
    *service = auth->szHostName;
    return 0;
}

uint32_t CNEM_SSL_Create(CnemCtx *ctx) {
    constexpr const char *kWho = "Cnem SSL create";
    const char *service = nullptr;
    if (cnem_take_login_url(ctx, kWho, &service) != 0) {
        return 1;
    }
    return cnem_ssl_open(ctx, ctx->szGatewayUrl, service, kWho);
}

int32_t CNEM_NetcPacket_Read(uint32_t chid, uint32_t /*events*/, void *user_data) {
    auto *ctx = static_cast<CnemCtx *>(user_data);
    CnemTunnel &t = cnem_tunnel();
    const std::shared_lock lock(t.lock);
    if (ctx == nullptr || !t.rx) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 0;
    }
    if (!t.running.load()) {
        return 0;
    }
    if (t.ssl && chid == t.ssl_chid) {
        read_ssl(ctx, t, chid);
        cnem_packets_end();
        return 0;
    }
    DDM_LOG(kCnem, kError, "[%lu][Cnem handle packet from gateway failed][Unknown ChannelId]");
    end_tunnel(CNEM_ERR_KICKOUT);
    return 0;
}

uint32_t CNEM_ParseDataAndSend(CnemCtx * /*ctx*/, const uint8_t *frame, uint32_t count) {
    const cnem_sendbuftovnic_fn callback = cnem_packet_callback();
    if (callback == nullptr) {
        DDM_LOG(kCnem, kError, "[%lu][Send buf to vnic failed][reason:func is null]");
        return 1;
    }
    callback(frame + CNEM_VNIC_FRAME_OFFSET, count - static_cast<uint32_t>(CNEM_VNIC_FRAME_OFFSET));
    return 0;
}

void CNEM_SSL_ChannelLost(CnemCtx * /*ctx*/, cswm_chid chid) {
    // Unbound at once, so the loop does not report the dead socket again and
    // again until it is replaced or torn down.
    if (chid != 0) {
        (void)cswm_channel_unbind(chid);
    }
    CnemTunnel &t = cnem_tunnel();
    if (t.up.load()) {
        // Nothing arrives on the dead channel any more: the tunnel task
        // replaces the connection now instead of waiting for the keepalive
        // to find the silence.
        DDM_LOG(kCnem, kWarn,
                "[%lu][Cnem handle packet from gateway][SSL channel lost, wait "
                "for reconnect]");
        CNEM_Tunnel_ChannelClosed();
        return;
    }
    end_tunnel(CNEM_ERR_START_FAILED);
}
