/*
 * Formats the IKE's log lines and passes errors to a registered callback. Debug and warning texts
 * are formatted on the stack, cut at the buffer size, and both leave through debug_line. log_error
 * writes no log line: it fills a shared buffer and calls pfNotify if one is set.
 */
#include "sdk/ike/base/ike_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

IKE_OUTER_FUNC_S g_IKEOuterFunc{};
char g_acIKENotifyMsg[IKE_NOTIFY_MSG_LEN];

namespace {

void debug_line(const char *text) {
    DDM_LOG(kIke, kDebug, "[%lu][IKE Debug][%s]", text);
}

}  // namespace

void log_debug(const char *format, ...) {
    if (format == nullptr || DDM_Log_IsEnable(IPSC_LOG_MOD_IKE, DDM_LOG_DEBUG) == 0) {
        return;
    }
    char buf[IKE_LOG_DEBUG_LEN];
    va_list ap;
    va_start(ap, format);
    (void)std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    debug_line(buf);
}

void log_debug_buf(const char *header, const uint8_t *data, size_t len) {
    if (header == nullptr || data == nullptr ||
        DDM_Log_IsEnable(IPSC_LOG_MOD_IKE, DDM_LOG_DEBUG) == 0) {
        return;
    }
    // 32 bytes a line: 64 hex digits, 7 blanks and the terminator.
    char line[32 * 2 + 8 + 1];
    size_t at = 0;
    for (size_t i = 0; i < len; i++) {
        at += static_cast<size_t>(std::snprintf(line + at, sizeof(line) - at, "%02x", data[i]));
        // Byte 31 of a line prints it without a trailing blank. With 40 bytes, the first 32 are
        // printed here and the other 8 after the loop; a length of 0 prints nothing.
        if (i % 32 == 31) {
            log_debug("%s %s", header, line);
            at = 0;
        } else if (i % 4 == 3) {
            line[at++] = ' ';
            line[at] = '\0';
        }
    }
    if (at != 0) {
        log_debug("%s %s", header, line);
    }
}

void log_error(uint64_t code, const char *text) {
    if (code == 0 || text == nullptr) {
        return;
    }
    // Each call overwrites this one buffer, so a callback that needs the text later has to copy
    // it.
    std::memset(g_acIKENotifyMsg, 0, sizeof(g_acIKENotifyMsg));
    std::snprintf(g_acIKENotifyMsg, sizeof(g_acIKENotifyMsg), "%s", text);
    if (g_IKEOuterFunc.pfNotify != nullptr) {
        (void)g_IKEOuterFunc.pfNotify(code, g_acIKENotifyMsg);
    }
}

void log_warning(const char *format, ...) {
    if (format == nullptr || DDM_Log_IsEnable(IPSC_LOG_MOD_IKE, DDM_LOG_DEBUG) == 0) {
        return;
    }
    char buf[IKE_LOG_DEBUG_LEN];
    buf[0] = '[';
    va_list ap;
    va_start(ap, format);
    (void)std::vsnprintf(buf + 1, sizeof(buf) - 1, format, ap);
    va_end(ap);
    debug_line(buf);
}

void log_invalid_parameter(const char *what, int line) {
    DDM_LOG(kIke, kError, "[%lu][%s failed][reason:invalid parameter][line:%d]", what, line);
}

}  // namespace ike
