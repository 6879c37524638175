// Internal to tests/: shared by the suites.
// Shared by the suites that run a trader client against the fake broker host: the client's thread
// started, its connection up and the blocking login sent that fixes the connection's platform at
// the host (the client's own platform).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "NetTestUtil.h"
#include "TraderClient/TraderClient.h"
#include "utils/BsonUtils.h"

namespace brokertest {

inline void goLive(const std::shared_ptr<zaduviriv::CTraderClient>& client) {
    client->startThread();
    client->CRPCClient::connect(nullptr);
    ASSERT_TRUE(nettest::waitUntil([&] { return client->isConnected(); }));
    bool ok = false;
    int id = 0;
    std::string text;
    zaduviriv::LoginResponse response;
    bson::BSONObj error;
    client->login(client->getAccountInfo().m_nPlatformID, 1, 0, "8001", "pw", {"tcp://127.0.0.1:1"}, "", ok, id,
                  text, response, &error);
    ASSERT_TRUE(ok) << utils::bsonToJson(error);
}

}  // namespace brokertest
