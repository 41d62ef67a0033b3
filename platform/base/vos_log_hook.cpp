/*
 * Holds the three hooks, constant-initialised to null before any constructor runs.
 */
#include "platform/base/vos_log_hook.h"

std::atomic<osal_log_write_fn> m_pfOsalLogWriteHook{nullptr};
std::atomic<osal_log_bin_write_fn> m_pfOsalLogBinWriteHook{nullptr};
std::atomic<vos_log_init_fn> m_pfVosLogInitHook{nullptr};
