// The SDK's entry into the platform: starts the platform, then the TLS
// library.
#pragma once

#include <cstdint>

// Runs VOS_Start, then NETC_Ssl_Openssl_Init (also after a failed start).
// Returns VOS_Start's result; a failed start is also reported through the
// platform log hook, so that the caller can give up cleanly instead of
// waiting for task dispatching that never comes.
uint32_t osal_brenvo_init(uint32_t mode);
