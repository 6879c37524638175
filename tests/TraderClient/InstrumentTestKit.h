// Internal to tests/TraderClient/: trader clients after their construction-time init, on a
// temporary store, with the product center's list of their platform fed by the test; inert ones
// (no broker address: no thread, no timers, the test drives every handler) and live ones logged
// in at the fake broker host with shortened rate and save intervals.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "FakeBrokerHost.h"
#include "LiveTraderClient.h"
#include "NetTestUtil.h"
#include "StoreTestUtil.h"
#include "TraderLinkFixture.h"
#include "TraderTestAccess.h"
#include "core/ExchangeProductCenter.h"
#include "store/PersistService.h"

namespace instrumentkit {

using namespace std::chrono_literals;
using zaduviriv::CAccountInfo;
using zaduviriv::CTraderClient;
using zaduviriv::CTraderInstrumentGroup;
using zaduviriv::InstrumentDetail;
using Access = zaduviriv::TraderTestAccess;
using ClientPtr = std::shared_ptr<CTraderClient>;
using RateItem = CTraderInstrumentGroup::RateItem;

inline ::testing::Environment* const s_storeEnvironment =
    ::testing::AddGlobalTestEnvironment(new storetest::PersistEnvironment);

constexpr const char* kUser = "u1";
constexpr const char* kDay = "20260105";

// A platform no other test of the process uses: its product-center list and the store keys of its
// clients are the test's own.
inline int newPlatform() { return storetest::uniquePlatform(100); }

inline InstrumentDetail instrument(const std::string& id, const std::string& product, const std::string& exchange = "SHFE",
                                   const std::string& expireDate = "20991231") {
    InstrumentDetail i;
    i.InstrumentID = id;
    i.ProductID = product;
    i.ExchangeID = exchange;
    i.ExpireDate = expireDate;
    return i;
}

inline void feedCenter(int platform, const std::vector<InstrumentDetail>& list) {
    zaduviriv::CFtExchangeProductCenter::instance()->getOrCreatePlatformProduct(platform)->setInstrumentList(list);
}

inline CAccountInfo account(int platform) {
    CAccountInfo a = traderlink::mainAccount();
    a.m_nPlatformID = platform;
    return a;
}

inline zaduviriv::CTraderClientTimings fastRates() {
    zaduviriv::CTraderClientTimings t = traderlink::fastTrader();
    t.rate = 30ms;
    t.save = 100ms;
    return t;
}

// A client of user u1 on the platform after init; tradingDay is its login response's before init
// (a stored trading day replaces it). address "" makes an inert client.
inline ClientPtr makeClient(int platform, const std::string& tradingDay = kDay, const std::string& address = "",
                            const zaduviriv::CTraderClientTimings& timings = fastRates()) {
    auto client = std::make_shared<CTraderClient>(account(platform), address, timings);
    client->setUserName(kUser);
    zaduviriv::LoginResponse response;
    response.TradingDay = tradingDay;
    Access::setLoginResponse(client, response);
    client->init();
    return client;
}

// Starts the client's thread, connects it to the host and logs in on its platform (the client's
// own), which fixes the connection's platform at the host.
inline void goLive(const ClientPtr& client, int platform) {
    ASSERT_EQ(platform, client->getAccountInfo().m_nPlatformID);
    brokertest::goLive(client);
}

// Runs f under the client lock on the client's thread, as its own handlers run (on the caller's
// thread for an inert client), and returns its result.
template <class F>
auto onClient(const ClientPtr& client, F f) -> decltype(f()) {
    auto run = [&] {
        std::lock_guard lock(client->clientLock());
        return f();
    };
    auto io = client->getIoService();
    if (!io) return run();
    std::packaged_task<decltype(f())()> task(run);
    auto result = task.get_future();
    boost::asio::post(*io, [&task] { task(); });
    return result.get();
}

inline CTraderInstrumentGroup& group(const ClientPtr& client) { return *Access::instrumentGroup(client); }

// The pending items as "<instrument>/<kind>": kind 1, 2, 3 for the margins, c for the commission.
inline std::string itemText(const RateItem& item) {
    return item.instrumentId + "/" + (item.kind == 0 ? std::string("c") : std::string(1, char(item.kind)));
}

inline std::vector<std::string> pendingItems(const ClientPtr& client) {
    return onClient(client, [&] {
        std::vector<std::string> out;
        for (const RateItem& item : Access::pendingRates(group(client))) out.push_back(itemText(item));
        return out;
    });
}

// The four items of an instrument in the asking order.
inline std::vector<std::string> fourOf(const std::string& id) {
    return {id + "/1", id + "/c", id + "/2", id + "/3"};
}

inline std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Shuts the client down (which lets go of what init ties to it) and drops it.
inline void finish(ClientPtr& client) {
    if (!client) return;
    client->shutdown();
    client.reset();
}

}  // namespace instrumentkit
