// Public header of krframework.
// The build time stamp that every program writes in its start-up banner.
#pragma once

#include <string>

namespace utils {

// The compile time of this library as "Thu Dec 27 18:51:41 2012" (weekday, month, day, time, year).
std::string buildStamp();

}  // namespace utils
