/*
 * Runs one input through open_item and, when a record comes out, seals and opens it again under
 * the same key and group to compare the fields.
 */
#include <array>
#include <span>
#include <string>

#include "ios_layer/fuzz/fuzz_entries.h"

namespace pelk::ios::fuzz {

const ItemKey &fuzz_item_key() {
    // The bytes count up from 0. The key is built on the first call and shared afterwards.
    static const ItemKey key = [] {
        std::array<uint8_t, kItemKeyBytes> bytes{};
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(i);
        }
        return ItemKey(bytes);
    }();
    return key;
}

Outcome keychain_item_one_input(const uint8_t *data, size_t size) {
    ItemRecord record;
    std::string error;
    if (open_item(fuzz_item_key(), kFuzzGroup, std::span<const uint8_t>(data, size), &record,
                  &error) != errSecSuccess) {
        // A refusal must come with an error text to count as consistent.
        return {false, !error.empty()};
    }
    std::vector<uint8_t> file;
    ItemRecord back;
    // The order matters: seal_item fills file before the second open_item reads it.
    const bool ok = seal_item(fuzz_item_key(), kFuzzGroup, record, &file) == errSecSuccess &&
                    open_item(fuzz_item_key(), kFuzzGroup, file, &back, &error) == errSecSuccess &&
                    back.service == record.service && back.account == record.account &&
                    back.accessible == record.accessible && back.value == record.value;
    return {true, ok};
}

}  // namespace pelk::ios::fuzz
