// Functions shared by the files of the tunnel module; not for other modules.
#pragma once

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
uint32_t CNEM_ParseVip(CnemCtx *ctx, std::span<const uint8_t> payload);
uint32_t CNEM_VnicSet(CnemCtx *ctx);

// Later data paths, entered from the state machine: the UDP tunnel (status
// messages 2 to 5 and the packets of TransMode 3) and DHCP inside the tunnel
// (messages 7 to 9). Each returns 0, or 1 after the error handling ran.
uint32_t CNEM_UdpPath_Run(CnemCtx *ctx, uint32_t msg);
// A key (CMDType 13) or port (CMDType 26) reply on the TLS channel, on VNET.
void CNEM_UdpPath_Reply(CnemCtx *ctx, uint16_t cmd_type, std::span<const uint8_t> payload);
void CNEM_UdpPath_SendPacket(std::span<const uint8_t> packet);
// Stops the detect time-out and closes the UDP socket, on teardown.
void CNEM_UdpPath_Stop();
uint32_t CNEM_DhcpPath_Run(CnemCtx *ctx, uint32_t msg);
// Stops the DISCOVER and lease timers, on teardown.
void CNEM_Dhcp_Stop(CnemCtx *ctx);

// Keepalive: arms the 10-second tick once per tunnel; 0 or 1.
uint32_t CNEM_DetecTive_Timer_Create(CnemCtx *ctx);
// Stops the pending keepalive tick, on teardown.
void CNEM_DetecTive_Timer_Stop(CnemCtx *ctx);
