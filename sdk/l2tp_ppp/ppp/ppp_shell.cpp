/*
 * Moves PPP traffic between the L2TP session, the core and the virtual interface, and turns core
 * events into reports for the controller. Negotiation frames are copied flat into a buffer for the
 * core; IP frames are counted, stripped of their PPP head and passed up; packets for the peer get
 * that head put in front. Everything outgoing is first queued in g_outgoing under the PPP lock and
 * sent by the outermost PPP_EntryGuard after unlocking, so the queueing wrappers need a guard
 * alive on the calling thread. The inner I/O calls and the read buffer have a mutex of their own,
 * which the read path releases before entering PPP.
 */
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes/byte_io.h"
#include "platform/compat/vos_kzq.h"
#include "platform/compat/vos_sock.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/l2tp_ppp/ppp/ppp_core.h"
#include "sdk/l2tp_ppp/ppp/ppp_log.h"
#include "sdk/l2tp_ppp/ppp/ppp_module.h"

char g_acPPPNotifyMsg[PPP_NOTIFY_TEXT_LEN] = {};

namespace {

PPP_ShellOps g_stShellOps{};

// Something PPP hands to a neighbour, delivered after the lock is let go.
struct Outgoing {
    // The kind decides which fields count: kFrame and kIpUp carry a packet that the queue owns
    // until delivery, kComplete and kNotify carry a code in value, and only kNotify uses text.
    enum Kind { kFrame, kIpUp, kComplete, kNotify } kind;
    MBUF *packet = nullptr;
    uint64_t value = 0;  // length or code
    uint16_t protocol = 0;
    // A copy, so the caller's string may be gone by the time the report is delivered.
    std::string text;
};

std::vector<Outgoing> g_outgoing;  // under PPP_Lock
// Number of live PPP_EntryGuards. The recursive mutex does not tell its own depth, so this is how
// the outermost guard is recognised.
uint32_t g_depth = 0;              // under PPP_Lock
// The notice text buffer is shared by every report; this keeps two threads
// delivering at once from writing it together.
std::mutex g_notifyMutex;

// Works on a list already taken out of g_outgoing, in the order the items were queued. Each packet
// leaves the queue's ownership here: the registered call takes it, or it is destroyed when there
// is no such call.
void Deliver(std::vector<Outgoing> &items) {
    for (Outgoing &o : items) {
        switch (o.kind) {
            case Outgoing::kFrame:
                if (g_stShellOps.pfFrameDown != nullptr) {
                    (void)g_stShellOps.pfFrameDown(o.packet, o.value);
                } else {
                    (void)MBUF_Destroy(o.packet);
                }
                break;
            case Outgoing::kIpUp:
                if (g_stShellOps.pfIpUp != nullptr) {
                    (void)g_stShellOps.pfIpUp(o.packet, o.value, o.protocol);
                } else {
                    (void)MBUF_Destroy(o.packet);
                }
                break;
            case Outgoing::kComplete:
                if (g_stShellOps.pfComplete != nullptr) {
                    (void)g_stShellOps.pfComplete(o.value);
                }
                break;
            case Outgoing::kNotify: {
                // Held across the pfNotify call too, because the callee is handed the shared
                // buffer itself. The mutex is not recursive, so pfNotify must not cause another
                // notice to be delivered on the same thread.
                const std::lock_guard lock(g_notifyMutex);
                if (g_stShellOps.pfNotify != nullptr) {
                    std::memset(g_acPPPNotifyMsg, 0, sizeof g_acPPPNotifyMsg);
                    // One byte is held back so that the zeroed buffer still ends in a terminator;
                    // longer text is cut.
                    const size_t n = std::min(o.text.size(), sizeof g_acPPPNotifyMsg - 1);
                    std::memcpy(g_acPPPNotifyMsg, o.text.data(), n);
                    (void)g_stShellOps.pfNotify(o.value, g_acPPPNotifyMsg);
                }
                break;
            }
        }
    }
}

// Makes room for n bytes in front of the packet's data: in place when the
// first block is not shared and has the headroom, else in a block put in front.
bool MakeHeadroom(MBUF *packet, uint64_t n) {
    MBUF_DataBlockDescriptor &first = packet->stDataBlockDescriptor;
    // The headroom is the gap between the start of the block and the start of the data. With data
    // 100 bytes into the block and n = 4, the pointer moves back to byte 96 and both lengths grow
    // by 4. In a shared block those front bytes may be in use through another MBUF, so they must
    // not be claimed.
    if (!MBUF_IsSharedBlock(&first) && first.pucData != nullptr && first.pucDataBlock != nullptr &&
        static_cast<uint64_t>(first.pucData - first.pucDataBlock) >= n) {
        first.pucData -= n;
        first.ulDataLength += n;
        packet->ulTotalDataLength += n;
        return true;
    }
    // The MBUF call reports success as 0, the reverse of the bool returned here.
    return MBUF_PrependDataBlock(packet, n, PPP_MID_MBUF) == 0;
}

// Keeps an octet count in two 32-bit halves. The unsigned sum wraps, and a result below the old
// value shows the carry: low 0xFFFFFFF0 plus 0x20 gives 0x10, so high goes up by one. One carry
// per call is enough as long as n fits in 32 bits.
void AddOctets(uint32_t *low, uint32_t *high, uint64_t n) {
    const uint32_t before = *low;
    *low += static_cast<uint32_t>(n);
    if (*low < before) {
        ++*high;
    }
}

}  // namespace

