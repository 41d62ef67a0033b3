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
#include <memory>
#include <mutex>

#include "sdk/ipsc_base/mbuf/mbuf.h"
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
struct PPP_NegoBufferDeleter {
    void operator()(uint8_t *buffer) const { PPP_NegoBufferFree(buffer); }
};
// The owner of a negotiation buffer.
using PPP_NegoBufferPtr = std::unique_ptr<uint8_t, PPP_NegoBufferDeleter>;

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

// --- Module interface towards the controller ---------------------------------------------
// The negotiated addresses and the virtual interface settings. The first
// seven values are PPP_GetNegoResult's (host order in the low 32 bits); the
// route list and the interface record are filled by the controller's route
// set-up (network order in the low 32 bits).
struct PPP_RouteEntry {
    uint64_t ulAddr;
    uint64_t ulMask;
};
struct PPP_RouteList {
    PPP_RouteEntry *pstEntries;
    uint64_t ulNum;
    uint64_t ulNum2;  // the same count again
};
inline constexpr size_t PPP_IFNAME_LEN = 32;
struct PPP_IfRecord {
    uint64_t ulAddr;
    uint64_t ulMask;
    char szName[PPP_IFNAME_LEN];
};
struct PPP_InnerCfg {
    PPP_NegoResult stNego;
    PPP_RouteList stRoutes;
    PPP_IfRecord stIf;
};
extern PPP_InnerCfg g_stInnerCfg;

// An up-call registration: type 0 copies the negotiation result into the
// PPP_NegoResult the pointer names; 1 the completion, 2 the failure up-call.
struct PPP_MsgReg {
    uint64_t ulType;
    void *pvCallback;
};
inline constexpr uint64_t PPP_REG_NEGO_RESULT = 0;
inline constexpr uint64_t PPP_REG_COMPLETE = 1;
inline constexpr uint64_t PPP_REG_NOTIFY = 2;

// Where PPP_SendComplete (step 9) and PPP_SendNotify (step 10) post the
// controller's step message; the controller registers it (PPP includes
// nothing of it). The text is copied by the callee.
using PPP_PostStepFn = uint32_t (*)(uint32_t step, uint64_t code, const char *text);
void PPP_SetPostStep(PPP_PostStepFn post);
inline constexpr uint32_t PPP_STEP_COMPLETE = 9;
inline constexpr uint32_t PPP_STEP_NOTIFY = 10;

// The virtual interface as the inner I/O reaches it: one receive from the
// bound read channel (cswm_channel_recv) and one write of a frame whose
// first 14 bytes are the interface's header room (NETF_Filter_Send on the
// controller's filter). The controller registers both before the inner I/O
// starts; without them reads produce nothing and writes fail.
struct PPP_InnerIoOps {
    int32_t (*pfRecv)(uint32_t channel, void *buffer, uint32_t size);
    int32_t (*pfSend)(const uint8_t *frame, uint32_t length);
};
void PPP_SetInnerIoOps(const PPP_InnerIoOps *ops);

inline constexpr uint32_t PPP_IOINNER_BUF_LEN = 2048;
inline constexpr uint64_t PPP_VNIC_HEAD_LEN = 14;
inline constexpr uint64_t PPP_VNIC_READ_HEADROOM = 100;
inline constexpr uint32_t PPP_ADAPTER_MTU = 1500;

uint32_t PPP_TaskRun_Init();
void PPP_TaskRun_UnInit();
uint32_t PPP_ProcessMsg(const PPP_MsgReg *registration);
uint32_t PPP_AddrInterfaceInit();
uint32_t PPP_SendComplete(uint64_t code);
uint32_t PPP_SendNotify(uint64_t code, const char *text);
uint32_t IOInner_PPPGetNegoResult();
uint32_t IOInner_BufMalloc();
void IOInner_free();
// The read callback of the interface's channel: one packet per call.
// Matches the event loop's channel callback; always 0.
int32_t PPP_NetfPacket_Read(uint32_t channel, uint32_t event, void *user);
// An IP packet for the virtual interface; the packet is consumed: 0 written, 1 dropped.
uint32_t PPP_NetfWritePacket(MBUF *packet);
uint32_t IOINNER_ProcessDataUp(MBUF *packet, uint64_t length, uint16_t protocol);
uint32_t PPP_GetAdapterMtu();
// The interface read buffer (null until IOInner_BufMalloc).
extern uint8_t *g_pucSendBuffer;
