/*
 * Turns the pre-master secret into the session keys and computes the data of the Finished
 * messages. Each derivation runs through prf_sm3: pre-master secret to master secret, master
 * secret to key block, and master secret plus transcript hash to Finished data. Nothing is kept
 * between calls, so the caller holds the KeySchedule and passes its master secret back in.
 */
#include "sdk/gateway/gmtls/gmtls_key_schedule.h"

#include <algorithm>
#include <array>

namespace pelk::gmtls {

bool derive_key_schedule(std::span<const uint8_t> pre_master, const Random &client_random,
                         const Random &server_random, KeySchedule &out) {
    std::array<uint8_t, 2 * kRandomLen> seed{};
    std::copy(client_random.begin(), client_random.end(), seed.begin());
    std::copy(server_random.begin(), server_random.end(), seed.begin() + kRandomLen);
    SecretBytes master(kMasterSecretLen);
    if (!prf_sm3(pre_master, kLabelMasterSecret, seed,
                 std::span<uint8_t>(master.data(), master.size()))) {
        return false;
    }
    // The key block takes the randoms the other way round.
    std::copy(server_random.begin(), server_random.end(), seed.begin());
    std::copy(client_random.begin(), client_random.end(), seed.begin() + kRandomLen);
    SecretBytes block(kKeyBlockLen);
    if (!prf_sm3(master.span(), kLabelKeyExpansion, seed,
                 std::span<uint8_t>(block.data(), block.size()))) {
        return false;
    }
    // A view into block, so the slices must be copied before block is wiped at return. With
    // 32-byte MAC keys and 16-byte cipher keys they start at 0, 32, 64 and 80, ending at 96. Since
    // out is first written here, a failed PRF leaves it untouched.
    const auto kb = block.span();
    out.master = std::move(master);
    out.client_mac.assign(kb.subspan(0, kMacLen));
    out.server_mac.assign(kb.subspan(kMacLen, kMacLen));
    out.client_key.assign(kb.subspan(2 * kMacLen, kKeyLen));
    out.server_key.assign(kb.subspan(2 * kMacLen + kKeyLen, kKeyLen));
    return true;
}

bool finished_verify_data(std::span<const uint8_t> master, bool from_client,
                          const Sm3Digest &transcript_hash, std::span<uint8_t> out) {
    return out.size() == kVerifyDataLen &&
           prf_sm3(master, from_client ? kLabelClientFinished : kLabelServerFinished,
                   transcript_hash, out);
}

}  // namespace pelk::gmtls
