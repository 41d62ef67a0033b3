// PF_KEY emulation of the data plane: the dispatcher of the IKE's requests
// (add, delete and group SAs, fill the active pair, fetch the crypto map,
// draw random bytes), the import of a request's extensions into an SA, and
// the transform table with tdb_init.
#pragma once

#include <cstdint>

#include "sdk/ipsc_base/base/pfkey_records.h"
#include "sdk/ipsec/sadb/ipsec_sadb.h"

// The transform table: AH (when built) and ESP rows, then the end marker.
extern const xformsw stXFormSwitch[];
inline constexpr uint16_t xformswNXFORMSW = 0xFFFF;

// Initialises a freshly imported SA: 0, IPSEC_EINVAL, or the transform's
// own error.
int32_t tdb_init(tdb *sa, uint16_t type, const ipsec_init_info *info);
int32_t IPSec_TdbInitWithoutCheck(tdb *sa, uint16_t type, const ipsec_init_info *info);

// By message type; 0 success, 1 failure for types 1 to 4, 0 for the others.
uint32_t pfkey_dispatch(IKE_PFKEY_MSG_S *req);

uint32_t pfkey_sadb_add(uint8_t satype, const IKE_PFKEY_SA_EXT_S *sa_ext,
                        const IKE_PFKEY_LIFETIME_S *hard, const IKE_PFKEY_LIFETIME_S *soft,
                        const IKE_PFKEY_ADDR_S *src, const IKE_PFKEY_ADDR_S *dst,
                        const IKE_PFKEY_KEY_S *auth_key, const IKE_PFKEY_KEY_S *enc_key);
uint32_t pfkey_sadb_delete(uint8_t satype, const IKE_PFKEY_SA_EXT_S *sa_ext,
                           const IKE_PFKEY_ADDR_S *src, const IKE_PFKEY_ADDR_S *dst);
uint32_t pfkey_sadb_group_spi(uint8_t satype1, uint8_t satype2, const IKE_PFKEY_SA_EXT_S *sa1,
                              const IKE_PFKEY_SA_EXT_S *sa2, const IKE_PFKEY_ADDR_S *dst1,
                              const IKE_PFKEY_ADDR_S *dst2);
uint32_t pfkey_sadb_fill_tdbentry(uint8_t satype, const IKE_PFKEY_SA_EXT_S *sa_ext,
                                  const IKE_PFKEY_ADDR_S *dst, uint16_t port1, uint16_t port2);
// Builds the reply from the crypto map: a heap block (VOS_Malloc) that the
// requester frees, or null.
IPSEC_PFKEY_POLICY_S *pfkey_sadb_get_cryptomap(IPSEC_PFKEY_POLICY_S **policy);

// SA type to IP protocol: 1, 7 → 51; 2, 8 → 50; others → 4.
uint8_t IPSEC_SaTypeToProto(uint8_t satype);

// Lifetime kinds of import_lifetime; key kinds of import_key.
inline constexpr uint32_t IPSEC_LIFETIME_HARD = 0;
inline constexpr uint32_t IPSEC_LIFETIME_SOFT = 1;
inline constexpr uint32_t IPSEC_LIFETIME_CURRENT = 2;
inline constexpr uint32_t IPSEC_KEY_ENC = 0;
inline constexpr uint32_t IPSEC_KEY_AUTH = 1;

uint32_t import_sa(tdb *sa, const IKE_PFKEY_SA_EXT_S *ext, ipsec_init_info *info);
uint32_t import_address(ipsec_addr *to, const IKE_PFKEY_ADDR_S *from);
uint32_t import_lifetime(tdb *sa, const IKE_PFKEY_LIFETIME_S *ext, uint32_t kind);
// key points at the extension header inside the request, followed by room
// for max_len key bytes.
uint32_t import_key(ipsec_init_info *info, const IKE_PFKEY_KEY_S *ext, const uint8_t *key,
                    size_t max_len, uint32_t kind);
