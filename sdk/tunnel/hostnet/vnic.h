// Virtual interfaces of the host network layer: a table of up to 32
// interfaces by name with their tunnel descriptor and state, bringing one
// up, giving it its address, moving packets between its tunnel descriptor
// and the packet filter, closing it, and the made-up hardware address of
// the tunnel's DHCP client. Results are 0 for success and 1 for failure
// unless stated; log module 14 (DDM_MOD_VNIC).
//
// On Linux an interface is a TUN device (/dev/net/tun) whose descriptor
// carries each packet behind the 4-byte packet-information header of the
// TUN driver: 16-bit flags, then the packet's ethertype (0x0800 IPv4,
// 0x86DD IPv6) in network order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/tunnel/hostnet/vnic_info.h"

inline constexpr uint32_t VNIC_MAP_SIZE = 32;
inline constexpr uint32_t VNIC_NOT_FOUND = 0xFFFFFFFFu;
inline constexpr uint32_t VNIC_STATE_NONE = 0;
inline constexpr uint32_t VNIC_STATE_ACTIVE = 2;
inline constexpr uint32_t VNIC_STATE_DOWN = 3;
// Kinds of VNIC_Set_Ioctl.
inline constexpr uint32_t VNIC_IOCTL_ADDR = 1;
inline constexpr uint32_t VNIC_IOCTL_DSTADDR = 2;
inline constexpr uint32_t VNIC_IOCTL_ADDR_MASK = 3;
inline constexpr size_t VNIC_TUN_HEADER_SIZE = 4;
// Frames handed to VNIC_Filter_Send start with a link header that is not sent.
inline constexpr size_t VNIC_LINK_HEADER_SIZE = 14;
inline constexpr size_t VNIC_MAC_SIZE = 6;

extern VNIC_INFO_S g_astVnicMap[VNIC_MAP_SIZE];

// Index of the first entry with that (non-empty) name; VNIC_NOT_FOUND for
// none or a NULL or empty name.
uint32_t VNIC_Find_Vnic(const char *name);

// Creates the TUN interface named by the record (or one named by the kernel
// when the name is empty), stores name, descriptor and channel descriptor
// in a table entry and in the record; when the record holds an address, the
// interface also gets that address and mask (a mask of 0 counts as
// 255.255.255.255) and is brought up. 0, or 1 with nothing left behind.
uint32_t VNIC_Init_Vic(VNIC_INFO_S *vnic);
// Copies the table entry's state, and its descriptor when active, into the
// record; 1 for an empty name, a name not in the table or an entry of state 0.
uint32_t VNIC_Get_Vnic_Info(VNIC_INFO_S *vnic);
// Copies the table entry's descriptor into the record; 0. 1 for NULL, an
// empty name or a name not in the table.
uint32_t VNIC_Get_Iofd(VNIC_INFO_S *vnic);
// Brings the interface up once (IFF_UP); record and entry become active.
uint32_t VNIC_Nic_Active(VNIC_INFO_S *vnic);
// (old flags AND NOT clear) OR set, with the interface requests.
uint32_t VNIC_Set_Flags(VNIC_INFO_S *vnic, uint16_t set, uint16_t clear);
// 2 when the host has an interface of that name that is up, 3 when it is
// down, 0 when there is none or the interface list cannot be read.
uint32_t VNIC_Get_State(const VNIC_INFO_S *vnic);
// Interface address and destination address requests on the socket.
uint32_t VNIC_Set_Ip(int32_t sock, const char *name, const uint32_t *address);
uint32_t VNIC_Set_Dst(int32_t sock, const char *name, const uint32_t *address);
// Kind 1: address; kind 2: destination (one 32-bit word); kind 3: address
// and mask (two words), the address made the interface's one IPv4 address
// with the mask's prefix (a non-contiguous or zero mask is refused).
uint32_t VNIC_Set_Ioctl(VNIC_INFO_S *vnic, uint32_t kind, const void *data);
// Closes the table entry's descriptor (the TUN interface goes with it) and
// clears the entry; 1 for NULL, an empty name or a name not in the table.
uint32_t VNIC_Nic_Close(VNIC_INFO_S *vnic);
// VNIC_Nic_Close, then NETF_RestoreDNS; the close result; 1 for NULL.
uint32_t VNIC_Exit(VNIC_INFO_S *vnic);
// One packet from / to the interface, activating it first if needed.
// Bytes of the IP packet, or -1.
int32_t VNIC_Filter_Recv(VNIC_INFO_S *vnic, uint8_t *buffer, uint32_t size);
int32_t VNIC_Filter_Send(VNIC_INFO_S *vnic, const uint8_t *frame, uint32_t length);

// One packet on a tunnel descriptor behind its header; the packet's bytes
// (header not counted), 0 when only header bytes moved, or -1. A read whose
// packet did not fit the buffer is -1: a cut packet is never handed on.
int32_t NETF_TUN_Read(int32_t fd, uint8_t *buffer, uint32_t size);
int32_t NETF_TUN_Write(int32_t fd, const uint8_t *packet, uint32_t length);
// n of 0 or below unchanged; 1 to 4 give 0; above 4 give n - 4.
int32_t NETF_TUN_Modify_Header(int32_t n);

// Dotted text of a network-order address; 1 for a NULL buffer or one too small.
uint32_t VNIC_LongAddrToStr(uint32_t address, char *text, uint32_t size);
// 00 FF and four VNIC_Random characters; 1 for NULL, else 0.
uint32_t VNIC_Get_VnicMac(uint8_t *mac);
// One character of 0-9, A-F, a-f from /dev/random and the engine clock.
char VNIC_Random();
// The hardware address of the interface that holds the IPv4 address
// (network order); 0 with it in mac, 1 when no interface holds it.
uint32_t NIC_Get_MacAddress(uint32_t address, uint8_t *mac);
