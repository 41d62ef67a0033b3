// Wall-clock reading as a broken-down UTC date, and the thread delay.
#pragma once

#include <cstdint>

#include "platform/base/vos_types.h"

// Broken-down time; also the form of the platform's local-time record.
struct vos_systime {
    uint16_t year;         // full year, 1970 onwards
    uint8_t month;         // 1 to 12
    uint8_t day;           // 1 to 31
    uint8_t hour;          // 0 to 23
    uint8_t minute;        // 0 to 59
    uint8_t second;        // 0 to 59
    uint8_t reserved;      // always 0
    uint32_t millisecond;  // 0 to 999
};

// Result of OS_TimeMaxDateGet for a month outside 1 to 12.
inline constexpr uint32_t OS_TIME_INVALID_MONTH_DAYS = 255;

// Reads the host wall clock into *time: 22 for a null record, the host's
// result when the clock cannot be read, else 0.
vos_errcode OSAL_TimeGmtGet(vos_systime *time);
// Converts seconds since 1970-01-01 UTC into a date; millisecond and reserved
// are set to 0.
void OS_TimeSec2Time(uint32_t seconds, vos_systime *time);
// Days of the month (28 to 31), or 255 for a month outside 1 to 12.
uint32_t OS_TimeMaxDateGet(uint32_t year, uint32_t month);
// Blocks the calling thread for ms milliseconds; always 0.
uint32_t OSAL_TaskDelay(uint32_t ms);
