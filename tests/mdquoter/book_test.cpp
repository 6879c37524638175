// The hub and the subscription book on loopback: a real hub server, the framework's RPC client as
// the subscriber, and a recording module named "SF".
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "HubConnection.h"
#include "HubFixture.h"
#include "net/Packet.h"
#include "net/RPCMessage.h"

namespace {

using namespace rpctest;
using qtest::RecordingModule;
using qtest::obj;

// The number types are part of the request: metaId goes out as a 32-bit integer and period as a
// 64-bit one. The hub drops a subscription that has them otherwise.
bson::BSONObj subscription(const std::string& market, const std::string& stock, int metaId, long long period) {
    bson::BSONObjBuilder b;
    b.append("market", market);
    b.append("stock", stock);
    b.append("metaId", metaId);
    b.append("period", period);
    return b.obj();
}

// A message as a module publishes it: F says what it is about, with the same number types as a
// subscription, and C holds the content. The number n lets a test tell messages apart and check
// their order.
bson::BSONObj quote(const std::string& market, const std::string& stock, int metaId, long long period, int n) {
    bson::BSONObjBuilder f;
    f.append("M", market);
    f.append("S", stock);
    f.append("I", metaId);
    f.append("P", period);
    bson::BSONObjBuilder c;
    c.append("n", n);
    bson::BSONObjBuilder b;
    b.append("F", f.obj());
    b.append("C", c.obj());
    return b.obj();
}

// The seq of the next packet the socket reads.
int64_t nextPacketSeq(boost::asio::ip::tcp::socket& raw) {
    // The reader lives for one call, so bytes received beyond the first packet are lost with it.
    // Call this where the awaited packet is the last one on the connection.
    net::PacketReader reader;
    net::PacketHeader h;
    const char* body = nullptr;
    size_t length = 0;
    std::vector<char> in(4096);
    while (!reader.nextPacket(h, body, length)) reader.feed(in.data(), raw.read_some(boost::asio::buffer(in)));
    return h.seq;
}

// Opens a quoter with platform id 7 on a port chosen by the system, which clients learn from the
// hub's localPort(). The maker keeps the module it creates, so the tests can see what the book
// asked of it.
class BookTest : public qtest::HubFixture {
protected:
    void SetUp() override {
        net::NetTimings timings = fastTimings().net;
        timings.receiveTimeout = 50ms;  // a watchdog, were one armed, would close silent subscribers
        open("[mdquoter]\nlisten_address=127.0.0.1:0\nplatform_id=7\n[fuvss]\nstart=1\n",
             [this](const std::string& name) { return module = std::make_shared<RecordingModule>(name); }, timings);
        // The maker must have run inside open(); without a module the helpers below would follow a
        // null pointer.
        ASSERT_TRUE(module);
    }

    size_t moduleCalls(const std::string& op) const {
        size_t n = 0;
        for (const auto& call : module->calls()) n += call.op == op ? 1 : 0;
        return n;
    }

