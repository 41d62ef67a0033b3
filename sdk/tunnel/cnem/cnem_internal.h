// Functions shared by the files of the tunnel module; not for other modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "sdk/core/cswm/cswm_channel.h"
#include "sdk/tunnel/cnem/cnem_ctx.h"
#include "sdk/tunnel/cnem/cnem_module.h"

// True once slot 5 of the context's client has ended.
bool cnem_slot_ended(CnemCtx *ctx);
// Stores the reason and runs the error handling; always 1.
uint32_t cnem_fail(CnemCtx *ctx, uint32_t reason);
// The packet callback as the adapter holds it, or null.
cnem_sendbuftovnic_fn cnem_packet_callback();
// Tells the shell that this thread's burst of packets ended (the
// end-of-burst callback, when there is one).
void cnem_packets_end();

// Control frames (build with the codec, send whole on the TLS channel).
uint32_t CNEM_EncodeVip_Send(CnemCtx *ctx);
uint32_t CNEM_EncodeAcl_Send(CnemCtx *ctx);
uint32_t CNEM_EncodeQuit_Send(CnemCtx *ctx);
uint32_t CNEM_EncodeKeepalive_Send(CnemCtx *ctx);

// TLS data channel.
uint32_t CNEM_SSL_Create(CnemCtx *ctx);
int32_t CNEM_NetcPacket_Read(uint32_t chid, uint32_t events, void *user_data);
// Delivers one data frame to the packet callback; 1 without a callback.
uint32_t CNEM_ParseDataAndSend(CnemCtx *ctx, const uint8_t *frame, uint32_t count);
// The TLS channel ended (end of stream, a session error, or a stream that
// can no longer be framed). The reconnect takes over from here; until it
// exists the tunnel ends: a tunnel still setting up fails its start, one
// that is up reports that it could not be kept.
// `chid` is the channel to stop watching (the caller holds the tunnel lock
// or no lock at all; the channel may already be unbound).
void CNEM_SSL_ChannelLost(CnemCtx *ctx, cswm_chid chid);

// Network configuration and settings.
// Reads a network-configuration reply (CMDType 3) and checks that it gives
// an address (DHCP flag 1 or 2); the tunnel is not touched. 0 or 1, logged.
uint32_t CNEM_ParseVipReply(std::span<const uint8_t> payload, CnemNetCfg &cfg);
// Stores a checked configuration in the context; the caller holds the
// tunnel's configuration lock.
void CNEM_ProcNewNetCfgInfo(CnemCtx *ctx, const CnemNetCfg &cfg);
uint32_t CNEM_VnicSet(CnemCtx *ctx);

// Later data paths, entered from the state machine: the UDP tunnel (status
// messages 2 to 5 and the packets of TransMode 3) and DHCP inside the tunnel
// (messages 7 to 9). Each returns 0, or 1 after the error handling ran.
uint32_t CNEM_UdpPath_Run(CnemCtx *ctx, uint32_t msg);
// A key (CMDType 13) or port (CMDType 26) reply on the TLS channel, on VNET.
void CNEM_UdpPath_Reply(CnemCtx *ctx, uint16_t cmd_type, std::span<const uint8_t> payload);
void CNEM_UdpPath_SendPacket(std::span<const uint8_t> packet);
// Sends the packets of one batch, in order, each in its datagram; packets
// of 20 bytes or fewer are dropped with a log line, refused datagrams are
// counted and logged once a second at most.
void CNEM_UdpPath_SendBatch(std::span<const std::span<const uint8_t>> packets);
// Watches a running UDP tunnel, at each keepalive tick on the tunnel task:
// when no datagram came for 5 seconds, detect probes go out one a second,
// and only when six in a row find no datagram from the gateway while TLS
// still carries does the adaptive mode fall back to TLS and the other modes
// end the tunnel (0x70002); a path that carries nothing at all is left to
// the keepalive.
void CNEM_UdpPath_Watch(CnemCtx *ctx);
// Stops the detect and watch time-outs and closes the UDP socket, on teardown.
void CNEM_UdpPath_Stop();
// Closes the UDP socket of a running tunnel (reconnect, link switch); the
// key, the port and the detect state stay.
void CNEM_UdpPath_Close();
// Closes the UDP socket and opens a new one toward the host part of the
// context's gateway address text and the tunnel's UDP port; 0 or 1.
uint32_t CNEM_UdpPath_Reopen(CnemCtx *ctx);
uint32_t CNEM_DhcpPath_Run(CnemCtx *ctx, uint32_t msg);
// Stops the DISCOVER and lease timers, on teardown.
void CNEM_Dhcp_Stop(CnemCtx *ctx);
// A reconnect was confirmed: a lease renewal that came due meanwhile and
// was not made moot by the reconnect's ACK leaves now. On the tunnel task.
void CNEM_Dhcp_ReconnectConfirmed(CnemCtx *ctx);

