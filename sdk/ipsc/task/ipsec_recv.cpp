// Decrypted inner packets up to L2TP: only UDP goes on, fragments through
// IPv4 reassembly.
#include <vector>

#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsec/defrag/ipsec_defrag.h"
#include "sdk/ipsc/sockets/ipsc_sock.h"
#include "sdk/ipsc/task/ipsec_task.h"
#include "sdk/ipsc/task/ipsec_task_ipv4.h"

namespace {

using namespace pelk::ipsec::task;

uint32_t Destroy(MBUF *m) {
    (void)MBUF_Destroy(m);
    return 1;
}

// Reads the IPv4 header at the packet's start, checked against the packet's
// own length.
Ipv4Fault ReadHead(const MBUF *m, Ipv4Head *head) {
    const uint64_t packet_len = m->ulTotalDataLength;
    uint8_t bytes[kIpv4MaxHeader] = {};
    const size_t len =
        packet_len < kIpv4MaxHeader ? static_cast<size_t>(packet_len) : kIpv4MaxHeader;
    if (MBUF_CopyDataFromMBufToBuffer(m, 0, len, bytes) != 0) {
        return Ipv4Fault::kShort;
    }
    return ReadIpv4Head(bytes, len, packet_len, head);
}

// Hands a whole datagram to L2TP, which owns it from then on. L2TP reads
// the UDP ports first: a datagram without room for them (a tiny or forged
// piece, RFC 1858) goes no further.
uint32_t ToL2tp(MBUF *m) {
    Ipv4Head head;
    if (ReadHead(m, &head) != Ipv4Fault::kNone || head.total < head.header_len + kUdpHeader) {
        DDM_LOG(kIpsec, kError, "[%lu][Recv from IPSec failed][reason:shorter than a UDP header]");
        return Destroy(m);
    }
    const auto entry = g_stIPSCCOMMSockInterface.pfL2tpDataUp;
    if (entry == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Recv from IPSec failed][reason:no L2TP receive entry]");
        return Destroy(m);
    }
    (void)entry(m, static_cast<uint32_t>(m->ulTotalDataLength));
    return 0;
}

// A fragment: reassembly copies it, the caller's buffer is freed here.
uint32_t Reassemble(MBUF *m, size_t total) {
    std::vector<uint8_t> flat(total);
    if (MBUF_CopyDataFromMBufToBuffer(m, 0, total, flat.data()) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Recv from IPSec failed][reason:copy fragment error]");
        return Destroy(m);
    }
    (void)MBUF_Destroy(m);
    MBUF *whole = Defrag_IPDefrag(flat.data(), flat.size());
    if (whole == nullptr) {
        return 0;  // kept until the datagram is complete, or dropped by reassembly
    }
    return ToL2tp(whole);
}

}  // namespace

uint32_t RecvFromIPSec(MBUF *m, uint64_t /*length*/) {
    if (m == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Recv from IPSec failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // The packet's own length is the one to trust: the header is checked
    // against it before a field is used.
    const uint64_t packet_len = m->ulTotalDataLength;
    Ipv4Head head;
    const Ipv4Fault fault = ReadHead(m, &head);
    if (fault != Ipv4Fault::kNone) {
        DDM_LOG(kIpsec, kError, "[%lu][Recv from IPSec failed][reason:%s, %llu bytes]",
                Ipv4FaultText(fault), static_cast<unsigned long long>(packet_len));
        return Destroy(m);
    }
    if (head.proto != kProtoUdp) {
        DDM_LOG(kIpsec, kDebug, "[%lu][Recv from IPSec][protocol %u dropped, only UDP goes on]",
                static_cast<unsigned>(head.proto));
        return Destroy(m);
    }
    // Bytes behind the IPv4 datagram are not L2TP's.
    if (head.total < packet_len && MBUF_CutTail(m, packet_len - head.total) != 0) {
        return Destroy(m);
    }
    if ((head.frag & kFragReserved) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Recv from IPSec failed][reason:reserved fragment bit set]");
        return Destroy(m);
    }
    if ((head.frag & (kFragMore | kFragOffsetMask)) == 0) {
        return ToL2tp(m);
    }
    if ((head.frag & kFragDontFragment) != 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Recv from IPSec failed][reason:fragment with don't fragment set]");
        return Destroy(m);
    }
    return Reassemble(m, head.total);
}
