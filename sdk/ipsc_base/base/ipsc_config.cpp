/*
 * Defines the zero-initialised connection records; other files reach the socket configuration
 * through its pointer.
 */
#include "sdk/ipsc_base/base/ipsc_config.h"

IPSC_CONFIG_S g_stIPSECConfig{};
IPSC_LOGIN_S stLogIn{};

namespace {
IPSC_SOCKET_CFG_S g_stSocketCfg{};
}  // namespace

IPSC_SOCKET_CFG_S *g_pstSocketCfg = &g_stSocketCfg;
