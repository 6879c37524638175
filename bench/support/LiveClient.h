// Internal to bench/: shared by the benchmarks.
// Shared by the benchmarks that run a trader client against the fake broker host: the client
// logged in and ready, and work run on the client's thread under its lock.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "LinkTimings.h"
#include "TraderClient/TraderClient.h"
#include "TraderTestAccess.h"

namespace benchclient {

// Runs f under the client lock on the client's thread.
template <class F>
auto onClient(const std::shared_ptr<zaduviriv::CTraderClient>& c, F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task([&] {
        std::lock_guard lock(c->clientLock());
        return f();
    });
    auto result = task.get_future();
    boost::asio::post(*c->getIoService(), [&task] { task(); });
    return result.get();
}

// A client of the user for the main account on the host at that address, its thread started,
// logged in (front 1, session 2, the trading day given) and initialised.
inline std::shared_ptr<zaduviriv::CTraderClient> loggedInClient(const zaduviriv::CAccountInfo& main,
                                                                const std::string& hostAddress,
                                                                const std::string& user, const std::string& day) {
    using namespace zaduviriv;
    CTraderClientTimings t;
    t.link.client = rpctest::fastTimings();
    auto client = std::make_shared<CTraderClient>(main, hostAddress, t);
    client->setUserName(user);
    LoginResponse response;
    response.TradingDay = day;
    response.FrontID = 1;
    response.SessionID = 2;
    // Set again after the init, which may take a stored trading day.
    TraderTestAccess::setLoginResponse(client, response);
    client->init();
    TraderTestAccess::setLoginResponse(client, response);
    client->startThread();
    client->CRPCClient::connect(nullptr);
    while (!client->isConnected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool ok = false;
    int id = 0;
    std::string text;
    LoginResponse reply;
    bson::BSONObj error;
    client->login(main.m_nPlatformID, 1, 0, main.m_strAccountID, "pw", {"tcp://127.0.0.1:1"}, "", ok, id, text,
                  reply, &error);
    TraderTestAccess::setReady(client);
    return client;
}

}  // namespace benchclient
