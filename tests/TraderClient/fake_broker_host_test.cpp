// The fake broker host's strict mode keeps the host's routing rules; its pushes, dropped
// connections and restarts reach a trader client as a real host's would.
#include <future>

#include "TraderLinkFixture.h"

using namespace traderlink;
using brokertest::FakeBrokerHost;
using brokertest::Script;

namespace {

using O = bson::BSONObj;

// A plain RPC client that sends hand-made envelopes.
class RawBrokerCaller {
public:
    explicit RawBrokerCaller(uint16_t port)
        : m_client(std::make_shared<net::RPCClient>(m_io.io, "127.0.0.1", port, rpctest::fastTimings())) {
        O ignored;
        m_client->call("connect", O(), ignored);
    }
    ~RawBrokerCaller() { m_client->stop(); }
    // The reply (result, or the error document of a status-1 answer).
    std::shared_ptr<rpctest::Recorder> send(const O& envelope) {
        auto r = rpctest::recorder();
        m_client->callAsync("request", envelope, r->callback());
        return r;
    }

private:
    nettest::IoThreads m_io{1};
    std::shared_ptr<net::RPCClient> m_client;
};

O envelope(const char* json) { return O::fromJson(json); }

TEST(FakeBrokerHostStrict, EnvelopeAndPlatformRules) {
    FakeBrokerHost::Options options;
    options.hasModule = [](int id) { return id == 3 || id == 5; };
    FakeBrokerHost host(options);
    host.script("queryAccount", Script::reply(O::fromJson(R"({"from": 3})")), 3);
    host.script("queryAccount", Script::reply(O::fromJson(R"({"from": 5})")), 5);
    RawBrokerCaller caller(host.port());

    struct Case {
        const char* envelope;
        const char* error;  // the error reply's text; nullptr: no reply at all
    };
    const Case cases[] = {
        {R"({"encryption": 0.0, "content": {"func": "login", "platformId": 3}})", "exception occurred, "},
        {R"({"encryption": "0", "content": {"func": "login", "platformId": 3}})", "exception occurred, "},
        {R"({"encryption": {"$numberLong": "0"}, "content": {"func": "login", "platformId": 3}})", "exception occurred, "},
        {R"({"encryption": 0, "content": "login"})", "exception occurred, "},
        {R"({"encryption": 1, "content": {"func": "login", "platformId": 3}})", nullptr},
        // A first request without "platformId" finds no platform.
        {R"({"encryption": 0, "content": {"func": "queryAccount"}})", "error occurred, can not find platform -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.envelope);
        auto r = caller.send(envelope(c.envelope));
        // Requests of one connection are handled in order: once this one is answered, the one
        // before has had its chance.
        auto after = caller.send(envelope(R"({"encryption": 0, "content": {"func": "queryAccount", "platformId": 9}})"));
        ASSERT_TRUE(after->waitFor(1));
        if (c.error) {
            ASSERT_EQ(r->size(), 1u);
            const O error = r->at(0).error["error"].Obj();
            EXPECT_FALSE(error["success"].boolean());
            EXPECT_EQ(error["success"].type(), bson::Bool);
            EXPECT_EQ(error["error"].str().rfind(c.error, 0), 0u) << utils::bsonToJson(error);
        } else {
            EXPECT_EQ(r->size(), 0u);
        }
    }

    // The connection's first routed request fixes its platform: later ones ignore "platformId".
    auto login = caller.send(envelope(R"({"encryption": 0, "content": {"func": "login", "platformId": 3}})"));
    ASSERT_TRUE(login->waitFor(1));
    auto query = caller.send(envelope(R"({"encryption": 0, "content": {"func": "queryAccount", "platformId": 5}})"));
    ASSERT_TRUE(query->waitFor(1));
    EXPECT_EQ(query->at(0).result, O::fromJson(R"({"from": 3})"));
    EXPECT_EQ(host.lastRequest().platform, 3);

    // A new connection starts over.
    RawBrokerCaller other(host.port());
    auto five = other.send(envelope(R"({"encryption": 0, "content": {"func": "queryAccount", "platformId": 5}})"));
    ASSERT_TRUE(five->waitFor(1));
    EXPECT_EQ(five->at(0).result, O::fromJson(R"({"from": 5})"));
}

class FakeBrokerHostTest : public TraderLinkTest {
protected:
    // Opens the push stream as the trader client does; every push lands in the recorder.
    std::shared_ptr<rpctest::Recorder> subscribe() {
        auto pushes = rpctest::recorder();
        client->post("subscribe", O(), pushes->callback());
        EXPECT_TRUE(host.waitForSubscriptions(1));
        return pushes;
    }
};

TEST_F(FakeBrokerHostTest, PushesReachTheSubscription) {
    auto pushes = subscribe();
    EXPECT_EQ(host.push(6), 1u);
    EXPECT_EQ(host.pushRaw(O::fromJson(R"({"ErrorID": 1})")), 1u);
    EXPECT_EQ(host.push(1, FakeBrokerHost::sampleReply("queryAccount")["content"].Obj()), 1u);
    ASSERT_TRUE(pushes->waitFor(3));
    EXPECT_EQ(pushes->at(0).result, O::fromJson(R"({"push_type": 6})"));
    EXPECT_EQ(pushes->at(1).result, O::fromJson(R"({"ErrorID": 1})"));
    EXPECT_EQ(pushes->at(2).result["push_type"].Int(), 1);
    EXPECT_TRUE(pushes->at(2).error.isEmpty());
}

TEST_F(FakeBrokerHostTest, DroppedAndRestartedHost) {
    host.script("queryAccount", Script::never());
    auto pushes = subscribe();
    std::promise<O> pending;
    client->queryAccountAsync([&](const zaduviriv::AccountDetail&, const O& e) { pending.set_value(e); });
    ASSERT_TRUE(host.waitForRequests(3));

    // A dropped connection fails the pending call and the subscription with the network error.
    host.dropConnections();
    auto f = pending.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get()["isNetError"].boolean());
    ASSERT_TRUE(pushes->waitFor(1));
    EXPECT_TRUE(pushes->at(0).error["isNetError"].boolean());
    EXPECT_EQ(host.subscriptions(), 0u);

    // The client connects again by itself; after a restart on the same port too.
    ASSERT_TRUE(nettest::waitUntil([&] { return client->isConnected(); }));
    const uint16_t port = host.port();
    host.stop();
    ASSERT_TRUE(nettest::waitUntil([&] { return !client->isConnected(); }));
    host.restart();
    EXPECT_EQ(host.port(), port);
    ASSERT_TRUE(nettest::waitUntil([&] { return client->isConnected(); }));
    // A new connection: its first request fixes the platform again.
    bool ok = false;
    int id = 0;
    std::string text;
    zaduviriv::LoginResponse response;
    client->login(3, 1, 0, "8001", "pw", {"tcp://127.0.0.1:1"}, "", ok, id, text, response, nullptr);
    EXPECT_TRUE(ok);
    host.script("queryAccount", Script::reply(FakeBrokerHost::sampleReply("queryAccount"), 20ms));
    std::promise<O> answered;
    client->queryAccountAsync([&](const zaduviriv::AccountDetail&, const O& e) { answered.set_value(e); });
    auto g = answered.get_future();
    ASSERT_EQ(g.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(g.get().isEmpty());
}

}  // namespace
