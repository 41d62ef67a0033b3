// Pieces shared by the follow-up request builders and handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/gateway/auth/cauth.h"

namespace cauth_flow {

inline constexpr size_t kOsLineSize = 256;
inline constexpr size_t kHostSize = 256;
inline constexpr size_t kCookieSize = 1024;

// "OS=<type>\r\n" into `out` (kOsLineSize bytes); false when the type is unknown.
bool os_line(char *out);
// Host part of the context's gateway address (the address connected to).
bool gateway_host(const CAuthCtx *ctx, char *out);
// True when `n` (a snprintf result) fits a buffer of `room` bytes.
bool fits(int n, size_t room);
// Reports through the direct reporter (cadm_bizmsg_callback by default).
void report_direct(const CAuthCtx *ctx, uint32_t type, uint32_t code);
void report_direct_id(uint32_t client_id, uint32_t type, uint32_t code);
// Sends a business control code from AUTH to CADM.
void exit_send(wsdk_client *client, uint32_t code);
// Queues a host identity step; false when no poster is set.
bool step_post(uint32_t client_id, uint32_t value);

}  // namespace cauth_flow
