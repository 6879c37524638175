// Internal to tests/ and bench/: shared by the suites and the benchmarks.
// Shortened timings of the reconnecting client for the suites that link the trading layer.
#pragma once

#include "RpcTestUtil.h"
#include "TraderClient/RPCClient.h"

namespace rpctest {

inline zaduviriv::CRPCClientTimings fastLink() {
    zaduviriv::CRPCClientTimings t;
    t.reconnect = 50ms;
    t.client = fastTimings();
    return t;
}

}  // namespace rpctest
