// ClientIdentityItem: the keychain manager's store of one client identity
// (a certificate with its private key), an identity item in its own access
// group, and the PKCS#12 import that makes such an identity. Neither
// program calls it: no connection presents a client certificate.
//
// The group is the app-identifier prefix and the suffix
// keyChainKeyReplaceBundleID(kClientIdentityGroupSuffix): the maker's
// identifier with its first two parts taken from the bundle identifier.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ios_layer/security/keychain_status.h"
#include "ios_layer/security/pkcs12_import.h"
#include "ios_layer/security/sec_identity.h"

namespace pelk::ext {

inline constexpr std::string_view kClientIdentityGroupSuffix = "com.pelk.GenericKeychain";

class ClientIdentityItem {
public:
    ClientIdentityItem() = delete;

    // The identity's access group; nothing when it cannot be formed.
    static std::optional<std::string> accessGroup();

    // Replaces the stored identity with identity (deleteCert, then the add).
    static void saveCertData(const ios::SecIdentityRef &identity);
    // The stored identity: the first search result that has one; nullptr
    // when none is stored or none can be read.
    static ios::SecIdentityRef getCertData();
    // Deletes the stored identity.
    static void deleteCert();

    // The identity of PKCS#12 data opened with options: the first imported
    // item's; nullptr (with a console line) for no data, an import error or
    // an item without one.
    static ios::SecIdentityRef initSecIdentityRefWithData(
        std::optional<std::span<const uint8_t>> data,
        const std::optional<ios::Pkcs12ImportOptions> &options);
};

}  // namespace pelk::ext
