#include <span>

#include "ios_layer/foundation/keyed_archive.h"
#include "ios_layer/fuzz/fuzz_entries.h"

namespace pelk::ios::fuzz {

Outcome keyed_archive_one_input(const uint8_t *data, size_t size) {
    std::optional<Value> value = keyed_unarchive(std::span<const uint8_t>(data, size));
    if (!value) {
        return {false, true};
    }
    // Shared references may unfold past what one archive may hold; only an
    // archive that can be written again is compared.
    std::optional<Data> again = keyed_archive(*value);
    if (!again) {
        return {true, true};
    }
    std::optional<Value> back = keyed_unarchive(*again);
    return {true, back.has_value() && *back == *value};
}

}  // namespace pelk::ios::fuzz
