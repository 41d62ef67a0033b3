// Fuzz entries of the GM-TLS readers as pure functions over bytes, without a
// connection: the record layer and the handshake message parsers. The whole
// connection is fuzzed through gmtls_fuzz_entry.h of the test kit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_record.h"

namespace pelk::gmtls::wire_fuzz {

// data[0] bit 0: 0 plain records, 1 protected records opened with fixed
// keys (cipher_state()); the rest is a stream of records, read as a
// connection reads them until the bytes end or a record is refused.
// 1 when at least one record was read and none refused.
int records(const uint8_t *data, size_t size);

// data[0] picks the parser (modulo 6, in the order of kParsers); the rest
// is the message body. A body that parses must build again to a body that
// parses to the same values. 1 when the body parsed.
int handshake_body(const uint8_t *data, size_t size);

// The handshake types in the order of data[0] of handshake_body.
inline constexpr uint8_t kParsers[] = {kClientHello,       kServerHello,        kCertificate,
                                       kServerKeyExchange, kCertificateRequest, kClientKeyExchange};

// The fixed keys the protected records are opened with, sequence 0.
CipherState cipher_state();

}  // namespace pelk::gmtls::wire_fuzz
