// Log lines of the PPP client: module 24 (CHAP's event lines go to module 9),
// levels 0 debug, 1 info, 2 warning, 3 error. No text ever carries a user
// name's password, a secret, a challenge or a response value.
#pragma once

#include "sdk/ipsc_base/base/ipsc_log.h"

inline constexpr uint32_t PPP_LOG_DEBUG = 0;
inline constexpr uint32_t PPP_LOG_INFO = 1;
inline constexpr uint32_t PPP_LOG_WARN = 2;
inline constexpr uint32_t PPP_LOG_ERROR = 3;

#define PPP_LOG(level, format, ...) \
    IPSC_LOG(IPSC_LOG_MOD_PPP, (level), format __VA_OPT__(, ) __VA_ARGS__)
