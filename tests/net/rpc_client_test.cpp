/*
 * Exercises net::RPCClient over real loopback connections, against a test server or a raw listener
 * that answers by hand, and then net::IoserviceResult on its own. The fixture creates clients,
 * connects them with a blocking "connect" call and stops them after the test body. Blocking calls
 * throw their errors, which callError() turns into return values; asynchronous answers land in a
 * recorder, which a test must wait on before it reads an entry. State that another thread changes,
 * such as connection and pending-call counts, is mostly polled with waitUntil, since the two ends
 * learn of a change at different times.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <stdexcept>

#include "NestedBson.h"
#include "RpcTestUtil.h"
#include "net/RPCResult.h"

using namespace rpctest;

namespace {

class RpcClientTest : public ::testing::Test {
protected:
    // Does not connect, so a test can still change the client's parameters or see how calls behave
    // with no connection.
    std::shared_ptr<net::RPCClient> makeClient(uint16_t port, const net::RPCClientTimings& t = fastTimings()) {
        auto c = std::make_shared<net::RPCClient>(clientIo.io, "127.0.0.1", port, t);
        clients.push_back(c);
        return c;
    }
    // Returns once the blocking "connect" has come back. The client handles that name itself: it
    // works against a raw listener that never answers and has not yet accepted.
    std::shared_ptr<net::RPCClient> connected(uint16_t port, const net::RPCClientTimings& t = fastTimings()) {
        auto c = makeClient(port, t);
        bson::BSONObj ignored;
        c->call("connect", bson::BSONObj(), ignored);
        return c;
    }
    // Runs after the test body's locals are gone, so a server declared in the test is destroyed
    // while its clients are still running.
    void TearDown() override {
        for (auto& c : clients) c->stop();
    }

    // Declared before clients and therefore destroyed after them, so the fixture drops its client
    // references while the I/O object still exists.
    IoThreads clientIo;
    std::vector<std::shared_ptr<net::RPCClient>> clients;
};

// Returns an empty object when the call succeeds, so comparing with BSONObj() checks for success.
// Exceptions of other types, such as the std::logic_error for a call on the client's own strand,
// pass through.
bson::BSONObj callError(net::RPCClient& client, const char* func, const bson::BSONObj& params = bson::BSONObj()) {
    try {
        bson::BSONObj result;
        client.call(func, params, result);
    } catch (const bson::BSONObj& error) {
        return error;
    }
    return bson::BSONObj();
}

}  // namespace

TEST_F(RpcClientTest, CallsBeforeAnyConnectFailWith200000) {
    auto client = makeClient(1);
    const bson::BSONObj error = callError(*client, "echo");
    EXPECT_EQ(utils::makeError(utils::ERR_NOT_CONNECTED), error);

    auto rec = recorder();
    client->callAsync("echo", json("{}"), rec->callback());
    // 0 stands for "not sent"; a post that goes out returns a positive number, as the next test
    // checks. The callback still hears of the failure.
    EXPECT_EQ(0, client->post("stream", json("{}"), rec->callback()));
    ASSERT_TRUE(rec->waitFor(2));
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(200000, errorId(rec->at(i).error));
        EXPECT_TRUE(rec->at(i).result.isEmpty());
        EXPECT_TRUE(rec->at(i).first);
    }
}

TEST_F(RpcClientTest, FourCallFormsRoundTrip) {
    TestServer server;
    auto client = connected(server.port());

    bson::BSONObj result;
    client->call("echo", json(R"({"a": 1, "s": "x"})"), result);
    EXPECT_EQ(json(R"({"a": 1, "s": "x"})"), result);
    // An empty answer is an answer, not "nothing delivered yet".
    client->call("echo", bson::BSONObj(), result);
    EXPECT_TRUE(result.isEmpty());

    auto single = recorder();
    client->callAsync("echo", json(R"({"b": 2})"), single->callback());
    ASSERT_TRUE(single->waitFor(1));
    EXPECT_EQ(json(R"({"b": 2})"), single->at(0).result);
    EXPECT_TRUE(single->at(0).error.isEmpty());

    int64_t seq = 0;
    // Hands back the first answer together with the call's sequence number, and returns while the
    // stream is still running.
    client->callStream("stream", json("{}"), result, seq);
    EXPECT_EQ(json(R"({"n": 1})"), result);
    EXPECT_GT(seq, 0);

    auto stream = recorder();
    const int64_t postSeq = client->post("stream", json("{}"), stream->callback());
    // Sequence numbers grow from call to call on the same client.
    EXPECT_GT(postSeq, seq);
    ASSERT_TRUE(stream->waitFor(4));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(i + 1, stream->at(i).result["n"].numberInt());
        // The flag is true for the first delivery of a registration and false for the later ones.
        EXPECT_EQ(i == 0, stream->at(i).first);
    }
    EXPECT_EQ(R"({ "error" : { "ErrorID" : 7, "ErrorMsg" : "end" } })", stream->at(3).error.jsonString());
    // The error ended the registration: the callback heard of nothing else.
    client->call("echo", json(R"({"c": 3})"), result);
    EXPECT_EQ(4u, stream->size());
    // The callStream registration has to end as well, although its caller took only the first of
    // its answers.
    EXPECT_TRUE(waitUntil([&] { return client->currentConnection()->pendingCalls() == 0; }));
}

// An error sent by the server arrives wrapped in an "error" field. Errors the client raises
// itself, such as not connected or timed out, come unwrapped, so code that reads the id has to
// tell the two apart.
TEST_F(RpcClientTest, RemoteErrorIsWrappedAndThrown) {
    TestServer server;
    auto client = connected(server.port());
    EXPECT_EQ(R"({ "error" : { "ErrorID" : 42, "ErrorMsg" : "bad" } })", callError(*client, "fail").jsonString());
    EXPECT_EQ(utils::makeError(utils::ERR_HANDLER_NOT_FOUND), callError(*client, "nosuch")["error"].Obj());
}

TEST_F(RpcClientTest, AnswerNestedPastTheLimitEndsTheCallWithAnErrorAndTheConnectionGoesOn) {
    RawListener listener;
    auto client = connected(listener.port());
    auto server = listener.accept();
    ASSERT_TRUE(server);
    const int limit = bson::kMaxNestingDepth;
    struct Case {
        int depth;
        bool accepted;
    };
    // Checks both sides of the limit: limit - 1 and limit are accepted, limit + 1 is not. The two
    // large depths go far beyond it, where recursion without a bound could exhaust the stack.
    const Case cases[] = {{limit - 1, true}, {limit, true}, {limit + 1, false}, {10000, false}, {100000, false}};
    auto calls = recorder();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].depth);
        client->callAsync("echo", json("{}"), calls->callback());
        // The raw listener has no RPC layer, so the test reads the request to learn its sequence
        // number; the answer is matched to the call by it.
        const Received request = readPacket(*server);
        ASSERT_NE(0u, request.header.length);
        server->write(packetOfBytes(bsontest::nestedAnswer(cases[i].depth), request.header.seq));
        // Waiting inside the loop keeps one call open at a time, so each later case also shows
        // that the connection survived the answer before it.
        ASSERT_TRUE(calls->waitFor(i + 1));
        const Recorder::Delivery d = calls->at(i);
        if (cases[i].accepted) {
            EXPECT_TRUE(d.error.isEmpty());
            EXPECT_TRUE(d.result.hasField("0"));
        } else {
            EXPECT_EQ(utils::ERR_TEXT, errorId(d.error["error"].Obj()));
            EXPECT_TRUE(d.result.isEmpty());
        }
    }
    EXPECT_EQ(0u, client->currentConnection()->pendingCalls());
}

TEST_F(RpcClientTest, ShortenedTimeOutGives200003AndTheLateAnswerIsDropped) {
    std::weak_ptr<net::NetConnection> held;  // weak: the connection must not outlive the server
    int64_t heldSeq = 0;
    std::mutex mutex;
    // The handler runs on another thread, so the connection and sequence number are handed over
    // under the mutex. Those variables are declared before the server because the handler refers
    // to them until the server is gone.
    TestServer server(0, {{"late", [&](const bson::BSONObj&, int64_t seq, const net::NetConnectionPtr& conn) {
                              std::lock_guard<std::mutex> lock(mutex);
                              held = conn;
                              heldSeq = seq;
                              return bson::BSONObj();
                          }}});
    auto client = connected(server.port(), fastTimings(200ms));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(utils::makeError(utils::ERR_TIMEOUT), callError(*client, "late"));
    // Only the lower bound is checked: the time-out must not fire early, but a busy machine may
    // delay it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

    // The answer comes after all: the connection drops it and the next call is unaffected.
    // Under load the request may reach the handler only after the time-out fired.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !held.expired();
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Answers by hand with the saved sequence number. The temporary from lock() keeps the
        // connection alive just for this call.
        net::RPCServer::sendResponse(json(R"({"late": true})"), heldSeq, held.lock(), 0);
    }
    ASSERT_TRUE(waitUntil([&] { return client->currentConnection()->pendingCalls() == 0; }));
    bson::BSONObj result;
    client->call("echo", json(R"({"next": 1})"), result);
    EXPECT_EQ(json(R"({"next": 1})"), result);
}

TEST_F(RpcClientTest, ServerCloseFailsEveryPendingCallWithTheNetError) {
    auto server = std::make_unique<TestServer>();
    auto client = connected(server->port());
    auto calls = recorder();
    for (int i = 0; i < 3; ++i) client->callAsync("silent", json("{}"), calls->callback());
    // The calls must be registered before the server goes. One that came later would fail as "not
    // connected" instead of with the net error checked below.
    ASSERT_TRUE(waitUntil([&] { return client->currentConnection()->pendingCalls() == 3; }));

    server.reset();
    ASSERT_TRUE(calls->waitFor(3));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(calls->at(i).error["isNetError"].Bool());
        // The text of a net error sits directly in "error", while an error from the server has an
        // object there.
        EXPECT_EQ(bson::String, calls->at(i).error["error"].type());
    }
    // With the default retry the client stays down: later calls fail at once.
    EXPECT_EQ(200000, errorId(callError(*client, "echo")));
}

TEST_F(RpcClientTest, PostedConnectHearsEveryConnectAndEveryFailure) {
    // A port nobody listens on yet; the client retries every 50 ms.
    const uint16_t port = nettest::freePort();
    auto client = makeClient(port);
    // param() is copied, changed and set back before the connect is posted, so that already the
    // first failure leads to another try.
    net::NetClientParam p = client->param();
    p.retry = 1;
    client->setParam(p);

    auto events = recorder();
    EXPECT_EQ(net::RPCClient::CONNECT_SEQ, client->post("connect", bson::BSONObj(), events->callback()));
    // Unlike a stream, this registration outlives its errors: it goes on hearing of each failed
    // try and each connect until the test ends.
    ASSERT_TRUE(events->waitFor(2));  // two refused attempts
    EXPECT_TRUE(events->at(0).first);
    EXPECT_FALSE(events->at(1).first);
    EXPECT_TRUE(events->at(1).error["isNetError"].Bool());

    auto server = std::make_unique<TestServer>(port);
    // Looks at the newest event, not a fixed index, because an unknown number of refused tries may
    // come before the connect. An empty error marks success.
    ASSERT_TRUE(waitUntil([&] {
        const size_t n = events->size();
        return n > 0 && events->at(n - 1).error.isEmpty();
    }));
    bson::BSONObj result;
    client->call("echo", json(R"({"up": 1})"), result);
    EXPECT_EQ(json(R"({"up": 1})"), result);

    const size_t before = events->size();
    server.reset();
    // While connected nothing is added, so the entry at index before is the loss of the
    // connection.
    ASSERT_TRUE(events->waitFor(before + 1));
    EXPECT_TRUE(events->at(before).error["isNetError"].Bool());
    // And it comes back with the server.
    server = std::make_unique<TestServer>(port);
    ASSERT_TRUE(waitUntil([&] {
        const size_t n = events->size();
        return n > before + 1 && events->at(n - 1).error.isEmpty();
    }));
}

// A client set up twice in a row asks to connect while its link is already up: the new
// registration must hear "connected" (once), and no second link is opened.
TEST_F(RpcClientTest, AConnectAskedForWhileConnectedHearsItOnce) {
    TestServer server;
    auto client = connected(server.port());
    auto events = recorder();
    client->post("connect", bson::BSONObj(), events->callback());
    ASSERT_TRUE(events->waitFor(1));
    EXPECT_TRUE(events->at(0).error.isEmpty());
    bson::BSONObj result;
    // This round trip gives a wrongly repeated "connected" time to arrive before the events are
    // counted.
    client->call("echo", json(R"({"n": 1})"), result);
    EXPECT_EQ(1u, events->size());
    EXPECT_EQ(1u, server.server->connectionCount());

    // Filled beforehand, so an empty object afterwards proves that the call wrote its answer.
    result = json(R"({"x": 1})");
    client->call("connect", bson::BSONObj(), result);
    EXPECT_TRUE(result.isEmpty());
}

TEST_F(RpcClientTest, DisconnectClosesTheConnectionAndCompletesLocally) {
    TestServer server;
    auto client = connected(server.port());
    // The client can be connected before the server has counted it. Without this wait, the check
    // for 0 connections below could pass before the connection was ever registered.
    ASSERT_TRUE(waitUntil([&] { return server.server->connectionCount() == 1; }));

    auto done = recorder();
    EXPECT_EQ(net::RPCClient::DISCONNECT_SEQ, client->post("disconnect", bson::BSONObj(), done->callback()));
    ASSERT_TRUE(done->waitFor(1));
    EXPECT_TRUE(done->at(0).error.isEmpty());
    EXPECT_TRUE(waitUntil([&] { return server.server->connectionCount() == 0; }));
    // Polled, as the callback may report completion before both ends have dropped the connection.
    EXPECT_TRUE(waitUntil([&] { return !client->currentConnection(); }));
    EXPECT_EQ(200000, errorId(callError(*client, "echo")));

    // A blocking "connect" comes back with an empty answer once connected.
    bson::BSONObj result = json(R"({"x": 1})");
    client->call("connect", bson::BSONObj(), result);
    EXPECT_TRUE(result.isEmpty());
    client->call("echo", json(R"({"again": 1})"), result);
    EXPECT_EQ(json(R"({"again": 1})"), result);
}

TEST_F(RpcClientTest, AConnectRightAfterADisconnectEndsConnected) {
    // Two I/O threads: the disconnect's close and the connect must not overtake each other.
    TestServer server;
    auto client = connected(server.port());
    // An overtaking close would show only now and then, hence many rounds; the ASSERT stops at the
    // first one that fails and names it.
    for (int i = 0; i < 100; ++i) {
        bson::BSONObj result;
        client->call("disconnect", bson::BSONObj(), result);
        client->call("connect", bson::BSONObj(), result);
        ASSERT_EQ(bson::BSONObj(), callError(*client, "echo", json(R"({"i": 1})"))) << "round " << i;
    }
    // The server may still be clearing away connections from earlier rounds, so its count is
    // awaited.
    EXPECT_TRUE(waitUntil([&] { return server.server->connectionCount() == 1; }));
}

TEST_F(RpcClientTest, CallbacksRunOnTheClientsStrandWhereBlockingCallsAreRefused) {
    TestServer server;
    auto client = connected(server.port());
    std::promise<std::string> refused;
    // Holds the client by value, which keeps it alive for the callback, and the promise by
    // reference, which is why the test waits for the future before it returns.
    client->callAsync("echo", json(R"({"a": 1})"), [&, client](const bson::BSONObj&, const bson::BSONObj&, bool) {
        EXPECT_TRUE(client->strand().running_in_this_thread());
        try {
            bson::BSONObj r;
            // A blocking call here would occupy the strand that has to deliver its answer and
            // could never finish, so it must throw at once.
            client->call("echo", json("{}"), r);
            refused.set_value("not refused");
        } catch (const std::logic_error& e) {
            refused.set_value(e.what());
        }
    });
    auto future = refused.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(10s));
    EXPECT_EQ("blocking RPC call on the client's own I/O thread", future.get());
}

TEST_F(RpcClientTest, RequestsFromTheServerUseTheClientsHandlerTable) {
    auto answers = recorder();
    // The server asks back on the connection the client's request came in on.
    TestServer server(0, {{"askBack", [&](const bson::BSONObj& params, int64_t, const net::NetConnectionPtr& conn) {
                               auto rpc = std::static_pointer_cast<net::RPCConnection>(conn);
                               // Gathers the client's answer on the server side: the callback is
                               // tied to the connection's strand, and the result allows 10 s for
                               // the answer.
                               auto result = std::make_shared<net::IoserviceResult>(
                                   rpc->strand(), net::IResult::SINGLE_SHOT, answers->callback(), 10s);
                               rpc->sendRequest(params["func"].String(), json(R"({"q": 1})"), result);
                               // Answers the client's own request without waiting for the request
                               // just sent the other way; the two travel over the same connection
                               // independently.
                               return json(R"({"asked": true})");
                           }}});
    auto client = connected(server.port());
    // Has to be registered before the first askBack, since the server asks for "whoami" while
    // handling that call.
    client->registerHandler("whoami", [](const bson::BSONObj& params, int64_t, const net::NetConnectionPtr&) {
        bson::BSONObjBuilder b;
        b.append("me", "client");
        b.append("q", params["q"].numberInt());
        return b.obj();
    });

    bson::BSONObj result;
    client->call("askBack", json(R"({"func": "whoami"})"), result);
    client->call("askBack", json(R"({"func": "unknown"})"), result);
    ASSERT_TRUE(answers->waitFor(2));
    EXPECT_EQ(json(R"({"me": "client", "q": 1})"), answers->at(0).result);
    // A name missing from the client's table produces the same wrapped error that a server sends
    // for an unknown function.
    EXPECT_EQ(200005, errorId(answers->at(1).error["error"].Obj()));
}

// The result itself, without a connection: deliveries that come before the wait, a time-out and
// deliveries after it.
class ResultTest : public ::testing::Test {
protected:
    // With no callback, the result keeps its delivery for wait() and get(). The default of 10 s is
    // far longer than these tests should take, so a missed delivery shows up as a long wait.
    std::shared_ptr<net::IoserviceResult> make(int mode, net::ResultCallback cb = nullptr,
                                               std::chrono::milliseconds timeout = 10s) {
        return std::make_shared<net::IoserviceResult>(strand, mode, std::move(cb), timeout);
    }
    IoThreads io{1};
    // Built from io, which must therefore be declared first.
    net::Strand strand = boost::asio::make_strand(io.io);
};

TEST_F(ResultTest, AnswerBeforeTheWaitIsReturnedIntactAndOwned) {
    for (const char* text : {"{}", R"({"k": "v", "n": 5})"}) {
        auto r = make(net::IResult::SINGLE_SHOT);
        {
            // The answer's bytes live in a buffer that is reused as soon as it is delivered.
            std::string buffer = json(text).toBytes();
            r->setResult(0, bson::BSONObj::fromBuffer(buffer.data(), buffer.size()));
            // Overwrites the source after delivery: a result that had kept a pointer into the
            // buffer instead of its own copy would fail the comparison below.
            std::fill(buffer.begin(), buffer.end(), '\xff');
        }
        const auto started = std::chrono::steady_clock::now();
        r->wait();
        // A wait that missed the earlier delivery would last until the 10 s time-out, so 5 s
        // separates the two cases clearly.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        bson::BSONObj error = json(R"({"stale": 1})");
        EXPECT_EQ(json(text), r->get(&error)) << text;
        // get() must clear the caller's error object on success, not leave the stale content in
        // it.
        EXPECT_TRUE(error.isEmpty());
    }
}

TEST_F(ResultTest, TimeOutIsTheFirstDeliveryAndALateAnswerChangesNothing) {
    auto r = make(net::IResult::SINGLE_SHOT, nullptr, 50ms);
    r->wait();
    bson::BSONObj error;
    EXPECT_TRUE(r->get(&error).isEmpty());
    EXPECT_EQ(utils::makeError(utils::ERR_TIMEOUT), error);
    // The time-out already counted as the single delivery, so this answer is ignored and get()
    // goes on reporting 200003.
    r->setResult(0, json(R"({"late": 1})"));
    r->get(&error);
    EXPECT_EQ(200003, errorId(error));
}

TEST_F(ResultTest, WaitingThreadWakesOnTheDeliveryAndCallbacksCountFirst) {
    auto r = make(net::IResult::MULTI_SHOT);
    std::thread deliverer([r] {
        // Gives the main thread time to enter wait(), so that the delivery has to wake it.
        std::this_thread::sleep_for(20ms);
        r->setResult(0, json(R"({"one": 1})"));
        r->setResult(0, json(R"({"two": 2})"));
    });
    r->wait();
    deliverer.join();
    // Both deliveries are in by now because of the join, yet get() returns the first. It also
    // accepts null when the caller does not want the error.
    EXPECT_EQ(json(R"({"one": 1})"), r->get(nullptr));

    auto rec = recorder();
    auto withCallback = make(net::IResult::MULTI_SHOT, rec->callback());
    withCallback->setResult(0, json(R"({"a": 1})"));
    // A nonzero code passes the object to the callback as the error and leaves the result empty;
    // with 0 it is the other way round.
    withCallback->setResult(1, json(R"({"error": "x"})"));
    // No waiting is needed: setResult runs the callback before it returns.
    ASSERT_EQ(2u, rec->size());
    EXPECT_TRUE(rec->at(0).first);
    EXPECT_EQ(json(R"({"a": 1})"), rec->at(0).result);
    EXPECT_FALSE(rec->at(1).first);
    EXPECT_TRUE(rec->at(1).result.isEmpty());
    EXPECT_EQ(json(R"({"error": "x"})"), rec->at(1).error);
}
