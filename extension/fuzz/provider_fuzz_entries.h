// Entry points for hostile input to the provider: the start options the
// service hands over (JSON text, as they travel), the credentials item the
// login form writes (a keyed archive) and an engine result's user info. The
// libFuzzer targets call them with their own inputs; the provider's tests call
// them with damaged copies of good inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pelk::ext::fuzz {

struct ProviderOutcome {
    bool accepted;
    // False is a fault: a record built from the input broke its layout (a
    // text field without its terminator, bytes past a text left non-zero) or
    // a parsed item did not read back the same.
    bool consistent;
};

// data: JSON text of start options; classified and, for a profile, every
// request record built from it.
ProviderOutcome start_options_one_input(const uint8_t *data, size_t size);

// data: the stored value of "transBridgeForAppex"; read as a request from the
// login form, and the same archive read as an engine result's user info and
// turned into the app's record.
ProviderOutcome bridge_record_one_input(const uint8_t *data, size_t size);

// Good inputs of each entry, named (the seed corpora and the tests' starting
// points).
using Seeds = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
Seeds start_options_seeds();
Seeds bridge_record_seeds();

}  // namespace pelk::ext::fuzz
