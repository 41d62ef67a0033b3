// Identity items of the keychain (class identity): a certificate with its
// private key, kept in an access group beside the generic passwords, in the
// same store and under the same sealing key and group lock.
//
//   <access group>/<sha256 of the certificate>.identity
//
// Each file is an item file (keychain_item_file.h) whose service is
// "identity", whose account is the certificate's SHA-256 in hex and whose
// sealed value is the encoded identity (SecIdentity::encode). Generic-
// password searches never see these files, nor these searches theirs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ios_layer/security/keychain_status.h"
#include "ios_layer/security/sec_identity.h"

namespace pelk::ios {

// What a search gives back for each identity, as asked for: the reference
// (the identity itself), its attributes and a persistent reference.
struct IdentitySearchResult {
    SecIdentityRef identity;          // kSecReturnRef; none when unreadable
    std::string label;                // kSecAttrLabel
    std::string access_group;         // kSecAttrAccessGroup
    std::vector<uint8_t> persistent;  // kSecValuePersistentRef
};

class IdentityKeychain {
public:
    // A store in folder root for a process entitled to access_groups (as
    // Keychain's).
    IdentityKeychain(std::string root, std::vector<std::string> access_groups);
    // The process's store (Keychain::for_process's folder and groups).
    static IdentityKeychain for_process();

    // Adds identity to group (nothing: the default group);
    // errSecDuplicateItem when the group holds it already.
    OSStatus add(const std::optional<std::string> &group, const SecIdentityRef &identity);
    // Every identity of group (nothing: every entitled group), in file
    // order (kSecMatchLimitAll); errSecItemNotFound when there is none. An
    // item that cannot be read back is given without a reference.
    OSStatus copy_matching(const std::optional<std::string> &group,
                           std::vector<IdentitySearchResult> *found);
    // Deletes every identity of group; errSecItemNotFound when there is none.
    OSStatus remove(const std::optional<std::string> &group);

private:
    OSStatus groups_for(const std::optional<std::string> &group,
                        std::vector<std::string> *groups) const;

    std::string root_;
    std::vector<std::string> groups_;
};

}  // namespace pelk::ios