// Replaces the whole set, including a completion or notify call registered through PPP_ProcessMsg,
// so those registrations have to come after this call if they are to last.
void PPP_SetShellOps(const PPP_ShellOps *ops) {
    const std::lock_guard lock(PPP_Lock());
    g_stShellOps = ops != nullptr ? *ops : PPP_ShellOps{};
}

PPP_ShellOps PPP_GetShellOps() {
    const std::lock_guard lock(PPP_Lock());
    return g_stShellOps;
}

// The function-local static is built on first use, so the lock is also ready for callers that run
// during static initialisation.
std::recursive_mutex &PPP_Lock() {
    static std::recursive_mutex lock;
    return lock;
}

PPP_EntryGuard::PPP_EntryGuard() {
    PPP_Lock().lock();
    ++g_depth;
}

// With two nested guards, the inner one takes the depth from 2 to 1 and leaves the queue alone;
// the outer one reaches 0 and takes all of it. The swap also leaves g_outgoing empty for other
// threads while this one delivers.
PPP_EntryGuard::~PPP_EntryGuard() {
    std::vector<Outgoing> items;
    if (--g_depth == 0) {
        items.swap(g_outgoing);
    }
    // Must come before Deliver, so that a neighbour may call back into PPP or take its own lock.
    // Only guards are counted in g_depth: a caller that holds PPP_Lock directly around a guard
    // would still hold it during delivery.
    PPP_Lock().unlock();
    Deliver(items);
}

// --- Wrappers -----------------------------------------------------------------------

