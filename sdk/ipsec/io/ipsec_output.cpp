// Outbound processing: the state gate of the active pair, the tunnel-mode
// outer header, the bundle's transforms and the hand-off to the send slot as
// ESP in UDP (RFC 3948), or behind the 8-byte non-IKE marker on port 500.
#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "platform/bytes/byte_io.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsec/sadb/ipsec_lock.h"

uint16_t usIpId = 0;

namespace {

constexpr uint32_t kOutMid = 0x2010000;
constexpr size_t kIpHeader = 20;
constexpr uint32_t kAcquireTimeoutMs = 10000;
// RFC 3948 section 2.2: ESP follows the UDP header directly on port 4500;
// on port 500 eight zero bytes (the non-IKE marker) come first.
constexpr uint16_t kNattPort = 4500;
constexpr uint16_t kIkePort = 500;
constexpr size_t kNonIkeMarker = 8;
constexpr uint64_t kMaxSendTotal = 0x7FFF;
// Bundles are at most a few SAs deep; a longer walk means broken links.
constexpr int kMaxBundle = 8;
constexpr uint8_t kProtoIpip = 4;
constexpr uint8_t kTtl = 255;

unsigned HostSpi(uint32_t spi) {
    return ntohl(spi);
}

// Reads the IPv4 header length of the packet's first block (20 bytes made
// contiguous); 0 when the header is not a sane IPv4 header for the packet.
size_t HeaderLength(MBUF *m) {
    if (IPSEC_M_PullUp(m, kIpHeader) != 0) {
        return 0;
    }
    pelk::ByteReader r(m->stDataBlockDescriptor.pucData, m->stDataBlockDescriptor.ulDataLength);
    uint8_t ver_ihl = 0;
    uint8_t tos = 0;
    uint16_t total = 0;
    if (!r.read_u8(ver_ihl) || !r.read_u8(tos) || !r.read_u16be(total)) {
        return 0;
    }
    const size_t hl = static_cast<size_t>(ver_ihl & 0x0F) * 4;
    if ((ver_ihl >> 4) != 4 || hl < kIpHeader || hl > total || total != m->ulTotalDataLength ||
        IPSEC_M_PullUp(m, hl) != 0) {
        return 0;
    }
    return hl;
}

void StoreChecksum(MBUF *m, size_t hl) {
    uint8_t *h = m->stDataBlockDescriptor.pucData;
    h[10] = 0;
    h[11] = 0;
    const uint16_t sum = IN_Cksum(m, hl);
    std::memcpy(h + 10, &sum, 2);
}

// Hands the ESP packet behind the outer header to the send slot after the
// lock's release. *result receives the send's outcome.
uint32_t QueueSend(const tdb *first, MBUF *m, const std::shared_ptr<uint32_t> &result) {
    const size_t hl = HeaderLength(m);
    const uint64_t total = m->ulTotalDataLength;
    if (hl == 0 || total > kMaxSendTotal) {
        (void)MBUF_Destroy(m);
        return 1;
    }
    const size_t payload = total - hl;
    const uint16_t p0 = ntohs(first->ausEncapPort[0]);
    const uint16_t p1 = ntohs(first->ausEncapPort[1]);
    size_t marker = 0;
    uint64_t flag = 0;
    if (p0 == kNattPort || p1 == kNattPort) {
        flag = IPSEC_SOCK_FLAG_NATT;
    } else if (p0 == kIkePort || p1 == kIkePort) {
        flag = IPSEC_SOCK_FLAG_IKE;
        marker = kNonIkeMarker;
    }
    IPSEC_SEND_FN send = g_Interface.pfSend;
    auto *buffer =
        flag != 0 ? static_cast<uint8_t *>(VOS_Malloc(kOutMid, payload + marker)) : nullptr;
    if (buffer == nullptr || send == nullptr) {
        (void)VOS_Free(buffer);
        (void)MBUF_Destroy(m);
        DDM_LOG(kIpsec, kError,
                "[%lu][Send IPSec packet failed][reason:send data packet NAT-T failed]");
        return 1;
    }
    std::memset(buffer, 0, marker);
    const uint32_t copied = MBUF_CopyDataFromMBufToBuffer(m, hl, payload, buffer + marker);
    (void)MBUF_Destroy(m);
    if (copied != 0) {
        (void)VOS_Free(buffer);
        return 1;
    }
    IPSEC_SEND_MSG_S msg{buffer, payload + marker, flag, 0};
    // A record of its own for every send: concurrent senders never share one.
    IPSEC_Defer([send, msg, result]() mutable { *result = send(&msg, 0) == 0 ? 0 : 1; });
    return 0;
}

uint32_t SendPacketTo(tdb *sa, MBUF *m, const std::shared_ptr<uint32_t> &result) {
    const pelk::ipsec::DataPlaneLock lock;  // nested on the outbound path
    if (HeaderLength(m) == 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Send IPSec packet failed][reason:invalid IPv4 packet]");
        (void)MBUF_Destroy(m);
        return 1;
    }
    int hops = 0;
    for (tdb *t = sa; t != nullptr && t->pstXform != nullptr; t = t->pstOutNext) {
        if ((t->ulFlags & TDBF_INVALID) != 0 || ++hops > kMaxBundle) {
            (void)MBUF_Destroy(m);
            DDM_LOG(kIpsec, kError,
                    "[%lu][Send IPSec packet failed][reason:attempt use wrong SA(%08x, %u), drop "
                    "it]",
                    HostSpi(t->uiSpi), static_cast<unsigned>(t->ucProto));
            return 1;
        }
        const bool ipip = t->pstXform->usType == XF_IP4;
        if ((t->ulFlags & TDBF_TUNNELING) != 0 && !ipip) {
            StoreChecksum(m, HeaderLength(m));
            if (IPE4_Output(m, t, &m) != 0) {
                DDM_LOG(kIpsec, kError,
                        "[%lu][Send IPSec packet failed][reason:add outer IP header for tunnel "
                        "mode error]");
                return 1;
            }
        } else if (ipip) {
            StoreChecksum(m, HeaderLength(m));
        }
        if (t->pstXform->pfOutput(m, t, &m) != 0) {
            DDM_LOG(kIpsec, kError, "[%lu][Send IPSec packet failed][reason:transform error]");
            return 1;
        }
        if (ipip) {
            StoreChecksum(m, HeaderLength(m));
        }
    }
    if ((sa->ulFlags & (TDBF_UDPENCAP_TUNNEL | TDBF_UDPENCAP_TRANSPORT)) == 0) {
        // Refused at add; nothing without UDP encapsulation reaches the wire.
        (void)MBUF_Destroy(m);
        return 1;
    }
    return QueueSend(sa, m, result);
}

}  // namespace

