// Wire constants of the national-algorithm TLS variant (protocol version 1.1):
// the TLS 1.1 record and handshake framing of RFC 4346 with the
// ECC_SM4_CBC_SM3 suite, the double-certificate key exchange and a PRF built
// on HMAC-SM3 as in RFC 5246 section 5.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk::gmtls {

constexpr uint16_t kVersion = 0x0101;
constexpr uint16_t kSuiteEccSm4CbcSm3 = 0xE013;
// RFC 5746 section 3.3: the signalling suite that stands for an empty
// renegotiation_info extension in a hello without extensions.
constexpr uint16_t kSuiteEmptyRenegotiationInfo = 0x00FF;
constexpr uint8_t kCompressionNull = 0;

// Record layer (RFC 4346 section 6.2).
constexpr size_t kRecordHeaderLen = 5;
constexpr size_t kMaxPlaintext = 16384;                  // 2^14
constexpr size_t kMaxCiphertext = kMaxPlaintext + 2048;  // 2^14 + 2048
constexpr size_t kBlockLen = 16;                         // SM4 block and explicit IV
constexpr size_t kMacLen = 32;                           // HMAC-SM3
constexpr size_t kKeyLen = 16;                           // SM4 key
constexpr size_t kHashLen = 32;                          // SM3
// Smallest protected record: IV, one block holding at least MAC and one pad byte.
constexpr size_t kMinCiphertext =
    kBlockLen + ((kMacLen + 1 + kBlockLen - 1) / kBlockLen) * kBlockLen;

enum ContentType : uint8_t {
    kChangeCipherSpec = 20,
    kAlert = 21,
    kHandshake = 22,
    kApplicationData = 23,
};

enum HandshakeType : uint8_t {
    kHelloRequest = 0,
    kClientHello = 1,
    kServerHello = 2,
    kCertificate = 11,
    kServerKeyExchange = 12,
    kCertificateRequest = 13,
    kServerHelloDone = 14,
    kCertificateVerify = 15,
    kClientKeyExchange = 16,
    kFinished = 20,
};

constexpr size_t kHandshakeHeaderLen = 4;
// Largest handshake message accepted: room for a certificate chain of several
// certificates; a peer that announces more is refused before buffering it.
constexpr size_t kMaxHandshakeMessage = 65536;

enum AlertLevel : uint8_t {
    kWarning = 1,
    kFatal = 2,
};

// RFC 4346 section 7.2.
enum AlertDescription : uint8_t {
    kCloseNotify = 0,
    kUnexpectedMessage = 10,
    kBadRecordMac = 20,
    kRecordOverflow = 22,
    kHandshakeFailure = 40,
    kBadCertificate = 42,
    kUnsupportedCertificate = 43,
    kCertificateRevoked = 44,
    kCertificateExpired = 45,
    kCertificateUnknown = 46,
    kIllegalParameter = 47,
    kUnknownCa = 48,
    kDecodeError = 50,
    kDecryptError = 51,
    kProtocolVersion = 70,
    kInternalError = 80,
};

constexpr size_t kRandomLen = 32;
constexpr size_t kMaxSessionIdLen = 32;
constexpr size_t kPreMasterLen = 48;
constexpr size_t kMasterSecretLen = 48;
constexpr size_t kVerifyDataLen = 12;
// Key block: client MAC key, server MAC key, client key, server key. The
// write IVs that follow in the key block are not used: every record carries
// an explicit IV.
constexpr size_t kKeyBlockLen = 2 * kMacLen + 2 * kKeyLen;

// Distinguishing identifier of SM2 signatures (GB/T 32918.2 default user ID).
constexpr char kSm2Id[] = "1234567812345678";
constexpr size_t kSm2IdLen = sizeof kSm2Id - 1;

constexpr char kLabelMasterSecret[] = "master secret";
constexpr char kLabelKeyExpansion[] = "key expansion";
constexpr char kLabelClientFinished[] = "client finished";
constexpr char kLabelServerFinished[] = "server finished";

// Chain depth accepted when verifying the gateway's certificates.
constexpr int kVerifyDepth = 9;

}  // namespace pelk::gmtls
