// Handshake messages of the ECC_SM4_CBC_SM3 key exchange: builders give the
// whole message with its 4-byte header, parsers take the body and return 0
// or the alert that the fault calls for.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_constants.h"

namespace pelk::gmtls {

using Random = std::array<uint8_t, kRandomLen>;

struct ClientHello {
    uint16_t version = kVersion;
    Random random{};
    std::vector<uint8_t> session_id;
    std::vector<uint16_t> suites;
    std::vector<uint8_t> compressions;
};

struct ServerHello {
    uint16_t version = kVersion;
    Random random{};
    std::vector<uint8_t> session_id;
    uint16_t suite = kSuiteEccSm4CbcSm3;
    uint8_t compression = kCompressionNull;
};

// Prefixes `body` with the handshake header of `type`.
std::vector<uint8_t> handshake_message(uint8_t type, std::span<const uint8_t> body);

std::vector<uint8_t> build_client_hello(const ClientHello &hello);
uint8_t parse_client_hello(std::span<const uint8_t> body, ClientHello &hello);

std::vector<uint8_t> build_server_hello(const ServerHello &hello);
uint8_t parse_server_hello(std::span<const uint8_t> body, ServerHello &hello);

// Certificate: uint24 list length, then uint24 length || DER for each.
std::vector<uint8_t> build_certificate(const std::vector<std::vector<uint8_t>> &ders);
uint8_t parse_certificate(std::span<const uint8_t> body,
                          std::vector<std::span<const uint8_t>> &ders);

// ServerKeyExchange of this suite: only uint16 length || DER SM2 signature.
std::vector<uint8_t> build_server_key_exchange(std::span<const uint8_t> signature);
uint8_t parse_server_key_exchange(std::span<const uint8_t> body,
                                  std::span<const uint8_t> &signature);

// What the ServerKeyExchange signature covers: client_random ||
// server_random || uint24 length || encryption certificate DER.
std::vector<uint8_t> key_exchange_signed_data(const Random &client_random,
                                              const Random &server_random,
                                              std::span<const uint8_t> enc_cert_der);

// CertificateRequest: certificate types <1..255>, distinguished names
// <0..2^16-1>; only its form is checked, the client sends no certificate.
uint8_t parse_certificate_request(std::span<const uint8_t> body);

// ClientKeyExchange of this suite: uint16 length || DER SM2 ciphertext.
std::vector<uint8_t> build_client_key_exchange(std::span<const uint8_t> cipher);
uint8_t parse_client_key_exchange(std::span<const uint8_t> body, std::span<const uint8_t> &cipher);

}  // namespace pelk::gmtls
