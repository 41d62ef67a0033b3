/*
 * Checks seconds-to-date conversion, month lengths, the UTC clock reading and the task delay.
 * Converted times are copied into a Date, so one comparison covers six fields and a failure prints
 * readable dates. The conversion is tried on chosen boundaries and then day by day over the 32-bit
 * range, with std::chrono as the reference. The clock test brackets the call between two host
 * readings, and the delay test measures with a monotonic clock.
 */
#include "platform/core/osal_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <vector>

namespace {

struct Date {
    unsigned year, month, day, hour, minute, second;
};

Date ToDate(const vos_systime &t) {
    return {t.year, t.month, t.day, t.hour, t.minute, t.second};
}

bool operator==(const Date &a, const Date &b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

std::ostream &operator<<(std::ostream &os, const Date &d) {
    return os << d.year << "-" << d.month << "-" << d.day << " " << d.hour << ":" << d.minute << ":"
              << d.second;
}

TEST(OsalTime, Sec2TimeKnownDates) {
    struct Case {
        uint32_t seconds;
        Date expected;
    };
    // Boundaries around year ends and leap days. 68169600 / 86400 is day 789; less 730 days for
    // 1970 and 1971 leaves day 59 of 1972 counting from 0, which is 29 February. The last row is
    // the largest 32-bit value.
    const std::vector<Case> cases = {
        {0, {1970, 1, 1, 0, 0, 0}},           {59, {1970, 1, 1, 0, 0, 59}},
        {86399, {1970, 1, 1, 23, 59, 59}},    {31449600, {1970, 12, 31, 0, 0, 0}},
        {31536000, {1971, 1, 1, 0, 0, 0}},    {68169600, {1972, 2, 29, 0, 0, 0}},
        {94608000, {1972, 12, 31, 0, 0, 0}},  {951782400, {2000, 2, 29, 0, 0, 0}},
        {978220800, {2000, 12, 31, 0, 0, 0}}, {4294967295u, {2106, 2, 7, 6, 28, 15}},
    };
    for (const auto &c : cases) {
        vos_systime t;
        // A non-zero fill shows that the call itself writes the checked fields, including reserved
        // and millisecond.
        std::memset(&t, 0xAB, sizeof t);
        OS_TimeSec2Time(c.seconds, &t);
        EXPECT_EQ(ToDate(t), c.expected) << c.seconds;
        EXPECT_EQ(t.reserved, 0) << c.seconds;
        EXPECT_EQ(t.millisecond, 0u) << c.seconds;
    }
}

// Every day from 1970-01-01 to the last representable date, at a changing time
// of day, agrees with the civil calendar.
TEST(OsalTime, Sec2TimeMatchesTheCalendarForEveryDay) {
    using namespace std::chrono;
    const uint64_t last_day = 0xFFFFFFFFull / 86400;
    for (uint64_t d = 0; d <= last_day; ++d) {
        // 7919 shares no factor with 86400, so no two days in the sweep get the same time of day.
        // Day 1 is tried at 02:11:59, and the last day, 49710, at second 15090, which still fits
        // in 32 bits.
        const uint64_t tod = (d * 7919) % 86400;
        const uint64_t s64 = d * 86400 + tod;
        if (s64 > 0xFFFFFFFFull) {
            break;
        }
        const year_month_day ymd{sys_days{days{static_cast<int>(d)}}};
        const Date expected{static_cast<unsigned>(static_cast<int>(ymd.year())),
                            static_cast<unsigned>(ymd.month()),
                            static_cast<unsigned>(ymd.day()),
                            static_cast<unsigned>(tod / 3600),
                            static_cast<unsigned>(tod / 60 % 60),
                            static_cast<unsigned>(tod % 60)};
        vos_systime t{};
        OS_TimeSec2Time(static_cast<uint32_t>(s64), &t);
        // ASSERT ends the sweep at the first wrong day instead of printing thousands of failures.
        ASSERT_EQ(ToDate(t), expected) << "day " << d;
    }
}

TEST(OsalTime, MaxDateGet) {
    struct Case {
        uint32_t year, month, days;
    };
    // 1900 and 2100 are divisible by 100 but not by 400, so February has 28 days; 2000 is
    // divisible by 400 and has 29. A month outside 1 to 12 gives 255.
    const std::vector<Case> cases = {
        {1900, 2, 28},   {2000, 2, 29},  {2024, 2, 29},         {2023, 2, 28},
        {2100, 2, 28},   {2023, 1, 31},  {2023, 4, 30},         {2023, 12, 31},
        {2023, 13, 255}, {2023, 0, 255}, {0, 0xFFFFFFFFu, 255},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(OS_TimeMaxDateGet(c.year, c.month), c.days) << c.year << "-" << c.month;
    }
}

TEST(OsalTime, GmtGetReadsTheWallClock) {
    EXPECT_EQ(OSAL_TimeGmtGet(nullptr), 22u);
    // time() reads the clock as of the last tick and may lag the reading by a
    // second; the bounds come from the clock the reading itself uses.
    const auto wall_seconds = [] {
        struct timeval tv {};
        gettimeofday(&tv, nullptr);
        return static_cast<std::time_t>(tv.tv_sec);
    };
    const std::time_t before = wall_seconds();
    vos_systime t{};
    ASSERT_EQ(OSAL_TimeGmtGet(&t), 0u);
    const std::time_t after = wall_seconds();
    std::tm tm_before{};
    std::tm tm_after{};
    gmtime_r(&before, &tm_before);
    gmtime_r(&after, &tm_after);
    EXPECT_LT(t.millisecond, 1000u);
    EXPECT_EQ(t.reserved, 0);
    // The reading lies between the two host readings (same day, same year).
    EXPECT_GE(t.year, static_cast<unsigned>(tm_before.tm_year + 1900));
    EXPECT_LE(t.year, static_cast<unsigned>(tm_after.tm_year + 1900));
    const long secs = t.hour * 3600L + t.minute * 60L + t.second;
    const long lo = tm_before.tm_hour * 3600L + tm_before.tm_min * 60L + tm_before.tm_sec;
    const long hi = tm_after.tm_hour * 3600L + tm_after.tm_min * 60L + tm_after.tm_sec;
    // If midnight passes between the two readings, lo can be 86399 and hi 0. No value could then
    // meet both bounds, so the check is left out.
    if (lo <= hi) {
        EXPECT_GE(secs, lo);
        EXPECT_LE(secs, hi);
    }
}

TEST(OsalTime, TaskDelayWaitsAtLeastTheTime) {
    for (uint32_t ms : {0u, 1u, 20u, 1050u}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(OSAL_TaskDelay(ms), 0u);
        const auto took = std::chrono::steady_clock::now() - start;
        // Just the lower bound is checked, since the scheduler may wake the task later than asked.
        EXPECT_GE(took, std::chrono::milliseconds(ms)) << ms;
    }
}

}  // namespace
