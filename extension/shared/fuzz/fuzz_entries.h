// Entry point for hostile input to the keychain manager: the value of a
// shared item as the other program stored it. The libFuzzer target calls it
// with its own inputs; the manager's tests call it with damaged copies of
// good items.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk::ext::fuzz {

struct Outcome {
    bool accepted;
    // False is a fault in the reader: an object it took did not archive and
    // read back the same.
    bool consistent;
};

// Reads data as the stored value of "vpnInfo".
Outcome keychain_item_archive_one_input(const uint8_t *data, size_t size);

}  // namespace pelk::ext::fuzz
