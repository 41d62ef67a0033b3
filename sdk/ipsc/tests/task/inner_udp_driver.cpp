/*
 * Plays L2TP's part for the tests. Sending builds one IPv4/UDP packet, numbers and checksums it
 * and passes it to IPSEC_ProcessDataDown. Deliveries come back through a static callback that
 * parses the packet and either queues it or counts it as malformed. Queue and counter are globals
 * under g_mu, shared by successive drivers, so the constructor empties both and just one driver
 * should be live at a time.
 */
#include "sdk/ipsc/tests/task/inner_udp_driver.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/ipsec/fuzz/io/ipsec_io_fuzz_entry.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsc/sockets/ipsc_sock.h"

namespace pelk::ipsec::task_test {
namespace {

std::mutex g_mu;
std::vector<InnerDatagram> g_received;
size_t g_malformed = 0;

bool Parse(const std::vector<uint8_t> &packet, InnerDatagram *out) {
    pelk::ByteReader r(packet.data(), packet.size());
    uint8_t vhl = 0;
    uint8_t skip8 = 0;
    uint16_t total = 0;
    uint16_t id = 0;
    uint16_t frag = 0;
    uint8_t proto = 0;
    uint16_t sum = 0;
    uint16_t ulen = 0;
    if (!r.read_u8(vhl) || !r.read_u8(skip8) || !r.read_u16be(total) || !r.read_u16be(id) ||
        !r.read_u16be(frag) || !r.read_u8(skip8) || !r.read_u8(proto) || !r.read_u16be(sum)) {
        return false;
    }
    const size_t hlen = static_cast<size_t>(vhl & 0x0F) * 4;
    // 0xBFFF covers every fragment bit but don't fragment: 0x4000 passes, 0x2000 (more fragments)
    // fails. A header summed with its own checksum in place gives 0 when intact.
    if ((vhl >> 4) != 4 || hlen < 20 || total != packet.size() || proto != 17 ||
        (frag & 0xBFFF) != 0 || IN_CksumBuffer(packet.data(), hlen) != 0) {
        return false;
    }
    std::memcpy(&out->src, packet.data() + 12, 4);
    std::memcpy(&out->dst, packet.data() + 16, 4);
    // Twelve bytes are read by now, so a 20-byte header leaves 8 to skip before the ports. The UDP
    // checksum is read but not compared.
    if (!r.skip(hlen - 12) || !r.read_u16be(out->sport) || !r.read_u16be(out->dport) ||
        !r.read_u16be(ulen) || !r.read_u16be(sum) || ulen != total - hlen) {
        return false;
    }
    out->payload.assign(packet.begin() + static_cast<std::ptrdiff_t>(hlen + 8), packet.end());
    return true;
}

}  // namespace

InnerUdpDriver::InnerUdpDriver(uint32_t local, uint32_t peer, uint16_t port)
    : local_(local), peer_(peer), port_(port) {
    // Take locks g_mu itself, so it has to run before the guard below; the mutex is not recursive.
    g_stIPSCCOMMSockInterface.pfL2tpDataUp = Receive;
    (void)Take();
    const std::lock_guard lock(g_mu);
    g_malformed = 0;
}

InnerUdpDriver::~InnerUdpDriver() {
    g_stIPSCCOMMSockInterface.pfL2tpDataUp = nullptr;
}

uint32_t InnerUdpDriver::Send(const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> p = testing::UdpPacket(local_, peer_, port_, port_, payload);
    p[4] = static_cast<uint8_t>(next_id_ >> 8);
    p[5] = static_cast<uint8_t>(next_id_);
    ++next_id_;
    // The new id changes the header, so its checksum is redone with the field zeroed first.
    p[10] = 0;
    p[11] = 0;
    const uint16_t sum = IN_CksumBuffer(p.data(), 20);
    std::memcpy(&p[10], &sum, 2);
    return IPSEC_ProcessDataDown(testing::ToMbuf(p), 0);
}

std::vector<InnerDatagram> InnerUdpDriver::Take() {
    const std::lock_guard lock(g_mu);
    std::vector<InnerDatagram> out = std::move(g_received);
    g_received.clear();
    return out;
}

size_t InnerUdpDriver::Malformed() {
    const std::lock_guard lock(g_mu);
    return g_malformed;
}

uint32_t InnerUdpDriver::Receive(MBUF *m, uint32_t len) {
    InnerDatagram d;
    // The bytes are copied out before the MBUF, which this callback owns, is destroyed.
    d.packet = testing::Flat(m);
    d.told_len = len;
    (void)MBUF_Destroy(m);
    const bool ok = Parse(d.packet, &d);
    const std::lock_guard lock(g_mu);
    if (!ok) {
        ++g_malformed;
        return 1;
    }
    g_received.push_back(std::move(d));
    return 0;
}

}  // namespace pelk::ipsec::task_test
