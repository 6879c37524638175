// The paper-trading broker as a plug-in library of the broker host.
#include "SimBroker.h"

KR_BROKER_MODULE_FACTORY { return new simbroker::SimBroker(); }
