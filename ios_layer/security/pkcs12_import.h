// PKCS#12 import: the identities (certificate with its private key) and the
// certificate chain of a PKCS#12 file, read with OpenSSL.
//
// The bytes come from outside: every length is checked by OpenSSL's DER
// reader, the file's MAC is checked with the passphrase before anything is
// decrypted, and a file that is not one whole PKCS#12 structure is refused.
// The passphrase is never logged, and the copies made of it are wiped.
// Files whose contents are encrypted with RC2 (the older exporters' default)
// are read in a library context of their own with OpenSSL's legacy provider,
// made for that one import; the process's default context never has it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ios_layer/security/keychain_status.h"
#include "ios_layer/security/sec_identity.h"

namespace pelk::ios {

// A passphrase that did not open the file (the MAC did not verify).
inline constexpr OSStatus errSecAuthFailed = -25293;

// Files larger than this are not a client identity.
inline constexpr size_t kMaxPkcs12Bytes = 1024 * 1024;

struct Pkcs12ImportOptions {
    // kSecImportExportPassphrase; none reads a file without a password.
    std::optional<std::string> passphrase;
};

// One imported item.
struct Pkcs12ImportItem {
    SecIdentityRef identity;
    // The other certificates of the file, in file order.
    std::vector<std::shared_ptr<X509>> cert_chain;
    // The identity's label: the file's friendly name, else the subject's
    // common name.
    std::string label;
    // The file's local key identifier, when it has one.
    std::vector<uint8_t> key_id;
};

// Imports data. errSecSuccess with the items (one, for the file's key and
// certificate); errSecParam for empty or oversized data; errSecAuthFailed
// for a wrong passphrase; errSecDecode for bytes that are no PKCS#12 file,
// a file without a MAC, or one without a private key and its certificate.
OSStatus SecPKCS12Import(std::span<const uint8_t> data, const Pkcs12ImportOptions &options,
                         std::vector<Pkcs12ImportItem> *items);

}  // namespace pelk::ios
