// Log lines of the L2TP layer, written with DDM_LOG under kL2tp. The texts
// never carry a digest, a keystream, a hidden value, a challenge or its
// response: lengths and AVP types only.
#pragma once

#include "sdk/ipsc_base/base/ipsc_log.h"
