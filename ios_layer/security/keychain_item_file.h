// The file of one keychain item. Attributes travel in the clear so that a
// search can match them; the value is sealed with AES-256-GCM under the
// store's key, with the access group and the attributes as associated data,
// so that a value can neither be read without the key nor moved to another
// item or group unnoticed. Values hold passwords: they never reach a file in
// the clear.
//
//   "PKCI"              magic
//   u8                  format version (1)
//   u8                  accessibility (Accessible)
//   u16be n, n bytes    service
//   u16be n, n bytes    account
//   12 bytes            GCM nonce (random per write)
//   u32be n, n bytes    ciphertext of the value
//   16 bytes            GCM tag
//
// Associated data: "pelk-keychain-item" u16be n, n bytes of the access group,
// then every byte of the file before the nonce.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ios_layer/security/keychain_status.h"

namespace pelk::ios {

// When the item may be read. Linux has no lock state, so both read at any
// time; the class is kept with the item and reported back.
enum class Accessible : uint8_t {
    kAfterFirstUnlock = 1,
    kAfterFirstUnlockThisDeviceOnly = 2,
};

inline constexpr size_t kItemMaxValueBytes = 4 * 1024 * 1024;
inline constexpr size_t kItemMaxAttributeBytes = 1024;
inline constexpr size_t kItemKeyBytes = 32;
inline constexpr size_t kItemNonceBytes = 12;
inline constexpr size_t kItemTagBytes = 16;
// The largest well-formed item file.
inline constexpr size_t kItemMaxFileBytes = 4 + 1 + 1 + 2 * (2 + kItemMaxAttributeBytes) +
                                            kItemNonceBytes + 4 + kItemMaxValueBytes +
                                            kItemTagBytes;

// The store's sealing key, wiped when it goes.
class ItemKey {
public:
    ItemKey() = default;
    explicit ItemKey(std::span<const uint8_t, kItemKeyBytes> bytes);
    ItemKey(const ItemKey &other);
    ItemKey &operator=(const ItemKey &other);
    ~ItemKey();

    const uint8_t *data() const { return bytes_.data(); }

private:
    std::array<uint8_t, kItemKeyBytes> bytes_{};
};

struct ItemRecord {
    std::string service;
    std::string account;
    Accessible accessible = Accessible::kAfterFirstUnlock;
    std::vector<uint8_t> value;
};

// The file bytes of record in group; errSecParam for attributes or a value
// over their limits, errSecIO when no nonce can be drawn.
OSStatus seal_item(const ItemKey &key, std::string_view group, const ItemRecord &record,
                   std::vector<uint8_t> *file);

// Reads an item file of group. errSecDecode (with the reason in *error) for a
// malformed file or one that does not authenticate under key; the reason
// never quotes a stored byte.
OSStatus open_item(const ItemKey &key, std::string_view group, std::span<const uint8_t> file,
                   ItemRecord *record, std::string *error);

}  // namespace pelk::ios
