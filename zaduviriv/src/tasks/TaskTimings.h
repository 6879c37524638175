// Public header of trading.
// Timer intervals of order tasks and their child orders; the defaults are the system's own, only
// tests shorten them (through the trader client's timings).
#pragma once

#include <chrono>

namespace zaduviriv {

struct TaskTimings {
    // A cancel that cannot go out yet (no broker record, no exchange id, instrument not trading,
    // an error reply or a rejected cancel) is tried again this long after.
    std::chrono::milliseconds cancelRetry{2000};
    // An order the broker never reported is given up this long after it was sent, while the
    // client is logged in.
    std::chrono::seconds giveUp{86400};
};

}  // namespace zaduviriv
