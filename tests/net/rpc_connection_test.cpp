/*
 * Drives one net::RPCConnection over a loopback socket while a RawPeer plays the remote side,
 * writing hand-built packets and reading raw ones. The fixture's tests call start() to join the
 * two, send requests whose RecordingResult keeps what it is given, then check deliveries, the
 * pending count or the bytes sent. Deliveries can arrive on io threads while the test thread looks
 * on, so they are guarded by the mutex of one shared Log, and tests poll with waitUntil before
 * asserting.
 */
#include <gtest/gtest.h>

#include "NetTestUtil.h"
#include "net/RPCConnection.h"
#include "net/RPCMessage.h"
#include "utils/ErrorTable.h"

using namespace nettest;

namespace {

// Keeps every delivery; all results of a test share one log of (seq, status) in delivery order.
class RecordingResult : public net::IResult {
public:
    // Each result holds this by shared_ptr, so it outlives the fixture's own pointer, which is
    // destroyed before conn.
    struct Log {
        std::mutex mutex;
        std::vector<std::pair<int64_t, int>> order;
    };
    RecordingResult(int mode, int64_t id, std::shared_ptr<Log> log) : m_mode(mode), m_id(id), m_log(std::move(log)) {}

    // One lock covers both lists, so the shared order and each result's own list cannot disagree.
    void setResult(int status, const bson::BSONObj& document) override {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        m_deliveries.emplace_back(status, document);
        m_log->order.emplace_back(m_id, status);
    }
    // Returns a copy made under the lock, so a caller can index it while more deliveries arrive.
    std::vector<std::pair<int, bson::BSONObj>> deliveries() const {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        return m_deliveries;
    }
    // get() and wait() return at once instead of blocking, so a test has to poll deliveries().
    bson::BSONObj get(bson::BSONObj*) override { return bson::BSONObj(); }
    void wait() override {}
    void onResult(const bson::BSONObj&, const bson::BSONObj&, bool) override {}
    void startTimer() override {}
    void cancelTimer() override {}
    int mode() const override { return m_mode; }

private:
    int m_mode;
    int64_t m_id;
    std::shared_ptr<Log> m_log;
    std::vector<std::pair<int, bson::BSONObj>> m_deliveries;
};

// io has to stay the first member: conn is built on its io_context, and members are destroyed in
// reverse order, so the context outlives the connection and its strand.
class RpcConnectionTest : public ::testing::Test {
protected:
    // Kept apart from construction so that a test can install callbacks before the first packet
    // can arrive.
    void start() { peer = startOverLoopback(conn, owner); }
    // The id is the test's own choice. It matches the sequence number only if results are sent in
    // id order, starting at 1.
    std::shared_ptr<RecordingResult> result(int mode, int64_t id) {
        return std::make_shared<RecordingResult>(mode, id, log);
    }

    IoThreads io;
    std::shared_ptr<net::NetManager> owner = std::make_shared<net::NetManager>();
    std::shared_ptr<net::RPCConnection> conn =
        std::make_shared<net::RPCConnection>(io.io, boost::asio::make_strand(io.io));
    std::shared_ptr<RecordingResult::Log> log = std::make_shared<RecordingResult::Log>();
    std::unique_ptr<RawPeer> peer;
};

}  // namespace

TEST_F(RpcConnectionTest, RequestsCountFromOneAndWriteFuncThenParams) {
    start();
    EXPECT_EQ(1, conn->sendRequest("first", json(R"({"a": 1})")));
    EXPECT_EQ(2, conn->sendRequest("second", json("{}")));
    const Received one = readPacket(*peer);
    const Received two = readPacket(*peer);
    EXPECT_EQ(1, one.header.seq);
    // Comparing the whole text also fixes the field order, which checks on single fields would
    // miss.
    EXPECT_EQ(R"({ "func" : "first", "params" : { "a" : 1 } })", one.doc().jsonString());
    EXPECT_EQ(2, two.header.seq);
    EXPECT_EQ(0u, conn->pendingCalls());  // no result given, nothing registered
}

// The header's sequence number selects the call. Status 0 delivers params as they are, and status
// 2 wraps them as {"error": params}. A single-shot call ends with its first answer, while the
// multi-shot call survives statuses 0 and 2 and ends with status 1.
TEST_F(RpcConnectionTest, ResponsesReachTheirCallsByModeAndStatus) {
    start();
    auto single = result(net::IResult::SINGLE_SHOT, 1);
    auto failing = result(net::IResult::SINGLE_SHOT, 2);
    auto stream = result(net::IResult::MULTI_SHOT, 3);
    auto empty = result(net::IResult::SINGLE_SHOT, 4);
    for (const auto& r : {single, failing, stream, empty}) conn->sendRequest("f", json("{}"), r);
    ASSERT_EQ(4u, conn->pendingCalls());

    std::string bytes;
    bytes += packet(json(R"({"status": 0, "params": {"late": 1}})"), 99);  // unknown: dropped
    bytes += packet(json(R"({"status": 0, "func": "x", "params": {"v": 1}})"), 1);
    bytes += packet(json(R"({"status": 2, "params": {"e": 1}})"), 2);
    bytes += packet(json(R"({"status": 0, "params": {"n": 1}})"), 3);
    bytes += packet(json(R"({"status": 2, "params": {"n": 2}})"), 3);
    bytes += packet(json(R"({"status": 0, "params": null})"), 4);
    peer->write(bytes);
    // Calls 1, 2 and 4 finish, leaving one of four pending. Both conditions are needed: the packet
    // for call 4 comes last, so the stream can have its two deliveries before call 4 is done.
    ASSERT_TRUE(waitUntil([&] { return stream->deliveries().size() == 2 && conn->pendingCalls() == 1; }));
    peer->write(packet(json(R"({"status": 1, "params": {"n": 3}})"), 3));
    ASSERT_TRUE(waitUntil([&] { return conn->pendingCalls() == 0; }));

    ASSERT_EQ(1u, single->deliveries().size());
    EXPECT_EQ(0, single->deliveries()[0].first);
    EXPECT_EQ(json(R"({"v": 1})"), single->deliveries()[0].second);
    ASSERT_EQ(1u, failing->deliveries().size());
    EXPECT_EQ(2, failing->deliveries()[0].first);
    EXPECT_EQ(json(R"({"error": {"e": 1}})"), failing->deliveries()[0].second);
    const auto s = stream->deliveries();
    ASSERT_EQ(3u, s.size());
    EXPECT_EQ(json(R"({"n": 1})"), s[0].second);
    EXPECT_EQ(json(R"({"error": {"n": 2}})"), s[1].second);
    EXPECT_EQ(1, s[2].first);
    // Null params arrive as an empty object.
    ASSERT_EQ(1u, empty->deliveries().size());
    EXPECT_TRUE(empty->deliveries()[0].second.isEmpty());
}

