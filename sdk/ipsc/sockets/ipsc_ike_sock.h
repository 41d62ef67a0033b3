// The IKE's two sockets (UDP 500 from local port 1524, UDP 4500 from local
// port 5524) as the IKE task starts and stops them, and what happens to
// every datagram received on them: IKE messages go to the IKE; on UDP 4500
// a datagram that does not start with the non-ESP marker is ESP in UDP
// (RFC 3948) and goes to the IPsec data plane as an IPv4 packet.
#pragma once

#include <cstdint>

#include "sdk/ipsc/sockets/ipsc_sock.h"

uint32_t IKE_TaskRun_Init();
void IKE_TaskRun_UnInit();
uint32_t IKE_Sock_RecvCbInit();
uint32_t IKE_NATSock_RecvCbInit();
int32_t IKE_Sock_RecvCB(uint32_t chid, uint32_t events, void *record);
int32_t IKE_NATSock_RecvCB(uint32_t chid, uint32_t events, void *record);
uint32_t IKE_Sock_Handler(const uint8_t *data, int32_t len, IPSC_SockInfo *record);
uint32_t IKE_NATSock_Handler(const uint8_t *data, int32_t len, IPSC_SockInfo *record);
// Wires IPSC_SendPacket into the IKE's outward entries and the IKE's
// IKE_ProcessDataUp into entry 1 of the receive dispatch.
void IPSC_COMM_RegisterIke();
// Tests: the identification counter of the ESP hand-off back to 1000.
void IKE_NATSock_ResetIpId();
