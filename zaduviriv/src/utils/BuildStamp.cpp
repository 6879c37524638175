#include "utils/BuildStamp.h"

#include <cstdio>
#include <cstring>

namespace utils {

namespace {

// Day of the week (0 = Sunday) of a Gregorian date, Sakamoto's method.
int weekday(int year, int month, int day) {
  static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + offsets[month - 1] + day) % 7;
}

}  // namespace

std::string buildStamp() {
  // __DATE__ is "Mmm dd yyyy" (day padded with a blank), __TIME__ "hh:mm:ss".
  static const char* const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const char* date = __DATE__;
  char month[4] = {date[0], date[1], date[2], 0};
  const char* found = std::strstr(months, month);
  int monthNo = found ? static_cast<int>(found - months) / 3 + 1 : 1;
  int day = 0, year = 0;
  std::sscanf(date + 4, "%d %d", &day, &year);
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %d %s %d", days[weekday(year, monthNo, day)], month, day,
                __TIME__, year);
  return text;
}

}  // namespace utils
