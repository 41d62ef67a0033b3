/*
 * Runs one datagram through the IKE's NAT-T socket handler, with stub receivers that trap when
 * what they get does not fit the input size kept in g_size.
 */
#include "sdk/ipsc/fuzz/sockets/ipsc_sock_entry.h"

#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/ipsc/sockets/ipsc_ike_sock.h"

namespace {

size_t g_size = 0;

uint32_t ike_up(uint8_t *data, uint32_t len) {
    // An IKE message must arrive without its four-byte marker: 104 bytes in, 100 here.
    if (len + 4 != g_size) {
        __builtin_trap();
    }
    (void)VOS_Free(data);
    return 0;
}

uint32_t esp_up(MBUF *m, uint32_t hlen) {
    uint8_t hdr[20];
    // ESP must arrive behind a 20-byte IPv4 header with protocol 50 and a checksum that verifies
    // to 0.
    if (hlen != 20 || m->ulTotalDataLength != g_size + 20 ||
        MBUF_CopyDataFromMBufToBuffer(m, 0, 20, hdr) != 0 || hdr[9] != 50 ||
        IN_CksumBuffer(hdr, 20) != 0) {
        __builtin_trap();
    }
    (void)MBUF_Destroy(m);
    return 0;
}

}  // namespace

int ipsc_nat_sock_entry(const uint8_t *data, size_t size) {
    g_size = size;
    IPSC_COMM_SOCK_INTERFACE_S table{esp_up, ike_up, nullptr};
    (void)IPSC_COMM_SockRecvInterfaceInit(&table);
    IPSC_SockInfo record{};
    record.stPeer.uiAddr = 0x010012c6;
    record.stLocal.uiAddr = 0x020012c6;
    // Capped so the signed length cannot turn negative.
    int rc = static_cast<int>(IKE_NATSock_Handler(
        data, static_cast<int32_t>(size > 0x7fffffff ? 0x7fffffff : size), &record));
    g_stIPSCCOMMSockInterface = IPSC_COMM_SOCK_INTERFACE_S{};
    return rc;
}
