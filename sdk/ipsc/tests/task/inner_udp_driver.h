// The inner-UDP driver: stands where L2TP stands on the data plane. It sends
// UDP datagrams from the local L2TP port to the peer's through
// IPSEC_ProcessDataDown and takes what RecvFromIPSec hands up through entry 2
// of the receive dispatch, checking that each is one whole IPv4/UDP datagram.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "sdk/ipsc_base/mbuf/mbuf.h"

namespace pelk::ipsec::task_test {

struct InnerDatagram {
    uint32_t src = 0;  // network order
    uint32_t dst = 0;  // network order
    uint16_t sport = 0;
    uint16_t dport = 0;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> packet;  // the whole IPv4 packet as delivered
    uint32_t told_len = 0;        // the length L2TP was told
};

class InnerUdpDriver {
public:
    // Installs itself as entry 2 of the receive dispatch.
    InnerUdpDriver(uint32_t local, uint32_t peer, uint16_t port = 1701);
    ~InnerUdpDriver();
    InnerUdpDriver(const InnerUdpDriver &) = delete;
    InnerUdpDriver &operator=(const InnerUdpDriver &) = delete;

    // One datagram to the peer: IPSEC_ProcessDataDown's result (0 sent).
    uint32_t Send(const std::vector<uint8_t> &payload);
    // Datagrams received since the last call.
    std::vector<InnerDatagram> Take();
    // Deliveries that were not whole IPv4/UDP datagrams.
    size_t Malformed();

private:
    static uint32_t Receive(MBUF *m, uint32_t len);
    uint32_t local_;
    uint32_t peer_;
    uint16_t port_;
    uint16_t next_id_ = 1;
};

}  // namespace pelk::ipsec::task_test
