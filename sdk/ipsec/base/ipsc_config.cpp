#include "sdk/ipsec/base/ipsc_config.h"

IPSC_CONFIG_S g_stIPSECConfig{};
IPSC_LOGIN_S stLogIn{};
