/*
 * Converts between milliseconds and clock ticks and does 64-bit arithmetic on values split into
 * 32-bit halves. The wide operations join the halves, compute in uint64_t and split the result
 * again. The divisions are layered: the rounding form calls the 32-bit-divisor form, which calls
 * the 64-bit one, where the arguments are checked; an error passes up with the outputs unwritten.
 */
#include "platform/clock/vos_clock_math.h"

#include <limits>

using pelk::clock::High32;
using pelk::clock::Join64;
using pelk::clock::Low32;

// Start with the values vosOSTimeInit stores, so conversions made before it give the same results.
std::atomic<uint32_t> g_ulMillsecondPerTick{VOS_CLOCK_MS_PER_TICK};
std::atomic<uint32_t> g_ulTicksPerSec{VOS_CLOCK_TICKS_PER_SEC};

vos_errcode vosOSTimeInit() {
    g_ulMillsecondPerTick.store(VOS_CLOCK_MS_PER_TICK, std::memory_order_relaxed);
    g_ulTicksPerSec.store(VOS_CLOCK_TICKS_PER_SEC, std::memory_order_relaxed);
    return VOS_OK;
}

uint32_t VOS_TickMs2Tick(uint32_t ms) {
    const uint32_t per_tick = g_ulMillsecondPerTick.load(std::memory_order_relaxed);
    return per_tick == 0 ? 0 : ms / per_tick;
}

namespace {

// Largest tick count whose product with ms_per_tick still fits in 64 bits.
uint64_t Tick2MsLimit(uint32_t ms_per_tick) {
    // Both constants equal the general division below; ms_per_tick must not be 0.
    if (ms_per_tick == 10) {
        return 0x1999999999999999ull;
    }
    if (ms_per_tick == 60) {
        return 0x0444444444444444ull;
    }
    return std::numeric_limits<uint64_t>::max() / ms_per_tick;
}

}  // namespace

vos_errcode VOS_Tick2Ms(uint32_t tick_high, uint32_t tick_low, uint32_t *ms_high,
                        uint32_t *ms_low) {
    if (ms_high == nullptr || ms_low == nullptr) {
        return VOS_ERRNO_INVAL;
    }
    // Loaded once, so the limit check and the product use the same factor.
    const uint32_t per_tick = g_ulMillsecondPerTick.load(std::memory_order_relaxed);
    const uint64_t ticks = Join64(tick_high, tick_low);
    // A zero factor skips the limit, which would divide by zero, and yields 0 ms.
    if (per_tick != 0 && ticks > Tick2MsLimit(per_tick)) {
        return 0xFFFFFFFFu;
    }
    const uint64_t ms = ticks * per_tick;
    *ms_high = High32(ms);
    *ms_low = Low32(ms);
    return VOS_OK;
}

void sub64(uint32_t *low, uint32_t *high, uint32_t sub_low, uint32_t sub_high) {
    // High 1, low 0 minus 1 gives high 0, low 0xFFFFFFFF; a larger subtrahend wraps modulo 2^64.
    const uint64_t v = Join64(*high, *low) - Join64(sub_high, sub_low);
    *high = High32(v);
    *low = Low32(v);
}

vos_errcode VOS_64Div64(uint32_t dividend_high, uint32_t dividend_low, uint32_t divisor_high,
                        uint32_t divisor_low, uint32_t *quotient_high, uint32_t *quotient_low,
                        uint32_t *remainder_high, uint32_t *remainder_low) {
    const uint64_t divisor = Join64(divisor_high, divisor_low);
    if (quotient_high == nullptr || quotient_low == nullptr || divisor == 0) {
        return VOS_ERRNO_INVAL;
    }
    const uint64_t dividend = Join64(dividend_high, dividend_low);
    const uint64_t quotient = dividend / divisor;
    *quotient_high = High32(quotient);
    *quotient_low = Low32(quotient);
    if (remainder_high != nullptr && remainder_low != nullptr) {
        const uint64_t remainder = dividend % divisor;
        *remainder_high = High32(remainder);
        *remainder_low = Low32(remainder);
    }
    return VOS_OK;
}

vos_errcode VOS_64Div32(uint32_t dividend_high, uint32_t dividend_low, uint32_t divisor,
                        uint32_t *quotient_high, uint32_t *quotient_low, uint32_t *remainder) {
    uint32_t remainder_high = 0;
    uint32_t remainder_low = 0;
    // Both remainder halves are passed because VOS_64Div64 writes them only as a pair; the high
    // one stays 0, as the remainder is below a 32-bit divisor.
    const vos_errcode rc = VOS_64Div64(dividend_high, dividend_low, 0, divisor, quotient_high,
                                       quotient_low, &remainder_high, &remainder_low);
    if (rc == VOS_OK && remainder != nullptr) {
        *remainder = remainder_low;
    }
    return rc;
}

vos_errcode VOS_64Div32RoundUp(uint32_t dividend_high, uint32_t dividend_low, uint32_t divisor,
                               uint32_t *quotient_high, uint32_t *quotient_low) {
    uint32_t remainder = 0;
    const vos_errcode rc =
        VOS_64Div32(dividend_high, dividend_low, divisor, quotient_high, quotient_low, &remainder);
    if (rc != VOS_OK) {
        return rc;
    }
    // With divisor 100, 250 leaves 50 and rounds to 3, while 249 stays 2. Divisor 1 is excluded
    // because its half is 0, so a remainder of 0 would raise an exact quotient.
    if (divisor > 1 && remainder >= divisor / 2) {
        const uint64_t rounded = Join64(*quotient_high, *quotient_low) + 1;
        *quotient_high = High32(rounded);
        *quotient_low = Low32(rounded);
    }
    return VOS_OK;
}
