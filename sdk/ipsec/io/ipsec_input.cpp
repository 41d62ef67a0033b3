// Inbound processing: the SA lookup of an ESP packet, the bundle's input
// transforms, removal of the tunnel-mode outer header and delivery of the
// inner packet to the receive-data slot.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/ipsec/esp/esp_xform.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsec/sadb/ipsec_lock.h"

namespace {

constexpr size_t kIpHeader = 20;
constexpr size_t kMaxIpHeader = 60;
constexpr size_t kEspLookup = 12;  // SPI, sequence and 4 bytes beyond
constexpr size_t kAhLookup = 8;
constexpr int kMaxBundle = 8;
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;

struct Ipv4Fields {
    size_t hl = 0;
    size_t total = 0;
    uint8_t proto = 0;
    uint32_t src = 0;  // network order
    uint32_t dst = 0;
};

// The first IPv4 header of m (hl bytes made contiguous), checked against
// the packet's length. false for anything else.
bool ReadHeader(MBUF *m, Ipv4Fields *f) {
    if (m->ulTotalDataLength < kIpHeader || IPSEC_M_PullUp(m, kIpHeader) != 0) {
        return false;
    }
    const MBUF_DataBlockDescriptor &d = m->stDataBlockDescriptor;
    pelk::ByteReader r(d.pucData, d.ulDataLength);
    uint8_t ver_ihl = 0;
    uint8_t skip8 = 0;
    uint16_t total = 0;
    uint8_t proto = 0;
    uint32_t src = 0;
    uint32_t dst = 0;
    if (!r.read_u8(ver_ihl) || !r.read_u8(skip8) || !r.read_u16be(total) || !r.skip(5) ||
        !r.read_u8(proto) || !r.skip(2) || !r.read_bytes(&src, 4) || !r.read_bytes(&dst, 4)) {
        return false;
    }
    f->hl = static_cast<size_t>(ver_ihl & 0x0F) * 4;
    f->total = total;
    f->proto = proto;
    f->src = src;
    f->dst = dst;
    return (ver_ihl >> 4) == 4 && f->hl >= kIpHeader && f->hl <= f->total &&
           f->total == m->ulTotalDataLength && IPSEC_M_PullUp(m, f->hl) == 0;
}

uint32_t Drop(MBUF *m) {
    (void)MBUF_Destroy(m);
    return 1;
}

uint32_t ReadSpi(MBUF *m, size_t offset) {
    uint32_t spi = 0;
    std::memcpy(&spi, m->stDataBlockDescriptor.pucData + offset, 4);
    return spi;
}

}  // namespace

uint32_t IP_StrIpOptions(MBUF *m, uint64_t /*ignored*/) {
    Ipv4Fields f;
    if (m == nullptr || !ReadHeader(m, &f)) {
        return 1;
    }
    const size_t options = f.hl - kIpHeader;
    if (options == 0) {
        return 0;
    }
    const uint32_t cut = MBUF_CutPart(m, kIpHeader, options);
    if (cut == 0) {
        uint8_t *h = m->stDataBlockDescriptor.pucData;
        const auto total = static_cast<uint16_t>(f.total - options);
        h[0] = 0x45;
        h[2] = static_cast<uint8_t>(total >> 8);
        h[3] = static_cast<uint8_t>(total);
    }
    return cut;
}

uint32_t IPE4_StripOuterIPHeader(MBUF *m) {
    Ipv4Fields outer;
    if (m == nullptr || !ReadHeader(m, &outer)) {
        return m == nullptr ? 1 : Drop(m);
    }
    if (outer.hl > kIpHeader && IP_StrIpOptions(m, 0) != 0) {
        return Drop(m);
    }
    if (IPSEC_M_PullUp(m, 2 * kIpHeader) != 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][IPv4 Output failed][reason:drop output packet for mBuf pullup failed]");
        return Drop(m);
    }
    const uint8_t version = m->stDataBlockDescriptor.pucData[kIpHeader] >> 4;
    if (version != 4) {
        DDM_LOG(kIpsec, kError,
                "[%lu][IPv4 Output failed][reason:drop output packet for wrong version %d]",
                static_cast<int>(version));
        return Drop(m);
    }
    MBUF_CutHeadInMultiDataBlock(m, kIpHeader);
    Ipv4Fields inner;
    if (!ReadHeader(m, &inner)) {
        DDM_LOG(kIpsec, kError, "[%lu][IPv4 Output failed][reason:drop inner packet, bad header]");
        return Drop(m);
    }
    size_t transport = kIpHeader;
    if (inner.proto == kProtoIcmp || inner.proto == kProtoUdp) {
        transport = 28;
    } else if (inner.proto == kProtoTcp) {
        transport = 52;
    }
    if (IPSEC_M_PullUp(m, std::min<size_t>(inner.total, transport)) != 0) {
        return Drop(m);
    }
    return 0;
}

