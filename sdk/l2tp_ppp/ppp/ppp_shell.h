// The PPP client's edges: the seam through which the controller connects
// PPP to L2TP below and to the inner I/O and itself above, the one PPP lock,
// the negotiation buffers, and the shell steps between the core and its
// neighbours (frames in, packets out, IP packets both ways).
//
// Serialisation: every entry (frames from L2TP, packets from the interface,
// the controller's calls, every PPP timer) runs under one re-entrant lock.
// What PPP hands to its neighbours while it holds the lock (frames for L2TP,
// IP packets for the interface, completion and failure reports) is queued
// and delivered after the outermost entry has let the lock go, so PPP never
// calls into L2TP or the controller with its lock held and the two layers'
// locks are never taken in opposite orders.
#pragma once

#include <cstdint>
#include <mutex>

#include "sdk/ipsec/mbuf/mbuf.h"
#include "sdk/l2tp_ppp/ppp/ppp_types.h"

struct PPP_ShellOps {
    // A whole PPP frame (FF 03, protocol, information) for the L2TP session;
    // the callee owns the packet (L2TP_ProcessDataDown).
    uint32_t (*pfFrameDown)(MBUF *frame, uint64_t length);
    // A received IP packet for the virtual interface; the callee owns it.
    uint32_t (*pfIpUp)(MBUF *packet, uint64_t length, uint16_t protocol);
    // Completion (0x4000 when IPCP opens) and failure reports.
    uint32_t (*pfComplete)(uint64_t code);
    uint32_t (*pfNotify)(uint64_t code, const char *text);
    // Pauses the calling thread; null: the platform's VOS_T_Delay.
    uint32_t (*pfDelay)(uint32_t ms);
};

// Copies ops (null clears them).
void PPP_SetShellOps(const PPP_ShellOps *ops);
PPP_ShellOps PPP_GetShellOps();

// The text of the last failure handed to the notify call.
extern char g_acPPPNotifyMsg[PPP_NOTIFY_TEXT_LEN];

// --- Lock -----------------------------------------------------------------------
std::recursive_mutex &PPP_Lock();

// Holds the PPP lock for one entry; the outermost guard delivers what was
// queued for the neighbours after unlocking.
class PPP_EntryGuard {
public:
    PPP_EntryGuard();
    ~PPP_EntryGuard();
    PPP_EntryGuard(const PPP_EntryGuard &) = delete;
    PPP_EntryGuard &operator=(const PPP_EntryGuard &) = delete;
};

// --- Entries from the neighbours ---------------------------------------------------
// A PPP frame from the L2TP session (g_L2TP2PPP).
uint32_t PPP_ProcessDataUp(MBUF *frame, uint64_t length);
// An IP packet from the virtual interface.
uint32_t PPP_ProcessDataDown(MBUF *packet, uint64_t length);

// --- Wrappers (queue for delivery outside the lock) ---------------------------------
uint32_t PPP2L2TP(MBUF *frame, uint64_t length);
uint32_t PPP2IOInner(MBUF *packet, uint64_t length, uint16_t protocol);
uint32_t PPPComplete(uint64_t code);
void PPP_Send_ErrorCodeNofity(uint64_t code, const char *text);
// The Configure-Request pause through the delay seam.
void PPP_Delay(uint32_t ms);

// --- Negotiation buffers ---------------------------------------------------------------
uint8_t *PPP_NegoBufferAlloc();
void PPP_NegoBufferFree(uint8_t *buffer);

// --- Shell steps the core calls --------------------------------------------------------
uint32_t PPP_Shell_GetPacketFromCore(PPP_Info *cb, uint8_t *buffer, uint8_t *packet,
                                     uint32_t length, uint16_t protocol);
void PPP_Shell_ReceiveEventFromCore(PPP_Info *cb, uint32_t event);
void PPP_Shell_ISLInput(MBUF *frame);
void PPP_Shell_DealNegoInputPacket(PPP_Info *cb, MBUF *frame);
void PPP_Shell_DealDataInputPacket(PPP_Info *cb, MBUF *frame);
uint32_t PPP_Shell_ReceiveNegoPacket(MBUF *frame);
void PPP_Shell_NiOutput(MBUF *packet);
uint32_t PPP_Shell_SendPacketToISL(PPP_Info *cb, MBUF *packet, uint16_t protocol);
