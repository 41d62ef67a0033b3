// Every result of a login that reaches the extension and the app in the
// "auth" record, each named once here, and the one reading of them that
// both use: what the result says happened (its cause), and from that
// whether the gateway opened a session, whether it turned the credentials
// away, and whether the same credentials may pass on a later try.
//
// A new result of the engine is one row of kLoginResults. Only a new cause
// asks the readers for more: the login form's and the main screen's texts
// are chosen by cause.
#pragma once

#include <cstdint>

namespace pelk::ext {

// The engine's login results (the same list as the engine's own).
inline constexpr uint32_t kLoginAccepted = 0x20000;
inline constexpr uint32_t kLoginConnectionFailed = 0x30001;
inline constexpr uint32_t kLoginHostIdRejected = 0x30002;
inline constexpr uint32_t kLoginHostIdRunning = 0x30003;
inline constexpr uint32_t kLoginUserLimitReached = 0x30005;
inline constexpr uint32_t kLoginFirstLoginOfUser = 0x30006;
// The gateway's own refusals of the login: its codes -13, -100 (which keeps
// the user record), -35 and -19.
inline constexpr uint32_t kLoginRefused13 = 0x30007;
inline constexpr uint32_t kLoginRefusedKeepInfo = 0x3000a;
inline constexpr uint32_t kLoginRefused35 = 0x3000e;
inline constexpr uint32_t kLoginRefused19 = 0x30010;
inline constexpr uint32_t kLoginPasswordExpiredOrWeak = 0x30008;
inline constexpr uint32_t kLoginCertificateError2 = 0x30009;
inline constexpr uint32_t kLoginCertificateNotVerified = 0x3000b;
inline constexpr uint32_t kLoginCertificateError3 = 0x3000c;
inline constexpr uint32_t kLoginFormRefused = 0x3000d;
// The user name and password do not fit the login request: nothing was sent.
inline constexpr uint32_t kLoginRequestTooLong = 0x30011;
// The gateway took the login but never answered it.
inline constexpr uint32_t kLoginNoAnswer = 0x30012;
// The password was refused: the extension and the app act on it, though
// the engine of this system never reports it.
inline constexpr uint32_t kLoginPasswordRefused = 0x30004;

// What a login result says happened.
enum class LoginCause {
    kAccepted,
    kFirstLogin,       // accepted, but the password must be changed first
    kPasswordExpired,  // accepted, but the password expired or is weak
    kPasswordRefused,
    kRefused,      // the gateway refused the login
    kFormRefused,  // the form login was refused, or its reply was unreadable
    kConnectionFailed,
    kNoAnswer,
    kCertificate,  // the gateway's certificate did not pass
    kRequestTooLong,
    kHostIdRejected,
    kHostIdRunning,
    kUserLimit,  // the gateway is full
    kUnknown,    // a code no row names
};

struct LoginResultRow {
    uint32_t code;
    LoginCause cause;
    bool fromEngine;  // the engine reports it
};

inline constexpr LoginResultRow kLoginResults[] = {
    {kLoginAccepted, LoginCause::kAccepted, true},
    {kLoginConnectionFailed, LoginCause::kConnectionFailed, true},
    {kLoginHostIdRejected, LoginCause::kHostIdRejected, true},
    {kLoginHostIdRunning, LoginCause::kHostIdRunning, true},
    {kLoginPasswordRefused, LoginCause::kPasswordRefused, false},
    {kLoginUserLimitReached, LoginCause::kUserLimit, true},
    {kLoginFirstLoginOfUser, LoginCause::kFirstLogin, true},
    {kLoginRefused13, LoginCause::kRefused, true},
    {kLoginPasswordExpiredOrWeak, LoginCause::kPasswordExpired, true},
    {kLoginCertificateError2, LoginCause::kCertificate, true},
    {kLoginRefusedKeepInfo, LoginCause::kRefused, true},
    {kLoginCertificateNotVerified, LoginCause::kCertificate, true},
    {kLoginCertificateError3, LoginCause::kCertificate, true},
    {kLoginFormRefused, LoginCause::kFormRefused, true},
    {kLoginRefused35, LoginCause::kRefused, true},
    {kLoginRefused19, LoginCause::kRefused, true},
    {kLoginRequestTooLong, LoginCause::kRequestTooLong, true},
    {kLoginNoAnswer, LoginCause::kNoAnswer, true},
};

// The cause of a login result; kUnknown for a code no row names.
constexpr LoginCause LoginResultCause(uint32_t code) {
    for (const LoginResultRow &row : kLoginResults) {
        if (row.code == code) {
            return row.cause;
        }
    }
    return LoginCause::kUnknown;
}

// Whether the gateway opened a session for the login (it succeeded, or it
// asks for a new password first): the session stays open for the password
// change, and only its logout ends it.
constexpr bool LoginOpensSession(uint32_t code) {
    const LoginCause cause = LoginResultCause(code);
    return cause == LoginCause::kAccepted || cause == LoginCause::kFirstLogin ||
           cause == LoginCause::kPasswordExpired;
}

// Whether the gateway turned the credentials themselves away: the password
// (or the account) is wrong for this gateway now, so a stored password that
// met one of them must not be sent again. The failures of the way to the
// gateway (no answer, host identity, certificates, a full gateway) are not.
constexpr bool LoginRefusesCredentials(uint32_t code) {
    const LoginCause cause = LoginResultCause(code);
    return cause == LoginCause::kPasswordRefused || cause == LoginCause::kRefused;
}

// Whether the same credentials may pass on a later try: the login found no
// gateway, no reply or an unreadable one, ran into the host identity step,
// found the gateway full, or was left unanswered.
constexpr bool LoginFailureIsTransient(uint32_t code) {
    const LoginCause cause = LoginResultCause(code);
    return cause == LoginCause::kConnectionFailed || cause == LoginCause::kHostIdRunning ||
           cause == LoginCause::kUserLimit || cause == LoginCause::kNoAnswer;
}

}  // namespace pelk::ext
