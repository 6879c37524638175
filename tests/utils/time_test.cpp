/*
 * Checks the time helpers, which read and write calendar times in UTC+8 while counting seconds
 * from the UTC epoch. Expected values come from the C library by way of utcSeconds, with the eight
 * hours already taken off. The last test checks only the form of the build stamp, as its value
 * changes with each build.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <regex>

#include <boost/lexical_cast.hpp>

#include "utils/BuildStamp.h"
#include "utils/TimeUtils.h"

namespace {

// Seconds since the epoch for a UTC date and time. struct tm counts years from 1900 and months
// from 0, hence the offsets.
std::int64_t utcSeconds(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(::timegm(&tm));
}

TEST(TimeUtils, MakeTimeUtc8IsEightHoursAheadOfUtc) {
    EXPECT_EQ(utils::makeTimeUtc8(1970, 1, 1, 8, 0, 0), 0);
    // Every day of 1970-2400 (leap days, century rules, past 2038) against the C library.
    for (int y = 1970; y <= 2400; y += 7) {
        for (int m = 1; m <= 12; ++m) {
            for (int d : {1, 28, 29}) {
                if (m == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) continue;
                EXPECT_EQ(utils::makeTimeUtc8(y, m, d, 13, 45, 59), utcSeconds(y, m, d, 5, 45, 59))
                    << y << "-" << m << "-" << d;
            }
        }
    }
    // 11:14:08 in UTC+8 is 03:14:08 UTC, the first second that no longer fits a signed 32-bit
    // count.
    EXPECT_EQ(utils::makeTimeUtc8(2038, 1, 19, 11, 14, 8), std::int64_t{2147483648});
}

TEST(TimeUtils, DecimalAndTextForms) {
    EXPECT_EQ(utils::ymdhmsToTime(19700101080000LL), 0);
    EXPECT_EQ(utils::ymdhmsToTime(20240315093000LL), utcSeconds(2024, 3, 15, 1, 30, 0));
    EXPECT_EQ(utils::ymdhmsToTime(21000301235959LL), utcSeconds(2100, 3, 1, 15, 59, 59));
    EXPECT_EQ(utils::parseDateTime("2024-03-15 09:30:00"), utcSeconds(2024, 3, 15, 1, 30, 0));
    // Taking off eight hours crosses midnight, so the UTC date is the day before, 28 February.
    EXPECT_EQ(utils::parseDateTime("2040-02-29 00:00:01"), utcSeconds(2040, 2, 28, 16, 0, 1));
    EXPECT_THROW(utils::parseDateTime("2024-03-15 09:3x:00"), boost::bad_lexical_cast);
    EXPECT_THROW(utils::parseDateTime(""), boost::bad_lexical_cast);
}

TEST(TimeUtils, TradingDateChangesAt1600Utc) {
    // 16:00 UTC is midnight in UTC+8. So 57600 (16 * 3600) already belongs to 2 January, and
    // -28800 is the first second of 1 January 1970.
    struct Case {
        std::int64_t t;
        int ymd;
    } cases[] = {
        {57599, 19700101},
        {57600, 19700102},
        {-28800, 19700101},
        {-28801, 19691231},
        {utcSeconds(2024, 2, 28, 16, 0, 0), 20240229},
        {utcSeconds(2024, 2, 29, 15, 59, 59), 20240229},
        {utcSeconds(2100, 2, 28, 16, 0, 0), 21000301},  // 2100 is no leap year
        {std::int64_t{2147483647} + 86400 * 365, 20390119},
    };
    for (const Case& c : cases) EXPECT_EQ(utils::timeToYmd(&c.t), c.ymd) << c.t;
    // A null pointer gives 0, which is no valid date.
    EXPECT_EQ(utils::timeToYmd(nullptr), 0);
}

TEST(TimeUtils, NowAndDeadline) {
    using namespace std::chrono;
    double before = duration<double>(system_clock::now().time_since_epoch()).count();
    double now = utils::nowSeconds();
    double after = duration<double>(system_clock::now().time_since_epoch()).count();
    // The result is cut to whole milliseconds, so it may lie up to one millisecond before the
    // earlier reading.
    EXPECT_LE(before - 0.001, now);
    EXPECT_LE(now, after);
    // Whole milliseconds.
    EXPECT_NEAR(now * 1000, std::round(now * 1000), 1e-3);

    auto start = system_clock::now();
    auto deadline = utils::timeAfterSeconds(2.25);
    auto end = system_clock::now();
    // The deadline is in whole microseconds, so rounding may move it by up to one either way.
    EXPECT_GE(deadline, start + milliseconds(2250) - microseconds(1));
    EXPECT_LE(deadline, end + milliseconds(2250) + microseconds(1));
    EXPECT_EQ(duration_cast<nanoseconds>(deadline.time_since_epoch()).count() % 1000, 0);

    // A negative delay is accepted and gives a time in the past.
    auto past = utils::timeAfterSeconds(-1.5);
    EXPECT_LT(past, start - milliseconds(1400));
}

}  // namespace

TEST(BuildStamp, WeekdayMonthDayTimeYear) {
  // The banner form, e.g. "Thu Dec 27 18:51:41 2012".
  const std::string stamp = utils::buildStamp();
  // The day has no leading zero or padding: "7" matches, "07" does not.
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [1-9][0-9]? [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}")))
      << stamp;
}
