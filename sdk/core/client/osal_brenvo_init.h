// The SDK's entry into the platform: starts the platform, then the TLS
// library.
#pragma once

#include <cstdint>

// The TLS library's process-wide set-up. The gateway layer installs it (the
// engine wiring does, before the environment starts); the SDK core itself
// does not know the TLS library.
using osal_brenvo_tls_init_fn = void (*)();
void osal_brenvo_tls_init_set(osal_brenvo_tls_init_fn init);

// Runs VOS_Start, then the installed TLS set-up (also after a failed start).
// Returns VOS_Start's result; a failed start is also reported through the
// platform log hook, so that the caller can give up cleanly instead of
// waiting for task dispatching that never comes.
uint32_t osal_brenvo_init(uint32_t mode);