uint32_t IPSec_ESPInputProcess(MBUF **pm, tdb *sa) {
    MBUF *m = *pm;
    Ipv4Fields f;
    if (m == nullptr || m->stDataBlockDescriptor.pucData == nullptr || !ReadHeader(m, &f) ||
        IPSEC_M_PullUp(m, f.hl + 4) != 0) {
        *pm = nullptr;
        return m == nullptr ? 1 : Drop(m);
    }
    const uint32_t spi = ReadSpi(m, f.hl);
    if (spi != sa->uiSpi) {
        DDM_LOG(
            kIpsec, kError,
            "[%lu][Input ESP packet process failed][reason:SPI not equal, drop spi %08x packet]",
            ntohl(spi));
        *pm = nullptr;
        return Drop(m);
    }
    if (sa->pstInNext == nullptr) {
        const tdb *named = sa->pstOutNext != nullptr ? sa->pstOutNext : sa;
        if (IPSEC_GetTdbEntryByTdb(named) == nullptr) {
            DDM_LOG(kIpsec, kDebug, "[%lu][Input ESP packet process][TDB not in tdbEntry]");
            *pm = nullptr;
            return Drop(m);
        }
    }
    m = sa->pstXform->pfInput(m, sa);
    *pm = m;
    if (m == nullptr) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Input ESP packet process failed][reason:authentication failed, drop spi "
                "%08x packet]",
                ntohl(spi));
        return 1;
    }
    if (sa->stSrc.uiAddr != 0 && (!ReadHeader(m, &f) || f.src != sa->stSrc.uiAddr)) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Input ESP packet process failed][reason:source IP not correspond expected, "
                "SA %08x]",
                ntohl(sa->uiSpi));
        *pm = nullptr;
        return Drop(m);
    }
    if ((sa->ulFlags & TDBF_TUNNELING) != 0 && IPE4_StripOuterIPHeader(m) != 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Input ESP packet process  failed][reason:strip outer IP Header error]");
        *pm = nullptr;
        return 1;
    }
    return 0;
}

uint32_t IPSec_AHInputProcess(MBUF **pm, tdb *sa) {
    MBUF *m = *pm;
    *pm = nullptr;
    if (m == nullptr || sa == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][parameter is error]");
        return m == nullptr ? 1 : Drop(m);
    }
    Ipv4Fields f;
    if (m->stDataBlockDescriptor.pucData == nullptr || !ReadHeader(m, &f) ||
        IPSEC_M_PullUp(m, f.hl + 8) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][ip parameter is error]");
        return Drop(m);
    }
    const uint32_t spi = ReadSpi(m, f.hl + 4);
    if (spi != sa->uiSpi) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Input AH packet process failed][reason:SPI not equal, drop spi %08x packet]",
                ntohl(spi));
        return Drop(m);
    }
    if (sa->pstInNext == nullptr) {
        const tdb *named = sa->pstOutNext != nullptr ? sa->pstOutNext : sa;
        if (IPSEC_GetTdbEntryByTdb(named) == nullptr) {
            DDM_LOG(kIpsec, kError,
                    "[%lu][Input AH packet process failed][reason:TDB not in tdbEntry]");
            return Drop(m);
        }
    }
    m = sa->pstXform->pfInput(m, sa);
    if (m == nullptr) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Input AH packet process failed][reason:authentication failed, drop spi %08x "
                "packet]",
                ntohl(spi));
        return 1;
    }
    DDM_LOG(kIpsec, kDebug, "[%lu][AH packet authentication][success]");
    if (sa->stSrc.uiAddr != 0 && (!ReadHeader(m, &f) || f.src != sa->stSrc.uiAddr)) {
        DDM_LOG(
            kIpsec, kError,
            "[%lu][Input AH packet process failed][reason:source IP not correspond expected, SA "
            "%08x]",
            ntohl(sa->uiSpi));
        return Drop(m);
    }
    if ((sa->ulFlags & TDBF_TUNNELING) != 0) {
        if (IPE4_StripOuterIPHeader(m) != 0) {
            DDM_LOG(kIpsec, kError,
                    "[%lu][Input AH packet process][reason:strip outer IP Header error]");
            return 1;
        }
        DDM_LOG(kIpsec, kDebug, "[%lu][Input AH packet process][success for tunnel mode]");
    } else {
        DDM_LOG(kIpsec, kDebug, "[%lu][Input AH packet process][success for transport mode]");
    }
    *pm = m;
    return 0;
}

