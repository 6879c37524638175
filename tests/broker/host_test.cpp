// The broker host's routing, delay check and fault handling, on loopback with in-process modules.
#include <gtest/gtest.h>

#include <future>

#include "BrokerTestUtil.h"

namespace {

using namespace brokertest;

const char* const kTwoPlatforms = "[a]\nplatformId=3\n[b]\nplatformId=5\n";

std::string hostError(const std::string& text) {
    return "{ \"success\" : false, \"error\" : \"" + text + "\" }";
}

TEST(BrokerRoutingTest, RefusalsOfTheEnvelope) {
    Host host("a, b", kTwoPlatforms);
    struct Case {
        const char* content;
        const char* encryption;
        const char* error;  // nullptr: no reply at all
    };
    const Case cases[] = {
        {R"({"func": "queryAccount"})", "0", "error occurred, can not find platform -1"},
        {R"({"func": "login", "platformId": 9})", "0", "error occurred, can not find platform 9"},
        {R"({"func": "login", "platformId": 3})", "1", nullptr},
        {R"({"func": "login", "platformId": 3})", R"({"$numberLong": "0"})",
         "exception occurred, wrong type for field (encryption) 18 != 16"},
        {R"({"func": "login", "platformId": 3})", "0.0",
         "exception occurred, wrong type for field (encryption) 1 != 16"},
        {R"({"func": "login", "platformId": 3})", R"("0")",
         "exception occurred, wrong type for field (encryption) 2 != 16"},
        {"", "0", "exception occurred, invalid parameter: expected an object ()"},
    };
    int64_t seq = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.content) + " / " + c.encryption);
        auto peer = host.connect();
        peer->write(envelope(c.content, ++seq, c.encryption));
        if (c.error == nullptr) {
            // Nothing comes back: the next answer on the connection is that of a later request.
            peer->write(envelope("{}", seq + 1000));
            EXPECT_EQ(seq + 1000, readReply(*peer).seq);
            continue;
        }
        Reply reply = readReply(*peer);
        EXPECT_EQ(seq, reply.seq);
        EXPECT_EQ(1, reply.status);
        EXPECT_EQ(hostError(c.error), reply.params.toString());
    }
    EXPECT_TRUE(host.state("a")->requests.empty());
    EXPECT_EQ(0u, host.center->cachedConnections());
}

// Requests of several connections, each burst written at once, reach the module in batches:
// every reply still answers its own request, each connection's requests reach the module and
// come back in the order sent, and nothing stays owed.
TEST(BrokerRoutingTest, BurstsOfSeveralConnectionsArriveInOrderAndEachReplyAnswersItsRequest) {
    Host host("a, b", kTwoPlatforms);
    constexpr int kConnections = 4, kRequests = 150;
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int c = 0; c < kConnections; ++c) peers.push_back(host.connect());
    for (int c = 0; c < kConnections; ++c) {
        std::string burst;
        for (int n = 0; n < kRequests; ++n)
            burst += envelope(R"({"func": "x", "platformId": 3, "c": )" + std::to_string(c) + R"(, "n": )" +
                                  std::to_string(n) + "}",
                              1000 + n);
        peers[c]->write(burst);
    }
    for (int c = 0; c < kConnections; ++c) {
        for (int n = 0; n < kRequests; ++n) {
            const Reply r = readReply(*peers[c]);
            ASSERT_EQ(1000 + n, r.seq) << c;
            EXPECT_EQ(0, r.status);
            EXPECT_EQ(c, r.params["c"].Int());
            EXPECT_EQ(n, r.params["n"].Int());
        }
    }
    auto state = host.state("a");
    std::lock_guard<std::mutex> lock(state->mutex);
    ASSERT_EQ(size_t(kConnections * kRequests), state->requests.size());
    std::vector<int> next(kConnections, 0);
    for (const bson::BSONObj& request : state->requests) {
        const int c = request["c"].Int();
        EXPECT_EQ(next[c]++, request["n"].Int()) << c;
    }
    EXPECT_EQ(0, host.center->entries().at(3).pending);
}

