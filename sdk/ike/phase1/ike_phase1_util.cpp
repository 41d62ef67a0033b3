/*
 * Leads from a message to its IPsec exchange data and on to its authentication method, passing
 * null through so that a caller can test just the last result, and supplies the zeroed buffers and
 * the keyed prf that the phase-1 key derivation runs on.
 */
#include <cstring>

#include "platform/bytes/secret_wipe.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/phase1/ike_phase1.h"
#include "sdk/ike/phase1/ike_phase1_internal.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike::phase1 {

IPSEC_EXCH_S *doi_data(const message *msg) {
    if (msg == nullptr || msg->exchange == nullptr) {
        return nullptr;
    }
    return static_cast<IPSEC_EXCH_S *>(msg->exchange->data);
}

const IKE_AUTH_S *method_of(const IPSEC_EXCH_S *ie) {
    return ie != nullptr ? static_cast<const IKE_AUTH_S *>(ie->auth) : nullptr;
}

bool method_supported(const IPSEC_EXCH_S *ie) {
    const IKE_AUTH_S *a = method_of(ie);
    // The OR ignores bit 1, so only types 1 and 3 pass: 1 | 2 is 3, while 2 | 2 is 2. In RFC 2409
    // these are pre-shared keys and RSA signatures.
    return a != nullptr && (a->type | 2) == 3;
}

// A length of 0 still yields one byte, so null can only mean that memory ran out.
uint8_t *alloc_bytes(size_t len) {
    auto *p = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, len != 0 ? len : 1));
    if (p != nullptr) {
        std::memset(p, 0, len != 0 ? len : 1);
    }
    return p;
}

// The pieces are fed in order as if they were one string, and empty ones are skipped. out must
// hold the prf's whole output; the first failing step stops the rest, and the prf is freed either
// way.
int prf_over(const IPSEC_EXCH_S *ie, const uint8_t *key, size_t key_len, const span_in *parts,
             size_t count, uint8_t *out) {
    if (ie == nullptr || ie->hash_xf == nullptr) {
        return -1;
    }
    prf *p = prf_alloc(ie->prf_type, ie->hash_xf->type, key, static_cast<uint32_t>(key_len));
    if (p == nullptr) {
        return -1;
    }
    int rc = p->Init(p->prfctx);
    for (size_t i = 0; i < count && rc == 0; i++) {
        if (parts[i].n != 0) {
            rc = p->Update(p->prfctx, parts[i].p, static_cast<uint32_t>(parts[i].n));
        }
    }
    if (rc == 0) {
        rc = p->Final(out, p->prfctx);
    }
    prf_free(p);
    return rc == 0 ? 0 : -1;
}

void drop_message(message *msg, uint16_t notify) {
    message_drop(msg, notify, nullptr);
}

}  // namespace ike::phase1
