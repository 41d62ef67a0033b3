// The IPsec data plane's face towards the engine: the module entries the
// controller and its task adapter call, the PF_KEY request entry the IKE
// calls, and the outbound and inbound packet paths (tunnel-mode ESP inside
// UDP, RFC 3948).
#pragma once

#include <cstdint>

#include "sdk/ipsc_base/base/pfkey_records.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/ipsec/sadb/ipsec_state.h"

// An up-call registration: type 0 complete, 1 notify, 2 receive data.
struct IPSEC_MSG_REG_S {
    uint64_t ulType;
    void *pfCallback;
};
inline constexpr uint64_t IPSEC_REG_COMPLETE = 0;
inline constexpr uint64_t IPSEC_REG_NOTIFY = 1;
inline constexpr uint64_t IPSEC_REG_RECV_DATA = 2;

// The two slots IPSEC_Init fills towards the rest of the engine: the
// controller sockets' send and the IKE's PF_KEY notice handler. The engine's
// wiring binds them once before the first IPSEC_Init.
void IPSEC_BindOuter(IPSEC_SEND_FN send, IPSEC_PFKEY_NOTICE_FN pfkey_notice);

uint32_t IPSEC_Init(const IPSEC_CFG_S *cfg);
uint32_t IPSEC_Release();
// An inbound IPv4 packet and its header length; the packet passes to the
// data plane in every case.
uint32_t IPSEC_ProcessDataUp(MBUF *m, uint64_t hlen);
// An L2TP datagram (a whole IPv4 packet); the packet passes to the data
// plane in every case. 0 when it went to the send slot, 1 when dropped.
uint32_t IPSEC_ProcessDataDown(MBUF *m, uint64_t ignored);
uint32_t IPSEC_ProcessMsg(const IPSEC_MSG_REG_S *reg);
// A PF_KEY request from the IKE: 0 when the dispatcher returned 0, else 1.
uint32_t IPSEC_ProcessPFK(IKE_PFKEY_MSG_S *req);

// The first n bytes contiguous; never frees m.
uint32_t IPSEC_M_PullUp(MBUF *m, uint64_t n);

uint32_t IPSec_Open(const IPSEC_CFG_S *cfg);
uint32_t IPSec_Close();
uint32_t IPSEC_CryptoMapInit(uint8_t pfs, const CryptoMapProposal *proposal, uint64_t kbytes,
                             uint64_t seconds);
// The acquire time-out's callback.
void IPSEC_IkeNegotiationSaTimeOut(void *arg);

// Outbound.
uint32_t IPSec_Output(MBUF *m);
uint32_t IPSec_DoIpsec(TdbEntry *entry, tdb *sa, MBUF *m);
uint32_t IPSec_SendPacket(TdbEntry *entry, tdb *sa, MBUF *m);
uint32_t IPE4_Output(MBUF *m, tdb *sa, MBUF **out);
// Identification of the next outer header.
extern uint16_t usIpId;

// Inbound.
uint32_t IPSec_Input(MBUF *m, uint64_t hlen);
uint32_t ESP_Input(MBUF *m, uint64_t hlen);
uint32_t AH_Input(MBUF *m, uint64_t hlen);
void IPSec_InputProcess(MBUF *m, tdb *sa);
uint32_t IPSec_ESPInputProcess(MBUF **m, tdb *sa);
uint32_t IPSec_AHInputProcess(MBUF **m, tdb *sa);
uint32_t IPE4_StripOuterIPHeader(MBUF *m);
uint32_t IP_StrIpOptions(MBUF *m, uint64_t ignored);
