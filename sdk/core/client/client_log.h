// Log lines of the client layer, written with DDM_LOG: the environment
// (kEnv), CADM and the service start (kCadm), the registries and the state
// machine (kFrame).
#pragma once

#include "sdk/core/log/ddm_log.h"