// Opens a TLS connection to `url` (service name `service` when not empty,
// no delay, the client's proxy) and makes it the tunnel's channel; failures
// log "[<who> failed][reason:...]". 0 or 1. `connect_limit_ms` other than 0
// bounds the whole connect (non-blocking, TCP connect and handshake).
uint32_t cnem_ssl_open(CnemCtx *ctx, const char *url, const char *service, const char *who,
                       uint32_t connect_limit_ms = 0);
// Copies the login's gateway address text into the context and gives its
// service name; 0, or 1 with a "[<who> failed]" line.
uint32_t cnem_take_login_url(CnemCtx *ctx, const char *who, const char **service);

// The time one reconnect attempt may take to connect: two and a half
// reconnect ticks (12.5 s), during which it connects afresh every second.
// A gateway that drops rather than refuses holds an attempt no longer, so
// that three attempts end within about 75 s of its last frame; a link that
// comes back while an attempt runs is used at once.
uint32_t CNEM_Reconnect_ConnectLimitMs();
// The flag CNEM_Reconnect_GiveUp sets, for the reconnect's connects to
// watch (connection option 16); a new tunnel clears it.
const std::atomic<bool> *cnem_reconnect_give_up_flag();
void cnem_reconnect_allow();
// A reconnect was confirmed (the same address, from the VIP reply or the
// DHCP ACK): watches the new connection with a fresh keepalive tick and, in
// the UDP tunnel, tells the gateway the new UDP socket at once. 0, or 1 when
// the tick cannot be armed.
uint32_t CNEM_Reconnect_Confirmed(CnemCtx *ctx);
// After a reconnect: sends the detect probe on the UDP socket of a running
// UDP tunnel, so that the gateway sends to the socket it comes from, and
// watches it as a series; when its first probe goes unanswered (a gateway
// that released the tunnel meanwhile holds no key), asks for a new key and
// the port and probes under the new key; on an
// adaptive tunnel that fell back to TLS, repeats the switch-to-TLS notice on
// the new connection; nothing in the other modes.
void CNEM_UdpPath_Announce(CnemCtx *ctx);

// Keepalive: arms the 10-second tick once per tunnel; 0 or 1.
uint32_t CNEM_DetecTive_Timer_Create(CnemCtx *ctx);
// Stops any pending keepalive or reconnect tick and arms a fresh 10-second
// tick: a confirmed reconnect watches the new connection. 0 or 1.
uint32_t CNEM_DetecTive_Timer_Rearm(CnemCtx *ctx);
// Status message 15: the current TLS connection closed while the keepalive
// watches it, so the reconnect starts now rather than after the keepalive
// found the silence. An attempt's address check under way keeps its own
// bound. Three such reconnects at most within a keepalive tick's span: a
// connection lost beyond that waits for the keepalive. On the tunnel task.
void CNEM_Keepalive_ChannelLost(CnemCtx *ctx);
// The clock by which those at-once reconnects are counted, in milliseconds
// of a monotonic clock: the steady clock unless a test names another (null
// restores it). Any thread may set it; the tunnel task reads it.
using cnem_clock_fn = int64_t (*)();
void CNEM_Keepalive_SetClock(cnem_clock_fn clock);
// True while the keepalive waits for an answer or a reconnect is under way.
bool CNEM_Keepalive_Reconnecting();
// True from the start of a reconnect (before its connect) until the gateway
// confirmed the address on the new connection: every new connection starts
// with its address request, so lease renewals wait meanwhile. Tunnel task.
bool CNEM_Reconnect_Open();

// Reconnect and link switch (the reconnect tick runs them on the tunnel
// task); each 0 or 1.
uint32_t CNEM_SSL_ReConnect(CnemCtx *ctx);
uint32_t CNEM_Link_Backup(CnemCtx *ctx);
uint32_t CNEM_Link_Switch(CnemCtx *ctx, const char *link);
uint32_t CNEM_LinkSwitch_SSL_ReConnect(CnemCtx *ctx);
uint32_t CNEM_LinkSwitch_UDPS_ReConnect(CnemCtx *ctx);
// "host:port" of the UDP tunnel from the host part of `address` (up to its
// first colon) and the tunnel's UDP port, into `out` of CNEM_URL_SIZE bytes.
uint32_t CNEM_Package_NewUDPUrl(const char *address, uint16_t port, char *out);
// The UDP port the gateway named for the tunnel.
uint16_t CNEM_UdpPath_Port();
// Stops the pending keepalive tick, on teardown.
void CNEM_DetecTive_Timer_Stop(CnemCtx *ctx);
