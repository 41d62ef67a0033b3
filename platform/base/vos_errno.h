// Per-thread platform error number, translation of host error numbers and the
// platform log call.
#pragma once

#include <cstdint>

#include "platform/base/vos_types.h"

// Stores err in the calling thread's host error variable (errno), where the
// caller of a failed platform operation reads it. Returns 0.
uint32_t VOS_ErrorNoSet(vos_errcode err);

// Translates a host error number into the platform numbering: the usual Linux
// numbers up to 43, one below the Linux number from ENOSTR upward, 35 for
// EAGAIN/EWOULDBLOCK, and 4096 for every host error without a platform number
// (also 0 and numbers beyond the host's range).
vos_errcode VOS_TrStdErrCode(uint64_t host_err);

// The platform log call. Messages passed here are not written anywhere in this
// system; the OSAL log hook of the log facade is the path that reaches the log.
void VOS_LogWrite(uint32_t level, uint16_t code, uint16_t module, const char *file, uint16_t line,
                  const char *format, ...) __attribute__((format(printf, 6, 7)));
