// One virtual interface of the host network layer, as the interface table
// and the packet filter keep it. Addresses are 32-bit in network order.
#pragma once

#include <cstdint>

inline constexpr uint32_t VNIC_NAME_SIZE = 32;
inline constexpr uint32_t VNIC_DNS_NUM = 3;
inline constexpr uint32_t VNIC_WINS_NUM = 2;

struct VNIC_INFO_S {
    uint32_t ulIpAddr;
    uint32_t ulMask;
    int32_t iIoFd;     // the interface's tunnel (I/O) descriptor
    uint32_t ulState;  // 0 not active, 2 active
    char szName[VNIC_NAME_SIZE];
    int32_t iChannelFd;  // what the packet filter gives the event loop as channel id
    uint32_t aulDns[VNIC_DNS_NUM];
    uint32_t aulWins[VNIC_WINS_NUM];
    uint32_t ulGateway;
};
