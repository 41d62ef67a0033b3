/*
 * Keeps certificates with their private keys as sealed item files, one per certificate and access
 * group. Every public call first has groups_for turn the optional group into the list of groups to
 * work on, then leaves folders, locks and file replacement to keychain_fs. Adding and deleting run
 * under the group's lock, while searching reads without it. The file name is derived from the
 * certificate digest, and that is how adding notices a duplicate and searching checks that a file
 * is in its right place.
 */
#include "ios_layer/security/keychain_identity.h"

#include <algorithm>

#include "ios_layer/security/keychain.h"
#include "ios_layer/security/keychain_fs.h"
#include "platform/core/pelk_state_dir.h"

namespace pelk::ios {
namespace {

using keychain_fs::GroupLock;
using keychain_fs::OpenedGroup;
using keychain_fs::wipe;

constexpr std::string_view kIdentitySuffix = ".identity";
constexpr std::string_view kIdentityService = "identity";

// Two lower-case digits per byte, high half first: the byte 0xAF becomes "af". A 32-byte digest
// thus gives 64 characters.
std::string Hex(const std::vector<uint8_t> &bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

// The persistent reference of an identity file: group and file name.
std::vector<uint8_t> PersistentRef(const std::string &group, const std::string &name) {
    // For group "g" and file "ab.identity" the reference holds the bytes of "g/ab.identity", with
    // no terminating zero.
    const std::string text = group + "/" + name;
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

// groups_ is built from root_, so root_ has to stay declared before groups_ in the class. The list
// is whatever Keychain makes of the given groups, which keeps both stores on the same one.
IdentityKeychain::IdentityKeychain(std::string root, std::vector<std::string> access_groups)
    : root_(std::move(root)), groups_(Keychain(root_, std::move(access_groups)).access_groups()) {}

IdentityKeychain IdentityKeychain::for_process() {
    const std::string state = state_dir();
    // Without a state folder the root stays empty; appending regardless would name "/keychain" at
    // the top of the file system.
    return IdentityKeychain(state.empty() ? std::string() : state + "/keychain",
                            keychain_access_groups());
}

// On success the list holds at least one group, which add relies on when it takes the first.
OSStatus IdentityKeychain::groups_for(const std::optional<std::string> &group,
                                      std::vector<std::string> *groups) const {
    if (groups_.empty()) {
        return errSecMissingEntitlement;
    }
    if (!group) {
        *groups = groups_;
        return errSecSuccess;
    }
    // A named group must match an entitled one exactly, byte for byte.
    if (std::find(groups_.begin(), groups_.end(), *group) == groups_.end()) {
        return errSecMissingEntitlement;
    }
    groups->assign(1, *group);
    return errSecSuccess;
}

OSStatus IdentityKeychain::add(const std::optional<std::string> &group,
                               const SecIdentityRef &identity) {
    if (!identity) {
        return errSecParam;
    }
    std::vector<std::string> groups;
    OSStatus status = groups_for(group, &groups);
    if (status != errSecSuccess) {
        return status;
    }
    // Without a group an item goes to the default one, the first.
    const std::string target = groups.front();
    OpenedGroup g;
    if ((status = keychain_fs::open_for_write(root_, target, &g)) != errSecSuccess) {
        return status;
    }
    // Held from the duplicate check through the write, so that two adders of the same certificate
    // cannot both find it absent.
    GroupLock lock;
    if ((status = lock.lock(g.folder.get())) != errSecSuccess) {
        return status;
    }
    ItemRecord record;
    record.service = std::string(kIdentityService);
    // The account depends on the certificate alone, so the same certificate with a different key
    // still meets the existing file.
    record.account = Hex(identity->certificate_digest());
    record.accessible = Accessible::kAfterFirstUnlock;
    const std::string name = record.account + std::string(kIdentitySuffix);
    ItemRecord existing;
    status = keychain_fs::read_item(g.folder.get(), name, &g.key, target, &existing);
    // Only the status matters here, but the read may have brought a private key into memory.
    wipe(existing.value);
    // Only an item that reads back counts as a duplicate. After any other status, a damaged file
    // included, the write below replaces what is there.
    if (status == errSecSuccess) {
        return errSecDuplicateItem;
    }
    if (!identity->encode(&record.value)) {
        return errSecParam;
    }
    status = keychain_fs::write_item(g.folder.get(), name, g.key, target, record);
    wipe(record.value);
    return status;
}

OSStatus IdentityKeychain::copy_matching(const std::optional<std::string> &group,
                                         std::vector<IdentitySearchResult> *found) {
    found->clear();
    std::vector<std::string> groups;
    OSStatus status = groups_for(group, &groups);
    if (status != errSecSuccess) {
        return status;
    }
    // Searching can do without the lock because write_item renames a finished file into place, so
    // a reader gets either the old content or the new.
    const std::optional<OSStatus> done = keychain_fs::for_each_group(
        root_, groups, false,
        [&](const std::string &g_name, OpenedGroup &g) -> std::optional<OSStatus> {
            for (const std::string &name :
                 keychain_fs::list_files(g.folder.get(), kIdentitySuffix)) {
                IdentitySearchResult result;
                result.access_group = g_name;
                result.persistent = PersistentRef(g_name, name);
                ItemRecord record;
                // The file name is not part of the sealed data, so it is compared with the
                // authenticated account; an identity file copied to another name yields no
                // reference. Without a store key, null is passed and the entry is still listed.
                if (keychain_fs::read_item(g.folder.get(), name, g.has_key ? &g.key : nullptr,
                                           g_name, &record) == errSecSuccess &&
                    record.service == kIdentityService &&
                    name == record.account + std::string(kIdentitySuffix)) {
                    result.identity = SecIdentity::decode(record.value);
                }
                wipe(record.value);
                if (result.identity) {
                    result.label = result.identity->label();
                }
                found->push_back(std::move(result));
            }
            return std::nullopt;
        });
    // A failure to open a group comes before the count, and found may then already hold results
    // from earlier groups.
    return done.value_or(found->empty() ? errSecItemNotFound : errSecSuccess);
}

OSStatus IdentityKeychain::remove(const std::optional<std::string> &group) {
    std::vector<std::string> groups;
    const OSStatus status = groups_for(group, &groups);
    if (status != errSecSuccess) {
        return status;
    }
    // Files are picked by suffix without being opened, so identities that no longer decrypt are
    // deleted too.
    return keychain_fs::remove_files(root_, groups, [](const std::string &, OpenedGroup &g) {
        return keychain_fs::list_files(g.folder.get(), kIdentitySuffix);
    });
}

}  // namespace pelk::ios