uint32_t PPP2L2TP(MBUF *frame, uint64_t length) {
    if (frame == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][Receive form l2tp failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // The frame belongs to the queue from here on. The 0 reports only that it was queued; the
    // neighbour's own result comes later and is dropped in Deliver.
    g_outgoing.push_back({Outgoing::kFrame, frame, length, 0, {}});
    return 0;
}

uint32_t PPP2IOInner(MBUF *packet, uint64_t length, uint16_t protocol) {
    if (packet == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][Send to ioinner failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    g_outgoing.push_back({Outgoing::kIpUp, packet, length, protocol, {}});
    return 0;
}

uint32_t PPPComplete(uint64_t code) {
    g_outgoing.push_back({Outgoing::kComplete, nullptr, code, 0, {}});
    return 0;
}

void PPP_Send_ErrorCodeNofity(uint64_t code, const char *text) {
    if (text == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][Send notify failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    g_outgoing.push_back({Outgoing::kNotify, nullptr, code, 0, text});
}

// Pauses at once on the calling thread and does not go through the queue, so a caller inside a
// guard keeps the PPP lock for the whole pause.
void PPP_Delay(uint32_t ms) {
    if (g_stShellOps.pfDelay != nullptr) {
        (void)g_stShellOps.pfDelay(ms);
    } else {
        (void)VOS_T_Delay(ms);
    }
}

// --- Buffers ------------------------------------------------------------------------

uint8_t *PPP_NegoBufferAlloc() {
    auto *buffer = static_cast<uint8_t *>(VOS_Malloc(PPP_MID_BUFFER, PPP_NEGO_BUF_LEN));
    if (buffer != nullptr) {
        std::memset(buffer, 0, PPP_NEGO_BUF_LEN);
    }
    return buffer;
}

// Wipes the full PPP_NEGO_BUF_LEN, so it must be given the start address from PPP_NegoBufferAlloc
// and not a packet pointer inside the buffer. OPENSSL_cleanse is used since a plain memset just
// before a free may be optimised away.
void PPP_NegoBufferFree(uint8_t *buffer) {
    if (buffer != nullptr) {
        // A PAP request or a CHAP response may have passed through it.
        OPENSSL_cleanse(buffer, PPP_NEGO_BUF_LEN);
        (void)VOS_Free(buffer);
    }
}

// --- Entries --------------------------------------------------------------------------

uint32_t PPP_ProcessDataUp(MBUF *frame, uint64_t /*length*/) {
    if (frame == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][PPP Process data up failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    // Whatever PPP_Input queues is delivered when this guard goes out of scope, on this thread and
    // before the caller gets its result.
    const PPP_EntryGuard guard;
    PPP_Shell_ISLInput(frame);
    return 0;
}

// Returns 0 for any non-null packet, whatever PPP_Output does with it, so 0 means taken over and
// not sent.
uint32_t PPP_ProcessDataDown(MBUF *packet, uint64_t /*length*/) {
    if (packet == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][PPP Process data down failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    const PPP_EntryGuard guard;
    PPP_Output(packet);
    return 0;
}

// --- Shell steps ----------------------------------------------------------------------

void PPP_Shell_ISLInput(MBUF *frame) {
    // Frames are let in only while g_lPppAvailable is non-zero. This step owns the frame, so a
    // refused one has to be destroyed here.
    if (frame != nullptr && g_lPppAvailable != 0) {
        PPP_Input(frame);
        return;
    }
    if (frame != nullptr) {
        (void)MBUF_Destroy(frame);
    }
    DDM_LOG(kPpp, kWarn, "[%lu][ISL Input failed][invalid packet,drop it]");
}

void PPP_Shell_DealNegoInputPacket(PPP_Info *cb, MBUF *frame) {
    // Four bytes is the least accepted, the size of a full head: address, control and a two-byte
    // protocol.
    if (cb->pstLcpInfo == nullptr || frame->ulTotalDataLength <= 3) {
        (void)MBUF_Destroy(frame);
        return;
    }
    uint16_t protocol = 0;
    const MBUF_DataBlockDescriptor &first = frame->stDataBlockDescriptor;
    // Only the first block is parsed, so the length given is that block's and not the frame's
    // total. A result of 0 means no valid protocol was found.
    if (PPP_Core_GetProtocol(cb, first.pucData, static_cast<uint32_t>(first.ulDataLength),
                             &protocol) == 0) {
        DDM_LOG(kPpp, kError,
                "[%lu][Deal negotiation input packet failed][reason:invalid protocol]");
        (void)MBUF_Destroy(frame);
        return;
    }
    // A negotiation frame is a sign of life for the echo watch. The counter
    // is the automaton's restart counter outside opened, so only the echo
    // watch's use of it is reset: a chatty peer must not stretch Max-Configure.
    if ((protocol == PPP_IPCP || protocol == PPP_LCP || protocol == PPP_PAP ||
         protocol == PPP_CHAP) &&
        cb->pstLcpInfo->stFsm.ucState == PPP_STATE_OPENED) {
        cb->pstLcpInfo->stFsm.sRetransmits = PPP_ECHO_RETRIES;
    }
    (void)PPP_Shell_ReceiveNegoPacket(frame);
}

// Consumes the frame on every path. A failed allocation or copy gives 1, while an over-long frame
// is dropped with 0.
uint32_t PPP_Shell_ReceiveNegoPacket(MBUF *frame) {
    const uint64_t length = frame->ulTotalDataLength;
    // This is the only length check before the copy, so PPP_NEGO_FRAME_OFFSET plus
    // PPP_NEGO_MAX_FRAME must not exceed PPP_NEGO_BUF_LEN.
    if (length > PPP_NEGO_MAX_FRAME) {
        (void)MBUF_Destroy(frame);
        DDM_LOG(kPpp, kError,
                "[%lu][Receive negotiatio packet failed][reason:receive a too long negotiate "
                "packet,drop it]");
        return 0;
    }
    uint8_t *buffer = PPP_NegoBufferAlloc();
    if (buffer == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][Receive negotiatio packet failed][reason:malloc failed][line:%d]", __LINE__);
        (void)MBUF_Destroy(frame);
        return 1;
    }
    // Flattens a frame that may span several blocks, so the core can read it through one pointer;
    // the MBUF is not needed after that.
    const uint32_t copied =
        MBUF_CopyDataFromMBufToBuffer(frame, 0, length, buffer + PPP_NEGO_FRAME_OFFSET);
    (void)MBUF_Destroy(frame);
    if (copied != 0) {
        PPP_NegoBufferFree(buffer);
        return 1;
    }
    // Ownership of the buffer goes with this call, and nothing here touches it afterwards. The
    // core gets both pointers: the start, which is the one to free, and the frame within.
    PPP_Core_ReceivePacketFromShell(&g_stPppInfo, buffer, buffer + PPP_NEGO_FRAME_OFFSET,
                                    static_cast<uint32_t>(length));
    return 0;
}

// Writes the PPP head into the buffer just before the packet, then copies both into a new MBUF
// that has headroom for L2TP. The buffer is freed on every path, failures included, so the caller
// must not use it or the packet pointer again.
uint32_t PPP_Shell_GetPacketFromCore(PPP_Info *cb, uint8_t *buffer, uint8_t *packet,
                                     uint32_t length, uint16_t protocol) {
    // The packet sits at byte 36 or later, so its 4-byte head fits in front.
    if (buffer == nullptr || packet == nullptr || packet < buffer + PPP_HEAD_LEN ||
        packet + length > buffer + PPP_NEGO_BUF_LEN) {
        PPP_NegoBufferFree(buffer);
        return 1;
    }
    // An LCP packet (protocol 0xC021) at byte 36 gets FF 03 C0 21 in bytes 32 to 35, high protocol
    // byte first.
    uint8_t *frame = packet - PPP_HEAD_LEN;
    frame[0] = PPP_ALLSTATIONS;
    frame[1] = PPP_UI;
    frame[2] = static_cast<uint8_t>(protocol >> 8);
    frame[3] = static_cast<uint8_t>(protocol);
    MBUF *m = MBUF_CreateByCopyBuffer(PPP_L2TP_HEADROOM, length + PPP_HEAD_LEN, frame,
                                      MBUF_TYPE_DATA, PPP_MID_MBUF);
    PPP_NegoBufferFree(buffer);
    if (m == nullptr) {
        return 1;
    }
    (void)PPP2L2TP(m, 0);
    (void)cb;
    return 0;
}

// For packets that are already an MBUF: the head goes in front of the existing data. A non-null
// packet is consumed, either queued for L2TP or destroyed.
uint32_t PPP_Shell_SendPacketToISL(PPP_Info * /*cb*/, MBUF *packet, uint16_t protocol) {
    if (packet == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][Write packet to virtual NIC failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (!MakeHeadroom(packet, PPP_HEAD_LEN)) {
        (void)MBUF_Destroy(packet);
        return 1;
    }
    // Read only after MakeHeadroom, which moves pucData or puts a new first block in place.
    uint8_t *head = packet->stDataBlockDescriptor.pucData;
    head[0] = PPP_ALLSTATIONS;
    head[1] = PPP_UI;
    head[2] = static_cast<uint8_t>(protocol >> 8);
    head[3] = static_cast<uint8_t>(protocol);
    (void)PPP2L2TP(packet, 0);
    return 0;
}

void PPP_Shell_NiOutput(MBUF *packet) {
    PPP_Info *cb = &g_stPppInfo;
    if (cb->pstIpcpInfo == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][Output packet failed][reason:failed to output,IPCP invalid]");
        (void)MBUF_Destroy(packet);
        return;
    }
    // PPP lets no IP packets flow until IPCP is opened; early ones are dropped and not held back.
    if (cb->pstIpcpInfo->stFsm.ucState != PPP_STATE_OPENED) {
        DDM_LOG(kPpp, kWarn, "[%lu][Output packet][IPCP isn't in open state, drop packet]");
        (void)MBUF_Destroy(packet);
        return;
    }
    // Counted before the head is added, so the figure covers the IP packet alone, as on the input
    // side.
    AddOctets(&cb->ulOutOctets, &cb->ulOutOctetsHigh, packet->ulTotalDataLength);
    ++cb->ulOutPackets;
    (void)PPP_Shell_SendPacketToISL(cb, packet, PPP_IP);
}

// Consumes the frame: it ends up queued for the interface as a bare IP packet, or destroyed.
void PPP_Shell_DealDataInputPacket(PPP_Info *cb, MBUF *frame) {
    if (cb->pstIpcpInfo == nullptr) {
        DDM_LOG(kPpp, kDebug, "[%lu][Deal input packet][IPCP info is null]");
        (void)MBUF_Destroy(frame);
        return;
    }
    if (cb->pstIpcpInfo->stFsm.ucState != PPP_STATE_OPENED) {
        DDM_LOG(kPpp, kDebug, "[%lu][Deal input packet][IPCP isn't in open state, drop packet]");
        (void)MBUF_Destroy(frame);
        return;
    }
    if (frame->ulTotalDataLength <= 3) {
        (void)MBUF_Destroy(frame);
        return;
    }
    uint16_t protocol = 0;
    const MBUF_DataBlockDescriptor &first = frame->stDataBlockDescriptor;
    // The result is the number of bytes the head takes up. The octet count and the cut below both
    // use it, so they agree.
    const uint32_t head = PPP_Core_GetProtocol(
        cb, first.pucData, static_cast<uint32_t>(first.ulDataLength), &protocol);
    if (head == 0) {
        DDM_LOG(kPpp, kError, "[%lu][Deal input packet failed][reason:invalid protocol]");
        (void)MBUF_Destroy(frame);
        return;
    }
    if (protocol != PPP_IP) {
        (void)MBUF_Destroy(frame);
        return;
    }
    // Has to run before the cut, while the total still includes the head: a 104-byte frame with a
    // 4-byte head counts as 100.
    AddOctets(&cb->ulInOctets, &cb->ulInOctetsHigh, frame->ulTotalDataLength - head);
    ++cb->ulInPackets;
    MBUF_CutHeadInMultiDataBlock(frame, head);
    (void)PPP2IOInner(frame, 0, protocol);
}

void PPP_Shell_ReceiveEventFromCore(PPP_Info *cb, uint32_t event) {
    // The completion is queued whichever authentication ran, or none; the two branches only choose
    // the log text. Event 5 zeroes the wanted peer and DNS addresses so that old values are not
    // carried on, and other events do nothing.
    if (event == 1) {
        if (cb->pstPapInfo != nullptr) {
            DDM_LOG(kPpp, kInfo, "[%lu][User access][succes]");
        } else if (cb->pstChapInfo != nullptr) {
            DDM_LOG(kPpp, kInfo, "[%lu][Host access][success]");
        }
        (void)PPPComplete(PPP_COMPLETE_CODE);
    } else if (event == 5 && cb->pstIpcpInfo != nullptr) {
        PPP_IpcpOptions &want = cb->pstIpcpInfo->stWantOptions;
        want.ulHisAddr = 0;
        want.ulDnsAddr0 = 0;
        want.ulDnsAddr1 = 0;
    }
}

// --- Module interface towards the controller ---------------------------------------------

PPP_InnerCfg g_stInnerCfg{};
uint8_t *g_pucSendBuffer = nullptr;

namespace {

PPP_PostStepFn g_pfPostStep = nullptr;
PPP_InnerIoOps g_stInnerIo{};
std::mutex g_innerIoMutex;  // guards g_stInnerIo and g_pucSendBuffer's life

// Returns a copy, so a write can call pfSend without holding the mutex.
PPP_InnerIoOps InnerIo() {
    const std::lock_guard lock(g_innerIoMutex);
    return g_stInnerIo;
}

}  // namespace

void PPP_SetPostStep(PPP_PostStepFn post) {
    const std::lock_guard lock(PPP_Lock());
    g_pfPostStep = post;
}

// Waits for a read in progress, since pfRecv runs under this mutex. Once this returns, no read is
// still inside the old pfRecv, but a write may still call the old pfSend from its copy.
void PPP_SetInnerIoOps(const PPP_InnerIoOps *ops) {
    const std::lock_guard lock(g_innerIoMutex);
    g_stInnerIo = ops != nullptr ? *ops : PPP_InnerIoOps{};
}

uint32_t PPP_SendComplete(uint64_t code) {
    PPP_PostStepFn post = nullptr;
    {
        const std::lock_guard lock(PPP_Lock());
        // Copied out under the lock and called after it is released, so this function does not
        // hold the PPP lock while the controller runs.
        post = g_pfPostStep;
    }
    return post != nullptr ? post(PPP_STEP_COMPLETE, code, nullptr) : 1;
}

// When Deliver is the caller, text points to g_acPPPNotifyMsg, which the next report overwrites;
// the post step therefore has to copy it before returning.
uint32_t PPP_SendNotify(uint64_t code, const char *text) {
    PPP_PostStepFn post = nullptr;
    {
        const std::lock_guard lock(PPP_Lock());
        post = g_pfPostStep;
    }
    return post != nullptr ? post(PPP_STEP_NOTIFY, code, text) : 1;
}

uint32_t PPP_ProcessMsg(const PPP_MsgReg *registration) {
    if (registration == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][PPP Process message failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    // pvCallback carries no type, so ulType must match what it points to: a PPP_NegoResult for the
    // first type, a function with exactly the signature cast to below for the other two. Each
    // registration replaces one member of g_stShellOps and leaves the rest.
    switch (registration->ulType) {
        case PPP_REG_NEGO_RESULT:
            return PPP_GetNegoResult(static_cast<PPP_NegoResult *>(registration->pvCallback));
        case PPP_REG_COMPLETE: {
            const std::lock_guard lock(PPP_Lock());
            g_stShellOps.pfComplete =
                reinterpret_cast<uint32_t (*)(uint64_t)>(registration->pvCallback);
            return 0;
        }
        case PPP_REG_NOTIFY: {
            const std::lock_guard lock(PPP_Lock());
            g_stShellOps.pfNotify =
                reinterpret_cast<uint32_t (*)(uint64_t, const char *)>(registration->pvCallback);
            return 0;
        }
        default:
            DDM_LOG(kPpp, kError, "[%lu][PPP Process message failed][reason:unknown type %lu]",
                    static_cast<unsigned long>(registration->ulType));
            return 1;
    }
}

// After this a queued completion travels from Deliver through pfComplete and PPP_SendComplete to
// the post step. The post step may be set later, since it is looked up at each report; until then
// the reports return 1.
uint32_t PPP_AddrInterfaceInit() {
    const PPP_MsgReg complete{PPP_REG_COMPLETE, reinterpret_cast<void *>(&PPP_SendComplete)};
    if (PPP_ProcessMsg(&complete) != 0) {
        DDM_LOG(kPpp, kError,
                "[%lu][PPP Address interface init failed][reason:send complete notify error]");
        return 1;
    }
    const PPP_MsgReg notify{PPP_REG_NOTIFY, reinterpret_cast<void *>(&PPP_SendNotify)};
    if (PPP_ProcessMsg(&notify) != 0) {
        DDM_LOG(kPpp, kError, "[%lu][PPP Address interfaceinit failed][reason:send notify error]");
        return 1;
    }
    return 0;
}

uint32_t IOInner_BufMalloc() {
    const std::lock_guard lock(g_innerIoMutex);
    // A repeated call keeps the present buffer and succeeds, so nothing leaks.
    if (g_pucSendBuffer != nullptr) {
        return 0;
    }
    auto *buffer = static_cast<uint8_t *>(VOS_Malloc(PPP_MID_BUFFER, PPP_IOINNER_BUF_LEN));
    if (buffer == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][PPP IOInner buf failed][reason:malloc failed][line:%d]",
                __LINE__);
        return 1;
    }
    std::memset(buffer, 0, PPP_IOINNER_BUF_LEN);
    g_pucSendBuffer = buffer;
    return 0;
}

void IOInner_free() {
    const std::lock_guard lock(g_innerIoMutex);
    if (g_pucSendBuffer != nullptr) {
        // Packets of the user's traffic passed through it.
        OPENSSL_cleanse(g_pucSendBuffer, PPP_IOINNER_BUF_LEN);
        (void)VOS_Free(g_pucSendBuffer);
        // The null tells later reads that the buffer is gone and lets IOInner_BufMalloc allocate a
        // new one.
        g_pucSendBuffer = nullptr;
    }
}

// If the registration fails, the buffer stays allocated; a retry reuses it and IOInner_free
// releases it.
uint32_t PPP_TaskRun_Init() {
    if (IOInner_BufMalloc() != 0) {
        return 1;
    }
    return PPP_AddrInterfaceInit();
}

void PPP_TaskRun_UnInit() {
    DDM_LOG(kIpsc, kInfo, "[%lu][Uninit PPP task][start]");
    (void)PPP_Release();
    // Taken so that no entry running under the PPP lock sees the configuration half wiped.
    const PPP_EntryGuard guard;
    OPENSSL_cleanse(&g_stPPPCfg, sizeof g_stPPPCfg);
}

// Writes straight into the shared g_stInnerCfg and touches only stNego; the routes and the
// interface record stay as they are.
uint32_t IOInner_PPPGetNegoResult() {
    const PPP_MsgReg reg{PPP_REG_NEGO_RESULT, &g_stInnerCfg.stNego};
    if (PPP_ProcessMsg(&reg) != 0) {
        DDM_LOG(kPpp, kError,
                "[%lu][Get negotiate result failed][reason:process negotiate message error]");
        return 1;
    }
    return 0;
}

uint32_t PPP_GetAdapterMtu() {
    return PPP_ADAPTER_MTU;
}

int32_t PPP_NetfPacket_Read(uint32_t channel, uint32_t /*event*/, void * /*user*/) {
    if (channel == 0) {
        DDM_LOG(kPpp, kError,
                "[%lu][Read packet from virtual NIC failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 0;
    }
    // Declared outside the block so that PPP_ProcessDataDown runs after g_innerIoMutex is
    // released. Its guard may deliver queued IP packets, and PPP_NetfWritePacket locks the same
    // non-recursive mutex through InnerIo, which would deadlock.
    MBUF *packet = nullptr;
    {
        // The buffer stays while this read uses it: IOInner_free waits.
        const std::lock_guard lock(g_innerIoMutex);
        if (g_pucSendBuffer == nullptr) {
            DDM_LOG(kPpp, kError,
                    "[%lu][Read packet from virtual NIC failed][reason:send buffer is null]");
            return 0;
        }
        if (g_stInnerIo.pfRecv == nullptr) {
            return 0;
        }
        const int32_t n = g_stInnerIo.pfRecv(channel, g_pucSendBuffer, PPP_IOINNER_BUF_LEN);
        // Accepts 1 to 2048 bytes. Zero and negative counts mean there is no packet, and a larger
        // count would make the copy below read past the buffer.
        if (n <= 0 || static_cast<uint32_t>(n) > PPP_IOINNER_BUF_LEN) {
            return 0;
        }
        // The copy frees the shared buffer for the next read. Of the 100 bytes of headroom the PPP
        // head takes 4 in place, which leaves 96 for the layers below.
        packet = MBUF_CreateByCopyBuffer(PPP_VNIC_READ_HEADROOM, static_cast<uint64_t>(n),
                                         g_pucSendBuffer, MBUF_TYPE_DATA, PPP_MID_MBUF);
    }
    if (packet == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][Read packet from virtual NIC failed][reason:create mbuf error]");
        return 0;
    }
    (void)PPP_ProcessDataDown(packet, 0);
    return 0;
}

uint32_t PPP_NetfWritePacket(MBUF *packet) {
    if (packet == nullptr) {
        DDM_LOG(kPpp, kError,
                "[%lu][Write packet to virtual NIC failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (!MakeHeadroom(packet, PPP_VNIC_HEAD_LEN)) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Write packet to virtual NIC failed][reason:mbuf prependspace error]");
        (void)MBUF_Destroy(packet);
        return 1;
    }
    // Taken after the headroom was added, so it includes it: a 1000-byte IP packet gives 1014.
    const uint64_t length = packet->ulTotalDataLength;
    // pfSend takes one flat array, so the whole packet must lie in the first block. The data
    // pointer is fetched only afterwards, because this step may move the data.
    if (MBUF_PullUp(packet, length, PPP_MID_MBUF) != 0) {
        DDM_LOG(kPpp, kError,
                "[%lu][Write packet to virtual NIC failed][reason:mbuf make memory continuous "
                "error]");
        (void)MBUF_Destroy(packet);
        return 1;
    }
    const uint8_t *data = packet->stDataBlockDescriptor.pucData;
    if (data == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][Write packet to virtual NIC failed][reason:mbuf mtod error]");
        (void)MBUF_Destroy(packet);
        return 1;
    }
    const PPP_InnerIoOps io = InnerIo();
    // A missing pfSend and a length beyond 32 bits share the -1 of a failed send. Only -1 counts
    // as failure; any other result is taken as written.
    const int32_t sent = io.pfSend != nullptr && length <= UINT32_MAX
                             ? io.pfSend(data, static_cast<uint32_t>(length))
                             : -1;
    (void)MBUF_Destroy(packet);
    if (sent == -1) {
        DDM_LOG(kPpp, kError,
                "[%lu][Write packet to virtual NIC failed][reason:%d, mbuf length %d]",
                VOS_GetSocketError(), static_cast<int>(length));
        return 1;
    }
    return 0;
}

// Has the signature of pfIpUp, so it can serve as that call. The length is ignored because the
// packet carries its own, and PPP_Shell_DealDataInputPacket passes 0 for it anyway.
uint32_t IOINNER_ProcessDataUp(MBUF *packet, uint64_t /*length*/, uint16_t /*protocol*/) {
    return PPP_NetfWritePacket(packet);
}
