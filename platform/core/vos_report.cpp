#include "platform/core/vos_report.h"

#include <cstdarg>

#include "platform/safec/safec.h"

#include "platform/base/vos_log_hook.h"

void vos_report(uint16_t mid, vos_errcode err, const char *file, uint16_t line, const char *format,
                ...) {
    osal_log_write_fn hook = m_pfOsalLogWriteHook.load(std::memory_order_acquire);
    if (hook == nullptr || format == nullptr) {
        return;
    }
    char text[VOS_LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    // An overlong message is cut at the line size; the log line is no longer.
    (void)VOS_vsnprintf_s(text, sizeof text, sizeof text - 1, format, args);
    va_end(args);
    const uint16_t high = vos_errcode_module(err);
    hook(VOS_REPORT_LEVEL_ERROR, static_cast<uint16_t>(err & 0xFFFFu), high != 0 ? high : mid, file,
         line, "%s", text);
}
