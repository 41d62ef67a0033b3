/*
 * Checks that stored bytes which the keychain reader accepts survive a round trip: read, archive,
 * read again, compare.
 */
#include <span>

#include "extension/shared/fuzz/fuzz_entries.h"
#include "extension/shared/keychain_manager.h"
#include "ios_layer/foundation/keyed_archive.h"

namespace pelk::ext::fuzz {

Outcome keychain_item_archive_one_input(const uint8_t *data, size_t size) {
    std::optional<Value> object =
        KeyChainManager::unarchiveItem(kVpnInfoKey, std::span<const uint8_t>(data, size));
    if (!object) {
        // Refused input counts as consistent, as it gives no object to compare.
        return {false, true};
    }
    std::optional<ios::Data> again = ios::keyed_archive(*object);
    if (!again) {
        return {true, true};  // unfolded past what one archive may hold
    }
    std::optional<Value> back = KeyChainManager::unarchiveItem(kVpnInfoKey, *again);
    // A second read that fails is as inconsistent as a different object.
    return {true, back.has_value() && *back == *object};
}

}  // namespace pelk::ext::fuzz
