// Log facade: the one path through which every engine component writes
// diagnostic text. A line is formatted here and handed to the callback that the
// extension shell registers; the facade keeps no log file for these lines.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "platform/base/vos_log_hook.h"

// Module ids (ddm_log_mod): 0 to 26; the id alone travels with each line.
using ddm_log_mod = uint32_t;
// Levels (ddm_log_level): 0 debug, 1 information, 2 warning, 3 error.
using ddm_log_level = uint32_t;

inline constexpr uint32_t DDM_LOG_MOD_NUM = 27;
inline constexpr uint32_t DDM_LOG_LEVEL_NUM = 4;
// Capacity of one formatted line including its terminator.
inline constexpr uint32_t DDM_LOG_LINE_SIZE = 1024;
// The first bracketed field of every engine log text.
inline constexpr unsigned long DDM_LOG_TAG = 65535UL;

enum : ddm_log_level {
    DDM_LOG_DEBUG = 0,
    DDM_LOG_INFO = 1,
    DDM_LOG_WARN = 2,
    DDM_LOG_ERROR = 3,
};

enum : ddm_log_mod {
    DDM_MOD_OSAL = 4,    // runtime platform, through OSAL_LogWriteEx
    DDM_MOD_ENV = 5,     // SDK environment start and the adapter's entry points
    DDM_MOD_CADM = 6,    // administration module and the adapter
    DDM_MOD_CNEM = 8,    // SSL tunnel module
    DDM_MOD_IPSEC = 9,   // IPsec data plane
    DDM_MOD_NETF = 10,   // host network filters
    DDM_MOD_CAUTH = 11,  // authentication
    DDM_MOD_NETC = 12,   // gateway connections and the TLS client
    DDM_MOD_VNIC = 14,   // virtual NIC and DNS settings
    DDM_MOD_ROUTE = 15,  // routes
    DDM_MOD_PROXY = 16,  // proxies, HTTP, name look-up, connect with time-out
    DDM_MOD_FRAME = 18,  // task manager, registries, event loop, channel manager
    DDM_MOD_CERTM = 20,  // certificate helpers
    DDM_MOD_IPSC = 21,   // L2TP/IPsec connection controller
    DDM_MOD_IKE = 22,
    DDM_MOD_L2TP = 23,
    DDM_MOD_PPP = 24,
    DDM_MOD_SITE = 25,  // first connect and link selection
    DDM_MOD_CAUZ = 26,  // privilege bracket
};

// The shell's log callback: (module, level, NUL-terminated text valid only
// during the call). Called from any engine thread, possibly concurrently. It
// must not allocate through VOS_Malloc: a memory partition reports its
// failures while it holds its own lock.
using ddm_log_writelog_fn = int32_t (*)(uint32_t module, uint32_t level, const char *text);

// Read by every thread without a lock, hence atomic.
extern std::atomic<ddm_log_writelog_fn> g_ddm_log_writelog;
// Enable matrix [module][level], 1 = enabled; all 0 until DDM_Log_Init fills it.
extern std::atomic<uint8_t> g_aucFilter[DDM_LOG_MOD_NUM][DDM_LOG_LEVEL_NUM];

// Formats and hands one line to the registered callback. 0 handed on, 1 rejected
// (missing format, module >= 27, level >= 4, or no callback registered).
uint32_t DDM_Log_File(uint32_t module, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Formats into a destination of DDM_LOG_LINE_SIZE bytes: at most 1023
// characters, always terminated. 1 when format or destination is missing, else 0.
uint32_t DDM_Log_CreatUsrMessage(const char *format, va_list args, char *destination)
    __attribute__((format(printf, 1, 0)));

// Stores the log callback, replacing any earlier one.
void ddm_log_SetCallBack(ddm_log_writelog_fn callback);

// 1 when [module][level] is enabled, else 0 (also outside the matrix).
uint32_t DDM_Log_IsEnable(uint32_t module, uint32_t level);

// The platform's log hook: a line of platform level L reaches DDM_Log_File as
// module 4, level L + 1, prefixed "[Brenvo info]".
void OSAL_LogWriteEx(uint32_t level, uint16_t code, uint16_t mid, const char *file, uint16_t line,
                     const char *format, ...) __attribute__((format(printf, 6, 7)));

// The platform's binary-dump hook; it writes nothing.
void OSAL_LogBinWriteEx(uint32_t level, uint16_t code, uint16_t mid, const char *file,
                        uint16_t line, const void *data, uint32_t length);
