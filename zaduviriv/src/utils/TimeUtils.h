// Public header of krframework.
// Date and time helpers. Civil times are China time, a fixed UTC+8 without daylight saving,
// whatever the machine's zone. All arithmetic is 64-bit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace utils {

// Seconds since 1970-01-01 00:00:00 UTC of a civil time read as UTC+8 (fields unchecked).
std::int64_t makeTimeUtc8(int year, int month, int day, int hour, int minute, int second);
// makeTimeUtc8 of the decimal fields of YYYYMMDDhhmmss.
std::int64_t ymdhmsToTime(std::int64_t ymdhms);
// "YYYY-MM-DD hh:mm:ss" (UTC+8) to epoch seconds; a text that is not a number after dropping
// '-', ' ' and ':' throws boost::bad_lexical_cast.
std::int64_t parseDateTime(const std::string& text);
// Trading date YYYYMMDD (UTC+8) of an epoch second; 0 for a null pointer or an unrepresentable time.
int timeToYmd(const std::int64_t* seconds);
// Days since 1970-01-01 of an eight-digit calendar date YYYYMMDD; false for any other text
// (20240231 and the like included).
bool ymdToDay(const std::string& text, std::int64_t& day);
// Current UTC time in seconds since 1970, to the millisecond.
double nowSeconds();
// The time point `seconds` after now, to the microsecond: a deadline for timed waits.
std::chrono::system_clock::time_point timeAfterSeconds(double seconds);

}  // namespace utils
