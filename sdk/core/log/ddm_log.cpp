#include "sdk/core/log/ddm_log.h"

#include <cstdio>

#include "sdk/core/log/ddm_log_format.h"
#include "sdk/core/log/ddm_log_init.h"

std::atomic<ddm_log_writelog_fn> &g_ddm_log_writelog = pelk::log::g_sink;
std::atomic<uint8_t> g_aucFilter[DDM_LOG_MOD_NUM][DDM_LOG_LEVEL_NUM] = {};

namespace {

// Marker written to standard output on every call, before any check.
constexpr const char *kStdoutMarker = "ios DDM_log_file start\n";
// Highest level a platform caller may pass to OSAL_LogWriteEx.
constexpr uint32_t kOsalMaxLevel = 3;

// The platform reports through the facade, and VOS_Start's last step sets up
// the facade's folder, from the moment the facade is part of the program.
// The hooks are constant-initialised atomics, so the order of static
// initialisation between the two libraries does not matter.
[[maybe_unused]] const bool g_platform_hooks_installed = [] {
    m_pfOsalLogWriteHook.store(&OSAL_LogWriteEx, std::memory_order_release);
    m_pfOsalLogBinWriteHook.store(&OSAL_LogBinWriteEx, std::memory_order_release);
    m_pfVosLogInitHook.store(&DDM_Log_Init, std::memory_order_release);
    return true;
}();

}  // namespace

uint32_t DDM_Log_CreatUsrMessage(const char *format, va_list args, char *destination) {
    if (format == nullptr || destination == nullptr) {
        return 1;
    }
    ddm_log_format(destination, DDM_LOG_LINE_SIZE, format, args);
    return 0;
}

uint32_t DDM_Log_File(uint32_t module, uint32_t level, const char *format, ...) {
    std::fputs(kStdoutMarker, stdout);
    if (format == nullptr || module >= DDM_LOG_MOD_NUM || level >= DDM_LOG_LEVEL_NUM) {
        return 1;
    }
    // Lines are dropped while no callback is registered; the shell registers
    // one before the engine starts.
    ddm_log_writelog_fn callback = g_ddm_log_writelog.load(std::memory_order_acquire);
    if (callback == nullptr) {
        return 1;
    }
    char text[DDM_LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    (void)DDM_Log_CreatUsrMessage(format, args, text);
    va_end(args);
    return pelk::log::write_text(static_cast<pelk::log::Area>(module),
                                 static_cast<pelk::log::Level>(level), text) == 0
               ? 0
               : 1;
}

void ddm_log_SetCallBack(ddm_log_writelog_fn callback) {
    pelk::log::set_sink(callback);
}

uint32_t DDM_Log_IsEnable(uint32_t module, uint32_t level) {
    if (module >= DDM_LOG_MOD_NUM || level >= DDM_LOG_LEVEL_NUM) {
        return 0;
    }
    return g_aucFilter[module][level].load(std::memory_order_relaxed);
}

void OSAL_LogWriteEx(uint32_t level, uint16_t /*code*/, uint16_t /*mid*/, const char * /*file*/,
                     uint16_t /*line*/, const char *format, ...) {
    if (level > kOsalMaxLevel || format == nullptr) {
        return;
    }
    char text[DDM_LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    ddm_log_format(text, sizeof text, format, args);
    va_end(args);
    text[sizeof text - 1] = '\0';
    // Platform level L becomes facade level L + 1 (error 2 -> 3, notice 0 -> 1);
    // level 3 has no facade level above it and stays an error rather than
    // being rejected.
    uint32_t facade_level = level + 1 < DDM_LOG_LEVEL_NUM ? level + 1 : DDM_LOG_ERROR;
    (void)DDM_Log_File(DDM_MOD_OSAL, facade_level, "[Brenvo info]%s", text);
}

void OSAL_LogBinWriteEx(uint32_t /*level*/, uint16_t /*code*/, uint16_t /*mid*/,
                        const char * /*file*/, uint16_t /*line*/, const void * /*data*/,
                        uint32_t /*length*/) {}
