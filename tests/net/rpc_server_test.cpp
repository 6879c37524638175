/*
 * Runs net::RPCServer on a loopback port with a handler table chosen by the test, and talks to it
 * through RawPeer clients that write raw packets and check answers by sequence number and body.
 * What a handler returns or throws becomes the answer, except that an empty object sends nothing
 * and leaves the reply for later. Several tests put a bad or unanswered request ahead of a good
 * one on the same connection, so the first answer read shows that the earlier one got none.
 * Handlers run on io threads, so state they share with a test sits behind a mutex or in an atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "NestedBson.h"
#include "NetTestUtil.h"
#include "net/RPCServer.h"
#include "net/RPCMessage.h"
#include "utils/ErrorTable.h"

using namespace nettest;

namespace {

class RpcServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, which connectClient() then reads from localPort(),
    // so no fixed port can clash.
    void startServer(const net::HandlerTable& handlers, const net::NetTimings& timings = net::NetTimings()) {
        server = std::make_shared<net::RPCServer>(io.io, "127.0.0.1", 0, handlers, timings);
        server->start(true);
    }
    std::unique_ptr<RawPeer> connectClient() {
        auto peer = std::make_unique<RawPeer>();
        peer->connect(server->localPort());
        return peer;
    }
    // The pointer is null when a test has already reset the server. After a test that stopped it
    // without resetting it, this is a second stop().
    void TearDown() override {
        if (server) server->stop();
    }

    // At least two threads are needed, because the "meet" handlers block theirs while waiting for
    // each other.
    IoThreads io{3};
    std::shared_ptr<net::RPCServer> server;
};

// Echoes "i" so that a test can tie an answer to the request's body as well as to its sequence
// number.
bson::BSONObj okAnswer(const bson::BSONObj& params, int64_t, const net::NetConnectionPtr&) {
    bson::BSONObjBuilder b;
    b.append("echo", params["i"].numberInt());
    return b.obj();
}

}  // namespace

// The handler table is empty, so the keepAlive answer comes without a registered handler, and the
// params sent with it do not matter.
TEST_F(RpcServerTest, ConnectionAnswersKeepAliveAndHeartbeatsItself) {
    startServer({});
    auto peer = connectClient();
    peer->write(request("keepAlive", R"({"any": 1})", 7));
    const Received answer = readPacket(*peer);
    EXPECT_EQ(7, answer.header.seq);
    EXPECT_EQ(net::PACKET_RPC, answer.header.type);
    EXPECT_EQ(R"({ "status" : 0, "params" : { "success" : true } })", answer.doc().jsonString());

    // The length is passed explicitly because the packet is binary and may contain zero bytes.
    peer->write(std::string(net::heartbeatPacket().data(), 16));
    // value_or turns a failed read into a plain mismatch.
    EXPECT_EQ(std::string(net::heartbeatReplyPacket().data(), 16), peer->read(16).value_or(""));
}

// A normal return gives status 0, and the three failures give status 1. A thrown BSONObj is sent
// as it is, while the text of a std exception ("broken") is replaced by a general error object.
TEST_F(RpcServerTest, ProcessorTurnsEveryHandlerOutcomeIntoAnAnswer) {
    startServer({{"ok", okAnswer},
                 {"bsonThrow", [](const bson::BSONObj&, int64_t, const net::NetConnectionPtr&) -> bson::BSONObj {
                      throw utils::makeError(utils::ERR_NOT_LOGINED);
                  }},
                 {"stdThrow", [](const bson::BSONObj&, int64_t, const net::NetConnectionPtr&) -> bson::BSONObj {
                      throw std::runtime_error("broken");
                  }}});
    struct Case {
        const char* func;
        int64_t seq;
        bson::BSONObj expected;
    };
    const Case cases[] = {
        {"ok", 1, net::makeProcessorResponse(0, json(R"({"echo": 4})"))},
        {"nope", 5, net::makeProcessorResponse(1, utils::makeErrorObject(200005, "未找到处理函数"))},
        {"bsonThrow", 6, net::makeProcessorResponse(1, utils::makeError(utils::ERR_NOT_LOGINED))},
        {"stdThrow", 8, net::makeProcessorResponse(1, utils::makeErrorObject(300000, "未知错误"))},
    };
    auto peer = connectClient();
    // All requests are written before any answer is read, so the loop below also checks that
    // answers keep the order of the requests.
    for (const Case& c : cases) peer->write(request(c.func, R"({"i": 4})", c.seq));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.func);
        const Received answer = readPacket(*peer);
        EXPECT_EQ(c.seq, answer.header.seq);
        // Comparing bytes covers field order and value types as well as values.
        EXPECT_EQ(c.expected.toBytes(), answer.body);
    }
}

TEST_F(RpcServerTest, EmptyResultSendsNothingAndALaterAnswerCompletesTheCall) {
    std::mutex mutex;
    int64_t savedSeq = 0;
    net::NetConnectionPtr savedConn;
    startServer({{"later", [&](const bson::BSONObj&, int64_t seq, const net::NetConnectionPtr& conn) {
                      std::lock_guard<std::mutex> lock(mutex);
                      savedSeq = seq;
                      savedConn = conn;
                      return bson::BSONObj();
                  }}});
    auto peer = connectClient();
    peer->write(request("later", "{}", 11) + request("keepAlive", "{}", 12));
    // The keepAlive was written second, so its answer arriving first shows that "later" sent
    // nothing.
    EXPECT_EQ(12, readPacket(*peer).header.seq);

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(11, savedSeq);
    // A late answer needs just the saved sequence number and connection, so a handler that returns
    // an empty object must keep both. The last argument is the status.
    EXPECT_TRUE(net::RPCServer::sendResponse(json(R"({"done": true})"), savedSeq, savedConn, 0));
    const Received answer = readPacket(*peer);
    EXPECT_EQ(11, answer.header.seq);
    EXPECT_EQ(R"({ "status" : 0, "params" : { "done" : true } })", answer.doc().jsonString());

    EXPECT_TRUE(net::RPCServer::sendNotification("tick", json(R"({"p": 1})"), savedConn));
    const Received note = readPacket(*peer);
    EXPECT_EQ(net::PACKET_NOTIFICATION, note.header.type);
    // No call waits for a notification, so its sequence number is 0.
    EXPECT_EQ(0, note.header.seq);
    EXPECT_EQ(R"({ "method" : "tick", "params" : { "p" : 1 } })", note.doc().jsonString());

    EXPECT_FALSE(net::RPCServer::sendResponse(json("{}"), 1, nullptr, 0));
    EXPECT_FALSE(net::RPCServer::sendNotification("tick", json("{}"), nullptr));
}

// Eleven packets that must get no answer precede one good request. The first answer read has to be
// 21, and a call count of 1 shows that packets 4 and 5, which name "ok" but lack object params,
// never reached the handler.
TEST_F(RpcServerTest, MalformedMessagesAreDroppedAndTheNextInTheSameReadIsAnswered) {
    std::atomic<int> calls{0};
    startServer({{"ok", [&](const bson::BSONObj& p, int64_t s, const net::NetConnectionPtr& c) {
                      ++calls;
                      return okAnswer(p, s, c);
                  }}});
    std::string bytes;
    bytes += packetOfBytes("not a document", 1);                         // damaged BSON
    // The length field says 5, which matches the size, but the last byte is 1 where BSON requires
    // 0. The explicit size keeps the embedded zero bytes in the string.
    bytes += packetOfBytes(std::string("\x05\x00\x00\x00\x01", 5), 2);   // bad terminator
    bytes += packet(json(R"({"func": 5, "params": {}})"), 3);
    bytes += packet(json(R"({"func": "ok", "params": "text"})"), 4);
    bytes += packet(json(R"({"func": "ok"})"), 5);
    bytes += packet(json(R"({"status": "0", "params": {}})"), 6);
    bytes += packet(json(R"({"status": 0, "func": "ok", "params": {}})"), 7);  // a response, not a request
    bytes += packet(json(R"({"neither": 1})"), 8);
    bytes += packetOfBytes("", 9);                                        // empty body: skipped
    bytes += packetOfBytes("junk", 0, net::PACKET_NOTIFICATION);
    bytes += packetOfBytes("junk", 10, 9);
    bytes += request("ok", R"({"i": 2})", 21);
    auto peer = connectClient();
    peer->write(bytes);
    const Received answer = readPacket(*peer);
    EXPECT_EQ(21, answer.header.seq);
    EXPECT_EQ(2, answer.doc()["params"].Obj()["echo"].Int());
    EXPECT_EQ(1, calls.load());

    // A further round trip shows that the connection is still usable and that no late answer was
    // queued in between.
    peer->write(request("keepAlive", "{}", 22));
    EXPECT_EQ(22, readPacket(*peer).header.seq);
}

TEST_F(RpcServerTest, BodiesNestedPastTheLimitAreDroppedAndTheNextRequestIsAnswered) {
    startServer({{"ok", okAnswer}});
    auto peer = connectClient();
    const int limit = bson::kMaxNestingDepth;
    struct Case {
        int depth;
        bool answered;
    };
    // The first three depths pin the exact edge: the limit itself is accepted and one more is not.
    // The two huge ones must be refused without recursing to their full depth, which could exhaust
    // the stack.
    const Case cases[] = {{limit - 1, true}, {limit, true}, {limit + 1, false}, {10000, false}, {100000, false}};
    int64_t seq = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        // Each case uses two numbers. The third takes 105 and 106; as 105 must go unanswered, the
        // next packet read has to be 106.
        const int64_t nestedSeq = ++seq;
        const int64_t nextSeq = ++seq;
        peer->write(packetOfBytes(bsontest::nestedRequest("ok", c.depth), nestedSeq) + request("ok", R"({"i": 7})", nextSeq));
        if (c.answered) EXPECT_EQ(nestedSeq, readPacket(*peer).header.seq);
        const Received next = readPacket(*peer);
        EXPECT_EQ(nextSeq, next.header.seq);
        EXPECT_EQ(7, next.doc()["params"].Obj()["echo"].Int());
    }
}

// TCP keeps no packet boundaries, so a write this large may reach the server in pieces that end in
// the middle of a packet. Header and body are both compared with i, so an answer paired with the
// wrong request would show.
TEST_F(RpcServerTest, ThousandRequestsInOneWriteGetThousandAnswersInOrder) {
    startServer({{"echo", okAnswer}});
    std::string bytes;
    for (int i = 1; i <= 1000; ++i) {
        bson::BSONObjBuilder p;
        p.append("i", i);
        bytes += packet(net::makeRequest("echo", p.obj()), i);
    }
    auto peer = connectClient();
    peer->write(bytes);
    for (int i = 1; i <= 1000; ++i) {
        const Received answer = readPacket(*peer);
        ASSERT_EQ(i, answer.header.seq);
        ASSERT_EQ(i, answer.doc()["params"].Obj()["echo"].Int());
    }
}

// Each handler waits until both have entered. If the server ran them one after the other, the
// first would give up waiting and answer "met": false. Both requests can use number 1 because
// sequence numbers belong to a connection.
TEST_F(RpcServerTest, HandlersOfDifferentConnectionsRunAtTheSameTime) {
    std::atomic<int> inside{0};
    startServer({{"meet", [&](const bson::BSONObj&, int64_t, const net::NetConnectionPtr&) {
                      ++inside;
                      // The counter is never lowered, so whichever handler sees 2 first can leave
                      // without stranding the other.
                      const bool met = waitUntil([&] { return inside.load() >= 2; });
                      bson::BSONObjBuilder b;
                      b.append("met", met);
                      return b.obj();
                  }}});
    auto first = connectClient();
    auto second = connectClient();
    first->write(request("meet", "{}", 1));
    second->write(request("meet", "{}", 1));
    EXPECT_TRUE(readPacket(*first).doc()["params"].Obj()["met"].Bool());
    EXPECT_TRUE(readPacket(*second).doc()["params"].Obj()["met"].Bool());
}

TEST_F(RpcServerTest, ConnectionEventsReachTheTableAndTheWatchdogReportsItsTimeout) {
    std::mutex mutex;
    std::vector<std::string> events;
    auto record = [&](const char* name) {
        // name is captured by value because it is a parameter of record and is gone once record
        // returns. The captured locals outlive that call.
        return [&, name](const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(std::string(name) + " " + std::to_string(seq) + " " + params.jsonString() + " " +
                             (conn ? "conn" : "none"));
            return bson::BSONObj();
        };
    };
    net::NetTimings timings;
    // The client sends nothing, so this short limit is what ends the connection.
    timings.receiveTimeout = 100ms;
    startServer({{"onConnected", record("onConnected")}, {"onError", record("onError")}}, timings);
    auto peer = connectClient();
    EXPECT_TRUE(peer->seesClose());
    // The peer can see the close before "onError" has been recorded, so the events are polled for.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    // Connection events pass through the same handler signature as requests, with sequence number
    // 0 and the connection concerned.
    EXPECT_EQ("onConnected 0 { } conn", events[0]);
    EXPECT_EQ("onError 0 { \"error\" : \"" + net::errorTimedOut().message() + "\" } conn", events[1]);
    // "onError" runs before the failed connection leaves the set.
    EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));
}

TEST_F(RpcServerTest, StopClosesOpenConnectionsWithoutErrorsAndAcceptsNoMore) {
    std::atomic<int> errors{0};
    startServer({{"onError", [&](const bson::BSONObj&, int64_t, const net::NetConnectionPtr&) {
                      ++errors;
                      return bson::BSONObj();
                  }}});
    auto first = connectClient();
    auto second = connectClient();
    // A client's connect can succeed before the server has accepted it. One answered request on
    // each connection makes sure that both are counted before the check for 2.
    for (auto* peer : {first.get(), second.get()}) {
        peer->write(request("keepAlive", "{}", 1));
        EXPECT_EQ(1, readPacket(*peer).header.seq);
    }
    EXPECT_EQ(2u, server->connectionCount());
    // Read before stop(), while the listening socket is certainly open.
    const uint16_t port = server->localPort();
    server->stop();
    EXPECT_TRUE(first->seesClose());
    EXPECT_TRUE(second->seesClose());
    EXPECT_EQ(0u, server->connectionCount());
    RawPeer late;
    EXPECT_THROW(late.connect(port), boost::system::system_error);
    // The absence of an event cannot be polled for, so a wrongly reported error gets a short time
    // to show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(0, errors.load());
}

// Connections spread over services of their own: each in turn, one connection's requests
// answered in order on its service, and stop closes them all.
TEST_F(RpcServerTest, SpreadConnectionsRunOnTheirServicesInTurn) {
    // Each service has one thread, and both are locals that go before the fixture's members, so
    // the server has to be released inside this test.
    IoThreads a(1), b(1);
    server = std::make_shared<net::RPCServer>(
        io.io, "127.0.0.1", 0,
        net::HandlerTable{{"where", [&](const bson::BSONObj& params, int64_t, const net::NetConnectionPtr&) {
                               bson::BSONObjBuilder r;
                               r.append("i", params["i"].numberInt());
                               // Reports which service's thread is running the handler, so the
                               // client can tell where its connection was placed.
                               r.append("on", a.io.get_executor().running_in_this_thread()   ? "a"
                                              : b.io.get_executor().running_in_this_thread() ? "b"
                                                                                             : "other");
                               return r.obj();
                           }}});
    // Set before start() so that the very first connection already goes to a.
    server->spreadConnections({&a.io, &b.io});
    server->start(true);
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::string on;
    for (int c = 0; c < 3; ++c) {
        peers.push_back(connectClient());
        std::string bytes;
        for (int i = 1; i <= 100; ++i) {
            bson::BSONObjBuilder p;
            p.append("i", i);
            bytes += packet(net::makeRequest("where", p.obj()), i);
        }
        peers.back()->write(bytes);
        for (int i = 1; i <= 100; ++i) {
            // The packet is a temporary, so getOwned() copies the nested object before the buffer
            // it points into is destroyed.
            const bson::BSONObj answer = readPacket(*peers.back()).doc()["params"].Obj().getOwned();
            ASSERT_EQ(i, answer["i"].Int());
            // The first answer of each connection adds one letter and the other 99 must repeat it.
            // Three connections over two services give a, b and a again.
            if (i == 1) on += answer["on"].String();
            ASSERT_EQ(on.back(), answer["on"].String()[0]);
        }
    }
    EXPECT_EQ("aba", on);
    server->stop();
    for (const auto& peer : peers) EXPECT_TRUE(peer->seesClose());
    EXPECT_EQ(0u, server->connectionCount());
    // The cancelled accept still holds the connection made for the next service, whose timer
    // lives on that service: its handler runs here, before the services go at the end of this scope.
    io.join();
    // An io_context that has stopped or run out of work returns from poll() at once until
    // restart() is called, so the remaining handler would not run without it.
    io.io.restart();
    io.io.poll();
    // Drops the fixture's reference while a and b still exist, and leaves TearDown nothing to
    // stop.
    server.reset();
}

// Host names are not resolved: "localhost" and the incomplete "1.2.3" both make the constructor
// throw. The IPv6 server has a port without start() being called, so the constructor already
// binds.
TEST(RpcServer, HostMustBeANumericAddress) {
    boost::asio::io_context io;
    EXPECT_THROW(net::RPCServer(io, "localhost", 0, {}), boost::system::system_error);
    EXPECT_THROW(net::NetServer(io, "1.2.3", 0, false), boost::system::system_error);
    net::RPCServer v6(io, "::1", 0, {});
    EXPECT_NE(0, v6.localPort());
}
