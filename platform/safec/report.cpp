// Failure reports of the VOS_ wrappers.
#include "platform/safec/safec.h"

#include <cstring>

namespace {

// Size of the report text handed to the hook, terminator included.
constexpr size_t kReportSize = 512;

}  // namespace

std::atomic<SafeFuncErrnoProcHook> m_pfnSafeFuncErrnoProcHook{nullptr};

void vosSafeFuncErrnoProc(const void *func, uint32_t errCode, const char *format, ...) {
    char msg[kReportSize];
    std::memset(msg, 0, sizeof msg);
    const SafeFuncErrnoProcHook hook = m_pfnSafeFuncErrnoProcHook.load(std::memory_order_acquire);
    if (hook == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    const int len = VOS_vsnprintf_s(msg, sizeof msg, kReportSize, format, ap);
    va_end(ap);
    if (len < 0) {
        return;
    }
    hook(func, errCode, msg, static_cast<uint32_t>(len));
}