uint32_t IPE4_Output(MBUF *m, tdb *sa, MBUF **out) {
    if (m == nullptr || sa == nullptr || out == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][IPv4 Output failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (sa->stSrc.ucFamily != 0 && sa->stSrc.ucFamily != 2) {
        DDM_LOG(kIpsec, kError,
                "[%lu][IPv4 Output failed][reason:IP in protocol-family %d attempted, aborting]",
                static_cast<int>(sa->stSrc.ucFamily));
        (void)MBUF_Destroy(m);
        return 1;
    }
    if (sa->stDst.ucFamily != 2) {
        DDM_LOG(kIpsec, kError,
                "[%lu][IPv4 Output failed][reason:IP in protocol family %d attempted, aborting]",
                static_cast<int>(sa->stSrc.ucFamily));
        (void)MBUF_Destroy(m);
        return 1;
    }
    const size_t inner_hl = HeaderLength(m);
    const uint64_t inner_total = m->ulTotalDataLength;
    if (inner_hl == 0 || inner_total + kIpHeader > 0xFFFF) {
        DDM_LOG(kIpsec, kError, "[%lu][IPv4 Output failed][reason:invalid inner packet]");
        (void)MBUF_Destroy(m);
        return 1;
    }
    const uint8_t tos = m->stDataBlockDescriptor.pucData[1];
    const uint8_t reserved_flag = m->stDataBlockDescriptor.pucData[6] & 0x80;
    MBUF_DataBlockDescriptor &d = m->stDataBlockDescriptor;
    const auto headroom = static_cast<size_t>(d.pucData - d.pucDataBlock);
    if (!MBUF_IsSharedBlock(&d) && headroom >= kIpHeader) {
        d.pucData -= kIpHeader;
        d.ulDataLength += kIpHeader;
        m->ulTotalDataLength += kIpHeader;
    } else if (MBUF_PrependDataBlock(m, kIpHeader, kOutMid) != 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][IPv4 Output failed][reason:drop output packet for prepend memory space "
                "Failed]");
        (void)MBUF_Destroy(m);
        return 1;
    }
    uint8_t *h = m->stDataBlockDescriptor.pucData;
    const auto total = static_cast<uint16_t>(inner_total + kIpHeader);
    const uint16_t id = usIpId++;
    h[0] = 0x45;
    h[1] = tos;
    h[2] = static_cast<uint8_t>(total >> 8);
    h[3] = static_cast<uint8_t>(total);
    h[4] = static_cast<uint8_t>(id >> 8);
    h[5] = static_cast<uint8_t>(id);
    // Only the reserved bit is carried over: DF, MF and the offset are 0.
    h[6] = reserved_flag;
    h[7] = 0;
    h[8] = kTtl;
    h[9] = kProtoIpip;
    h[10] = 0;
    h[11] = 0;
    std::memcpy(h + 12, &sa->stSrc.uiAddr, 4);
    std::memcpy(h + 16, &sa->stDst.uiAddr, 4);
    if (sa->pstXform != nullptr && sa->pstXform->usType == XF_IP4) {
        sa->ulCurBytes += inner_total;
    }
    *out = m;
    return 0;
}

