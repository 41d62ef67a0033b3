// Clock constants, tick/millisecond conversions and 64-bit arithmetic helpers
// on values passed as two unsigned 32-bit halves.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/vos_types.h"

// Milliseconds per clock tick and ticks per second; written by vosOSTimeInit
// before any platform thread exists and read by every conversion.
extern std::atomic<uint32_t> g_ulMillsecondPerTick;
extern std::atomic<uint32_t> g_ulTicksPerSec;

inline constexpr uint32_t VOS_CLOCK_MS_PER_TICK = 10;
inline constexpr uint32_t VOS_CLOCK_TICKS_PER_SEC = 100;

// Sets 10 ms per tick and 100 ticks per second; returns 0.
vos_errcode vosOSTimeInit();

// ms / g_ulMillsecondPerTick, truncated; 0 when the divisor is 0.
uint32_t VOS_TickMs2Tick(uint32_t ms);

// ticks x g_ulMillsecondPerTick as a 64-bit value. 22 for a null out reference;
// 0xFFFFFFFF (outputs untouched) when the product does not fit in 64 bits.
vos_errcode VOS_Tick2Ms(uint32_t tick_high, uint32_t tick_low, uint32_t *ms_high, uint32_t *ms_low);

// In-place 64-bit subtraction with borrow.
void sub64(uint32_t *low, uint32_t *high, uint32_t sub_low, uint32_t sub_high);

// Exact unsigned 64-bit division. 22 for a null quotient reference or a zero
// divisor; the remainder is written only when both remainder references are given.
vos_errcode VOS_64Div64(uint32_t dividend_high, uint32_t dividend_low, uint32_t divisor_high,
                        uint32_t divisor_low, uint32_t *quotient_high, uint32_t *quotient_low,
                        uint32_t *remainder_high, uint32_t *remainder_low);

// VOS_64Div64 with a 32-bit divisor; the remainder reference is optional.
vos_errcode VOS_64Div32(uint32_t dividend_high, uint32_t dividend_low, uint32_t divisor,
                        uint32_t *quotient_high, uint32_t *quotient_low, uint32_t *remainder);

// The quotient, rounded half up: increased by one when the divisor is above 1
// and the remainder is at least divisor / 2 (integer division).
vos_errcode VOS_64Div32RoundUp(uint32_t dividend_high, uint32_t dividend_low, uint32_t divisor,
                               uint32_t *quotient_high, uint32_t *quotient_low);

namespace pelk::clock {

constexpr uint64_t Join64(uint32_t high, uint32_t low) {
    return (static_cast<uint64_t>(high) << 32) | low;
}
constexpr uint32_t High32(uint64_t v) {
    return static_cast<uint32_t>(v >> 32);
}
constexpr uint32_t Low32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

}  // namespace pelk::clock
