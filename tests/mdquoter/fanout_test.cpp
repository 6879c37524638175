// The fan-out's bytes: a quote message is encoded once and shared by its subscribers, with only
// the packet header and, for another market text, the market and its enclosing lengths written
// per subscription. Every packet must equal the one built afresh for the subscription.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FuvssTestUtil.h"
#include "HubConnection.h"
#include "QuoteFrame.h"
#include "QuoterTestUtil.h"
#include "fuvss/QuoteMessages.h"
#include "net/Packet.h"
#include "net/RPCMessage.h"

namespace {

using namespace mdquoter;
using namespace mdquoter::fuvss;

// The subscriber's document built anew from the message's parts, as a response packet.
std::string freshPacket(const bson::BSONObj& message, const std::string& market, int64_t seq) {
    const bson::BSONObj f = message["F"].Obj();
    bson::BSONObjBuilder head;
    head.append("M", market);
    head.append("S", f["S"].str());
    head.append("I", f["I"].Int());
    head.append("P", static_cast<long long>(f["P"].Long()));
    bson::BSONObjBuilder out;
    out.append("F", head.obj());
    out.append("C", message["C"].Obj());
    std::vector<char> bytes;
    net::buildPacket(net::makeResponse(0, out.obj()), seq, net::PACKET_RPC, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// What the fan-out queues for the subscription, in one piece.
std::string sharedPacket(const QuoteFrame& frame, const std::string& market, int64_t seq, OutChunk* kept = nullptr) {
    OutChunk chunk;
    if (!frame.fill(market, seq, chunk)) {
        const auto encoded = frame.forMarket(market);
        EXPECT_TRUE(encoded && encoded->fill(market, seq, chunk)) << market;
    }
    std::string bytes;
    chunk.flatten(bytes);
    EXPECT_EQ(chunk.size(), bytes.size());
    if (kept) *kept = chunk;
    return bytes;
}

CThostFtdcDepthMarketDataField tickOf(const std::string& instrument, const std::string& exchange) {
    CThostFtdcDepthMarketDataField t = qtest::fullTick();
    std::memset(t.InstrumentID, 0, sizeof t.InstrumentID);
    std::strncpy(t.InstrumentID, instrument.c_str(), sizeof t.InstrumentID - 1);
    std::memset(t.ExchangeID, 0, sizeof t.ExchangeID);
    std::strncpy(t.ExchangeID, exchange.c_str(), sizeof t.ExchangeID - 1);
    return t;
}

TEST(FanOutBytesTest, EverySubscriptionGetsTheBytesOfAFreshlyBuiltPacket) {
    const struct {
        const char* instrument;
        const char* exchange;
        int64_t time;
    } ticks[] = {
        {"rb2405", "SHFE", 1704418205500},
        {"a", "", 1000},                                            // 1004 writes "G" as an int32
        {"IO2406-C-4000-and-some-more", "CFFEX", int64_t(1) << 35},  // ... and as a double
        {"cu2405", "DCE", -5},
    };
    const std::string markets[] = {"SHFE", "SF", "", "DCE", "CZCE", std::string(41, 'm'), std::string(42, 'm'),
                                   std::string(300, 'w')};
    const int64_t seqs[] = {1, 0x123456789LL, (int64_t(1) << 36) - 1};
    for (const auto& t : ticks) {
        const CThostFtdcDepthMarketDataField tick = tickOf(t.instrument, t.exchange);
        const bson::BSONObj messages[] = {makeQuote(tick, t.exchange, t.time, 1),
                                          makePair(tick, KIND_BID, t.exchange, t.time, 2),
                                          makePair(tick, KIND_ASK, t.exchange, t.time, 3),
                                          makeRaw(tick, t.exchange, t.time, 4)};
        for (const bson::BSONObj& message : messages) {
            // The module's message is laid out as the fan-out's own document for its market.
            const std::string own = freshPacket(message, t.exchange, 7);
            EXPECT_EQ(own.substr(net::PACKET_HEADER_SIZE + 4 + 20),
                      std::string(message.objdata(), size_t(message.objsize())) + '\0');
            const auto frame = QuoteFrame::make(message);
            ASSERT_TRUE(frame);
            std::vector<std::string> subscribers(std::begin(markets), std::end(markets));
            subscribers.push_back(t.exchange);
            for (const std::string& market : subscribers)
                for (int64_t seq : seqs)
                    EXPECT_EQ(freshPacket(message, market, seq), sharedPacket(*frame, market, seq))
                        << t.instrument << " " << message["F"].Obj()["I"].Int() << " market " << market.size()
                        << " seq " << seq;
        }
    }
}

TEST(FanOutBytesTest, SubscriptionsShareTheFramesBytesInsteadOfCopyingThem) {
    const bson::BSONObj message = makeRaw(tickOf("rb2405", "SHFE"), "SHFE", 1704418205500, 9);
    const auto frame = QuoteFrame::make(message);
    ASSERT_TRUE(frame);
    OutChunk same, other;
    sharedPacket(*frame, "SHFE", 1, &same);
    sharedPacket(*frame, "SF", 2, &other);
    // One copy of the message, made with the frame, serves every subscription.
    EXPECT_EQ(std::string(message.objdata(), size_t(message.objsize())), std::string(frame->bytes(), frame->size()));
    const char* begin = frame->bytes();
    const char* end = begin + frame->size();
    for (const OutChunk* chunk : {&same, &other}) {
        EXPECT_GE(chunk->shared, begin);
        EXPECT_LE(chunk->shared + chunk->sharedSize, end);
        EXPECT_LT(chunk->headSize, 96);
        EXPECT_EQ(frame.get(), chunk->keep.get());
    }
    EXPECT_EQ(begin, same.shared);  // the whole message for the market it was built with
}

TEST(FanOutBytesTest, MessagesOfAnotherLayoutAreSentAsTheFanOutBuildsThem) {
    using qtest::obj;
    const bson::BSONObj content = obj("n", 5);
    const bson::BSONObj others[] = {
        obj("C", content, "F", obj("M", "SF", "S", "rb", "I", 1000, "P", 0LL)),          // "C" first
        obj("F", obj("S", "rb", "M", "SF", "I", 1000, "P", 0LL), "C", content),          // "M" not first
        obj("F", obj("M", "SF", "S", "rb", "I", 1000, "P", 0LL, "x", 1), "C", content),  // a key more
        obj("F", obj("M", "SF", "S", "rb", "I", 1000, "P", 0LL), "C", content, "z", 2),
    };
    for (const bson::BSONObj& message : others) {
        const auto frame = QuoteFrame::make(message);
        ASSERT_TRUE(frame) << message.jsonString();
        EXPECT_EQ("rb", frame->stock());
        EXPECT_EQ(1000, frame->kind());
        for (const std::string market : {"SF", "SHFE"})
            EXPECT_EQ(freshPacket(message, market, 3), sharedPacket(*frame, market, 3)) << message.jsonString();
    }
    EXPECT_FALSE(QuoteFrame::make(obj("F", obj("M", "SF", "S", "rb", "I", 1000LL, "P", 0LL), "C", content)));
    EXPECT_FALSE(QuoteFrame::make(obj("F", obj("M", "SF", "S", "rb", "I", 1000, "P", 0LL))));
}

TEST(FanOutBytesTest, AQueueGivesItsChunksBackInOrderAcrossItsSegments) {
    // Each chunk owns a heap buffer: a chunk not destroyed on its way out shows as a leak.
    auto chunk = [](int n) {
        const std::string text(200, char('a' + n % 26));
        return OutChunk::copyOf(text.data(), text.size() - size_t(n % 7));
    };
    auto expect = [](OutChunk& got, int n) {
        std::string bytes;
        got.flatten(bytes);
        EXPECT_EQ(std::string(200 - size_t(n % 7), char('a' + n % 26)), bytes) << n;
    };
    ChunkQueue queue;
    int pushed = 0, popped = 0;
    for (const int burst : {1, 31, 32, 33, 70, 5}) {
        for (int i = 0; i < burst; ++i) queue.push_back(chunk(pushed++));
        for (int i = 0; i < burst / 2 + 1 && !queue.empty(); ++i, ++popped) {
            expect(queue.front(), popped);
            queue.pop_front();
        }
    }
    while (!queue.empty()) {
        expect(queue.front(), popped++);
        queue.pop_front();
    }
    EXPECT_EQ(pushed, popped);
    for (int i = 0; i < 100; ++i) queue.push_back(chunk(i));
    queue.clear();
    EXPECT_TRUE(queue.empty());
    queue.push_back(chunk(3));
    expect(queue.front(), 3);
}

}  // namespace
