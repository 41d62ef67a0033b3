// The client sides of PAP (RFC 1334, protocol 0xC023) and CHAP with MD5
// (RFC 1994, protocol 0xC223).
#pragma once

#include <cstdint>

#include "sdk/l2tp_ppp/ppp/ppp_types.h"

inline constexpr uint32_t PPP_AUTH_LOWER_UP = 0;
inline constexpr uint32_t PPP_AUTH_LOWER_DOWN = 2;

// --- PAP ---------------------------------------------------------------------------------
void PPP_PAP_Init(PPP_Info *cb);
void PPP_PAP_ReceiveEventFromCore(PPP_Info *cb, uint32_t event);
void PPP_PAP_ReceivePacket(PPP_Info *cb, uint8_t *buffer, uint8_t *data, uint32_t length);
void PPP_PAP_ClientLowerUp(PPP_Info *cb);
void PPP_PAP_LowerDown(PPP_Info *cb);
void PPP_PAP_SendAuthReq(PPP_Info *cb);
void PPP_PAP_DeleteTimer(PPP_Info *cb);
void PPP_PAP_SendAuthReqTimeout(PPP_Info *cb);

// --- CHAP --------------------------------------------------------------------------------
void PPP_CHAP_Init(PPP_Info *cb);
void PPP_CHAP_ReceiveEventFromCore(PPP_Info *cb, uint32_t event);
void PPP_CHAP_ReceivePacket(PPP_Info *cb, uint8_t *buffer, uint8_t *data, uint32_t length);
void PPP_CHAP_ClientLowerUp(PPP_Info *cb);
void PPP_CHAP_LowerDown(PPP_Info *cb);
void PPP_CHAP_DeleteTimer(PPP_Info *cb);
void PPP_CHAP_SendResponse(PPP_Info *cb);
void PPP_CHAP_ResponseTimeout(PPP_Info *cb);
// MD5(identifier || secret || challenge) into digest (16 bytes): 0, or 1 when
// the digest could not be computed.
uint32_t PPP_CHAP_Digest(uint8_t identifier, const uint8_t *secret, uint32_t secret_length,
                         const uint8_t *challenge, uint32_t challenge_length, uint8_t *digest);
