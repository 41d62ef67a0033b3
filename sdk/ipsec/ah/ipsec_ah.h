// AH (RFC 2402) for the data plane's SAs: HMAC-MD5-96 and HMAC-SHA1-96 over
// the IPv4 header with its mutable fields zeroed, the header's options as
// RFC 2402 appendix A classes them, the AH header with a zero ICV, and the
// payload. This system writes and accepts the 24-byte AH header only
// (payload length 4: a 12-byte ICV).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/ipsec/esp/esp_xform.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/ipsec/sadb/ipsec_sadb.h"

inline constexpr size_t AH_HEADER_LEN = 24;
inline constexpr size_t AH_ICV_LEN = 12;
// The AH payload length field of a 24-byte header: (24 / 4) - 2.
inline constexpr uint8_t AH_PAYLOAD_LEN = 4;
// The largest packet that still fits 0xFFFF bytes with an AH header.
inline constexpr uint64_t AH_MAX_INPUT_TOTAL = 0xFFFF - AH_HEADER_LEN;

extern const auth_hash stAHNewHash[2];

int32_t AH_New_Init(tdb *sa, const xformsw *row, const ipsec_init_info *info);
int32_t AH_New_Zeroize(tdb *sa);
// 0 with *out = the packet (AH inserted behind the IPv4 header), or 1 with
// the packet freed. Runs under the data-plane lock.
int32_t AH_New_Output(MBUF *m, tdb *sa, MBUF **out);
// The packet with the AH removed (protocol = the AH next header), or null
// with the packet freed.
MBUF *AH_New_Input(MBUF *m, tdb *sa);

// The ICV input of an IPv4 header with its options (RFC 2402 section 3.3.3
// and appendix A): header with TOS, flags and offset, TTL and checksum
// zeroed; immutable options (End of Option List, No Operation, the security
// options 130, 133, 134, Router Alert 148, SDMD 149) as they are; every
// other option's bytes zeroed. false for a malformed option area.
bool AH_MaskHeader(const uint8_t *header, size_t hl, uint8_t *out);