    std::shared_ptr<RecordingModule> module;
};

TEST_F(BookTest, MalformedSubscriptionsAreDroppedWithADebugLine) {
    auto c = connect();
    auto rec = recorder();
    bson::BSONObjBuilder wrongFields;
    wrongFields.appendElements(subscription("SHFE", "rb", 1000, 0));
    bson::BSONArrayBuilder fields;
    fields.append("last").append(3);
    wrongFields.appendArray("fields", fields.arr());
    // One fault each: metaId as a 64-bit number, period as a 32-bit one, no stock, a number as
    // market, and a number in the list of fields.
    const bson::BSONObj bad[] = {
        qtest::obj("market", "SHFE", "stock", "rb", "metaId", 1000LL, "period", 0LL),
        qtest::obj("market", "SHFE", "stock", "rb", "metaId", 1000, "period", 0),
        qtest::obj("market", "SHFE", "metaId", 1000, "period", 0LL),
        qtest::obj("market", 1, "stock", "rb", "metaId", 1000, "period", 0LL),
        wrongFields.obj(),
    };
    for (const auto& params : bad) subscribe(c, params, rec);
    // Subscriptions get no reply of their own, so a later request that is answered marks the point
    // where all five have been handled.
    barrier(c);
    EXPECT_EQ(std::size(bad), log.count("DEBUG", "error occurred"));
    EXPECT_TRUE(module->calls().empty());
    EXPECT_TRUE(unsubscribed("rb"));

    auto good = recorder();
    subscribe(c, subscription("SHFE", "rb", 1000, 0), good);
    barrier(c);
    // The message says SF and the subscriber asked for SHFE, yet it is delivered: the market does
    // not take part in the matching.
    parts.manager->onData(quote("SF", "rb", 1000, 0, 1), 6);
    ASSERT_TRUE(good->waitFor(1));
    // The answer comes after anything the hub sent on this connection before it, so an empty
    // recorder now means that nothing was sent for the dropped requests.
    barrier(c);
    EXPECT_EQ(0u, rec->size());
}

TEST_F(BookTest, EverySubscriptionGetsEachMessageUnderItsOwnSeqAndMarket) {
    auto a = connect();
    auto b = connect();
    auto first = recorder(), second = recorder(), other = recorder(), minute = recorder(), snapshotKind = recorder();
    const int64_t s1 = subscribe(a, subscription("SHFE", "rb", 1000, 0), first);
    const int64_t s2 = subscribe(a, subscription("SHFE", "rb", 1000, 0), second);
    subscribe(a, subscription("SHFE", "rb", 1000, 60), minute);
    subscribe(a, subscription("SHFE", "rb", 1004, 0), snapshotKind);
    barrier(a);
    // Sent once connection a is done, since requests of different connections have no order among
    // themselves.
    subscribe(b, subscription("SF", "rb", 1000, 0), other);
    barrier(b);
    ASSERT_EQ(5u, moduleCalls("subscribe"));
    // The module gets the seq of the subscribe request itself, and two equal subscriptions stay
    // two separate ones.
    EXPECT_EQ(s1, module->calls()[0].seq);
    EXPECT_EQ(s2, module->calls()[1].seq);

    for (int n = 1; n <= 3; ++n) parts.manager->onData(quote("DCE", "rb", 1000, 0, n), 6);
    parts.manager->onData(quote("DCE", "rb", 1004, 0, 9), 6);  // after the others on connection a
    ASSERT_TRUE(first->waitFor(3));
    ASSERT_TRUE(second->waitFor(3));
    ASSERT_TRUE(other->waitFor(3));
    ASSERT_TRUE(snapshotKind->waitFor(1));
    // The 1004 message was published last on the same connection and has arrived, so a message for
    // this recorder would have arrived before it.
    EXPECT_EQ(0u, minute->size());  // live data has period 0

    for (int n = 1; n <= 3; ++n) {
        // Published under DCE, each copy carries the market its subscriber asked for: SHFE twice
        // on connection a, SF on connection b.
        for (auto& [rec, market] : {std::pair(first, "SHFE"), std::pair(second, "SHFE"), std::pair(other, "SF")}) {
            const bson::BSONObj got = rec->at(n - 1).result;
            const bson::BSONObj f = got["F"].Obj();
            EXPECT_EQ(market, f["M"].str());
            EXPECT_EQ("rb", f["S"].str());
            // The number types have to survive the rewriting of the header, so they are checked
            // along with the values.
            EXPECT_EQ(bson::NumberInt, f["I"].type());
            EXPECT_EQ(1000, f["I"].numberInt());
            EXPECT_EQ(bson::NumberLong, f["P"].type());
            EXPECT_EQ(0, f["P"].numberLong());
            EXPECT_EQ(qtest::obj("n", n), got["C"].Obj());
        }
    }
    EXPECT_EQ(1004, snapshotKind->at(0).result["F"].Obj()["I"].numberInt());
}

TEST_F(BookTest, UnsubscribeEndsTheSubscriptionsOfItsSeqOnly) {
    auto c = connect();
    auto rb = recorder(), cu = recorder(), none = recorder();
    const int64_t s1 = subscribe(c, subscription("SHFE", "rb", 1000, 0), rb);
    subscribe(c, subscription("SHFE", "cu", 1000, 0), cu);

    // An unknown seq is passed over without a log line. The next request has the right number but
    // as a 32-bit integer, which is refused as malformed, hence the single error line below.
    c->post("unsubscribe", qtest::obj("seq", 999999LL), none->callback());
    c->post("unsubscribe", qtest::obj("seq", static_cast<int>(s1)), none->callback());
    barrier(c);
    EXPECT_EQ(0u, moduleCalls("unsubscribe"));
    EXPECT_EQ(1u, log.count("ERROR", "parse unsubscribe request error"));
    EXPECT_FALSE(unsubscribed("rb"));

    // The same number as a 64-bit integer is accepted.
    const int64_t u = c->post("unsubscribe", qtest::obj("seq", static_cast<long long>(s1)), none->callback());
    barrier(c);
    ASSERT_EQ(1u, moduleCalls("unsubscribe"));
    EXPECT_EQ("rb", module->calls().back().stock);
    EXPECT_EQ(u, module->calls().back().seq);  // the unsubscribe request's own number
    EXPECT_TRUE(unsubscribed("rb"));
    EXPECT_FALSE(unsubscribed("cu"));
    EXPECT_EQ(0u, none->size());  // never a reply
}

TEST_F(BookTest, OnErrorEndsTheCallersSubscriptionsAndKeepsItsStatusListener) {
    auto a = connect();
    auto b = connect();
    auto rec = recorder(), status = recorder(), quiet = recorder();
    const int64_t s1 = subscribe(a, subscription("SHFE", "rb", 1000, 0), rec);
    const int64_t s2 = subscribe(a, subscription("DCE", "rb", 1004, 0), rec);
    subscribe(a, subscription("XX", "cu", 1000, 0), rec);  // no module of that name
    subscribe(b, subscription("SHFE", "rb", 1000, 0), rec);
    a->post("subscribeStatus", bson::BSONObj(), status->callback());
    barrier(b);

    // Ends what connection a holds without closing it. The request names no seq, so the caller's
    // connection alone decides which subscriptions go.
    a->post("onError", bson::BSONObj(), quiet->callback());
    barrier(a);
    EXPECT_EQ(0u, quiet->size());
    std::vector<std::pair<std::string, int64_t>> ended;
    for (const auto& call : module->calls())
        if (call.op == "unsubscribe") ended.emplace_back(call.stock, call.seq);
    // Both rb subscriptions end under the seq they were made with, not that of the onError
    // request. The cu one has no module to tell, but it leaves the book as well.
    EXPECT_EQ((std::vector<std::pair<std::string, int64_t>>{{"rb", s1}, {"rb", s2}}), ended);
    EXPECT_TRUE(unsubscribed("cu"));
    EXPECT_FALSE(unsubscribed("rb"));  // b's

    parts.manager->reportAllDown(true);
    // The first message was the current flag sent on subscribing, so the report is the second and
    // is read at index 1.
    ASSERT_TRUE(status->waitFor(2));
    EXPECT_TRUE(status->at(1).result["isAllDown"].boolean());
}

TEST_F(BookTest, StatusListenersHearEveryReportOnTheirLatestSeq) {
    auto c = connect();
    auto first = recorder(), second = recorder();
    c->post("subscribeStatus", bson::BSONObj(), first->callback());
    ASSERT_TRUE(first->waitFor(1));
    // The subscription itself is answered at once with the current flag, before any report.
    EXPECT_EQ(qtest::obj("isAllDown", false), first->at(0).result);

    parts.manager->reportAllDown(true);
    parts.manager->reportAllDown(false);
    ASSERT_TRUE(first->waitFor(3));
    EXPECT_TRUE(first->at(1).result["isAllDown"].boolean());
    EXPECT_FALSE(first->at(2).result["isAllDown"].boolean());

    parts.manager->reportAllDown(true);
    ASSERT_TRUE(first->waitFor(4));
    c->post("subscribeStatus", bson::BSONObj(), second->callback());
    ASSERT_TRUE(second->waitFor(1));
    EXPECT_TRUE(second->at(0).result["isAllDown"].boolean());  // the current flag
    parts.manager->reportAllDown(false);
    ASSERT_TRUE(second->waitFor(2));
    // Had the last report also gone to the first callback, it would be in by the time this answer
    // is back.
    barrier(c);
    // One answer on subscribing plus three reports; the fourth report went to the second callback
    // alone.
    EXPECT_EQ(4u, first->size());  // replaced by the later call
}

TEST_F(BookTest, ReloadConfigAppliesTheAccountsOnlyOnTheConfiguredPlatform) {
    auto c = connect();
    bson::BSONArrayBuilder infos;
    {
        bson::BSONObjBuilder one = infos.subobjStart();
        one.append("name", "a1").append("brokerId", "9999").append("investorId", "001").append("password", "secret");
        bson::BSONArrayBuilder addrs = one.subarrayStart("addrs");
        addrs.append("tcp://127.0.0.1:1").append("127.0.0.1:2");
        // A nested builder has to be closed before its parent goes on: first the addresses, then
        // the account, then the list takes its next item.
        addrs.done();
        one.done();
    }
    // An account with just a name is accepted; what it lacks is read as empty text.
    infos.append(qtest::obj("name", "a2"));
    const bson::BSONObj accounts = infos.arr();

    // The quoter runs with id 7. 7.9 is cut to 7, and 4294967303, which is 2^32 + 7, has 7 in its
    // low 32 bits, so both count as the same id. A text or a missing id does not match.
    struct Case {
        const char* what;
        bson::BSONObj id;  // {"platform_id": ...} or {}
        bool success;
    } cases[] = {
        {"same id", qtest::obj("platform_id", 7), true},
        {"double, truncated", qtest::obj("platform_id", 7.9), true},
        {"64-bit, low 32 bits", qtest::obj("platform_id", (1LL << 32) + 7), true},
        {"other id", qtest::obj("platform_id", 8), false},
        {"text is 0", qtest::obj("platform_id", "7"), false},
        {"no id", bson::BSONObj(), false},
    };
    size_t applied = 0;
    for (const Case& k : cases) {
        bson::BSONObjBuilder p;
        p.appendElements(k.id);
        p.appendArray("infos", accounts);
        EXPECT_EQ(qtest::obj("success", k.success), call(c, "reloadConfig", p.obj())) << k.what;
        applied += k.success ? 1 : 0;
        // A refused reload still gets a reply, but the module's list of configs must not have
        // grown.
        EXPECT_EQ(applied, module->configs().size()) << k.what;
    }
    const auto applied0 = module->configs().at(0);
    ASSERT_EQ(2u, applied0.size());
    EXPECT_EQ("a1", applied0[0].name);
    EXPECT_EQ("9999", applied0[0].brokerId);
    EXPECT_EQ("secret", applied0[0].password);
    EXPECT_EQ((std::vector<std::string>{"tcp://127.0.0.1:1", "127.0.0.1:2"}), applied0[0].addrs);
    EXPECT_EQ("a2", applied0[1].name);
    EXPECT_EQ("", applied0[1].investorId);

    // The exact text includes the refused number, so the cases with a text or without an id do not
    // add to this count.
    EXPECT_EQ(1u, rootLog.count("INFO", "platform_id is not the same! this id is 7, but update 8"));
    const std::string line = rootLog.find("realoadConfig ");
    // The request is logged with the password masked: the stars are there and the word itself is
    // not.
    EXPECT_NE(std::string::npos, line.find("***"));
    EXPECT_EQ(std::string::npos, line.find("secret"));

    // Malformed accounts: the framework's error reply, nothing applied.
    const bson::BSONObj malformed[] = {
        qtest::obj("platform_id", 7, "infos", "a"),
        qtest::obj("platform_id", 7, "infos", qtest::arr(1)),
        qtest::obj("platform_id", 7, "infos", qtest::arr(qtest::obj("name", 5))),
    };
    // The platform id is right in all three, so it is the accounts that are refused: a text
    // instead of a list, a number as an item, a number as a name.
    for (const auto& params : malformed) {
        try {
            call(c, "reloadConfig", params);
            // Reached when the call returns normally; an error reply comes as a thrown document
            // and skips this line.
            ADD_FAILURE() << "no error reply";
        } catch (const bson::BSONObj& error) {
            EXPECT_EQ(300000, errorId(error["error"].Obj())) << error.jsonString();
        }
    }
    EXPECT_EQ(applied, module->configs().size());
}

TEST_F(BookTest, ALostSubscriberLeavesNothingInTheBookAndSilenceCostsNothing) {
    auto a = connect();
    auto b = connect();
    auto rec = recorder(), status = recorder();
    const int64_t s1 = subscribe(a, subscription("SHFE", "rb", 1000, 0), rec);
    a->post("subscribeStatus", bson::BSONObj(), status->callback());
    subscribe(b, subscription("SHFE", "cu", 1000, 0), rec);
    barrier(a);
    barrier(b);

    // Far beyond the hub's shortened receive time-out: no watchdog closes a silent subscriber.
    std::this_thread::sleep_for(300ms);
    parts.manager->onData(quote("SHFE", "rb", 1000, 0, 1), 6);
    ASSERT_TRUE(rec->waitFor(1));

    // Closes the connection without unsubscribing, so the hub itself has to find and remove what a
    // held.
    a->stop();
    // The book drops the subscription first and tells the module after, outside its lock.
    ASSERT_TRUE(waitUntil([&] { return unsubscribed("rb") && moduleCalls("unsubscribe") == 1; }));
    EXPECT_FALSE(unsubscribed("cu"));
    ASSERT_EQ(1u, moduleCalls("unsubscribe"));
    // With no unsubscribe request to take a number from, the module is told the seq of the
    // subscription that was lost.
    EXPECT_EQ(s1, module->calls().back().seq);
    EXPECT_NE("", log.find("Calc connected 127.0.0.1: "));
    // The inner call returns the first line containing the text, the outer one its position in
    // that line. 0 means the line starts with it; no such line at all would give npos and fail.
    EXPECT_EQ(0u, log.find("Calc lost 127.0.0.1: ").find("Calc lost 127.0.0.1: "));
    EXPECT_NE(std::string::npos, log.find("Calc lost").find(", error: "));
    EXPECT_EQ(0u, rootLog.count("INFO", "onConnected"));
}

TEST_F(BookTest, MessagesFromTwoThreadsArriveWholeAndInOrder) {
    auto c = connect();
    auto rec = recorder();
    subscribe(c, subscription("SHFE", "rb", 1000, 0), rec);
    barrier(c);
    constexpr int kEach = 50;
    // Both threads send the same numbers, 0 to 49, to the same subscription, so each number must
    // arrive twice.
    auto publish = [&](const std::string& market) {
        for (int n = 0; n < kEach; ++n) parts.manager->onData(quote(market, "rb", 1000, 0, n), 6);
    };
    std::thread t1(publish, "A"), t2(publish, "B");
    t1.join();
    t2.join();
    ASSERT_TRUE(rec->waitFor(2 * kEach));
    int next[2] = {0, 0};
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < rec->size(); ++i) {
        const auto got = rec->at(i).result;
        const int n = got["C"].Obj()["n"].numberInt();
        // The market of the message is not passed on, so the two streams are told apart by
        // their own order: each n arrives once per stream, in order.
        const int stream = next[0] == n ? 0 : 1;
        EXPECT_EQ(next[stream], n);
        ++next[stream];
    }
    EXPECT_EQ(kEach, next[0]);
    EXPECT_EQ(kEach, next[1]);
}

