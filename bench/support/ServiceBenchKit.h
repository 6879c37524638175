// Internal to bench/: shared by the benchmarks.
// What the service benchmarks share: the service's front door of the benchmark's own (a web
// configuration, a quote-client manager, a configuration and a portal polling every millisecond).
#pragma once

#include <chrono>

#include "TraderClient/QuoterClientManager.h"
#include "core/ServiceConfig.h"
#include "sessions/ServicePortal.h"
#include "webconfig/ServiceWebConfig.h"

namespace servicebench {

class WebConfig : public zaduviriv::CServiceWebConfig {};
class Quotes : public zaduviriv::CQuoterClientManager {
public:
    explicit Quotes(zaduviriv::CServiceWebConfig* web) : CQuoterClientManager(zaduviriv::CRPCClientTimings(), web) {}
};
class Portal : public zaduviriv::CServicePortal {
public:
    explicit Portal(zaduviriv::CServiceCenter* center) : CServicePortal(timings(), center) {}
    using CServicePortal::stop;
    static zaduviriv::CServiceTimings timings() {
        zaduviriv::CServiceTimings t;
        t.portalPoll = std::chrono::milliseconds(1);
        return t;
    }
};
class Config : public zaduviriv::CServiceConfig {};

}  // namespace servicebench
