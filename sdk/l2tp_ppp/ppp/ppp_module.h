// The PPP module's configuration and protocol start and stop, as the
// connection controller calls them: the credentials are read once from the
// login record (then wiped there), the link is opened over the L2TP session
// and released at stop.
#pragma once

#include <cstdint>

#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/l2tp_ppp/ppp/ppp_types.h"

extern PPP_ModuleCfg g_stPPPCfg;

// Fills g_stPPPCfg from stLogIn and the configuration, then wipes stLogIn.
void PPP_ReadConfigure(const IPSC_CONFIG_S *configuration);
// Opens and starts the link: 0, or 1 (the controller reports 0x80028).
uint32_t PPP_Init(PPP_ModuleCfg *configuration);
// The stop event, then the close: no record and no timer of PPP is left.
uint32_t PPP_Release();