uint32_t IPSec_SendPacket(TdbEntry * /*entry*/, tdb *sa, MBUF *m) {
    auto result = std::make_shared<uint32_t>(0);
    return SendPacketTo(sa, m, result);
}

uint32_t IPSec_DoIpsec(TdbEntry *entry, tdb *sa, MBUF *m) {
    if ((entry->ucOutState & TDB_ENTRY_VALID) != 0 && sa != nullptr) {
        return IPSec_SendPacket(entry, sa, m);
    }
    (void)MBUF_Destroy(m);
    if ((entry->ucOutState & TDB_ENTRY_ACQUIRING) != 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Do IPSec failed][reason:outbound flag is initialed, drop output packet for "
                "IKE negotiating]");
        return 1;
    }
    entry->ucOutState = TDB_ENTRY_ACQUIRING;
    pfkeyv2_acquire();
    DDM_LOG(kIpsec, kError,
            "[%lu][Do IPSec failed][reason:invalid outbound flag, drop output packet for notify "
            "IKE negotiating]");
    const uint32_t created = IPSC_Timer_Create(kAcquireTimeoutMs, IPSEC_IkeNegotiationSaTimeOut,
                                               nullptr, &ulTimerID, IPSC_TIMER_ONESHOT);
    if (created != 0) {
        entry->ucOutState = TDB_ENTRY_IDLE;
        ulTimerID = 0;
        DDM_LOG(kIpsec, kError,
                "[%lu][Do IPSec failed][reason:create IKE negotiation timeout timer error,result "
                "is %u]",
                created);
    }
    return 1;
}

uint32_t IPSec_Output(MBUF *m) {
    if (m == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Output packet failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (IPSEC_M_PullUp(m, kIpHeader) != 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Output packet failed][reason:IPSec mBuf pullup error, drop packet]");
        (void)MBUF_Destroy(m);
        return 1;
    }
    auto result = std::make_shared<uint32_t>(1);
    uint32_t queued = 1;
    {
        const pelk::ipsec::DataPlaneLock lock;
        if (g_stTdbEntry.ucOutState == TDB_ENTRY_VALID) {
            tdb *sa = IPSEC_GetTdbFromTdbEntry(&g_stTdbEntry, IPSEC_OUTBOUND);
            if (sa == nullptr) {
                // The SA went away behind the pair: the half is idle now.
                (void)MBUF_Destroy(m);
                return 1;
            }
            queued = SendPacketTo(sa, m, result);
        } else {
            queued = IPSec_DoIpsec(&g_stTdbEntry, nullptr, m);
        }
    }
    // The send ran at the lock's release, unless a holder further out still
    // holds it; then it runs at that release and counts as handed over.
    if (queued != 0) {
        return 1;
    }
    return IPSec_IsLockedByMe() ? 0 : *result;
}
