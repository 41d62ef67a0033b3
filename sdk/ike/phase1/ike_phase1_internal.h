// Shared by the phase-1 files only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"

namespace ike {

struct exchange;
struct message;
struct IKE_AUTH_S;

namespace phase1 {

inline constexpr uint8_t EXCH_ID_PROT = 2;
inline constexpr uint8_t EXCH_AGGRESSIVE = 4;

IPSEC_EXCH_S *doi_data(const message *msg);
const IKE_AUTH_S *method_of(const IPSEC_EXCH_S *ie);
// Methods 1 and 3 are the ones phase 1 runs.
bool method_supported(const IPSEC_EXCH_S *ie);
uint8_t *alloc_bytes(size_t len);
// prf(key) over the parts in order into out (prf size bytes); 0 or -1.
struct span_in {
    const uint8_t *p;
    size_t n;
};
int prf_over(const IPSEC_EXCH_S *ie, const uint8_t *key, size_t key_len, const span_in *parts,
             size_t count, uint8_t *out);
// A copy of ID data as text (NUL-terminated, at most IKE_REMOTE_ID_MAX - 1).
void drop_message(message *msg, uint16_t notify);

}  // namespace phase1
}  // namespace ike
