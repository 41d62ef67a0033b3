// Log lines of the PPP client, written with DDM_LOG under kPpp (CHAP's event
// lines go to kIpsec). No text ever carries a user name's password, a
// secret, a challenge or a response value.
#pragma once

#include "sdk/ipsc_base/base/ipsc_log.h"
