// The trader client's shutdown: a live client with a started instrument group, books with
// instrument books and tasks, an open "subscribe" stream and a pending timer ends its thread and
// its connection for good, and the last outside pointer then frees it, also when dropped on the
// client's own thread.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "FakeScriptedTask.h"
#include "InstrumentTestKit.h"
#include "books/TraderSubAccount.h"

namespace {

using namespace instrumentkit;

class ClientShutdownTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform = newPlatform();
        feedCenter(platform, {instrument("rb2405", "rb"), instrument("rb2410", "rb")});
        client = makeClient(platform, kDay, host.address());
        goLive(client, platform);
        Access::setReady(client);
        Access::setTaskFactory(client, tasks.factory());
        zaduviriv::CFtAccountConfig config;
        config.m_strSubAccountID = "s1";
        Access::makeBook(client, config);

        // Everything that ties the client to itself: a rate pump and save timer waiting, books
        // with instrument books holding tasks, the push stream registered, a timer of its own.
        onClient(client, [&] { group(client).start(); });
        zaduviriv::CFtPlaceOrderParam param;
        param.m_strStockCode = "rb2405";
        param.m_dTotalNum = 1;
        ASSERT_TRUE(client->createOrderTask(param, ""));
        ASSERT_TRUE(client->createOrderTask(param, "s1"));
        Access::subscribe(client);
        ASSERT_TRUE(host.waitForSubscriptions(1));
        timer = client->makeTimer();
        onClient(client, [&] {
            client->startTimerMs(100, [this](const boost::system::error_code&) { ++timerRuns; }, timer);
        });
    }

    void TearDown() override {
        if (client) client->shutdown();
    }

    brokertest::FakeBrokerHost host;
    int platform = 0;
    fakes::ScriptedTaskFactory tasks;
    ClientPtr client;
    CTraderClient::TimerPtr timer;
    std::atomic<int> timerRuns{0};
};

TEST_F(ClientShutdownTest, EndsThreadTimersAndConnectionForGood) {
    client->shutdown();
    EXPECT_TRUE(client->getIoService()->stopped());
    EXPECT_TRUE(nettest::waitUntil([&] { return host.connections() == 0; }));
    host.clearRequests();

    // Several reconnect, rate and timer intervals later: nothing ran, nothing came back.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(timerRuns, 0);
    EXPECT_EQ(host.connections(), 0u);
    EXPECT_TRUE(host.requests().empty());
    EXPECT_FALSE(client->isConnected());
    // What held the client back is gone; a second shutdown changes nothing.
    EXPECT_TRUE(Access::books(client).empty());
    EXPECT_FALSE(Access::instrumentGroup(client));
    EXPECT_FALSE(Access::requestControl(client));
    client->shutdown();
}

TEST_F(ClientShutdownTest, LastOutsidePointerFreesTheClient) {
    std::weak_ptr<CTraderClient> weak = client;
    client->shutdown();
    timer.reset();
    client.reset();
    EXPECT_TRUE(nettest::waitUntil([&] { return weak.expired(); }));
}

TEST_F(ClientShutdownTest, LastPointerDroppedOnTheClientsOwnThread) {
    std::weak_ptr<CTraderClient> weak = client;
    timer.reset();
    // The handler holds the only pointer left: it shuts the client down and lets it go there. (The
    // test holds no pointer to the I/O service: its queue goes once the thread ends.)
    auto& io = *client->getIoService();
    boost::asio::post(io, [held = std::move(client)]() mutable {
        held->shutdown();
        held.reset();
    });
    EXPECT_TRUE(nettest::waitUntil([&] { return weak.expired(); }));
    EXPECT_TRUE(nettest::waitUntil([&] { return host.connections() == 0; }));
}

}  // namespace
