// Bounded formatting of one log line, shared by the facade's entry points.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform/safec/safec.h"

// Formats into destination[size] with the bounded formatter: at most size - 1
// characters, always terminated; an overlong text is cut there, a malformed
// format leaves the destination empty.
inline void ddm_log_format(char *destination, size_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

inline void ddm_log_format(char *destination, size_t size, const char *format, va_list args) {
    (void)VOS_vsnprintf_s(destination, size, size - 1, format, args);
}
