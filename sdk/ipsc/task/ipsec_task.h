// The controller's side of the IPsec data plane: the data plane's
// configuration from the connection configuration, the three up-calls it
// registers with the data plane, the IKE's one-second tick, the ESP socket
// (flag 4) with its receive path, and the hand-off of decrypted inner
// datagrams to L2TP, fragments through IPv4 reassembly.
//
// Start and stop run in the controller's task. The ESP socket's callback runs
// in the event loop's thread and enters the data plane, which takes its own
// lock; RecvFromIPSec runs after the data plane has released that lock, in
// the thread that delivered the outer packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/compat/vos_kzq_timer.h"
#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"

// Values of the data plane's configuration that do not come from the
// connection configuration.
inline constexpr uint64_t IPSEC_TASK_LIFE_KBYTES = 1843200;
inline constexpr uint32_t IPSEC_TASK_AH_WORD = 0x10001;
inline constexpr uint16_t IPSEC_TASK_PROPOSAL_KIND = 4;  // ESP only
// The IKE's timer events are driven once a second.
inline constexpr uint32_t IPSEC_TASK_IKE_TICK_MS = 1000;
// Largest datagram the ESP socket accepts; the receive buffer is one byte
// longer, so that a longer datagram shows and is dropped instead of cut.
inline constexpr uint32_t IPSEC_TASK_RECV_MAX = 2048;
// Headroom and module id of the packet the ESP socket's handler builds.
inline constexpr uint64_t IPSEC_TASK_MBUF_HEADROOM = 32;
inline constexpr uint32_t IPSEC_TASK_MBUF_MID = 300;

// The controller's steps the up-calls post.
inline constexpr uint32_t IPSEC_STEP_NOTIFY = 15;
inline constexpr uint32_t IPSEC_STEP_COMPLETE = 16;

// Where the up-calls post a step (IPSC_BizCtrlMsg_Send): step, code, text.
// The controller registers it; unset, the up-calls report failure.
using ipsec_step_post_fn = uint32_t (*)(uint32_t step, uint64_t code, const char *text);
void IPSEC_SetStepPost(ipsec_step_post_fn post);

// The IKE tick timer (0 while none runs). The controller's stop deletes it.
extern kzqs_timer_id g_uiIKETimer;

// Fills g_stIPSecCfg from the connection configuration and the socket
// configuration. 0, or 1 for a null configuration.
uint32_t IPSec_ReadConfig(const IPSC_CONFIG_S *configuration);

// Task start: up-calls, reassembly, IKE tick, and with the ESP switch set
// the ESP socket. 0 or 1.
uint32_t IPSEC_TaskRun_Init();
// Task stop: the data plane released, the ESP (and AH) socket closed,
// reassembly freed, the configuration cleared.
void IPSEC_TaskRun_UnInit();

// Registers IPSEC_SendCompleteNotify, IPSEC_SendNotify and RecvFromIPSec
// with the data plane. 0 or 1.
uint32_t IPSEC_AddrInterfaceInit();
// Posts step 16; the code is not passed on.
uint32_t IPSEC_SendCompleteNotify(uint32_t code);
// Posts step 15 with code and text; a null text posts nothing.
uint32_t IPSEC_SendNotify(uint32_t code, const char *text);
// The data plane's received-data up-call: a decrypted inner IPv4 packet,
// owned from here on. UDP datagrams go to L2TP (entry 2 of the receive
// dispatch), fragments through reassembly; anything else is destroyed.
uint32_t RecvFromIPSec(MBUF *m, uint64_t length);

// Binds the ESP socket's read channel. 0 or 1.
uint32_t IPSEC_Sock_RecvCbESPInit();
// The ESP socket's channel callback; record is g_stESPSockinfo.
int32_t IPSEC_Sock_RecvCB(uint32_t chid, uint32_t events, void *record);
// One datagram of the ESP socket: an IPv4 packet carrying ESP or AH, handed
// to the data plane (entry 0 of the receive dispatch). 0 or 1.
uint32_t IPSEC_SOCK_Handler(const uint8_t *data, int32_t len, void *record);
