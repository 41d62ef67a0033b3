// Record protection of the ECC_SM4_CBC_SM3 suite in the TLS 1.1 block-cipher
// form (RFC 4346 section 6.2.3.2): explicit IV || SM4-CBC(fragment || MAC ||
// padding), MAC = HMAC-SM3(seq || type || version || length || fragment).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/bytes/byte_io.h"
#include "sdk/gateway/gmtls/gmtls_constants.h"
#include "sdk/gateway/gmtls/gmtls_crypto.h"

namespace pelk::gmtls {

// Keys and sequence number of one direction once ChangeCipherSpec is done.
struct CipherState {
    SecretBytes mac_key;
    SecretBytes enc_key;
    uint64_t seq = 0;
};

struct RecordHeader {
    uint8_t type = 0;
    uint16_t version = 0;
    uint16_t length = 0;
};

enum class HeaderStatus { kOk, kNeedMore, kAlert };

// Reads a record header and checks type, version and length against the
// limits for a protected (`encrypted`) or plain record. On kAlert `alert`
// names the reason; on kNeedMore nothing was consumed.
HeaderStatus read_record_header(ByteReader &in, bool encrypted, RecordHeader &hdr, uint8_t &alert);

// Appends a whole plain record (header and fragment) to out.
void write_plain_record(uint8_t type, std::span<const uint8_t> fragment, std::vector<uint8_t> &out);

// Protects `fragment` (at most kMaxPlaintext bytes) and appends the record.
[[nodiscard]] bool seal_record(CipherState &state, uint8_t type, std::span<const uint8_t> fragment,
                               const RandomFn &random, std::vector<uint8_t> &out);

// Decrypts and checks one protected fragment. Returns 0 with the plaintext
// in `plain`, or the alert to send. Padding and MAC are checked without
// branches or memory accesses that depend on the padding length, and both
// faults give the same alert (RFC 5246 section 6.2.3.2, Lucky Thirteen).
uint8_t open_record(CipherState &state, uint8_t type, std::span<const uint8_t> fragment,
                    std::vector<uint8_t> &plain);

}  // namespace pelk::gmtls
