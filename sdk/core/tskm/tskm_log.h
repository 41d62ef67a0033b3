// Log lines of the task manager: refusals at error level, traces at debug
// level, all under the framework module.
#pragma once

#include "sdk/core/log/ddm_log.h"

#define TSKM_LOG_ERR(format, ...) \
    (void)DDM_Log_File(DDM_MOD_FRAME, DDM_LOG_ERROR, format, DDM_LOG_TAG, ##__VA_ARGS__)
#define TSKM_LOG_TRACE(format, ...) \
    (void)DDM_Log_File(DDM_MOD_FRAME, DDM_LOG_DEBUG, format, DDM_LOG_TAG, ##__VA_ARGS__)
