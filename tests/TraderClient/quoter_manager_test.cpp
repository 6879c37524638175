/*
 * Drives a quoter manager between two fake ends: trading clients connect to a local portal server,
 * and fake quoters stand in for the upstream quote servers. A client's request goes from the
 * portal's handler to postRequest, is worked off on the manager thread and may end as a
 * subscription at a quoter; prices streamed there come back through a relay to the client's
 * callback. Since these steps run on different threads, the tests wait for a visible effect before
 * they check or send the next thing.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "FakeQuoter.h"
#include "LinkTimings.h"
#include "LogCapture.h"
#include "TraderClient/QuoterClientManager.h"
#include "webconfig/ServiceWebConfig.h"

using namespace rpctest;
using fakes::FakeQuoter;
using namespace zaduviriv;

namespace {

class WebConfig : public CServiceWebConfig {};

// Runs the manager with the short link timings of the test kit. The web configuration may be null,
// and is needed just by the test that reloads quote servers.
class Manager : public CQuoterClientManager {
public:
    explicit Manager(CServiceWebConfig* web = nullptr) : CQuoterClientManager(fastLink(), web) {}
};

// What the service center does for "future_quote": requests go to postRequest, a closed
// connection to onConnectionClosed.
class Portal {
public:
    // The relays hold the portal's connections: io must outlive the manager.
    Portal(CQuoterClientManager& manager, IoThreads& io) : m_gate(std::make_shared<Gate>()) {
        // Set before the server starts, so a handler cannot meet a null manager until the
        // destructor clears it.
        m_gate->manager = &manager;
        net::HandlerTable handlers;
        for (const char* func : {"subscribeByCount", "unsubscribe", "queryOther"}) {
            // The handler owns a share of the gate and not a pointer to Portal, so it can still
            // run after Portal is gone. The client's answer comes from the manager through c, not
            // from the empty object returned here.
            handlers[func] = [gate = m_gate, func](const bson::BSONObj& p, int64_t seq, const net::NetConnectionPtr& c) {
                // Held across the call into the manager, so the destructor cannot clear the
                // pointer while a request is being handed over.
                std::lock_guard<std::mutex> lock(gate->mutex);
                if (gate->manager) gate->manager->postRequest(func, seq, p, c);
                return bson::BSONObj();
            };
        }
        handlers["onError"] = [gate = m_gate](const bson::BSONObj&, int64_t, const net::NetConnectionPtr& c) {
            std::lock_guard<std::mutex> lock(gate->mutex);
            if (gate->manager) gate->manager->onConnectionClosed(c);
            return bson::BSONObj();
        };
        // Port 0 lets the system pick a free port, which client() then reads with localPort().
        // Tests running side by side do not collide.
        server = std::make_shared<net::RPCServer>(io.io, "127.0.0.1", 0, handlers, fastTimings().net);
        server->start(true);
    }
    // The io threads outlive the manager: a connection closing after this must not reach it.
    ~Portal() {
        server->stop();
        // Taking the lock waits for a handler already inside the manager. One that comes later
        // finds null and does nothing.
        std::lock_guard<std::mutex> lock(m_gate->mutex);
        m_gate->manager = nullptr;
    }

    // A trading client connected to the portal.
    std::shared_ptr<net::RPCClient> client() {
        auto c = std::make_shared<net::RPCClient>(clientIo.io, "127.0.0.1", server->localPort(), fastTimings());
        bson::BSONObj ignored;
        c->call("connect", bson::BSONObj(), ignored);
        return c;
    }

    IoThreads clientIo;
    std::shared_ptr<net::RPCServer> server;

private:
    struct Gate {
        std::mutex mutex;
        CQuoterClientManager* manager = nullptr;
    };
    // Shared with the handlers; the last holder frees it, which may be after Portal has been
    // destroyed.
    std::shared_ptr<Gate> m_gate;
};

// Answered on the manager thread once everything posted before it has run.
void drainManagerThread(Portal& portal) {
    // Relies on requests being run in the order they were posted, and on an unsubscribe being
    // answered even if the client has no such subscription. Platform 1 must have been added. A
    // failed ASSERT leaves this helper only, not the calling test.
    auto answer = recorder();
    const auto client = portal.client();
    client->callAsync("unsubscribe", json(R"({"platform_id": 1, "seq": 0})"), answer->callback());
    ASSERT_TRUE(answer->waitFor(1));
}

bson::BSONObj quoteRequest(int platform, const std::string& stock) {
    bson::BSONObjBuilder b;
    b.append("platform_id", platform).append("market", "SHFE").append("stock", stock);
    return b.obj();
}

bson::BSONObj unsubscribeRequest(int64_t seq) {
    bson::BSONObjBuilder b;
    // The cast picks the builder's long long overload, as int64_t is plain long on 64-bit Linux.
    b.append("platform_id", 1).append("seq", static_cast<long long>(seq));
    return b.obj();
}

bson::BSONObj lastPrice(double price) {
    bson::BSONObjBuilder b;
    b.append("LastPrice", price);
    return b.obj();
}

// A relayed quote carries its price fields in the object "C". Index i must exist: callers pass
// size() - 1, so they first wait until a quote has arrived, or the index would wrap around.
double relayedPrice(const Recorder& r, size_t i) { return r.at(i).result["C"].Obj()["LastPrice"].Double(); }

// One platform served by a fake quoter, the manager started and connected.
class QuoterManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The platform is added before start, and the wait makes sure that a test's first request
        // finds a connected quoter.
        manager.addPlatform(1, quoter.address());
        manager.start(nullptr);
        ASSERT_TRUE(waitUntil([&] { return manager.connectedCount() == 1; }));
    }

    // The order of these members matters. They are destroyed from the bottom up: the portal lets
    // go of the manager, then the manager ends, and after it the io threads and the quoter it
    // used.
    FakeQuoter quoter;
    IoThreads portalIo;
    Manager manager;
    Portal portal{manager, portalIo};
};

}  // namespace

TEST_F(QuoterManagerTest, UnknownPlatformIsAnsweredWithAnError) {
    const auto client = portal.client();
    // Platform 7 was not added, and the second request names no platform at all. Both get the same
    // error and neither reaches the quoter.
    for (const char* params : {R"({"platform_id": 7, "stock": "rb2405"})", R"({"stock": "rb2405"})"}) {
        auto r = recorder();
        client->post("subscribeByCount", json(params), r->callback());
        ASSERT_TRUE(r->waitFor(1)) << params;
        EXPECT_EQ(json(R"({"error": {"error": "Quote manager receive invalid platform id"}})"), r->at(0).error)
            << params;
    }
    EXPECT_TRUE(quoter.requests("subscribeByCount").empty());
}

TEST_F(QuoterManagerTest, TradingClientsShareAnUpstreamSubscriptionUntilTheirConnectionsGo) {
    const auto alice = portal.client(), bob = portal.client();
    auto aliceQuotes = recorder(), bobQuotes = recorder();
    const int64_t aliceSeq = alice->post("subscribeByCount", quoteRequest(1, "rb2405"), aliceQuotes->callback());
    const int64_t bobSeq = bob->post("subscribeByCount", quoteRequest(1, "rb2405"), bobQuotes->callback());
    ASSERT_TRUE(quoter.waitFor("subscribeByCount", 1));
    const int64_t upstream = quoter.subscription("rb2405")->seq;
    // The relays exist once the manager thread has handled both requests.
    ASSERT_TRUE(waitUntil([&] {
        // Sent again on each poll, because a quote streamed before a relay exists is missed by
        // that client. The number of quotes with price 1 is therefore unknown, and later checks
        // look at the last one received.
        quoter.streamQuote(upstream, "rb2405", lastPrice(1));
        return aliceQuotes->size() > 0 && bobQuotes->size() > 0;
    }));
    ASSERT_TRUE(quoter.streamQuote(upstream, "rb2405", lastPrice(2)));
    ASSERT_TRUE(waitUntil([&] { return relayedPrice(*aliceQuotes, aliceQuotes->size() - 1) == 2 &&
                                       relayedPrice(*bobQuotes, bobQuotes->size() - 1) == 2; }));
    // Two clients asked for rb2405, yet the quoter saw one request.
    EXPECT_EQ(1u, quoter.requests("subscribeByCount").size());

    // Bob names Alice's seq: answered, and Alice keeps her relay.
    auto answer = recorder();
    bob->callAsync("unsubscribe", unsubscribeRequest(aliceSeq), answer->callback());
    ASSERT_TRUE(answer->waitFor(1));
    EXPECT_EQ(json(R"({"success": true})"), answer->at(0).result);
    // Bob leaves properly: his relay goes, the upstream subscription stays for Alice.
    bob->callAsync("unsubscribe", unsubscribeRequest(bobSeq), answer->callback());
    // The recorder already holds the answer to the first unsubscribe, so the second one makes two.
    ASSERT_TRUE(answer->waitFor(2));
    // Counted after the answer, when Bob's relay is gone, so that the price 3 sent next must not
    // raise it.
    const size_t bobHad = bobQuotes->size();
    ASSERT_TRUE(quoter.streamQuote(upstream, "rb2405", lastPrice(3)));
    ASSERT_TRUE(waitUntil([&] { return relayedPrice(*aliceQuotes, aliceQuotes->size() - 1) == 3; }));
    EXPECT_EQ(bobHad, bobQuotes->size());
    EXPECT_TRUE(quoter.requests("unsubscribe").empty());

    // Alice's connection closes: her relay and the upstream subscription end.
    alice->stop();
    // Closing the connection reaches the manager through the portal's "onError" handler, with no
    // unsubscribe from Alice. As she was the last holder, the manager now unsubscribes upstream
    // with the shared seq and drops the cached price.
    ASSERT_TRUE(quoter.waitFor("unsubscribe", 1));
    EXPECT_EQ(upstream, quoter.requests("unsubscribe").at(0).params["seq"].Long());
    EXPECT_EQ(nullptr, manager.getLatestPrice(1, "SHFE", "rb2405"));
}

TEST_F(QuoterManagerTest, AQuoteRequestLastsAsLongAsItsHolders) {
    // Atomic because the callback raises it on another thread while the test polls it.
    std::atomic<int> seen{0};
    auto request = CFtQuoteRequest::create(manager, 1, "SHFE", "rb2405", [&](const CFtPriceData&) { ++seen; });
    EXPECT_EQ(1, request->id());
    ASSERT_TRUE(quoter.waitFor("subscribeByCount", 1));
    ASSERT_TRUE(quoter.streamQuote(quoter.subscription("rb2405")->seq, "rb2405", lastPrice(3500.5)));
    ASSERT_TRUE(waitUntil([&] { return seen.load() == 1; }));
    EXPECT_EQ(3500.5, manager.getLatestPrice(1, "SHFE", "rb2405")->LastPrice);
    EXPECT_EQ(nullptr, manager.getLatestPrice(9, "SHFE", "rb2405"));

    // Both pointers hold one request, so the first reset leaves it alive and the second ends it,
    // which sends the single unsubscribe.
    auto copy = request;
    request.reset();
    copy.reset();
    ASSERT_TRUE(quoter.waitFor("unsubscribe", 1));

    // An unknown platform still gives a usable object, marked by id -1. Releasing it sends
    // nothing, so the count of unsubscribes below stays at 1.
    auto nowhere = CFtQuoteRequest::create(manager, 9, "SHFE", "rb2405", [](const CFtPriceData&) {});
    EXPECT_EQ(-1, nowhere->id());
    nowhere.reset();
    EXPECT_EQ(nullptr, manager.getClient(9));
    EXPECT_EQ(1u, quoter.requests("unsubscribe").size());
}

TEST(QuoterManager, StartReportsReadyAtOnceAndStatusFollowsTheQuoters) {
    FakeQuoter up;
    const RefusedPort refused;
    const std::string down = refused.address();
    Manager both, none;
    both.addPlatform(1, up.address());
    both.addPlatform(2, down);
    none.addPlatform(2, down);
    std::promise<bool> ready;
    both.start([&](bool value) { ready.set_value(value); });
    none.start(nullptr);
    // Blocks until the callback has run. A promise takes one value, so a second call of the
    // callback would throw.
    EXPECT_FALSE(ready.get_future().get());
    ASSERT_TRUE(waitUntil([&] { return both.getClient(1)->isConnected(); }));
    // One connected quoter out of two is enough for the normal text, while allConnected() needs
    // both. With none connected the text turns to the abnormal one.
    EXPECT_EQ("连接正常", both.getStatusText());
    EXPECT_FALSE(both.allConnected());
    EXPECT_EQ("连接异常", none.getStatusText());
    EXPECT_TRUE(both.getClient(1)->isAllDown());
    // The push needs the manager's status subscription, so the test waits for it. Until a status
    // arrives the client counts as all down; pushStatus(false) ends that.
    ASSERT_TRUE(up.waitFor("subscribeStatus", 1));
    ASSERT_TRUE(up.pushStatus(false));
    ASSERT_TRUE(waitUntil([&] { return !both.getClient(1)->isAllDown(); }));
}

TEST(QuoterManager, QuoteServersFollowTheUsersConfiguration) {
    // Declared before the manager, which keeps a pointer to it, and so destroyed after it.
    WebConfig web;
    FakeQuoter one, two;
    IoThreads portalIo;
    Manager manager(&web);
    Portal portal(manager, portalIo);
    manager.addPlatform(1, one.address());
    manager.addPlatform(2, two.address());
    manager.start(nullptr);
    ASSERT_TRUE(waitUntil([&] { return manager.connectedCount() == 2; }));

    // Two users at broker 10 on quote line Q1 of platform 1, each knowing its own address; one on
    // platform 2 whose line has no address.
    auto user = [&](const std::string& name, int platform, const std::string& accountId, const std::string& password,
                    const std::vector<std::string>& addrs) {
        CAccountInfo a;
        a.m_nPlatformID = platform;
        a.m_nBrokerID = 10;
        a.m_nAccountType = 0;
        a.m_strAccountID = accountId;
        a.m_strPassword = password;
        CFtAccountConfig c;
        // The line name joins the two records: the account's configuration names Q1, and the
        // broker's map gives the addresses of Q1.
        c.m_strQuoteIdcName = "Q1";
        CFtBrokerInfo b;
        b.m_nBrokerId = 10;
        b.m_strBrokerAbbr = "abbr-" + name;
        b.m_strBrokerName = "broker-zh";
        b.m_mapQuoteLines["Q1"] = addrs;
        web.update(name, {a}, {c}, {}, {b}, nullptr);
    };
    user("u1", 1, "acc1", "pass-one", {"tcp://a", "tcp://b"});
    user("u2", 1, "acc2", "pass-two", {"tcp://c", "tcp://a"});
    user("u3", 2, "acc3", "pass-three", {});

    logtest::Tail log("std.log");
    manager.reloadConfig();
    ASSERT_TRUE(one.waitFor("reloadConfig", 1));
    // Both users share broker 10, so they give one entry. Its addresses are the union of {a, b}
    // and {c, a}, sorted and without the double a; its name, account and password come from u2,
    // the later update.
    EXPECT_EQ(json(R"({"platform_id": 1, "infos": [{"name": "abbr-u2", "name_zh": "broker-zh", "brokerId": "10",
                       "investorId": "acc2", "password": "pass-two", "addrs": ["tcp://a", "tcp://b", "tcp://c"]}]})"),
              one.requests("reloadConfig").at(0).params);
    // The log shows the list without the password.
    ASSERT_TRUE(waitUntil([&] {
        // Static, so the text read by earlier polls is kept and a line that arrives in pieces can
        // still be found.
        static std::string text;
        text += log.next();
        const auto line = text.find("reload config 1, ");
        if (line == std::string::npos) return false;
        const std::string rest = text.substr(line, text.find('\n', line) - line);
        EXPECT_NE(std::string::npos, rest.find("***")) << rest;
        EXPECT_EQ(std::string::npos, rest.find("pass-two"));
        return true;
    }));
    // Platform 2 keeps its (empty) list: nothing is sent there.
    drainManagerThread(portal);
    EXPECT_TRUE(two.requests("reloadConfig").empty());
}
