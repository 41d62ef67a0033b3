// Failure reporting shared by the kernel's services: every failure leaves its
// code in the calling thread's platform error number and passes a message to
// the platform log call; the thread layer also writes through the OSAL log hook.
#pragma once

#include <cstdint>

#include "platform/base/vos_types.h"

namespace pelk::kernel {

// Module numbers used when a code carries no module part of its own.
inline constexpr uint16_t kModTask = 0x2001;
inline constexpr uint16_t kModSm4 = 0x2002;
inline constexpr uint16_t kModSema = 0x2101;
inline constexpr uint16_t kModRescb = 0x211C;

// Sets the error number to code, hands the formatted message at level 2 to
// VOS_LogWrite and returns code.
vos_errcode report(vos_errcode code, uint16_t module, const char *file, uint16_t line,
                   const char *format, ...) __attribute__((format(printf, 5, 6)));

// Hands a message to the OSAL log hook at level 2 with module and code 0xFFFF
// (the path that reaches the platform log). Sets no error number.
void osal_log(const char *file, uint16_t line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace pelk::kernel