TEST_F(BookTest, MalformedQuoteMessagesAreLoggedAndNotSent) {
    auto c = connect();
    auto rec = recorder();
    subscribe(c, subscription("SHFE", "rb", 1000, 0), rec);
    barrier(c);
    bson::BSONObj noContent = qtest::obj("F", qtest::obj("M", "SF", "S", "rb", "I", 1000, "P", 0LL));
    bson::BSONObj longKind =
        qtest::obj("F", qtest::obj("M", "SF", "S", "rb", "I", 1000LL, "P", 0LL), "C", bson::BSONObj());
    // One message lacks its content, the other has a 64-bit number where a 32-bit one belongs.
    parts.manager->onData(noContent, 6);
    parts.manager->onData(longKind, 6);
    parts.manager->onData(quote("SF", "rb", 1000, 0, 5), 6);
    ASSERT_TRUE(rec->waitFor(1));
    // The malformed messages were published before this one, so its being the first to arrive
    // shows that they were not sent.
    EXPECT_EQ(5, rec->at(0).result["C"].Obj()["n"].numberInt());
    EXPECT_EQ(2u, log.count("ERROR", "parse bson result error"));

    // The same through a module's batch, encoded on the module's thread: the good ones go, in order.
    parts.manager->onDataBatch({quote("SF", "rb", 1000, 0, 6), noContent, longKind, quote("SF", "rb", 1000, 0, 7)}, 6);
    ASSERT_TRUE(rec->waitFor(3));
    EXPECT_EQ(6, rec->at(1).result["C"].Obj()["n"].numberInt());
    EXPECT_EQ(7, rec->at(2).result["C"].Obj()["n"].numberInt());
    // Two more than before: a malformed message in a batch costs its own error line and does not
    // hold back those after it.
    EXPECT_EQ(4u, log.count("ERROR", "parse bson result error"));
}

