// Public header of krframework.
// Stands in for _gmtime64_s: breaks a 64-bit epoch second down as UTC with gmtime_r.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// False (tm untouched) when the instant cannot be broken down.
bool gmtime64(std::int64_t seconds, std::tm& out);

}  // namespace platform
