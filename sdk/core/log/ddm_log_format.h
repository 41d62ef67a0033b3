// Bounded formatting of one log line, shared by the facade's entry points.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Formats into destination[size]: at most size - 1 characters, always
// terminated; an overlong text is cut, a format error leaves it empty.
inline void ddm_log_format(char *destination, size_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

inline void ddm_log_format(char *destination, size_t size, const char *format, va_list args) {
    if (std::vsnprintf(destination, size, format, args) < 0) {
        destination[0] = '\0';
    }
}
