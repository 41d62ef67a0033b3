// The tunnel module CNEM: module 5 of the engine on its own task "CNEM".
// A logged-in client starts it with request 0; from then on the module drives
// the tunnel state machine on status messages it posts to its own task, and
// ends on the logout's module stop or through its error handling.
//
// Functions return 0 for success and 1 for failure unless stated otherwise.
#pragma once

#include <cstdint>
#include <span>

#include "sdk/tunnel/cnem/cnem_ctx.h"

struct mreg_mod;
struct sched_rpc_msg;
struct wsdk_client;

// The extension's inbound packet callback: (frame, 14 + L) with the L-byte
// IPv4 packet at frame + 14, valid only during the call.
using cnem_sendbuftovnic_fn = void (*)(const uint8_t *frame, uint32_t length);
// Where the module finds that callback each time it delivers: the adapter,
// which stores what the extension registers.
using cnem_packet_source_fn = cnem_sendbuftovnic_fn (*)();
// The extension's end-of-burst callback: the packets this thread handed to
// the packet callback since its last call came in one burst (one pass of a
// reader over its socket), and nothing more of that burst follows. The
// shell may hold a burst's packets until then to write them together.
using cnem_packets_end_fn = void (*)();
// Where the module finds that callback (null: none).
using cnem_packets_end_source_fn = cnem_packets_end_fn (*)();
// The extension's settings callback; the record and its route array are
// valid only during the call. The result is ignored.
using cnem_setneminfo_fn = int32_t (*)(cnemInfo *info);

// Puts the module's and the task's entries in the engine's tables (before the
// environment starts) and names the sources of the packet callback and of
// the end-of-burst callback.
void CNEM_Module_Install(cnem_packet_source_fn packet_source,
                         cnem_packets_end_source_fn end_source = nullptr);

// Registry entries.
int32_t CNEM_Module_Register(const mreg_mod *row);
int32_t CNEM_Task_Init(uint32_t task_id, uint32_t queue_id);
void CNEM_Task_Uninit(uint32_t task_id);
// Every message of the module's task: 0 handled, -1 refused.
int32_t CNEM_Module_Proc(void *message);
uint32_t CNEM_AsyncMsg_IoCtlProc(wsdk_client *client, const sched_rpc_msg *request);
uint32_t CNEM_AsyncMsg_BizNemProc(wsdk_client *client, const CnemStatusMsg *message);

// Posts status message `msg` to the module's own task.
uint32_t CNEM_StatusMsg_Send(uint32_t client_id, uint32_t msg);
// The one place the status changes: a move the transition table allows is
// made and logged "old -> new"; any other is refused and logged, and the
// status stays. True when the move was made. The event loop and the tunnel
// task both move the status, so a move a caller checked for may still be
// refused: the caller then goes no further on that path.
[[nodiscard]] bool CNEM_Set_Status(CnemCtx *ctx, uint32_t status);
uint32_t CNEM_Get_Status(CnemCtx *ctx);
// Whether the transition table allows the move from `from` to `to`.
bool CNEM_Status_Legal(uint32_t from, uint32_t to);
// The status's name as the log lines give it ("unknown" for no status).
const char *CNEM_Status_Name(uint32_t status);

CnemCtx *CNEM_CTX_Create(wsdk_client *client);
uint32_t CNEM_Init(wsdk_client *client);
uint32_t CNEM_Start(wsdk_client *client);
uint32_t CNEM_Uninit(wsdk_client *client);

// The state machine: one status message; 0 handled or waiting for the
// gateway, 1 after an error (the error handling has run).
uint32_t CNEM_Run(CnemCtx *ctx, uint32_t msg);
// Ends the tunnel for the context's error reason: tears down once and
// reports the reason's result code.
void CNEM_ERR_Handle(CnemCtx *ctx);

// Settings and packets.
void SETNEMINFO_SetCallBack(cnem_setneminfo_fn callback);
// The shell's outbound entry: one IPv4 packet read from the tunnel interface.
void CNEM_NetfPacket_Read(const uint8_t *packet, uint32_t length);
// The packets of one read of the packet flow, in order, each as
// CNEM_NetfPacket_Read would take it. In TLS mode each data frame is one TLS
// record of its own (the gateway, like this module's reader, takes one
// record as one frame), and the burst's records leave in one send instead
// of one per packet.
void CNEM_NetfPacket_ReadBatch(std::span<const std::span<const uint8_t>> packets);
// The MTU the system's tunnel interface should get: `link_mtu` (the
// interface's usual 1,500), or, while the tunnel runs in UDP mode, the
// largest packet whose datagram still fits a 1,500-byte link (1444): the
// datagram's own head and padding would otherwise push every full-size
// packet into two fragments. Read when the settings are made, after the UDP
// path is proven or given up.
int32_t CNEM_Tunnel_Mtu(int32_t link_mtu);

// Seconds between DISCOVERs (3 unless a test shortens it; 0 restores 3).
void CNEM_Dhcp_SetRetrySeconds(uint32_t seconds);
// Seconds of the keepalive tick (10) and of the reconnect tick (5), for
// tests that shorten them; 0 restores the default.
void CNEM_Keepalive_SetSeconds(uint32_t tick_seconds, uint32_t reconnect_seconds);

// The tunnel stops (its logout begins): a reconnect attempt or link switch
// under way gives up its connect within a tenth of a second, and none is
// made until the next tunnel starts, so that the stop does not wait out an
// attempt on a path that is down. Any thread.
void CNEM_Reconnect_GiveUp();

// Where a link switch finds the next link of the chosen site: a function
// that writes "address:port" into a CNEM_URL_SIZE buffer and returns 0, or
// returns 1. LINK_Switch of the gateway preference module unless a test
// names another; null restores it.
using cnem_link_source_fn = uint32_t (*)(char *out);
void CNEM_Link_SetSource(cnem_link_source_fn source);
