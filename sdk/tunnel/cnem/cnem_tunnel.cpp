#include "sdk/tunnel/cnem/cnem_tunnel.h"

#include <sys/socket.h>

#include <new>

#include "sdk/core/cswm/cswm.h"
#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"

std::atomic<uint32_t> g_bIsSendDetecTive{0};
std::atomic<uint32_t> g_bIsReconnect{0};
std::atomic<uint32_t> g_uiReConnectResult{0};

CnemTunnel &cnem_tunnel() {
    // Never destroyed: task threads may still look at it while the process exits.
    static auto *tunnel = new CnemTunnel;
    return *tunnel;
}

uint32_t CNEM_Tunnel_Open(uint32_t client_id, uint32_t session_id, uint32_t trans_mode) {
    CnemTunnel &t = cnem_tunnel();
    const std::unique_lock lock(t.lock);
    std::unique_ptr<CnemFrameReader> rx(new (std::nothrow) CnemFrameReader);
    std::unique_ptr<uint8_t[]> dhcp(new (std::nothrow) uint8_t[CNEM_PACKET_BUF_SIZE]());
    if (!rx || !dhcp) {
        DDM_LOG(kCnem, kError, "[%lu][cnem start failed][reason:netc packet malloc failed]");
        return 1;
    }
    t.rx = std::move(rx);
    t.dhcp_copy = std::move(dhcp);
    t.dhcp_copy_len.store(0);
    t.ssl.reset();
    t.ssl_chid = 0;
    t.generation.fetch_add(1);
    t.client_id.store(client_id);
    t.session_id.store(session_id);
    t.trans_mode.store(trans_mode);
    t.end_reason.store(CNEM_NO_END_REASON);
    t.up.store(false);
    g_bIsSendDetecTive.store(1);
    g_bIsReconnect.store(0);
    g_uiReConnectResult.store(0);
    t.running.store(true);
    return 0;
}

void CNEM_Tunnel_AttachSsl(std::unique_ptr<CnemConn> conn, cswm_chid chid) {
    CnemTunnel &t = cnem_tunnel();
    std::unique_ptr<CnemConn> old;
    {
        const std::unique_lock lock(t.lock);
        old = std::move(t.ssl);
        t.ssl = std::move(conn);
        t.ssl_chid = chid;
        t.ssl_serial.fetch_add(1);
        // A new connection is a new stream: a partial frame of the old one
        // must not be joined to its first bytes.
        if (t.rx) {
            t.rx->reset();
        }
    }
}

void CNEM_Tunnel_DropSsl() {
    CnemTunnel &t = cnem_tunnel();
    cswm_chid chid = 0;
    {
        // A connection that is dropped is replaced: nothing still queued in
        // it may reach the gateway after the new one took over.
        const std::shared_lock lock(t.lock);
        chid = t.ssl_chid;
        if (t.ssl) {
            t.ssl->abort();
        }
    }
    if (chid != 0) {
        (void)cswm_channel_unbind(chid);
    }
    std::unique_ptr<CnemConn> ssl;
    {
        const std::unique_lock lock(t.lock);
        ssl = std::move(t.ssl);
        t.ssl_chid = 0;
        if (t.rx) {
            t.rx->reset();
        }
    }
}

void CNEM_Tunnel_Close() {
    CnemTunnel &t = cnem_tunnel();
    t.running.store(false);
    cswm_chid chid = 0;
    {
        // Wake a sender waiting on the socket; the session stays until the
        // exclusive lock below.
        const std::shared_lock lock(t.lock);
        chid = t.ssl_chid;
        if (t.ssl) {
            t.ssl->shutdown();
        }
    }
    // Unbinding waits until the event loop has left the read callback.
    if (chid != 0) {
        (void)cswm_channel_unbind(chid);
    }
    std::unique_ptr<CnemConn> ssl;
    {
        const std::unique_lock lock(t.lock);
        ssl = std::move(t.ssl);
        t.ssl_chid = 0;
        t.rx.reset();
        t.dhcp_copy.reset();
        t.dhcp_copy_len.store(0);
        {
            const std::lock_guard dhcp(t.dhcp_lock);
            t.dhcp_queue.clear();
        }
        t.up.store(false);
        g_bIsSendDetecTive.store(0);
        g_bIsReconnect.store(0);
        g_uiReConnectResult.store(0);
    }
    // Closed outside the lock: nothing else can reach it any more.
    ssl.reset();
}

uint32_t CNEM_Tunnel_SendSsl(std::span<const uint8_t> frame) {
    CnemTunnel &t = cnem_tunnel();
    const std::shared_lock lock(t.lock);
    if (!t.ssl) {
        return 1;
    }
    // A send the socket refused (a reset, a broken pipe) does not report the
    // connection lost: the gateway may have ended it with a last frame (a
    // kick out) that still waits to be read. The socket is readable from
    // then on, and the reader, which reads in order, reports the loss only
    // once it has taken every frame before the end of the stream.
    return t.ssl->write_all(frame, CnemConn::Writer::kControl) == 0 ? 0 : 1;
}

void CNEM_Tunnel_SendFailed() {
    CnemTunnel &t = cnem_tunnel();
    const std::shared_lock lock(t.lock);
    const NetcSocket *sock = t.ssl ? t.ssl->socket() : nullptr;
    if (sock == nullptr || sock->iFd < 0) {
        return;
    }
    // Nothing more is taken in: the reader reads what already arrived, in
    // order, and then finds the end of the stream. A reset or closed socket
    // ends there anyway; a send that ran out of time on a connection still
    // open would otherwise leave a request unsent and its answer awaited
    // for ever.
    (void)::shutdown(sock->iFd, SHUT_RD);
}

void CNEM_Tunnel_ChannelClosed() {
    CnemTunnel &t = cnem_tunnel();
    // A tunnel that is ending needs no new connection.
    if (!t.running.load() || !t.up.load() || !t.ssl || t.end_reason.load() != CNEM_NO_END_REASON) {
        return;
    }
    const uint32_t serial = t.ssl_serial.load();
    if (t.lost_serial.exchange(serial) == serial) {
        return;
    }
    (void)CNEM_StatusMsg_Send(t.client_id.load(), CNEM_MSG_CHANNEL_LOST);
}

bool CNEM_Tunnel_LostIsCurrent() {
    const CnemTunnel &t = cnem_tunnel();
    return t.ssl && t.lost_serial.load() == t.ssl_serial.load();
}

bool CNEM_Tunnel_RequestEnd(uint32_t reason) {
    CnemTunnel &t = cnem_tunnel();
    // A teardown already under way ends the tunnel; a message posted now
    // could only meet the next tunnel.
    if (!t.running.load()) {
        return false;
    }
    int32_t none = CNEM_NO_END_REASON;
    if (!t.end_reason.compare_exchange_strong(none, static_cast<int32_t>(reason))) {
        return false;
    }
    (void)CNEM_StatusMsg_Send(t.client_id.load(), CNEM_MSG_ERR);
    return true;
}
