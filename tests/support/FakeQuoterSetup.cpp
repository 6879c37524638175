// Kept apart from the fake quoter itself: only this part needs the quote-client manager (and,
// through it, the rest of the trading layer).
#include <stdexcept>

#include "FakeQuoter.h"
#include "LinkTimings.h"
#include "TraderClient/QuoterClientManager.h"

namespace fakes {

std::map<int, FakeQuoter*> useFakeQuoters(const std::vector<int>& platformIds) {
    static std::mutex s_mutex;
    static std::map<int, FakeQuoter*> s_quoters;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_quoters.empty()) return s_quoters;
    auto* manager = zaduviriv::CQuoterClientManager::instance();
    manager->setClientTimings(rpctest::fastLink());
    for (int id : platformIds) {
        // Like the manager, they live for the life of the process.
        s_quoters[id] = new FakeQuoter();
        manager->addPlatform(id, s_quoters[id]->address());
    }
    manager->start(nullptr);
    const bool up = nettest::waitUntil([&] { return manager->connectedCount() >= static_cast<int>(platformIds.size()); });
    if (!up) throw std::runtime_error("the quote clients did not connect to the fake quoters");
    return s_quoters;
}

}  // namespace fakes