TEST(BrokerRoutingTest, AConnectionKeepsThePlatformOfItsFirstRoutedRequest) {
    Host host("a, b", kTwoPlatforms);
    auto peer = host.connect();
    peer->write(envelope(R"({"func": "login", "platformId": 3})", 1) +
                envelope(R"({"func": "queryAccount", "platformId": 5})", 2) +
                envelope(R"({"func": "queryOrder"})", 3));
    for (int64_t seq = 1; seq <= 3; ++seq) {
        Reply reply = readReply(*peer);
        EXPECT_EQ(seq, reply.seq);  // answered by the module, in order
        EXPECT_EQ(0, reply.status);
    }
    auto a = host.state("a");
    ASSERT_EQ(3u, a->requests.size());
    EXPECT_EQ("queryAccount", a->requests[1]["func"].str());
    EXPECT_EQ(5, a->requests[1]["platformId"].numberInt());  // the content as sent
    EXPECT_TRUE(host.state("b")->requests.empty());
}

TEST(BrokerRoutingTest, ALostConnectionReachesItsModuleAndLeavesTheCache) {
    Host host("zero, a", "[zero]\nplatformId=0\n[a]\nplatformId=3\n");
    auto routed = host.connect();
    routed->write(envelope(R"({"func": "login", "platformId": 3})", 1));
    EXPECT_EQ(0, readReply(*routed).status);
    EXPECT_EQ(1u, host.center->cachedConnections());
    routed.reset();
    auto a = host.state("a");
    ASSERT_TRUE(a->waitFor([&] { return !a->errors.empty(); }));
    EXPECT_FALSE(a->errors[0]["error"].str().empty());
    EXPECT_TRUE(waitUntil([&] { return host.center->cachedConnections() == 0; }));

    // A connection that never had a request routed goes to platform 0.
    auto silent = host.connect();
    silent.reset();
    auto zero = host.state("zero");
    ASSERT_TRUE(zero->waitFor([&] { return !zero->errors.empty(); }));
    EXPECT_EQ(1u, a->errors.size());
}

TEST(BrokerRoutingTest, AModuleWhoseInitFailsIsDestroyedAndNeverCalled) {
    auto bad = std::make_shared<EchoState>();
    bad->initResult = false;
    broker::BrokerTimings timings = Host::slowChecks();
    auto io = std::make_shared<boost::asio::io_context>();
    boost::thread_group threads;
    auto configuration = std::make_shared<utils::Configuration>();
    configuration->parse("[broker]\nmodule_path=m\n[modules]\nbroker_modules_list=bad\n[bad]\nplatformId=3\n");
    auto center = std::make_shared<broker::BrokerCenter>(
        io, threads, timings, broker::systemSeconds,
        [bad](const std::string&, const std::string&) -> broker::ModuleFactory { return [bad] { return new EchoModule(bad); }; });
    center->init(configuration);
    EXPECT_TRUE(bad->destroyed);
    EXPECT_TRUE(center->entries().empty());
    EXPECT_EQ(0, center->serverPort());  // port 0: no server
    center->shutdown();
    threads.join_all();
}

TEST(BrokerFaultTest, ASecondModuleOfTheSameIdTakesOverAndTheFirstKeepsRunning) {
    Host host("a, b", "[a]\nplatformId=3\n[b]\nplatformId=3\n");
    auto peer = host.connect();
    peer->write(envelope(R"({"func": "login", "platformId": 3})", 1));
    EXPECT_EQ(0, readReply(*peer).status);
    auto a = host.state("a");
    EXPECT_TRUE(a->requests.empty());
    EXPECT_EQ(1u, host.state("b")->requests.size());
    // The first is alive and its thread still runs its I/O service.
    ASSERT_FALSE(a->destroyed);
    std::promise<void> ran;
    boost::asio::post(*a->module->m_ioService, [&] { ran.set_value(); });
    EXPECT_EQ(std::future_status::ready, ran.get_future().wait_for(std::chrono::seconds(10)));
}

