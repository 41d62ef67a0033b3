// The platform's log hooks. The platform formats its reports and hands them to
// whatever the layer above installs here (the SDK's log facade); until then
// reports are dropped. Keeping only the hook here lets the platform build and
// run with nothing above it.
#pragma once

#include <atomic>
#include <cstdint>

// Capacity of one formatted platform report including its terminator.
inline constexpr uint32_t VOS_LOG_LINE_SIZE = 1024;

// (level, code, module id, source file, line, format, ...) and the binary-dump
// form (..., data, length).
using osal_log_write_fn = void (*)(uint32_t level, uint16_t code, uint16_t mid, const char *file,
                                   uint16_t line, const char *format, ...);
using osal_log_bin_write_fn = void (*)(uint32_t level, uint16_t code, uint16_t mid,
                                       const char *file, uint16_t line, const void *data,
                                       uint32_t length);

// The log set-up that VOS_Start runs as its last step; 0 for success.
using vos_log_init_fn = uint32_t (*)();

// Read by every thread without a lock, hence atomic; null drops the report.
extern std::atomic<osal_log_write_fn> m_pfOsalLogWriteHook;
extern std::atomic<osal_log_bin_write_fn> m_pfOsalLogBinWriteHook;
// Null: the platform starts without a log set-up step of its own to run.
extern std::atomic<vos_log_init_fn> m_pfVosLogInitHook;
