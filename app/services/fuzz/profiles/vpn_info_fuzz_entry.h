// One entry point for a hostile "vpnInfo" item: the stored bytes are read
// as the app reads the profile list, and each change of the list (save,
// edit, delete, blanking the passwords) runs on what was read. The
// deterministic mutation test drives it with damaged copies of the seed
// corpus; the libFuzzer target drives it with its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk::app::fuzz {

struct VpnInfoOutcome {
    // Profiles the list held.
    size_t profiles;
    // Every profile read back through its dictionary form unchanged, and
    // every change left the list as it promises.
    bool consistent;
};

VpnInfoOutcome vpn_info_one_input(const uint8_t *data, size_t size);

}  // namespace pelk::app::fuzz
