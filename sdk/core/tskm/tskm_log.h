// Log lines of the task manager, written with DDM_LOG: refusals at kError,
// traces at kDebug, all under kFrame.
#pragma once

#include "sdk/core/log/ddm_log.h"
