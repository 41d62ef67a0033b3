/*
 * Imports one input as PKCS#12 and, on success, checks that the key fits the certificate and that
 * the identity keeps its certificate digest through encoding and decoding.
 */
#include <openssl/x509.h>

#include <span>
#include <string>
#include <vector>

#include "ios_layer/fuzz/fuzz_entries.h"
#include "ios_layer/security/pkcs12_import.h"

namespace pelk::ios::fuzz {

Outcome pkcs12_one_input(const uint8_t *data, size_t size) {
    std::vector<Pkcs12ImportItem> items;
    const OSStatus status =
        SecPKCS12Import(std::span<const uint8_t>(data, size),
                        Pkcs12ImportOptions{std::string(kFuzzPassphrase)}, &items);
    if (status != errSecSuccess) {
        // A refused import must not leave items behind.
        return {false, items.empty()};
    }
    // Tested first because the checks below dereference the one identity.
    if (items.size() != 1 || !items[0].identity) {
        return {true, false};
    }
    const SecIdentityRef &identity = items[0].identity;
    std::vector<uint8_t> encoded;
    if (X509_check_private_key(identity->certificate(), identity->private_key()) != 1 ||
        !identity->encode(&encoded)) {
        return {true, false};
    }
    const SecIdentityRef back = SecIdentity::decode(encoded);
    return {true, back && back->certificate_digest() == identity->certificate_digest()};
}

}  // namespace pelk::ios::fuzz
