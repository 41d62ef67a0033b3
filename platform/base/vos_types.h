// Basic platform types and error numbers shared by every platform service.
#pragma once

#include <cstdint>

// Platform error number: either a plain number in the platform's numbering
// (12 out of memory, 22 invalid argument, 109 timed out, 4096 an error with no
// platform number) or a module error with the module id in the high 16 bits and
// the module's code in the low 16 bits. 0 is success.
using vos_errcode = uint32_t;

inline constexpr vos_errcode VOS_OK = 0;
inline constexpr vos_errcode VOS_ERRNO_PERM = 1;
inline constexpr vos_errcode VOS_ERRNO_NOMEM = 12;
inline constexpr vos_errcode VOS_ERRNO_BUSY = 16;
inline constexpr vos_errcode VOS_ERRNO_INVAL = 22;
inline constexpr vos_errcode VOS_ERRNO_AGAIN = 35;
inline constexpr vos_errcode VOS_ERRNO_TIMEDOUT = 109;
inline constexpr vos_errcode VOS_ERRNO_UNKNOWN = 4096;

// Module error: module id in the high half, code in the low half.
constexpr vos_errcode vos_module_errcode(uint16_t module, uint16_t code) {
    return (static_cast<vos_errcode>(module) << 16) | code;
}
constexpr uint16_t vos_errcode_module(vos_errcode err) {
    return static_cast<uint16_t>(err >> 16);
}
constexpr uint16_t vos_errcode_code(vos_errcode err) {
    return static_cast<uint16_t>(err & 0xFFFFu);
}

// Level that platform components pass to VOS_LogWrite for errors.
inline constexpr uint32_t VOS_LOG_LEVEL_ERROR = 2;