TEST(BrokerFaultTest, AThrowingModuleIsAnsweredForAndTheHostGoesOn) {
    Host host("a", "[a]\nplatformId=3\n");
    auto peer = host.connect();
    peer->write(envelope(R"({"func": "order", "platformId": 3, "throw": "boom"})", 1) +
                envelope(R"({"func": "subscribe", "throw": "boom"})", 2) +
                envelope(R"({"func": "cancel", "throw": 1})", 3) + envelope(R"({"func": "queryAccount"})", 4));
    Reply first = readReply(*peer);
    EXPECT_EQ(1, first.seq);
    EXPECT_EQ(1, first.status);
    EXPECT_EQ(hostError("exception occurred, boom"), first.params.toString());
    // "subscribe" gets no error reply: it would end the account's push stream.
    Reply third = readReply(*peer);
    EXPECT_EQ(3, third.seq);
    EXPECT_EQ(hostError("unknown exception occurred in request"), third.params.toString());
    Reply fourth = readReply(*peer);
    EXPECT_EQ(4, fourth.seq);
    EXPECT_EQ(0, fourth.status);
}

// The delay check with a test clock: a module is late only once it has owed work for more than
// 10 s, counted from when it started owing.
TEST(BrokerDelayTest, AModuleIsToldOnlyAfterOwingMoreThanTenSeconds) {
    Host host("a", "[a]\nplatformId=3\n");
    auto a = host.state("a");
    auto peer = host.connect();
    // Idle for an hour after a first request, then busy: the next request is owed from now.
    peer->write(envelope(R"({"func": "login", "platformId": 3})", 1));
    EXPECT_EQ(0, readReply(*peer).status);
    host.now += 3600;
    peer->write(envelope(R"({"func": "queryAccount", "block": 1})", 2));
    EXPECT_EQ(0, readReply(*peer).status);
    host.now += 1;
    peer->write(envelope(R"({"func": "queryAccount"})", 3));  // waits behind the module's own work
    ASSERT_TRUE(waitUntil([&] { return host.center->entries()[3].pending == 1; }));

    struct Step {
        int64_t advance;
        int delays;
    };
    for (const Step& step : {Step{0, 0}, Step{10, 0}, Step{1, 1}, Step{0, 2}}) {
        host.now += step.advance;
        host.center->checkDelays();
        std::lock_guard<std::mutex> lock(a->mutex);
        EXPECT_EQ(step.delays, a->delays) << "after " << step.advance;
    }
    a->release();
    EXPECT_EQ(3, readReply(*peer).seq);
    host.now += 100;
    host.center->checkDelays();
    std::lock_guard<std::mutex> lock(a->mutex);
    EXPECT_EQ(2, a->delays);  // caught up
}

TEST(BrokerDelayTest, TheTimerTellsTheModuleUnderTheCenterLock) {
    // Declared before the host: the host's end stops the timer before these go.
    std::promise<bool> lockHeld;
    std::future<size_t> reader;  // its end waits for the lock, so it must outlive the hook
    bool once = false;
    broker::BrokerTimings timings;
    timings.delayCheckPeriod = std::chrono::milliseconds(20);
    Host host("a", "[a]\nplatformId=3\n", timings);
    auto a = host.state("a");
    {
        std::lock_guard<std::mutex> lock(a->mutex);
        a->delayHook = [&] {
            if (once) return;
            once = true;
            // Another thread reading the center must wait until onDelay returns.
            reader = std::async(std::launch::async, [&] { return host.center->entries().size(); });
            lockHeld.set_value(reader.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout);
        };
    }
    auto peer = host.connect();
    peer->write(envelope(R"({"func": "login", "platformId": 3, "block": 1})", 1));
    EXPECT_EQ(0, readReply(*peer).status);
    peer->write(envelope(R"({"func": "queryAccount"})", 2));
    ASSERT_TRUE(waitUntil([&] { return host.center->entries()[3].pending == 1; }));
    host.now += 11;
    auto held = lockHeld.get_future();
    ASSERT_EQ(std::future_status::ready, held.wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(held.get());
    reader.wait();  // the reader reads the center: it must be done before the host goes
}

}  // namespace
