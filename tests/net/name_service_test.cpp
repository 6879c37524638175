/*
 * Runs the engine's name service calls against a fake name server, then lets an RPC client find
 * its server by tag through the same engine. The engine comes from a shared instance, so the name
 * server set with useNameServer is state that outlives a test body. A test therefore installs the
 * server it needs before any lookup, and the fixture drops it afterwards. Blocking calls fill
 * output arguments, while asynchronous ones hand their results to a callback that the test waits
 * for through a promise.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "FakeNameServer.h"
#include "net/RPCEngine.h"

using namespace rpctest;

namespace {

// A client that finds its server under tag; the address given here is never used.
std::shared_ptr<net::RPCClient> namedClient(boost::asio::io_context& io, const std::string& tag) {
    auto client = std::make_shared<net::RPCClient>(io, "127.0.0.1", 1, fastTimings());
    // Changes a copy of the current parameters, so the timings and the other settings given at
    // construction are kept.
    net::NetClientParam p = client->param();
    p.useNameService = true;
    client->setParam(p);
    client->setServiceTag(tag);
    return client;
}

// The engine's thread may still hold the client for a moment after a lookup's reply: it must let
// go before the client's I/O service goes.
void stopAndLetGo(const std::shared_ptr<net::RPCClient>& client) {
    client->stop();
    // The client comes in by reference and the lambda captures it by reference, so a count of 1
    // means that only the caller's own pointer is left.
    EXPECT_TRUE(waitUntil([&] { return client.use_count() == 1; }));
}

class NameServiceTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too. The test's FakeNameServer is a local and already gone by
    // now, so the engine must not carry its client into the next test.
    void TearDown() override { engine->dropNameServer(); }

    std::shared_ptr<net::RPCEngine> engine = net::RPCEngine::instance();
};

}  // namespace

TEST_F(NameServiceTest, FourFunctionsInBlockingAndAsynchronousForm) {
    FakeNameServer names;
    ASSERT_TRUE(engine->useNameServer(names.address(), fastTimings()).isEmpty());

    bool ok = false;
    // Starts non-empty, so the isEmpty check below shows that a successful call clears the old
    // error.
    bson::BSONObj error = json(R"({"stale": 1})");
    engine->registerServer("quote", "127.0.0.1:7001", ok, &error);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(error.isEmpty());

    std::promise<std::pair<bool, bson::BSONObj>> registered;
    engine->registerServerAsync("quote", "127.0.0.1:7002", [&](bool success, const bson::BSONObj& e) {
        registered.set_value({success, e});
    });
    // Waiting here also keeps the promise alive until the callback, which captured it by
    // reference, has set it.
    EXPECT_TRUE(registered.get_future().get().first);

    std::string address;
    engine->requestServer("quote", address, &error);
    EXPECT_EQ("127.0.0.1:7001", address);

    std::vector<std::string> servers;
    std::map<std::string, std::string> tags;
    engine->getTagInfo("quote", servers, tags, &error);
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002"}), servers);
    EXPECT_EQ((std::map<std::string, std::string>{{"region", "sh"}, {"tag", "quote"}}), tags);

    engine->unregisterServer("quote", "127.0.0.1:7001", ok, &error);
    EXPECT_TRUE(ok);
    std::promise<std::string> requested;
    engine->requestServerAsync("quote", [&](const std::string& a, const bson::BSONObj&) { requested.set_value(a); });
    // With 7001 unregistered, the lookup moves on to the second registration.
    EXPECT_EQ("127.0.0.1:7002", requested.get_future().get());

    std::promise<size_t> info;
    engine->getTagInfoAsync("quote", [&](const std::vector<std::string>& s, const std::map<std::string, std::string>&,
                                         const bson::BSONObj&) { info.set_value(s.size()); });
    EXPECT_EQ(1u, info.get_future().get());

    // A failed call leaves the outputs as they were and hands over the error document.
    address = "unchanged";
    engine->requestServer("nobody", address, &error);
    EXPECT_EQ("unchanged", address);
    EXPECT_EQ(404, errorId(error["error"].Obj()));
    std::promise<std::pair<std::string, bson::BSONObj>> missing;
    engine->requestServerAsync("nobody", [&](const std::string& a, const bson::BSONObj& e) {
        missing.set_value({a, e});
    });
    const auto reply = missing.get_future().get();
    // The callback has no earlier value to preserve, so a failed lookup passes it an empty
    // address, unlike the blocking form above.
    EXPECT_EQ("", reply.first);
    EXPECT_EQ(404, errorId(reply.second["error"].Obj()));
}

TEST_F(NameServiceTest, ClientFindsItsServerThroughTheNameService) {
    TestServer target;
    FakeNameServer names;
    ASSERT_TRUE(engine->useNameServer(names.address(), fastTimings()).isEmpty());
    const std::string targetAddress = "127.0.0.1:" + std::to_string(target.port());
    bool ok = false;
    engine->registerServer("echo-service", targetAddress, ok, nullptr);
    ASSERT_TRUE(ok);

    IoThreads io;
    auto client = namedClient(io.io, "echo-service");

    bson::BSONObj result;
    client->call("connect", bson::BSONObj(), result);
    EXPECT_EQ(targetAddress, client->param().address);
    client->call("echo", json(R"({"via": "names"})"), result);
    EXPECT_EQ(json(R"({"via": "names"})"), result);

    // An unknown tag fails the connect with the name service's error.
    client->post("disconnect", bson::BSONObj(), nullptr);
    client->setServiceTag("unknown");
    // A blocking call throws the error document itself. ADD_FAILURE does not leave the test, so
    // the client is still stopped below if nothing is thrown.
    try {
        client->call("connect", bson::BSONObj(), result);
        ADD_FAILURE() << "connect through an unknown tag succeeded";
    } catch (const bson::BSONObj& e) {
        EXPECT_EQ(404, errorId(e["error"].Obj()));
    }
    stopAndLetGo(client);
}

TEST_F(NameServiceTest, StartWithoutANameServerFailsInsteadOfWaitingForEver) {
    // Makes the test independent of whatever an earlier one left in the shared engine.
    engine->dropNameServer();
    // Without a client the stub does nothing at all.
    std::string address = "unchanged";
    bson::BSONObj error = json(R"({"stale": 1})");
    engine->requestServer("any", address, &error);
    EXPECT_EQ("unchanged", address);
    // The stale document survives, whereas a call that succeeds empties it.
    EXPECT_EQ(json(R"({"stale": 1})"), error);

    IoThreads io;
    auto client = namedClient(io.io, "any");
    auto events = recorder();
    client->post("connect", bson::BSONObj(), events->callback());
    ASSERT_TRUE(events->waitFor(1));
    EXPECT_EQ(utils::makeError(utils::ERR_NOT_CONNECTED), events->at(0).error);

    // A name server that is down fails the start as well.
    const RefusedPort down;
    EXPECT_TRUE(engine->useNameServer(down.address(), fastTimings())["isNetError"].Bool());
    client->post("connect", bson::BSONObj(), events->callback());
    // The recorder keeps counting across both connects, so the second result is event 2, at index
    // 1.
    ASSERT_TRUE(events->waitFor(2));
    EXPECT_EQ(200000, errorId(events->at(1).error));
    stopAndLetGo(client);
}
