// The packet filter table: up to 20 named filters, each binding a virtual
// interface record to an event-loop channel, so that the channel manager
// reads packets from and writes frames to the interface like a socket.
// Open by name, initialise with option 10 (which creates the interface),
// bind as a read channel, close or exit at the end. Results are 0 for
// success and 1 for failure unless stated; log module 10 (DDM_MOD_NETF).
//
// The table has no lock: open, options, close and exit come from the
// connection path's thread, reads and writes from the event loop once the
// filter is bound; the channel id and kind are stored atomically, id first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/cswm/cswm_channel.h"
#include "sdk/tunnel/hostnet/vnic_info.h"

inline constexpr uint32_t NETF_FILTER_NUM = 20;
inline constexpr size_t NETF_FILTER_NAME_SIZE = 32;
inline constexpr uint32_t NETF_FILTER_VNIC = 2;
inline constexpr uint32_t NETF_NOT_FOUND = 0xFFFFFFFFu;

// Options of NETF_Filter_Setopt.
inline constexpr uint32_t NETF_OPT_ADDR = 1;   // two words: address, mask
inline constexpr uint32_t NETF_OPT_ROUTE = 5;  // a ROUTE_MODEL_S
inline constexpr uint32_t NETF_OPT_IOFD = 9;   // a VNIC_INFO_S
inline constexpr uint32_t NETF_OPT_INIT = 10;  // a NETF_VNIC_INIT_S

struct NETF_FILTER_S {
    cswm_channel stChannel;              // this layer writes only kind and chid
    uint32_t ulType;                     // NETF_FILTER_VNIC, or 0 in a free slot
    char szName[NETF_FILTER_NAME_SIZE];  // empty in a free slot
    VNIC_INFO_S *pstVnic;
};

// The data of option 10, network order.
struct NETF_VNIC_INIT_S {
    uint32_t ulIpAddr;
    uint32_t ulMask;
    uint32_t aulDns[3];
    uint32_t ulGateway;
    uint32_t aulWins[2];
};

extern NETF_FILTER_S g_astNetFilter[NETF_FILTER_NUM];

// The slot of that name (whatever the type, when it exists), or a new one
// for type 2 with a new interface record carrying the name; NULL for a
// NULL or invalid name, a full table, another type or no memory.
NETF_FILTER_S *NETF_Filter_Open(uint32_t type, const char *name);
uint32_t NETF_Filter_Setopt(NETF_FILTER_S *filter, uint32_t option, void *data);
// Bytes of the IP packet read / written, or -1.
int32_t NETF_Filter_Recv(NETF_FILTER_S *filter, uint8_t *buffer, uint32_t size);
int32_t NETF_Filter_Send(NETF_FILTER_S *filter, const uint8_t *frame, uint32_t length);
// Closes the interface, frees its record and clears the slot; a failed
// close leaves the slot for another try.
uint32_t NETF_Filter_Close(NETF_FILTER_S *filter);
// Exits the interface (close and DNS restore) and clears the slot in any case.
uint32_t NETF_Filter_Exit(NETF_FILTER_S *filter);
// Index of the slot with that name / of the first free slot, or NETF_NOT_FOUND.
uint32_t NETF_Filter_Find(const char *name);
uint32_t NETF_Filter_FindFree();
