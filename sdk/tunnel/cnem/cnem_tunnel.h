// The module's one tunnel (one per process): the TLS connection, the packet
// buffers and the flags that the three threads of a tunnel share.
//
// Threads: the tunnel task opens and tears down; the event loop (VNET) reads
// the channel; the extension's packet thread sends data frames. Each of them
// holds the tunnel lock shared while it uses the connection or a buffer;
// teardown takes it exclusively, after it has unbound the channel and shut
// the socket down, so it never frees anything a callback still uses and never
// waits long for one. Neither VNET nor the packet thread ends a tunnel: they
// record the reason (the first one wins) and post status message 13, which
// the tunnel task handles.
#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "sdk/core/cswm/cswm_channel.h"
#include "sdk/tunnel/cnem/cnem_conn.h"
#include "sdk/tunnel/cnem/cnem_frame_reader.h"

inline constexpr int32_t CNEM_NO_END_REASON = -1;

struct CnemTunnel {
    std::shared_mutex lock;
    // Changed only under the exclusive lock.
    std::unique_ptr<CnemConn> ssl;
    cswm_chid ssl_chid = 0;
    // Counts the connections the tunnel attached, and names the one whose
    // close was last reported: each connection's close is reported once,
    // and a report about a connection since replaced is recognised.
    std::atomic<uint32_t> ssl_serial{0};
    std::atomic<uint32_t> lost_serial{0};
    std::unique_ptr<CnemFrameReader> rx;   // receive buffer (VNET)
    std::unique_ptr<uint8_t[]> dhcp_copy;  // the last DHCP frame
    std::atomic<uint32_t> dhcp_copy_len{0};
    // Server messages not yet handled, oldest first: messages that arrive
    // back to back each get their own status message 9. Under dhcp_lock.
    std::mutex dhcp_lock;
    std::deque<std::vector<uint8_t>> dhcp_queue;

    // Guards the network configuration in the context, which VNET writes
    // when the reply arrives and the tunnel task reads.
    std::mutex cfg_lock;

    // Set by a successful start, cleared when teardown begins.
    std::atomic<bool> running{false};
    // The settings reached the shell (status 145): a lost channel now needs
    // a reconnect rather than failing the start.
    std::atomic<bool> up{false};
    // Counts the tunnels of the process: a timer armed for one tunnel is
    // recognised as stale by the next.
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> client_id{0};
    std::atomic<uint32_t> session_id{0};
    std::atomic<uint32_t> trans_mode{0};
    std::atomic<int32_t> end_reason{CNEM_NO_END_REASON};
    // Frames read from the gateway on the TLS channel: the UDP watch blames
    // UDP only while TLS still carries.
    std::atomic<uint64_t> tls_frames{0};
};

CnemTunnel &cnem_tunnel();

// The keepalive's module-wide flags, set at start and cleared at teardown
// with the tunnel above.
// Liveness of the TLS channel, cleared by every frame that arrives: no frame
// since the last keepalive tick.
extern std::atomic<uint32_t> g_bIsSendDetecTive;
// A keepalive was sent and is unanswered.
extern std::atomic<uint32_t> g_bIsReconnect;
// A reconnect opened new sockets and is re-checking the virtual address.
extern std::atomic<uint32_t> g_uiReConnectResult;

// Allocates the packet buffers for the client's tunnel: 0, or 1 with the
// start's log line.
uint32_t CNEM_Tunnel_Open(uint32_t client_id, uint32_t session_id, uint32_t trans_mode);
// Takes over a connected TLS socket and its bound channel.
void CNEM_Tunnel_AttachSsl(std::unique_ptr<CnemConn> conn, cswm_chid chid);
// Closes the TLS connection of a running tunnel (reconnect, link switch)
// with a reset: what it still queues never reaches the gateway. Senders
// meanwhile find no channel and drop their frames. On the tunnel task.
void CNEM_Tunnel_DropSsl();
// Stops the tunnel's I/O and frees sockets and buffers; on the tunnel task.
// The connection ends in order: what was written (the quit) still leaves.
void CNEM_Tunnel_Close();
// Sends one whole frame on the TLS channel: 0, or 1 when there is no channel
// or the frame did not leave whole.
uint32_t CNEM_Tunnel_SendSsl(std::span<const uint8_t> frame);
// A request of the state machine did not leave whole: the reader is left
// to decide about the connection. It reads what the gateway sent before the
// failure (a kick out) and then reports the end of the stream. On the
// tunnel task.
void CNEM_Tunnel_SendFailed();
// Reports that the current TLS connection of a running tunnel is closed
// (the reader found the end of the stream or a session error): posts status
// message 15 once per connection. Senders never report: what the gateway
// sent before it closed (a kick out) is read first. Under the tunnel lock
// held shared; nothing before the tunnel is up.
void CNEM_Tunnel_ChannelClosed();
// True when the report names the connection the tunnel holds now. Under the
// tunnel lock.
bool CNEM_Tunnel_LostIsCurrent();
// Records why the tunnel must end and posts status message 13, unless an end
// is already asked for or the teardown has begun. False then.
bool CNEM_Tunnel_RequestEnd(uint32_t reason);