TEST_F(BookTest, ManyRequestsInOneWriteAreHandledWholeAndInOrder) {
    // Far more than one read slice, the last request split across slices somewhere.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket raw(io);
    raw.connect({boost::asio::ip::make_address("127.0.0.1"), parts.hub->localPort()});
    const int count = 1500;
    std::vector<char> out, one;
    // Sequence numbers start at 1, so request i carries seq i and its call is found at index i -
    // 1.
    for (int i = 1; i <= count; ++i) {
        net::buildPacket(net::makeRequest("subscribeByCount", subscription("SHFE", "s" + std::to_string(i), 1000, 0)),
                         i, net::PACKET_RPC, one);
        out.insert(out.end(), one.begin(), one.end());
    }
    // The one request that gets an answer. It has the highest seq, 1501, and its answer shows that
    // all before it were handled.
    net::buildPacket(net::makeRequest("noSuchFunction", bson::BSONObj()), count + 1, net::PACKET_RPC, one);
    out.insert(out.end(), one.begin(), one.end());
    // Keeps the test meaningful: if the slice grew or the requests shrank, the data might fit in a
    // few reads and the slicing would go untested.
    ASSERT_GT(out.size(), 20 * mdquoter::HubConnection::READ_SLICE);
    boost::asio::write(raw, boost::asio::buffer(out));

    // The only answer is the last request's, after every subscription before it.
    EXPECT_EQ(count + 1, nextPacketSeq(raw));
    const auto calls = module->calls();
    // A request torn at a slice boundary would show up as a missing call, and a reordered one as a
    // wrong seq below.
    ASSERT_EQ(size_t(count), calls.size());
    for (int i = 1; i <= count; ++i) {
        EXPECT_EQ(i, calls[size_t(i - 1)].seq);
        EXPECT_FALSE(unsubscribed("s" + std::to_string(i)));
    }
}

