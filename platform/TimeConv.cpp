/*
 * Breaks down an epoch second through a local tm, copied to the caller's only after gmtime_r has
 * succeeded.
 */
#include "platform/TimeConv.h"

#include <limits>

namespace platform {

static_assert(sizeof(std::time_t) >= 8, "64-bit time_t is needed past 2038");

bool gmtime64(std::int64_t seconds, std::tm& out) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr) return false;
    out = tm;
    return true;
}

}  // namespace platform
