// The AVPs this access concentrator sends (RFC 2661 section 4.4), the
// control header writer, tunnel authentication (Challenge and Challenge
// Response, RFC 2661 section 4.2 and 5.1.1), the restoration of hidden AVP
// values (section 4.3) and the MD5 the layer uses.
//
// Builders write at *position and advance both *position and *length (the
// running datagram length, 40 before the first AVP). A control packet holds
// L2TP_CTRL_PACKET_LEN bytes from its start: a builder whose AVP would not
// fit, or whose value is refused, writes nothing and returns 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/l2tp_ppp/l2tp/l2tp_types.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_wire.h"

// Names printed when a Message Type or Result Code AVP is put.
extern const char *const g_szMsgTypeString[L2TP_MSG_TYPE_MAX + 1];
extern const char *const g_szResultCodeString[12];

uint64_t L2TP_PutAVPHead(uint8_t *position, const L2TP_AvpHead *head);

uint32_t L2TP_AvpMessageType(uint8_t **position, uint64_t *length, uint16_t type);
uint32_t L2TP_AvpResultCode(uint8_t **position, uint64_t *length, uint16_t result);
uint32_t L2TP_AvpProtocolVersion(uint8_t **position, uint64_t *length);
uint32_t L2TP_AvpFramingCapability(uint8_t **position, uint64_t *length, uint8_t value);
uint32_t L2TP_AvpHostName(uint8_t **position, uint64_t *length, const char *name);
uint32_t L2TP_AvpVendorName(uint8_t **position, uint64_t *length, const char *name);
uint32_t L2TP_AvpTunnelID(uint8_t **position, uint64_t *length, uint16_t id);
uint32_t L2TP_AvpRecvWinSize(uint8_t **position, uint64_t *length, uint16_t window);
uint32_t L2TP_AvpTunnelChallenge(uint8_t **position, uint64_t *length, L2TP_Tunnel *tunnel);
uint32_t L2TP_AvpTunnelResponse(uint8_t **position, uint64_t *length, uint8_t message_type,
                                L2TP_Tunnel *tunnel);
uint32_t L2TP_AvpCallID(uint8_t **position, uint64_t *length, uint16_t id);
uint32_t L2TP_AvpCallSerialnum(uint8_t **position, uint64_t *length, uint32_t serial);
uint32_t L2TP_AvpBearerType(uint8_t **position, uint64_t *length, uint32_t type);
uint32_t L2TP_AvpFramingType(uint8_t **position, uint64_t *length, uint32_t type);
uint32_t L2TP_AvpDialedNum(uint8_t **position, uint64_t *length, const char *number);
uint32_t L2TP_AvpTxconnectSpeed(uint8_t **position, uint64_t *length, uint32_t bps);
uint32_t L2TP_AvpPhyChannelnum(uint8_t **position, uint64_t *length, uint32_t channel);
uint32_t L2TP_AvpInitialReceivedLcpConfreq(uint8_t **position, uint64_t *length,
                                           const uint8_t *confreq, uint64_t n);
uint32_t L2TP_AvpLastSendLcpConfreq(uint8_t **position, uint64_t *length, const uint8_t *confreq,
                                    uint64_t n);
uint32_t L2TP_AvpLastReceivedLcpConfreq(uint8_t **position, uint64_t *length,
                                        const uint8_t *confreq, uint64_t n);
uint32_t L2TP_AvpProxyAuthenType(uint8_t **position, uint64_t *length, uint16_t type);
uint32_t L2TP_AvpProxyAuthenName(uint8_t **position, uint64_t *length, const char *name);
uint32_t L2TP_AvpProxyAuthenChallenge(uint8_t **position, uint64_t *length,
                                      const uint8_t *challenge, uint64_t n);
uint32_t L2TP_AvpProxyAuthenID(uint8_t **position, uint64_t *length, uint16_t id);
uint32_t L2TP_AvpProxyAuthenResponse(uint8_t **position, uint64_t *length, const uint8_t *response,
                                     uint64_t n);
// 32 random bytes, also copied into random_vector (32 bytes) for the hidden
// AVPs that follow in the same message.
uint32_t L2TP_AvpRandomVector(uint8_t **position, uint64_t *length, uint8_t *random_vector);
uint32_t L2TP_AvpPrivateGroupID(uint8_t **position, uint64_t *length, uint32_t group);
uint32_t L2TP_AvpRxconnectSpeed(uint8_t **position, uint64_t *length, uint32_t bps);
uint32_t L2TP_AvpSeqnumRequired(uint8_t **position, uint64_t *length);

// Control header: T, L, S, version 2, Ns = Nr = 0; length is the datagram
// length, the header takes it minus the 28-byte head. Both return 12.
uint64_t L2TP_MakeCtrlMsgPacket(uint8_t *position, uint64_t length, uint16_t tunnel_id,
                                uint16_t session_id);
uint64_t L2TP_PutCtrlMsgHead(uint8_t *position, const L2TP_CtrlHead *head);

// A fresh random challenge of length bytes (16 are sent): 0, or 1 when the
// random source failed (the record is then not marked in use).
uint32_t L2TP_MakeChallenge(L2TP_Challenge *record, uint64_t length);
// response = MD5(message type byte || secret || challenge).
uint32_t L2TP_GetChallengeRes(L2TP_Challenge *record);

// Restores a hidden AVP whose hidden part (head->ulLength - 6 bytes) starts at
// value; room is what the message holds from value on. output takes at most
// L2TP_AVP_VALUE_MAX bytes. 0, or 1 when refused.
uint32_t L2TP_GetOriginalValue(const L2TP_Tunnel *tunnel, const L2TP_AvpHead *head,
                               const L2TP_CtrlHead *ctrl, const uint8_t *value, size_t room,
                               uint8_t *output, uint64_t *output_length);

uint32_t L2TP_MD5(const uint8_t *data, uint8_t *digest, uint64_t length);
// MD5(0, type low byte, secret, random vector): the first hidden-AVP digest.
void L2TP_HiddenFirstDigest(uint16_t type, const uint8_t *secret, size_t secret_length,
                            const uint8_t *random_vector, uint64_t random_vector_length,
                            uint8_t digest[16]);
// MD5(secret, cipher block): the digest of the next block.
void L2TP_HiddenNextDigest(const uint8_t *secret, size_t secret_length, const uint8_t *block,
                           uint8_t digest[16]);

void L2TP_Debug_Print(const char *format, ...) __attribute__((format(printf, 1, 2)));
