// Failure reports of the platform core: one line at level 2 through the
// platform log hook of the log facade.
#pragma once

#include <cstdint>

#include "platform/base/vos_types.h"

// Platform log level for errors.
inline constexpr uint32_t VOS_REPORT_LEVEL_ERROR = 2;

// Formats the message and passes it to m_pfOsalLogWriteHook with the low half
// of err as code and its high half as module id (mid when the high half is 0).
// Call it after any lock that the hook's callback could need is released.
void vos_report(uint16_t mid, vos_errcode err, const char *file, uint16_t line, const char *format,
                ...) __attribute__((format(printf, 5, 6)));
