// The IKE's side of the PF_KEY-shaped interface towards the IPsec data
// plane (sdk/ipsc_base/base/pfkey_records.h): random bytes and SPIs, adding,
// deleting and grouping SAs, filling the active SA pair, fetching the crypto
// map; the data plane's ACQUIRE and EXPIRE notices; the L2TP policy that
// starts every negotiation; and the deletion of all SAs at stop.
//
// Every request is one IKE_PFKEY_MSG_S handed synchronously to the data
// plane's entry (g_IKEOuterFunc.pfProcessPFK). The request is wiped after
// each call: an add carries keys. Keys and keying material never reach a
// log line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/compat/vos_kzq_timer.h"
#include "sdk/ipsc_base/base/pfkey_records.h"

namespace ike {

struct sa;
struct proto;
struct IKE_MAP_S;
struct ike_sockaddr_in;

// SPI size of our proposals: 8 (the size the data plane's peers of this
// client have always been offered) or 4 (RFC 2407 4.6.2.1). KEYMAT and
// DELETE use the same size. Any other value counts as 8.
inline constexpr uint32_t PFKEY_SPI_SIZE_DEFAULT = 8;
inline constexpr uint32_t PFKEY_SPI_SIZE_RFC = 4;
extern uint32_t g_uiPfkeySpiSize;
uint32_t pf_key_v2_spi_size();

// An SA's index as a notice names it: destination (network order, low 32
// bits), SPI (network order, low 32 bits), SA type.
struct IKE_SA_INDEX_S {
    uint64_t ulAddr;
    uint64_t ulSpi;
    uint64_t ulSaType;
};

// Retry period of a SOFT notice that meets a running phase-1
// renegotiation.
inline constexpr uint32_t PFKEY_SOFT_RETRY_MS = 1500;

// The L2TP policy of the connection.
inline constexpr const char *PFKEY_POLICY_NAME = "IpsecPolicy";
inline constexpr uint64_t PFKEY_POLICY_NUMBER = 1;
inline constexpr uint16_t PFKEY_L2TP_PORT = 1701;

// The L2TP local port of the phase-2 selector, network order: drawn
// (1024 and above) by the connection's first acquire; the data plane's
// ACQUIRE keeps it, so that an SA that replaces a lost one carries the
// running L2TP tunnel. 0 after ike_pfkey_destroy.
extern uint16_t g_usLocalPort;

// Random bytes from the data plane (request type 6); 0 or -1.
int pf_key_v2_random(uint8_t *buf, size_t len);

// A fresh SPI for protocol 2 (AH) or 3 (ESP): *sz bytes (the configured
// size: the 4-byte network-order SPI, then zeros), heap (VOS_Malloc), not
// used by any installed SA towards local. Null on failure.
uint8_t *pf_key_v2_get_spi(size_t *sz, uint8_t proto, const ike_sockaddr_in *peer,
                           const ike_sockaddr_in *local);
// incoming 0: the SA that carries our packets (the peer's SPI, index 0);
// 1: the SA that carries the peer's packets (our SPI, index 1). 0 or -1.
int pf_key_v2_set_spi(sa *s, proto *p, int incoming);
int pf_key_v2_delete_spi(sa *s, proto *p, int incoming);
int pf_key_v2_group_spis(sa *s, proto *p1, proto *p2, int incoming);
int pf_key_v2_cryptomap_fill(IKE_MAP_S *map, sa *s, proto *p, int incoming);
// Replaces *map (the policy built by the acquire: identities and name)
// with a new map that carries the data plane's proposals. 0 or -1.
int pf_key_v2_cryptomap_get(const ike_sockaddr_in *local, const ike_sockaddr_in *peer,
                            IKE_MAP_S **map, int flag);

// Lifetimes of an add from the SA's hard values: soft seconds are 9/10 of
// the hard ones less 3 s, at least 1 s and below the hard value (none when
// the hard value is 0 or 1); soft bytes are 9/10 of the hard kilobytes.
void pf_key_v2_lifetimes(uint64_t seconds, uint64_t kilobytes, IKE_PFKEY_LIFETIME_S *hard,
                         IKE_PFKEY_LIFETIME_S *soft);

// The notices. pf_key_v2_acquire starts a connection (IKE_Init) and
// draws its L2TP port.
int pf_key_v2_acquire();
int pf_key_v2_expire(const IKE_SA_INDEX_S *index, uint32_t kind);
// The connection check of an acquire: starts phase 2 for name with map
// unless an IPsec SA of that name exists.
void pf_key_v2_connection_check(const char *name, IKE_MAP_S *map);
// The finalizer of that phase 2: arg is a heap copy of the connection name,
// freed here.
void pf_key_v2_stay_alive(void *arg, int fail);
// The SOFT retry timer's callback: every queued index again, inside the
// engine's VOS_SplImp section.
void ipsec_sa_softexpire_again(void *arg);
// SOFT notices waiting for a phase-1 renegotiation, and the timer.
size_t pf_key_v2_soft_retry_pending();
extern kzqs_timer_id g_ulPfkeySoftRetryTimer;

// The notices as IKE_ProcessPFK hands them over (the module's defaults).
// The ACQUIRE keeps the connection's L2TP port; while the connection is
// up, a failure to replace the SA is reported (exchange_lost_sa_begin).
int pf_key_v2_notice_acquire(const IPSEC_PFKEY_NOTIFY_S *notice);
int pf_key_v2_notice_expire(const IPSEC_PFKEY_NOTIFY_S *notice);

// The DOI-facing wrappers.
uint8_t *sysdep_ipsec_get_spi(size_t *sz, uint8_t proto, const ike_sockaddr_in *peer,
                              const ike_sockaddr_in *local);
int sysdep_ipsec_set_spi(sa *s, proto *p, int incoming);
int sysdep_ipsec_delete_spi(sa *s, proto *p, int incoming);
int sysdep_ipsec_group_spis(sa *s, proto *p1, proto *p2, int incoming);
int sysdep_cryptomap_fill(IKE_MAP_S *map, sa *s, proto *p, int incoming);
int sysdep_cryptomap_get(const ike_sockaddr_in *local, const ike_sockaddr_in *peer, IKE_MAP_S **map,
                         int flag);

// Registers the glue with the IPsec DOI (get, set, delete and group SPIs,
// fill the pair); ike_pfkey_destroy stops the SOFT retry and forgets its
// queue and the connection's L2TP port.
void ike_pfkey_init();
void ike_pfkey_destroy();

}  // namespace ike
