// L2TP wire formats (RFC 2661) as this access concentrator writes and reads
// them: the control, data and AVP headers; the 28-byte IPv4 + UDP head that
// every L2TP datagram carries inside this system; the hidden AVP value
// (RFC 2661 section 4.3); the 16-bit sequence comparisons; the first check
// of a received control message and the lookups of its tunnel and call.
//
// Readers take the bytes they may read and never read past them: a header
// that does not fit is refused (result 0 or 1) with a log line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_types.h"

struct L2TP_CtrlHead {
    uint64_t ulMalformed;
    uint64_t ulT;
    uint64_t ulL;
    uint64_t ulS;
    uint64_t ulVersion;
    uint64_t ulLength;
    uint64_t ulTunnelID;
    uint64_t ulSessionID;
    uint64_t ulNs;
    uint64_t ulNr;
    int64_t lRandomVectorLen;  // -1: no Random Vector AVP seen yet
    uint8_t aucRandomVector[L2TP_RANDOM_VECTOR_MAX];
};

struct L2TP_PayloadHead {
    uint64_t ulMalformed;
    uint64_t ulT;
    uint64_t ulL;
    uint64_t ulS;
    uint64_t ulO;
    uint64_t ulP;
    uint64_t ulVersion;
    uint64_t ulLength;
    uint64_t ulTunnelID;
    uint64_t ulSessionID;
    uint64_t ulNs;
    uint64_t ulNr;
    uint64_t ulOffsetSize;
    uint64_t ulReserved;
};

struct L2TP_AvpHead {
    uint64_t ulMalformed;  // a reserved bit was set (reader only)
    uint64_t ulM;
    uint64_t ulH;
    uint64_t ulLength;  // whole AVP, header included
    uint64_t ulVendorID;
    uint64_t ulAttrType;
};

// --- Headers -----------------------------------------------------------------
// Writes a data header into room bytes: its length, or 0 when it does not fit.
uint64_t L2TP_PutPayloadHead(uint8_t *header, size_t room, const L2TP_PayloadHead *record);
// Parses a data header: its length with the offset padding, or 0 when the
// bytes do not hold it.
uint64_t L2TP_GetPayloadHead(const uint8_t *header, size_t length, L2TP_PayloadHead *record);
uint64_t L2TP_GetPayloadHeadLenFromHead(const L2TP_PayloadHead *record);
// The header length from the raw header with P, S and, with S, Ns and Nr;
// 0 when the bytes do not hold the header.
uint64_t L2TP_GetPayloadHeaderLenPF(const uint8_t *header, size_t length, uint64_t *p, uint64_t *s,
                                    uint64_t *ns, uint64_t *nr);
uint32_t L2TP_GetIDFromPayloadHead(const uint8_t *header, size_t length, uint16_t *tunnel_id,
                                   uint16_t *session_id);
// 12, or 0 when fewer than 12 bytes are given.
uint64_t L2TP_GetCtrlMsgHead(const uint8_t *header, size_t length, L2TP_CtrlHead *record);
// 6, or 0 when fewer than 6 bytes are given.
uint64_t L2TP_GetAVPHead(const uint8_t *avp, size_t length, L2TP_AvpHead *record);

// Ns and Nr into a built datagram (the L2TP header 28 bytes into the data).
uint32_t L2TP_PutNsNr(uint64_t ns, uint64_t nr, MBUF *packet);
// The 28-byte head of a control datagram, UDP checksum included.
void L2TP_PutIPUDPHead(const L2TP_Tunnel *tunnel, uint64_t total_length, MBUF *packet);
// The same for a data datagram, UDP checksum 0 (none, RFC 768).
void L2TP_PutNoCksIPHead(const L2TP_Tunnel *tunnel, uint64_t total_length, MBUF *packet);
// Takes the current IPv4 identification and advances it, skipping 0.
uint16_t L2TP_NextIPHeadID();

// Writes one hidden AVP (header and hidden value) at *cursor: the bytes
// written, 0 for a value longer than L2TP_HIDDEN_VALUE_MAX or a missing
// argument. The caller has set M, H and the attribute type in head.
uint64_t L2TP_PutHiddenValue(const L2TP_Tunnel *tunnel, L2TP_AvpHead *head, uint8_t **cursor,
                             const uint8_t *value, uint64_t value_length,
                             const uint8_t *random_vector, uint64_t random_vector_length,
                             uint64_t *message_length);
// The padded length of a hidden value of n bytes (RFC 2661 section 4.3).
uint64_t L2TP_HiddenPaddedLength(uint64_t n);

// --- Sequence numbers ------------------------------------------------------------
// Steps from b forward to a when at most 128, else -1 (RFC 2661 section 5.8).
int64_t L2TP_Compare(uint64_t a, uint64_t b);
// The signed 16-bit serial difference a - b.
int64_t L2TP_Mod_Compare(uint64_t a, uint64_t b);

// --- Checks and lookups (packet data start at the L2TP header) -----------------
uint32_t L2TP_CheckCtrlMsg(const MBUF *packet);
uint32_t L2TP_GetPTunnelFromCtrl(const MBUF *packet, L2TP_Tunnel **tunnel);
uint32_t L2TP_GetPCallFromCtrl(const MBUF *packet, L2TP_Call **call);
uint16_t L2TP_RemoteTunnelNumberToControlDescriptorp(uint64_t peer_tunnel_id, L2TP_Tunnel **tunnel);

// The first block's data and its length; null for a null packet.
const uint8_t *L2TP_FirstBlock(const MBUF *packet, size_t *length);
