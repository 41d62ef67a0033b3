// Route table of the host network layer: the host's IPv4 routes as a list of
// ROUTE_ENTRY_S, adding and deleting one route, an undo journal of every
// route the client added or deleted, and the address tests of the route
// models. Results are 0 for success and 1 for failure unless stated.
// Log lines go to module 15 (DDM_MOD_ROUTE).
//
// One caller at a time: the journal and the table reads belong to the
// thread that runs the connection path (the tunnel or the L2TP/IPsec
// controller). Each change runs inside the privilege bracket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sdk/tunnel/hostnet/route_entry.h"

// Undo journal: copies of the routes the client created and of the routes
// it removed, oldest first. ROUTE_Restore_RouteTable empties both.
extern ROUTE_ENTRY_S *g_pstAddRouteHead;
extern ROUTE_ENTRY_S *g_pstAddRouteTail;
extern ROUTE_ENTRY_S *g_pstDelRouteHead;
extern ROUTE_ENTRY_S *g_pstDelRouteTail;

// Reads the host's IPv4 main routing table; on 0 *head is a new list in
// table order (NULL when the table has no IPv4 route). 1 on failure, with
// "[Get CurRoute failed][reason:...]". Free the list with ROUTE_Free_Route.
uint32_t ROUTE_Get_CurRoute(ROUTE_ENTRY_S **head);
// Frees a whole list (each entry zeroed first); 0.
uint32_t ROUTE_Free_Route(ROUTE_ENTRY_S *head);

// --- BSD routing-table dump (extended messages, NET_RT_DUMP2) -------------
// Kept for the records it carries; every length is checked before a read.

inline constexpr size_t ROUTE_RTMSG2_HDR_SIZE = 92;  // header before the address block
inline constexpr uint32_t ROUTE_RTAX_MAX = 8;        // address kinds in a message
inline constexpr size_t ROUTE_SOCKADDR_RECORD_SIZE = 256;
// ROUTE_Get_RtEntry / ROUTE_Get_RtAddrs: the message breaks its own lengths.
inline constexpr uint32_t ROUTE_RTMSG_BAD = 2;

// One address of a message: its record (sa_len bytes, starting with sa_len)
// inside the message, or empty when the presence bit is clear.
struct ROUTE_RTADDR_S {
    const uint8_t *pucData;
    size_t ulLen;
};

// Splits an address block: for each presence bit of `addrs`, in the order
// destination, gateway, mask, clone mask, interface, interface address,
// author, broadcast, the record at the current position, which then moves
// on by its length rounded up to 4 (4 for a length of 0). 0 on success;
// 1 for a NULL block or array; ROUTE_RTMSG_BAD when a record or its padding
// runs past the block.
uint32_t ROUTE_Get_RtAddrs(uint32_t addrs, const uint8_t *block, size_t len,
                           ROUTE_RTADDR_S out[ROUTE_RTAX_MAX]);
// Decodes one message of exactly `len` bytes (its own length field must say
// the same). 0 when the entry was filled; 1 when the message is skipped
// (cloned from a cloning parent, IPv6, no destination); ROUTE_RTMSG_BAD when
// it is malformed (logged). A NULL argument gives ROUTE_RTMSG_BAD.
uint32_t ROUTE_Get_RtEntry(const uint8_t *msg, size_t len, ROUTE_ENTRY_S *entry);
// Walks a whole dump message by message. 0 with the list of decoded routes
// in *head; 1 when a message is malformed (the list is freed, *head NULL).
uint32_t ROUTE_Parse_RtDump(const uint8_t *dump, size_t len, ROUTE_ENTRY_S **head);
// 1 when the destination record is an IPv4 default (family 2, address 0)
// and the mask record is present with address 0 or length byte 0. Both
// records are ROUTE_SOCKADDR_RECORD_SIZE bytes; a NULL mask gives 0.
uint32_t ROUTE_Is_Default_Route(const uint8_t *dest_record, const uint8_t *mask_record);

// --- Command texts -----------------------------------------------------
// The route tool's command line for an entry, as the layer logs it.

enum class RouteCmdKind { Add, AddDefault, Delete, DeleteDefault };
inline constexpr size_t ROUTE_CMD_SIZE = 512;
inline constexpr size_t ROUTE_GWPART_SIZE = 64;
// 0 with the text in buf; 1 for a NULL argument, a buffer below
// ROUTE_CMD_SIZE or a link-level gateway whose address lies past the kept
// record.
uint32_t ROUTE_Format_Cmd(RouteCmdKind kind, const ROUTE_ENTRY_S *entry, char *buf, size_t size);

// --- Changes -------------------------------------------------------------
// Names and masks are checked first: an interface name that is not a valid
// name, or a non-contiguous mask on a net route, is refused (1, logged).

// Creates the route; 0 when it now exists (created, or already there), 1
// when it could not be made.
uint32_t ROUTE_Add_Route(const ROUTE_ENTRY_S *entry);
// The default-route form of ROUTE_Add_Route, for a caller inside the bracket.
uint32_t ROUTE_Add_DefaultRoute(const ROUTE_ENTRY_S *entry);
// Removes the route; 0 when it was removed, 1 when it was not there or
// could not be removed.
uint32_t ROUTE_Del_Route(const ROUTE_ENTRY_S *entry);
// The default-route form of ROUTE_Del_Route, for a caller inside the bracket.
uint32_t ROUTE_Del_DefaultRoute(const ROUTE_ENTRY_S *entry);

// ROUTE_Add_Route, recording the route only when this call created it (a
// route that was already there is not the client's to remove).
uint32_t ROUTE_Add_Route_Append(const ROUTE_ENTRY_S *entry);
// As ROUTE_Add_Route_Append, with up to 20 attempts while the add fails.
uint32_t ROUTE_Add_Route_Ex(const ROUTE_ENTRY_S *entry);
// ROUTE_Del_Route, recording the route only when this call removed it. A
// failed delete logs "[del route to %08x failed]" and gives 1.
uint32_t ROUTE_Del_Route_Append(const ROUTE_ENTRY_S *entry);
// Append a copy to the journal; 1 when the copy cannot be allocated.
uint32_t ROUTE_Append_AddList(const ROUTE_ENTRY_S *entry);
uint32_t ROUTE_Append_DelList(const ROUTE_ENTRY_S *entry);

// Undoes every recorded change, newest first: a created route is deleted, a
// removed route is added again. Both journals are replayed and emptied
// whatever they hold. 0 when every step succeeded (a created route already
// gone, or a removed route already back, counts as done); 1 otherwise.
uint32_t ROUTE_Restore_RouteTable();

// --- Address tests -------------------------------------------------------

// 1 when the low 32 bits are equal.
uint32_t ROUTE_Equal(uint64_t a, uint64_t b);
// Dotted text of the low 32 bits (network order); 1 for a NULL buffer or
// one too small for the text.
uint32_t ROUTE_LongAddrToStr(uint64_t address, char *text, size_t size);
// 0 for a classful directed broadcast (all host bits of the classful net
// set) or an address outside classes A to C (0, 127, 224 and above), else 1.
uint32_t ROUTE_BroadCast_Judge(uint64_t address);
// Overlap of two nets (a mask of 0 counts as 255.255.255.255): -1 apart,
// 3 net 1 contains net 2, 4 net 1 lies inside net 2, 5 same mask.
int32_t ROUTE_Test_NetCollision(uint64_t addr1, uint64_t mask1, uint64_t addr2, uint64_t mask2);
// The prefix length of a contiguous mask (network order); -1 when its one
// bits are not contiguous from the top.
int32_t ROUTE_Mask_PrefixLen(uint32_t mask);
