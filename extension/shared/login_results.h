// Every result of a login that reaches the app through the extension's
// "auth" record: the codes the engine reports for a login (the same list as
// the engine's own), and those the extension and the app stand in with when
// no login result came. The app tells each of them by the text of its own
// cause, so every code here needs its row there.
#pragma once

#include <cstdint>

namespace pelk::ext {

// The engine's login results.
inline constexpr uint32_t kLoginAccepted = 0x20000;
inline constexpr uint32_t kLoginConnectionFailed = 0x30001;
inline constexpr uint32_t kLoginHostIdRejected = 0x30002;
inline constexpr uint32_t kLoginHostIdRunning = 0x30003;
inline constexpr uint32_t kLoginUserLimitReached = 0x30005;
inline constexpr uint32_t kLoginFirstLoginOfUser = 0x30006;
inline constexpr uint32_t kLoginRefused13 = 0x30007;
inline constexpr uint32_t kLoginPasswordExpiredOrWeak = 0x30008;
inline constexpr uint32_t kLoginCertificateError2 = 0x30009;
inline constexpr uint32_t kLoginRefusedKeepingInfo = 0x3000a;
inline constexpr uint32_t kLoginCertificateNotVerified = 0x3000b;
inline constexpr uint32_t kLoginCertificateError3 = 0x3000c;
inline constexpr uint32_t kLoginFormRefused = 0x3000d;
inline constexpr uint32_t kLoginRefusedCode35 = 0x3000e;
inline constexpr uint32_t kLoginRefusedCode19 = 0x30010;
// The user name and password do not fit the login request: nothing was sent.
inline constexpr uint32_t kLoginRequestTooLong = 0x30011;
// The gateway took the login but never answered it.
inline constexpr uint32_t kLoginNoAnswer = 0x30012;

inline constexpr uint32_t kEngineLoginResults[] = {
    kLoginAccepted,
    kLoginConnectionFailed,
    kLoginHostIdRejected,
    kLoginHostIdRunning,
    kLoginUserLimitReached,
    kLoginFirstLoginOfUser,
    kLoginRefused13,
    kLoginPasswordExpiredOrWeak,
    kLoginCertificateError2,
    kLoginRefusedKeepingInfo,
    kLoginCertificateNotVerified,
    kLoginCertificateError3,
    kLoginFormRefused,
    kLoginRefusedCode35,
    kLoginRefusedCode19,
    kLoginRequestTooLong,
    kLoginNoAnswer,
};

}  // namespace pelk::ext