void IPSec_InputProcess(MBUF *m, tdb *sa) {
    int hops = 0;
    for (tdb *t = sa; t != nullptr && m != nullptr; t = t->pstInNext) {
        const bool known = t->ucProto == IPSEC_PROTO_ESP || t->ucProto == IPSEC_PROTO_AH;
        if (++hops > kMaxBundle || !known || t->pstXform == nullptr) {
            DDM_LOG(kIpsec, kError, "[%lu][Input packet failed][reason:invalid TDB proto %c]",
                    static_cast<int>(t->ucProto));
            (void)MBUF_Destroy(m);
            return;
        }
        const uint32_t step = t->ucProto == IPSEC_PROTO_ESP ? IPSec_ESPInputProcess(&m, t)
                                                            : IPSec_AHInputProcess(&m, t);
        if (step != 0) {
            DDM_LOG(kIpsec, kDebug, "[%lu][Input packet failed]");
            return;
        }
    }
    if (m == nullptr) {
        return;
    }
    IPSEC_RECV_FN recv = g_Interface.pfRecvData;
    if (recv == nullptr) {
        (void)MBUF_Destroy(m);
        return;
    }
    // Delivered after the lock's release: L2TP may answer at once through
    // the outbound path, and nothing outside the data plane runs under it.
    IPSEC_Defer([recv, m] { (void)recv(m, m->ulTotalDataLength); });
}

uint32_t ESP_Input(MBUF *m, uint64_t hlen) {
    if (IPSEC_M_PullUp(m, hlen + kEspLookup) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Input ESP packet][reason:packet too short]");
        return Drop(m);
    }
    const uint32_t spi = ReadSpi(m, hlen);
    uint32_t dst_addr = 0;
    std::memcpy(&dst_addr, m->stDataBlockDescriptor.pucData + 16, 4);
    const ipsec_addr dst = IPSEC_UlongAddrToUnionAddr(dst_addr);
    const pelk::ipsec::DataPlaneLock lock;
    tdb *sa = gettdb(spi, &dst, IPSEC_PROTO_ESP);
    if (sa == nullptr) {
        DDM_LOG(kIpsec, kWarn, "[%lu][Input ESP packet][SA %08x not found]", ntohl(spi));
        return Drop(m);
    }
    if ((sa->ulFlags & TDBF_INVALID) != 0) {
        DDM_LOG(kIpsec, kWarn, "[%lu][Input ESP packet][SA %08x invalid]", ntohl(spi));
        return Drop(m);
    }
    if (sa->pstXform == nullptr || sa->pstEncXform == nullptr) {
        DDM_LOG(kIpsec, kWarn, "[%lu][Input ESP packet][SA %08x uninitialized]", ntohl(spi));
        return Drop(m);
    }
    IPSec_InputProcess(m, sa);
    return 0;
}

uint32_t AH_Input(MBUF *m, uint64_t hlen) {
    if (IPSEC_M_PullUp(m, hlen + kAhLookup) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Input AH packet failed][reason:mBuf pullup error]");
        return Drop(m);
    }
    const uint32_t spi = ReadSpi(m, hlen + 4);
    DDM_LOG(kIpsec, kDebug, "[%lu][Input AH packet][receive SPI:%lu(0x%08x)) packet]",
            static_cast<unsigned long>(ntohl(spi)), ntohl(spi));
    uint32_t dst_addr = 0;
    std::memcpy(&dst_addr, m->stDataBlockDescriptor.pucData + 16, 4);
    const ipsec_addr dst = IPSEC_UlongAddrToUnionAddr(dst_addr);
    const pelk::ipsec::DataPlaneLock lock;
    tdb *sa = gettdb(spi, &dst, IPSEC_PROTO_AH);
    if (sa == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Input AH packet failed][reason:SA not found, spi %08x]",
                ntohl(spi));
        return Drop(m);
    }
    if ((sa->ulFlags & TDBF_INVALID) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Input AH packet failed][reason:SA %08x invalid]",
                ntohl(spi));
        return Drop(m);
    }
    if (sa->pstXform == nullptr || sa->pstAuthHash == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Input AH packet failed][reason:SA %08x uninitialized]",
                ntohl(spi));
        return Drop(m);
    }
    const char *kind = sa->pstXform->usType == XF_NEW_AH   ? "New AH(RFC2402)"
                       : sa->pstXform->usType == XF_OLD_AH ? "Old AH(RFC1826)"
                                                           : "Wrong SA type";
    const char *alg = sa->pstAuthHash->pcName;
    IPSec_InputProcess(m, sa);
    DDM_LOG(kIpsec, kDebug, "[%lu][Input AH packet][%sAuth Alg:%s;]", kind, alg);
    return 0;
}

uint32_t IPSec_Input(MBUF *m, uint64_t hlen) {
    if (m == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Input packet failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    Ipv4Fields f;
    if (!ReadHeader(m, &f) || f.hl != hlen || hlen > kMaxIpHeader) {
        DDM_LOG(kIpsec, kError, "[%lu][Input packet failed][reason:invalid IPv4 header]");
        return Drop(m);
    }
    switch (f.proto) {
        case IPSEC_PROTO_ESP:
            (void)ESP_Input(m, hlen);
            return 0;
        case IPSEC_PROTO_AH:
            (void)AH_Input(m, hlen);
            return 0;
        default:
            DDM_LOG(kIpsec, kError,
                    "[%lu][Input packet failed][reason:invalid input packet proto]");
            return Drop(m);
    }
}
