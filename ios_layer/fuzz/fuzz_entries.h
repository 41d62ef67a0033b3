// Entry points for hostile input to the readers of ios_layer: the keyed
// archive decoder, the keychain item file reader and the PKCS#12 import. The libFuzzer targets
// call them with their own inputs; the normal test suites call them with
// damaged copies of good inputs (every truncation, every bit flip).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ios_layer/security/keychain_item_file.h"

namespace pelk::ios::fuzz {

// The outcome of one input: whether the reader took it, and whether what it
// gave back held together (it must: false is a fault in the reader).
struct Outcome {
    bool accepted;
    bool consistent;
};

// Decodes data as a keyed archive; a value it accepts must archive again and
// decode to an equal value.
Outcome keyed_archive_one_input(const uint8_t *data, size_t size);

// Reads data as the item file of kFuzzGroup under fuzz_item_key(); an item
// it accepts must seal again and read back equal.
Outcome keychain_item_one_input(const uint8_t *data, size_t size);

// Imports data as a PKCS#12 file with the passphrase kFuzzPassphrase; an
// identity it accepts must hold a key that fits its certificate and must
// encode and decode to the same certificate.
Outcome pkcs12_one_input(const uint8_t *data, size_t size);
inline constexpr std::string_view kFuzzPassphrase = "pelk-fuzz";

// The fixed key and group under which the item seeds are sealed.
inline constexpr std::string_view kFuzzGroup = "FUZZ000001.com.pelk.fuzz";
const ItemKey &fuzz_item_key();

}  // namespace pelk::ios::fuzz
