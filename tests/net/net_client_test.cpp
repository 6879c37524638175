#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "NetTestUtil.h"
#include "net/NetClient.h"
#include "net/NetServer.h"

using namespace nettest;

namespace {

net::NetTimings shortDelays() {
    net::NetTimings t;
    t.reconnectDelay = 50ms;
    t.acceptRetry = 100ms;
    return t;
}

// Counts the sockets it creates and keeps the time of every failure it is told of.
class CountingClient : public net::NetClient {
public:
    using NetClient::NetClient;
    net::NetConnectionPtr createConnection() override {
        ++created;
        return NetClient::createConnection();
    }
    void onError(const net::ErrorCode& ec, const net::NetConnectionPtr& conn) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            failures.emplace_back(ec, std::chrono::steady_clock::now());
        }
        NetClient::onError(ec, conn);
    }
    size_t failureCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return failures.size();
    }
    bool connected() {
        auto c = currentConnection();
        return c && c->isConnected();
    }

    std::atomic<int> created{0};
    std::mutex mutex;
    std::vector<std::pair<net::ErrorCode, std::chrono::steady_clock::time_point>> failures;
};

class NetClientTest : public ::testing::Test {
protected:
    std::shared_ptr<CountingClient> makeClient(const std::string& host, uint16_t port) {
        client = std::make_shared<CountingClient>(io.io, host, port, shortDelays());
        return client;
    }
    void TearDown() override {
        if (client) {
            client->cancelReconnect();
            client->stop();
        }
    }
    // Every handler posted before now has run. A single marker was no such fence: the pool's other
    // thread ran it while the first still held the client's connect. So every thread meets in a
    // marker, twice, the second time behind what a strand re-posted when its batch ended.
    void settle() {
        for (int round = 0; round < 2; ++round) {
            std::mutex m;
            std::condition_variable cv;
            int arrived = 0;
            int left = 0;
            for (int i = 0; i < io.size(); ++i)
                boost::asio::post(io.io, [&] {
                    std::unique_lock<std::mutex> lock(m);
                    ++arrived;
                    cv.notify_all();
                    cv.wait(lock, [&] { return arrived == io.size(); });
                    ++left;
                    cv.notify_all();
                });
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return left == io.size(); });
        }
    }

    IoThreads io;
    std::shared_ptr<CountingClient> client;
};

}  // namespace

TEST_F(NetClientTest, ClosedPortIsTriedAgainUntilAServerListens) {
    const uint16_t port = freePort();
    makeClient("127.0.0.1", port)->start(true);
    ASSERT_TRUE(waitUntil([&] { return client->failureCount() >= 2; }));
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        EXPECT_EQ(boost::asio::error::connection_refused, client->failures[0].first);
        EXPECT_GE(client->failures[1].second - client->failures[0].second, shortDelays().reconnectDelay);
    }
    auto server = std::make_shared<net::NetServer>(io.io, "127.0.0.1", port, true);
    server->start(true);
    EXPECT_TRUE(waitUntil([&] { return client->connected() && server->connectionCount() == 1; }));
    EXPECT_EQ("127.0.0.1:" + std::to_string(port), client->currentConnection()->getAddress());
    server->stop();
}

// The first socket is bound to the port it then dials: the kernel connects it to itself, as it can
// when a retrying client is handed the port it dials as its own.
class SelfDialingClient : public CountingClient {
public:
    using CountingClient::CountingClient;
    net::NetConnectionPtr createConnection() override {
        auto conn = CountingClient::createConnection();
        if (created == 1) {
            conn->socket().open(boost::asio::ip::tcp::v4());
            conn->socket().bind({boost::asio::ip::make_address("127.0.0.1"), port});
        }
        return conn;
    }
    uint16_t port = 0;
};

TEST_F(NetClientTest, ASocketConnectedToItselfIsAFailedConnectAndFreesItsPort) {
    const uint16_t port = freePort();
    auto self = std::make_shared<SelfDialingClient>(io.io, "127.0.0.1", port, shortDelays());
    self->port = port;
    client = self;
    self->start(true);
    ASSERT_TRUE(waitUntil([&] { return client->failureCount() >= 1; }));
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        EXPECT_EQ(boost::asio::error::connection_refused, client->failures[0].first);
    }
    // The port is free again for its server, and the client's next try reaches it.
    auto server = std::make_shared<net::NetServer>(io.io, "127.0.0.1", port, true);
    server->start(true);
    EXPECT_TRUE(waitUntil([&] { return client->connected() && server->connectionCount() == 1; }));
    server->stop();
}

TEST_F(NetClientTest, HostNameFailsAtOnceAndAgainAfterTheDelay) {
    makeClient("localhost", 1)->start(true);
    ASSERT_TRUE(waitUntil([&] { return client->failureCount() >= 2; }));
    std::lock_guard<std::mutex> lock(client->mutex);
    EXPECT_TRUE(client->failures[0].first);
    EXPECT_GE(client->failures[1].second - client->failures[0].second, shortDelays().reconnectDelay);
}

TEST_F(NetClientTest, ConnectInProgressOrOpenStartsNoSecondSocket) {
    // A full backlog makes the listener drop the client's SYN, so its connect stays in progress.
    RawListener listener(0);
    RawPeer filler;
    filler.connect(listener.port());
    makeClient("127.0.0.1", listener.port());
    client->start(true);
    client->start(true);
    settle();
    EXPECT_EQ(1, client->created.load());
    EXPECT_FALSE(client->connected());

    auto first = listener.accept();  // the filler
    auto peer = listener.accept();   // the client, once its SYN is sent again
    ASSERT_TRUE(first && peer);
    ASSERT_TRUE(waitUntil([&] { return client->connected(); }));
    client->start(true);
    settle();
    EXPECT_EQ(1, client->created.load());
    EXPECT_FALSE(listener.accept(100ms));
    EXPECT_EQ(0u, client->failureCount());
}

TEST_F(NetClientTest, PeerCloseLeadsToAFreshConnectionAfterTheDelay) {
    RawListener listener;
    makeClient("127.0.0.1", listener.port())->start(true);
    auto first = listener.accept();
    ASSERT_TRUE(first);
    ASSERT_TRUE(waitUntil([&] { return client->connected(); }));
    auto firstConn = client->currentConnection();
    first.reset();
    auto second = listener.accept();
    ASSERT_TRUE(second);
    ASSERT_TRUE(waitUntil([&] { return client->connected(); }));
    EXPECT_NE(firstConn, client->currentConnection());
    EXPECT_EQ(1u, client->failureCount());
    EXPECT_EQ(1u, client->connectionCount());
}

TEST_F(NetClientTest, SynchronousConnectGoesThroughTheConnectorAndStopReportsNothing) {
    RawListener listener;
    makeClient("127.0.0.1", listener.port())->start(false);
    EXPECT_TRUE(client->connected());
    EXPECT_EQ("", client->currentConnection()->remoteAddress());
    auto peer = listener.accept();
    ASSERT_TRUE(peer);

    client->stop();
    EXPECT_TRUE(peer->seesClose());
    settle();
    EXPECT_FALSE(client->currentConnection());
    EXPECT_FALSE(listener.accept(shortDelays().reconnectDelay * 4));
    EXPECT_EQ(0u, client->failureCount());
    EXPECT_EQ(1, client->created.load());
}
