#include "extension/shared/client_identity_item.h"

#include <vector>

#include "extension/shared/console.h"
#include "extension/shared/keychain_manager.h"
#include "ios_layer/security/keychain_identity.h"

namespace pelk::ext {

std::optional<std::string> ClientIdentityItem::accessGroup() {
    const std::string group = KeyChainManager::getAccessGroupName(
        KeyChainManager::keyChainKeyReplaceBundleID(kClientIdentityGroupSuffix));
    if (group.empty()) {
        return std::nullopt;
    }
    return group;
}

void ClientIdentityItem::saveCertData(const ios::SecIdentityRef &identity) {
    deleteCert();
    const std::optional<std::string> group = accessGroup();
    const ios::OSStatus status = group ? ios::IdentityKeychain::for_process().add(group, identity)
                                       : ios::errSecMissingEntitlement;
    console("saveCert status : %d", static_cast<int>(status));
}

ios::SecIdentityRef ClientIdentityItem::getCertData() {
    const std::optional<std::string> group = accessGroup();
    if (!group) {
        console("getCertData accessGroup is nil");
        return nullptr;
    }
    std::vector<ios::IdentitySearchResult> found;
    const ios::OSStatus status = ios::IdentityKeychain::for_process().copy_matching(group, &found);
    for (const ios::IdentitySearchResult &r : found) {
        if (r.identity) {
            return r.identity;
        }
    }
    console("getCertData failed, %d", static_cast<int>(status));
    return nullptr;
}

void ClientIdentityItem::deleteCert() {
    const std::optional<std::string> group = accessGroup();
    const ios::OSStatus status =
        group ? ios::IdentityKeychain::for_process().remove(group) : ios::errSecMissingEntitlement;
    console("deleteCert status : %d", static_cast<int>(status));
}

ios::SecIdentityRef ClientIdentityItem::initSecIdentityRefWithData(
    std::optional<std::span<const uint8_t>> data,
    const std::optional<ios::Pkcs12ImportOptions> &options) {
    if (!data || !options) {
        console("initSecIdentityRefWithData p12 data or options is nil");
        return nullptr;
    }
    std::vector<ios::Pkcs12ImportItem> items;
    const ios::OSStatus status = ios::SecPKCS12Import(*data, *options, &items);
    if (status != ios::errSecSuccess) {
        console("initSecIdentityRefWithData read p12 file error, %d", static_cast<int>(status));
        return nullptr;
    }
    if (items.empty() || !items.front().identity) {
        console("initSecIdentityRefWithData no identity in p12 file");
        return nullptr;
    }
    return items.front().identity;
}

}  // namespace pelk::ext
