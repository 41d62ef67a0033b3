// The login results by which the gateway turned the credentials themselves
// away, as the engine reports them: the password (or the account) is wrong
// for this gateway now, so a stored password that met one of them must not
// be sent again. The app and the extension both drop it on these results.
#pragma once

#include <cstdint>

namespace pelk::ext {

// The password was refused.
inline constexpr uint32_t kLoginPasswordRefused = 0x30004;
// The gateway's own refusals of the login (its codes -13, -100, -35, -19).
inline constexpr uint32_t kLoginRefused = 0x30007;
inline constexpr uint32_t kLoginRefusedKeepInfo = 0x3000a;
inline constexpr uint32_t kLoginRefused35 = 0x3000e;
inline constexpr uint32_t kLoginRefused19 = 0x30010;

// Whether a login result refuses the credentials. The failures of the way
// to the gateway (no answer, host identity, certificates, a full gateway)
// are not: the same password may pass on the next try.
constexpr bool LoginRefusesCredentials(uint32_t code) {
    return code == kLoginPasswordRefused || code == kLoginRefused ||
           code == kLoginRefusedKeepInfo || code == kLoginRefused35 || code == kLoginRefused19;
}

}  // namespace pelk::ext
