// Key schedule of the ECC_SM4_CBC_SM3 suite (RFC 5246 sections 6.3, 7.4.9
// and 8.1 with the SM3 PRF): master secret, key block and Finished data.
#pragma once

#include <span>

#include "sdk/gateway/gmtls/gmtls_crypto.h"
#include "sdk/gateway/gmtls/gmtls_messages.h"

namespace pelk::gmtls {

struct KeySchedule {
    SecretBytes master;      // 48 bytes
    SecretBytes client_mac;  // client write MAC key, 32
    SecretBytes server_mac;  // server write MAC key, 32
    SecretBytes client_key;  // client write SM4 key, 16
    SecretBytes server_key;  // server write SM4 key, 16
};

// master = PRF(pre_master, "master secret", client_random + server_random)
// key block = PRF(master, "key expansion", server_random + client_random),
// cut as client MAC, server MAC, client key, server key.
[[nodiscard]] bool derive_key_schedule(std::span<const uint8_t> pre_master,
                                       const Random &client_random, const Random &server_random,
                                       KeySchedule &out);

// verify_data = PRF(master, "client finished" or "server finished",
// SM3(handshake messages))[0..12).
[[nodiscard]] bool finished_verify_data(std::span<const uint8_t> master, bool from_client,
                                        const Sm3Digest &transcript_hash, std::span<uint8_t> out);

}  // namespace pelk::gmtls
