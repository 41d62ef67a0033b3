/*
 * Formats failure messages into a fixed stack buffer, cutting text that exceeds it, and passes the
 * result on as a "%s" argument so that percent signs in it are not interpreted again. report logs
 * and sets the error number; osal_log only calls the hook, and drops the message when none is
 * installed.
 */
#include "platform/kernel/kernel_report.h"

#include <cstdarg>
#include <cstdio>

#include "platform/base/vos_log_hook.h"
#include "platform/base/vos_errno.h"

namespace pelk::kernel {

namespace {

constexpr size_t kMessageSize = 512;

}  // namespace

vos_errcode report(vos_errcode code, uint16_t module, const char *file, uint16_t line,
                   const char *format, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, format);
    if (std::vsnprintf(text, sizeof text, format, args) < 0) {
        text[0] = '\0';
    }
    va_end(args);
    const uint16_t high = vos_errcode_module(code);
    VOS_LogWrite(VOS_LOG_LEVEL_ERROR, vos_errcode_code(code), high != 0 ? high : module, file, line,
                 "%s", text);
    // Set after the log call, so code stays the final value even if logging changes the error
    // number.
    VOS_ErrorNoSet(code);
    return code;
}

void osal_log(const char *file, uint16_t line, const char *format, ...) {
    osal_log_write_fn hook = m_pfOsalLogWriteHook.load(std::memory_order_acquire);
    if (hook == nullptr) {
        return;
    }
    char text[kMessageSize];
    va_list args;
    va_start(args, format);
    if (std::vsnprintf(text, sizeof text, format, args) < 0) {
        text[0] = '\0';
    }
    va_end(args);
    hook(VOS_LOG_LEVEL_ERROR, 0xFFFF, 0xFFFF, file, line, "%s", text);
}

}  // namespace pelk::kernel
