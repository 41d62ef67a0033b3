// Log lines of the client layer: the environment (module 5), CADM and the
// service start (module 6), the registries and the state machine (module 18).
#pragma once

#include "sdk/core/log/ddm_log.h"

#define CLIENT_LOG(module, level, format, ...) \
    (void)DDM_Log_File(module, level, format, DDM_LOG_TAG, ##__VA_ARGS__)
#define SCHED_LOG_ERR(format, ...) CLIENT_LOG(DDM_MOD_FRAME, DDM_LOG_ERROR, format, ##__VA_ARGS__)
#define SCHED_LOG_TRACE(format, ...) CLIENT_LOG(DDM_MOD_FRAME, DDM_LOG_DEBUG, format, ##__VA_ARGS__)
