/*
 * Turns a count of seconds into a calendar date by taking off whole years and then whole months,
 * and blocks a thread through select with no descriptors. The clock reading passes the host's
 * seconds through that conversion and fills in the milliseconds afterwards, because the conversion
 * sets them to 0.
 */
#include "platform/core/osal_time.h"

#include <sys/select.h>
#include <sys/time.h>

#include <cerrno>

namespace {

constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kEpochYear = 1970;

bool IsLeapYear(uint32_t year) {
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

uint32_t DaysOfYear(uint32_t year) {
    return IsLeapYear(year) ? 366 : 365;
}

}  // namespace

uint32_t OS_TimeMaxDateGet(uint32_t year, uint32_t month) {
    static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        return OS_TIME_INVALID_MONTH_DAYS;
    }
    if (month == 2 && IsLeapYear(year)) {
        return 29;
    }
    return kDays[month - 1];
}

void OS_TimeSec2Time(uint32_t seconds, vos_systime *time) {
    if (time == nullptr) {
        return;
    }
    time->second = static_cast<uint8_t>(seconds % 60);
    time->minute = static_cast<uint8_t>((seconds / 60) % 60);
    time->hour = static_cast<uint8_t>((seconds / 3600) % 24);
    uint32_t days = seconds / kSecondsPerDay;

    uint32_t year = kEpochYear;
    // Stopping below 366 keeps the subtraction from passing zero in a leap year. The 365 days that
    // may remain are 31 December of a leap year or, handled next, 1 January of the following year.
    while (days >= 366) {
        days -= DaysOfYear(year);
        ++year;
    }
    if (days == 365 && !IsLeapYear(year)) {
        ++year;
        days = 0;
    }
    uint32_t month = 1;
    // The check after the loop catches months shorter than 31 days. With 59 days left in 1970,
    // January leaves 28, and February's 28 then move the date on to 1 March.
    while (days > 30) {
        days -= OS_TimeMaxDateGet(year, month);
        ++month;
    }
    if (days >= OS_TimeMaxDateGet(year, month)) {
        days -= OS_TimeMaxDateGet(year, month);
        ++month;
    }
    time->year = static_cast<uint16_t>(year);
    time->month = static_cast<uint8_t>(month);
    time->day = static_cast<uint8_t>(days + 1);
    time->reserved = 0;
    time->millisecond = 0;
}

vos_errcode OSAL_TimeGmtGet(vos_systime *time) {
    if (time == nullptr) {
        return VOS_ERRNO_INVAL;
    }
    struct timeval now {};
    if (gettimeofday(&now, nullptr) != 0) {
        return static_cast<vos_errcode>(errno);
    }
    OS_TimeSec2Time(static_cast<uint32_t>(now.tv_sec), time);
    time->millisecond = static_cast<uint32_t>(now.tv_usec / 1000);
    return VOS_OK;
}

uint32_t OSAL_TaskDelay(uint32_t ms) {
    struct timeval wait {};
    wait.tv_sec = static_cast<time_t>(ms / 1000);
    wait.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    // A signal interrupts the wait; waiting again with the same value continues
    // with the time that is left, since the host's select counts the value down.
    while (select(0, nullptr, nullptr, nullptr, &wait) < 0 && errno == EINTR) {
    }
    return 0;
}