TEST_F(BookTest, SnapshotsOfABurstGoOutInOrderWithTheFrameworksBytes) {
    // Quote messages take the fan-out's encoding, any other document the framework's: the wire
    // must not tell them apart. Far more than one read slice, so replies wait for their slice.
    module->snapshotFor = [](const std::string& stock) {
        // The number in the stock's name picks the kind of reply: s1 gets a quote, s2 a plain
        // document with true, s3 nothing, s5 a plain document with false.
        const int n = std::stoi(stock.substr(1));
        if (n % 3 == 0) return bson::BSONObj();
        if (n % 3 == 1) return quote("DCE", stock, 1010, 0, n);
        return obj("isAllDown", n % 2 == 0);
    };
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket raw(io);
    raw.connect({boost::asio::ip::make_address("127.0.0.1"), parts.hub->localPort()});
    const int count = 600;
    std::vector<char> out, one, expected;
    for (int i = 1; i <= count; ++i) {
        const std::string stock = "s" + std::to_string(i);
        net::buildPacket(net::makeRequest("subscribeByCount", subscription("SHFE", stock, 1010, 0)), i,
                         net::PACKET_RPC, one);
        out.insert(out.end(), one.begin(), one.end());
        // Asks the same function as the module will, so the expected bytes are built from the same
        // documents. An empty one gets no packet and leaves a gap in the sequence numbers.
        const bson::BSONObj snapshot = module->snapshotFor(stock);
        if (snapshot.isEmpty()) continue;
        // The snapshot goes in unchanged: it keeps its market DCE although the subscription says
        // SHFE, unlike a published quote. The packet carries the seq of the subscribe request.
        net::buildPacket(net::makeResponse(0, snapshot), i, net::PACKET_RPC, one);
        expected.insert(expected.end(), one.begin(), one.end());
    }
    net::buildPacket(net::makeRequest("noSuchFunction", bson::BSONObj()), count + 1, net::PACKET_RPC, one);
    out.insert(out.end(), one.begin(), one.end());
    ASSERT_GT(out.size(), 10 * mdquoter::HubConnection::READ_SLICE);
    boost::asio::write(raw, boost::asio::buffer(out));

    // Reads exactly as many bytes as expected, 400 replies for 600 requests, and so leaves the
    // last answer in the socket for the check that follows.
    std::vector<char> got(expected.size());
    boost::asio::read(raw, boost::asio::buffer(got));
    // Comparing the whole stream covers order, sequence numbers and encoding in one go.
    EXPECT_TRUE(got == expected);
    // Then the last request's answer, after every snapshot.
    EXPECT_EQ(count + 1, nextPacketSeq(raw));
}

