// The exchange record: one ISAKMP exchange in progress. Messages name the
// exchange they belong to; the header takes the cookies from it.
#pragma once

#include <cstdint>

namespace ike {

inline constexpr uint32_t ISAKMP_HDR_COOKIES_LEN = 16;

struct exchange {
    // Initiator cookie (8 bytes) then responder cookie (8 bytes).
    uint8_t cookies[ISAKMP_HDR_COOKIES_LEN];
    uint8_t type;
};

}  // namespace ike
