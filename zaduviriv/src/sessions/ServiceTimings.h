// Public header of sessions.
// Timer intervals of the service's front door; the defaults are the system's own, only tests
// shorten them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "net/NetParams.h"
#include "net/RPCClient.h"

namespace zaduviriv {

struct CServiceTimings {
    // The portal's start thread looks this often whether the center has released it.
    std::chrono::milliseconds portalPoll{500};
    // The connections of the portal's RPC server.
    net::NetTimings net;
    // A proxy client whose remote connection failed or was lost connects again after this.
    std::chrono::milliseconds proxyReconnect{1000};
    // The proxy clients' connections to the account server.
    net::RPCClientTimings proxyRpc;
    // A trade user without a request for this long counts as idle.
    std::chrono::milliseconds userActivity{3000};
    // Seconds since 1970 of the trade users' server messages; empty: the system clock.
    std::function<std::int64_t()> clock;
};

}  // namespace zaduviriv
