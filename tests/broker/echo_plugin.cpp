// The echo module as a plug-in library, and a probe of the process-wide objects it sees.
#include "EchoModule.h"
#include "utils/TrafficWatch.h"

KR_BROKER_MODULE_FACTORY { return new brokertest::EchoModule(std::make_shared<brokertest::EchoState>()); }

extern "C" __attribute__((visibility("default"))) void* echoPluginTrafficWatch() {
    return utils::CTrafficWatch::instance().get();
}
