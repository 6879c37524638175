#include "TraderClient/TraderRequestControl.h"

#include "TraderClient/TraderClient.h"

namespace zaduviriv {

CTraderRequestControl::CTraderRequestControl(const std::shared_ptr<CTraderClient>& client)
    : m_client(client), m_timer(client ? client->makeTimer() : nullptr) {}

}  // namespace zaduviriv