TEST_F(BookTest, ASubscriberThatNeverReadsIsClosedAtTheCapAndDelaysNobody) {
    auto reader = connect();
    auto rec = recorder();
    subscribe(reader, subscription("SHFE", "rb", 1000, 0), rec);
    barrier(reader);

    // A raw subscriber of the same instrument that never reads, with a tiny receive buffer.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket slow(io);
    // Opened by hand before connecting, because the size of the receive buffer has to be set
    // before the handshake to limit the window offered to the hub.
    slow.open(boost::asio::ip::tcp::v4());
    const int small = 4096;
    ::setsockopt(slow.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    slow.connect({boost::asio::ip::make_address("127.0.0.1"), parts.hub->localPort()});
    // The hub's log names a connection by the client's port, which tells the loss of this socket
    // from that of the reader.
    const std::string port = std::to_string(slow.local_endpoint().port());
    std::vector<char> request;
    net::buildPacket(net::makeRequest("subscribeByCount", subscription("DCE", "rb", 1000, 0)), 1, net::PACKET_RPC,
                     request);
    boost::asio::write(slow, boost::asio::buffer(request));
    // The raw socket has no client that could wait for an answer, so the module's second subscribe
    // call shows that this request has been handled.
    ASSERT_TRUE(waitUntil([&] { return moduleCalls("subscribe") == 2; }));

    // 1 MiB a message: the slow queue passes its 64 MiB cap while the reader takes each message
    // as it comes.
    const std::string blob(1 << 20, 'q');
    int sent = 0;
    const std::string lost = "Calc lost 127.0.0.1: " + port + ", error: ";
    // Ends at the first sign of the loss, or after 200 messages so that a cap that does not work
    // fails the test instead of filling the memory.
    for (; sent < 200 && log.find(lost).empty(); ++sent) {
        bson::BSONObjBuilder f, c, m;
        f.append("M", "SF").append("S", "rb").append("I", 1000).append("P", 0LL);
        c.append("n", sent).append("blob", blob);
        m.append("F", f.obj()).append("C", c.obj());
        parts.manager->onData(m.obj(), 6);
        // Waiting for the reader after each message keeps its own queue short, and it would time
        // out here if the slow connection held up the sending.
        ASSERT_TRUE(rec->waitFor(size_t(sent) + 1));
    }
    ASSERT_NE("", log.find(lost));
    // A message is a little over 1 MiB, so 63 of them still fit under 64 MiB. What the system's
    // socket buffers take in comes on top, which is why the upper limit is loose.
    EXPECT_GE(sent, 64);
    EXPECT_LT(sent, 200);
    // Just one subscription ended, that of the closed connection.
    ASSERT_TRUE(waitUntil([&] { return moduleCalls("unsubscribe") == 1; }));
    EXPECT_FALSE(unsubscribed("rb"));  // the reader's subscription stays
    // The reader has every message from 0 to sent - 1 in order, including those published around
    // the moment the other connection was closed.
    for (int n = 0; n < sent; ++n) EXPECT_EQ(n, rec->at(size_t(n)).result["C"].Obj()["n"].numberInt());
}

}  // namespace
