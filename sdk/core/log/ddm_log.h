// Log facade: the engine's entry to the process's one log path
// (platform/base/pelk_log.h). A line is formatted here and handed to the
// process's sink, which the extension shell registers as its log callback;
// the facade keeps no log file for these lines.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "platform/base/pelk_log.h"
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

// The module ids and levels are the one path's engine areas and levels.
constexpr bool ddm_log_same(uint32_t id, pelk::log::Area area) {
    return id == static_cast<uint32_t>(area);
}
static_assert(ddm_log_same(DDM_MOD_OSAL, pelk::log::Area::kOsal) &&
              ddm_log_same(DDM_MOD_ENV, pelk::log::Area::kEnv) &&
              ddm_log_same(DDM_MOD_CADM, pelk::log::Area::kCadm) &&
              ddm_log_same(DDM_MOD_CNEM, pelk::log::Area::kCnem) &&
              ddm_log_same(DDM_MOD_IPSEC, pelk::log::Area::kIpsec) &&
              ddm_log_same(DDM_MOD_NETF, pelk::log::Area::kNetf) &&
              ddm_log_same(DDM_MOD_CAUTH, pelk::log::Area::kCauth) &&
              ddm_log_same(DDM_MOD_NETC, pelk::log::Area::kNetc) &&
              ddm_log_same(DDM_MOD_VNIC, pelk::log::Area::kVnic) &&
              ddm_log_same(DDM_MOD_ROUTE, pelk::log::Area::kRoute) &&
              ddm_log_same(DDM_MOD_PROXY, pelk::log::Area::kProxy) &&
              ddm_log_same(DDM_MOD_FRAME, pelk::log::Area::kFrame) &&
              ddm_log_same(DDM_MOD_CERTM, pelk::log::Area::kCertm) &&
              ddm_log_same(DDM_MOD_IPSC, pelk::log::Area::kIpsc) &&
              ddm_log_same(DDM_MOD_IKE, pelk::log::Area::kIke) &&
              ddm_log_same(DDM_MOD_L2TP, pelk::log::Area::kL2tp) &&
              ddm_log_same(DDM_MOD_PPP, pelk::log::Area::kPpp) &&
              ddm_log_same(DDM_MOD_SITE, pelk::log::Area::kSite) &&
              ddm_log_same(DDM_MOD_CAUZ, pelk::log::Area::kCauz) &&
              DDM_LOG_MOD_NUM == pelk::log::kEngineAreas);
static_assert(DDM_LOG_DEBUG == static_cast<uint32_t>(pelk::log::Level::kDebug) &&
              DDM_LOG_INFO == static_cast<uint32_t>(pelk::log::Level::kInfo) &&
              DDM_LOG_WARN == static_cast<uint32_t>(pelk::log::Level::kWarn) &&
              DDM_LOG_ERROR == static_cast<uint32_t>(pelk::log::Level::kError));

// The shell's log callback: (module, level, NUL-terminated text valid only
// during the call). Called from any engine thread, possibly concurrently. It
// must not allocate through VOS_Malloc: a memory partition reports its
// failures while it holds its own lock. It is the process's one log sink, so
// it also receives the lines of areas above the engine's modules.
using ddm_log_writelog_fn = pelk::log::Sink;

// The process's one sink (pelk::log::g_sink) under the facade's name.
extern std::atomic<ddm_log_writelog_fn> &g_ddm_log_writelog;
// Enable matrix [module][level], 1 = enabled; all 0 until DDM_Log_Init fills it.
extern std::atomic<uint8_t> g_aucFilter[DDM_LOG_MOD_NUM][DDM_LOG_LEVEL_NUM];

// Formats and hands one line to the registered callback. 0 handed on, 1 rejected
// (missing format, module >= 27, level >= 4, or no callback registered).
uint32_t DDM_Log_File(uint32_t module, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The engine's log call: the area and level by name, the text's leading
// "[%lu]" receiving DDM_LOG_TAG, through DDM_Log_File:
//   DDM_LOG(kCnem, kError, "[%lu][Create x failed][reason:%s]", why);
#define DDM_LOG(area, level, format, ...)                                         \
    ((void)DDM_Log_File(static_cast<uint32_t>(::pelk::log::Area::area),           \
                        static_cast<uint32_t>(::pelk::log::Level::level), format, \
                        DDM_LOG_TAG __VA_OPT__(, ) __VA_ARGS__))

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
