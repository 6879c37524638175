/*
 * Converts between calendar fields at a fixed UTC+8 and seconds since the Unix epoch, and reads
 * the system clock. Packed numbers and date texts are cut into fields that all go through
 * makeTimeUtc8; timeToYmd goes the other way, and ymdToDay uses both to check a date.
 */
#include "utils/TimeUtils.h"

#include <algorithm>
#include <ctime>
#include <iterator>

#include <boost/lexical_cast.hpp>

#include "platform/TimeConv.h"

namespace utils {

namespace {
constexpr std::int64_t kUtc8Offset = 28800;
}

std::int64_t makeTimeUtc8(int year, int month, int day, int hour, int minute, int second) {
    // March is month 1 so that the leap day falls at the end of the year.
    std::int64_t y = year;
    std::int64_t m = month;
    if (m <= 2) {
        y -= 1;
        m += 10;
    } else {
        m -= 2;
    }
    // 367 * m / 12 adds up the month lengths from March. 1970-01-01 becomes year 1969, month 11
    // and gives 719499, the count taken off below.
    std::int64_t days = y / 400 + y * 365 + day + y / 4 - y / 100 + 367 * m / 12;
    return ((days * 24 + hour) * 60 + minute) * 60 + second - std::int64_t{719499} * 86400 - kUtc8Offset;
}

std::int64_t ymdhmsToTime(std::int64_t v) {
    // The fields are cut by position: 20240131093000 gives 20240131 and 93000, so 09:30:00.
    std::int64_t hms = v % 1000000;
    std::int64_t ymd = v / 1000000;
    return makeTimeUtc8(static_cast<int>(v / 10000000000LL), static_cast<int>((ymd % 10000) / 100),
                        static_cast<int>(ymd % 100), static_cast<int>(hms / 10000),
                        static_cast<int>((hms % 10000) / 100), static_cast<int>(hms % 100));
}

std::int64_t parseDateTime(const std::string& text) {
    std::string digits;
    digits.reserve(text.size());
    std::remove_copy_if(text.begin(), text.end(), std::back_inserter(digits),
                        [](char c) { return c == '-' || c == ' ' || c == ':'; });
    // Needs four year digits and two for each other field, zeros included; lexical_cast throws
    // when the rest is not a number.
    return ymdhmsToTime(boost::lexical_cast<std::int64_t>(digits));
}

int timeToYmd(const std::int64_t* seconds) {
    if (seconds == nullptr) return 0;
    std::tm tm{};
    if (!platform::gmtime64(*seconds + kUtc8Offset, tm)) return 0;
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

bool ymdToDay(const std::string& text, std::int64_t& day) {
    if (text.size() != 8) return false;
    int ymd = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        ymd = ymd * 10 + (c - '0');
    }
    const std::int64_t seconds = makeTimeUtc8(ymd / 10000, ymd / 100 % 100, ymd % 100, 0, 0, 0);
    // Impossible dates roll over and so fail the round trip: 20240230 comes back as 20240301.
    if (timeToYmd(&seconds) != ymd) return false;
    // Midnight at UTC+8 is 16:00 UTC the day before, so 19700103 is 144000 seconds and gives day
    // 1.
    day = seconds / 86400;
    return true;
}

double nowSeconds() {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // The integer division drops what is below a millisecond.
    return static_cast<double>(micros / 1000) / 1000.0;
}

std::chrono::system_clock::time_point timeAfterSeconds(double seconds) {
    using namespace std::chrono;
    auto now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    std::int64_t whole = static_cast<std::int64_t>(seconds);  // truncated toward zero
    std::int64_t nanos = now % 1000000000 + static_cast<std::int64_t>((seconds - static_cast<double>(whole)) * 1e9);
    std::int64_t secs = now / 1000000000 + whole;
    // nanos may exceed one second (0.7 s now plus 0.5 s); the sum in microseconds carries it over.
    std::int64_t micros = secs * 1000000 + (nanos + 500) / 1000;
    return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(micros)));
}

}  // namespace utils
