// Internal to tests/TraderClient/: included by its own suites only.
// The trader client against the fake broker host, connected, with shortened timings.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "FakeBrokerHost.h"
#include "LiveTraderClient.h"
#include "RpcTestUtil.h"
#include "TraderClient/TraderClient.h"
#include "utils/BsonUtils.h"

namespace traderlink {

using namespace std::chrono_literals;

inline zaduviriv::CTraderClientTimings fastTrader() {
    zaduviriv::CTraderClientTimings t;
    t.link.reconnect = 50ms;
    t.link.client = rpctest::fastTimings();
    return t;
}

inline zaduviriv::CAccountInfo mainAccount() {
    zaduviriv::CAccountInfo a;
    a.m_nPlatformID = 3;
    a.m_nBrokerID = 1;
    a.m_nAccountType = 0;
    a.m_strAccountID = "8001";
    return a;
}

// A started trader client on the address, connected when the address is a live host's.
inline std::shared_ptr<zaduviriv::CTraderClient> startClient(const std::string& address, bool waitConnected = true) {
    auto client = std::make_shared<zaduviriv::CTraderClient>(mainAccount(), address, fastTrader());
    client->startThread();
    client->CRPCClient::connect(nullptr);
    if (waitConnected) {
        EXPECT_TRUE(nettest::waitUntil([&] { return client->isConnected(); }));
    }
    return client;
}

class TraderLinkTest : public ::testing::Test {
protected:
    // The connection's first request fixes its platform at the host: a login on platform 3.
    void SetUp() override {
        client = std::make_shared<zaduviriv::CTraderClient>(mainAccount(), host.address(), fastTrader());
        brokertest::goLive(client);
    }
    void TearDown() override {
        if (client) client->shutdown();
    }

    brokertest::FakeBrokerHost host;
    std::shared_ptr<zaduviriv::CTraderClient> client;
};

}  // namespace traderlink