TEST_F(RpcConnectionTest, FailureCompletesEveryPendingCallOnceInSequenceOrder) {
    start();
    std::vector<std::shared_ptr<RecordingResult>> calls;
    for (int64_t i = 1; i <= 3; ++i) {
        // The middle call is multi-shot to show that a lost connection ends both modes alike, with
        // status 1.
        calls.push_back(result(i == 2 ? net::IResult::MULTI_SHOT : net::IResult::SINGLE_SHOT, i));
        conn->sendRequest("f", json("{}"), calls.back());
    }
    peer.reset();  // the peer goes away
    ASSERT_TRUE(waitUntil([&] { return !conn->isConnected(); }));
    // isConnected() can turn false while the failure is still being handled, so an empty task is
    // passed through the strand before the checks.
    onStrand(conn->strand(), [] {});
    EXPECT_EQ(0u, conn->pendingCalls());
    for (const auto& call : calls) {
        const auto d = call->deliveries();
        ASSERT_EQ(1u, d.size());
        EXPECT_TRUE(d[0].second["isNetError"].Bool());
        EXPECT_FALSE(d[0].second["error"].str().empty());
    }
    // Taken only after the loop, because deliveries() locks the same non-recursive mutex and would
    // deadlock under it.
    std::lock_guard<std::mutex> lock(log->mutex);
    EXPECT_EQ((std::vector<std::pair<int64_t, int>>{{1, 1}, {2, 1}, {3, 1}}), log->order);
}

// A closed connection still hands out a sequence number, but the call fails through its result
// with status 1 and does not stay pending.
TEST_F(RpcConnectionTest, RequestOnAClosedConnectionCompletesWithNotConnected) {
    start();
    conn->close();
    auto call = result(net::IResult::SINGLE_SHOT, 1);
    EXPECT_EQ(1, conn->sendRequest("f", json("{}"), call));
    ASSERT_TRUE(waitUntil([&] { return call->deliveries().size() == 1; }));
    EXPECT_EQ(1, call->deliveries()[0].first);
    EXPECT_EQ(utils::makeError(utils::ERR_NOT_CONNECTED), call->deliveries()[0].second);
    EXPECT_EQ(0u, conn->pendingCalls());
}

TEST_F(RpcConnectionTest, NotificationsAndRawPacketsReachTheirCallbacks) {
    std::mutex mutex;
    std::vector<std::string> seen;
    conn->setNotificationCallback([&](const std::string& method, const bson::BSONObj& params) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(method + " " + params.jsonString());
    });
    conn->setRawPacketCallback([&](uint16_t type, const bson::BSONObj& body) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::to_string(type) + " " + body.jsonString());
    });
    // Both callbacks are in place before the connection starts, so no packet can slip past them.
    start();
    peer->write(packet(json(R"({"method": "m", "params": {"p": 1}})"), 0, net::PACKET_NOTIFICATION) +
                packet(json(R"({"method": 3, "params": {}})"), 0, net::PACKET_NOTIFICATION) +  // malformed
                packet(json(R"({"r": 1})"), 5, 9) +
                packet(json(R"({"method": "n", "params": null})"), 0, net::PACKET_NOTIFICATION));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size() == 3;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    // Four packets give three entries: the one whose method is a number is dropped, type 9 goes to
    // the raw callback, and null params show as "{ }".
    EXPECT_EQ((std::vector<std::string>{"m { \"p\" : 1 }", "9 { \"r\" : 1 }", "n { }"}), seen);
}

// Request 6 is written ahead of 7, so reading 7 first shows that "work" got no answer.
TEST_F(RpcConnectionTest, KeepAliveIsAnsweredWithoutAProcessorAndOtherRequestsAreNot) {
    start();
    peer->write(request("work", "{}", 6) + request("keepAlive", "{}", 7));
    const Received answer = readPacket(*peer);
    EXPECT_EQ(7, answer.header.seq);
    EXPECT_EQ(R"({ "status" : 0, "params" : { "success" : true } })", answer.doc().jsonString());
}

TEST(RpcHelpers, SendResultAndNetErrorShapes) {
    // A null connection is reported by returning false.
    EXPECT_FALSE(net::sendResult(bson::BSONObj(), json("{}"), 1, nullptr));
    const bson::BSONObj e = net::makeNetError(net::errorTimedOut());
    EXPECT_EQ("{ \"error\" : \"" + net::errorTimedOut().message() + "\", \"isNetError\" : true }", e.jsonString());
}
