// Log lines of the L2TP layer: module 23, levels 0 debug, 1 info, 2 warning,
// 3 error. The texts never carry a digest, a keystream, a hidden value, a
// challenge or its response: lengths and AVP types only.
#pragma once

#include "sdk/ipsc_base/base/ipsc_log.h"

inline constexpr uint32_t L2TP_LOG_DEBUG = 0;
inline constexpr uint32_t L2TP_LOG_INFO = 1;
inline constexpr uint32_t L2TP_LOG_WARN = 2;
inline constexpr uint32_t L2TP_LOG_ERROR = 3;

#define L2TP_LOG(level, format, ...) \
    IPSC_LOG(IPSC_LOG_MOD_L2TP, (level), format __VA_OPT__(, ) __VA_ARGS__)
