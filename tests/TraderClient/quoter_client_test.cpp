/*
 * Checks the conversion between quote messages and price records on its own, then a quote client
 * connected to a fake quoter. A subscription reaches the fake with a seq, the test streams quotes
 * to that seq, and the callbacks collect them for the test thread to poll. The connection is made
 * in the background, so tests call waitConnected before they rely on it. The seq is read from the
 * fake, because the ids the client hands out are its own, and it is read afresh after a restart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "FakeQuoter.h"
#include "LogCapture.h"
#include "LinkTimings.h"
#include "TraderClient/QuoterClient.h"

using namespace rpctest;
using fakes::FakeQuoter;
using zaduviriv::CFtPriceData;
using zaduviriv::CQuoterClient;

namespace {

// Every quote a subscriber received, tagged with the subscriber.
class Quotes {
public:
    // The callback keeps a plain pointer to this object, so the object must outlive the
    // subscriptions; the fixture shuts the client down in TearDown, before its members are
    // destroyed.
    CQuoterClient::PriceCallback callback(int tag) {
        return [this, tag](const CFtPriceData& p) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.emplace_back(tag, p.LastPrice);
        };
    }
    // Returns a copy, so callers compare and index it without holding the lock.
    std::vector<std::pair<int, double>> seen() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    bool waitFor(size_t n) const { return waitUntil([&] { return seen().size() >= n; }); }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<int, double>> m_seen;
};

// The double parameter matters: lastPrice(3500) is written as a double, while an integer LastPrice
// is ignored by the reader.
bson::BSONObj lastPrice(double price) {
    bson::BSONObjBuilder b;
    b.append("LastPrice", price);
    return b.obj();
}

// A quote client connected to a fake quoter, driven as the manager drives it.
class QuoterClientTest : public ::testing::Test {
protected:
    void SetUp() override { client = connectTo(quoter.address()); }
    void TearDown() override { client->shutdown(); }

    static std::shared_ptr<CQuoterClient> connectTo(const std::string& address) {
        auto c = std::make_shared<CQuoterClient>(address, 1, fastLink());
        c->startThread();
        // The client is given this callback, so a shared pointer captured in it could keep the
        // client alive through itself.
        std::weak_ptr<CQuoterClient> weak = c;
        c->connect([weak](bool up) {
            if (const auto self = weak.lock(); self && up) self->onConnected();
        });
        return c;
    }
    // The count is of status subscriptions since the fake was last cleared, so after clear() and a
    // restart the default of 1 means the new connection.
    void waitConnected(size_t connects = 1) {
        ASSERT_TRUE(quoter.waitFor("subscribeStatus", connects));
        ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
        // The flag is set on the I/O thread in the handler that then runs onConnected: what the
        // thread does next comes after that whole handler.
        std::promise<void> drained;
        boost::asio::post(*client->getIoService(), [&drained] { drained.set_value(); });
        drained.get_future().wait();
    }
    // Waits for the subscription to reach the fake before taking its seq. It uses EXPECT_TRUE
    // because ASSERT_TRUE needs a function that returns void.
    int64_t liveSeq(const std::string& stock) {
        EXPECT_TRUE(waitUntil([&] { return quoter.subscription(stock).has_value(); }));
        return quoter.subscription(stock)->seq;
    }

    FakeQuoter quoter;
    std::shared_ptr<CQuoterClient> client;
    Quotes quotes;
};

}  // namespace

TEST(QuoteMessage, ReadsOnlyTheExpectedTypes) {
    struct Case {
        const char* name;
        const char* message;
        CFtPriceData expect;
    };
    // Starts from a default record and sets only the named members, so comparing whole records
    // also catches a member that should have been left alone.
    auto with = [](auto set) {
        CFtPriceData p;
        set(p);
        return p;
    };
    const Case cases[] = {
        {"F only", R"({"F": {"S": "rb2405"}})", with([](CFtPriceData& p) { p.InstrumentID = "rb2405"; })},
        {"C overrides F", R"({"F": {"S": "x"}, "C": {"InstrumentID": "rb2405"}})",
         with([](CFtPriceData& p) { p.InstrumentID = "rb2405"; })},
        {"without F", R"({"C": {"LastPrice": 3500.5, "TradingDay": "20240105"}})", with([](CFtPriceData& p) {
             p.LastPrice = 3500.5;
             p.TradingDay = "20240105";
         })},
        {"integer price ignored", R"({"C": {"LastPrice": 3500, "AskPrice1": 3501.0}})",
         with([](CFtPriceData& p) { p.AskPrice1 = 3501.0; })},
        {"64-bit volume kept in 32 bits", R"({"C": {"Volume": {"$numberLong": "4294967303"}, "BidVolume1": 9}})",
         with([](CFtPriceData& p) {
             // 4294967303 is 2^32 + 7, so its low 32 bits are 7.
             p.Volume = 7;
             p.BidVolume1 = 9;
         })},
        {"double volume and numeric text ignored", R"({"C": {"Volume": 5.0, "UpdateTime": 91500}})", CFtPriceData()},
        {"F and C of other types", R"({"F": "rb2405", "C": [1, 2]})", CFtPriceData()},
    };
    for (const Case& c : cases) {
        CFtPriceData p;
        zaduviriv::readQuoteMessage(bson::BSONObj::fromJson(c.message), p);
        EXPECT_TRUE(p == c.expect) << c.name;
    }
}

TEST(QuoteMessage, WrittenFormCarriesEveryMemberInRecordOrderAndReadsBack) {
    const bson::BSONObj unset = zaduviriv::writePriceData(CFtPriceData());
    // The written form has "C" as its only top-level member, without "F".
    ASSERT_EQ(1, unset.nFields());
    const bson::BSONObj c = unset["C"].Obj();
    const auto& table = CFtPriceData::fieldTable();
    ASSERT_EQ(table.size(), static_cast<size_t>(c.nFields()));
    size_t i = 0;
    for (bson::BSONElement e : c) {
        EXPECT_EQ(table[i].key, e.fieldNameView());
        // Moves i on to the next table entry, so the key has to be compared before this line.
        const auto kind = table[i++].kind;
        if (kind == utils::FieldKind::Int) {
            // An unset integer is written as the largest 32-bit value rather than left out.
            EXPECT_EQ(2147483647, e.Int()) << e.fieldName();
        } else if (kind == utils::FieldKind::Double) {
            EXPECT_EQ(utils::kUnsetDouble, e.Double()) << e.fieldName();
        } else if (kind == utils::FieldKind::String) {
            EXPECT_EQ(bson::String, e.type()) << e.fieldName();
        }
    }

    CFtPriceData sample;
    sample.InstrumentID = "rb2405";
    sample.LastPrice = 3500.5;
    sample.Volume = 12;
    sample.AskVolume5 = 3;
    sample.AveragePrice = 3499.25;
    // The members not set in the sample make the trip as their unset values and have to compare
    // equal as well.
    CFtPriceData back;
    zaduviriv::readQuoteMessage(zaduviriv::writePriceData(sample), back);
    EXPECT_TRUE(sample == back);
}

TEST_F(QuoterClientTest, SubscribersShareOneUpstreamSubscription) {
    waitConnected();
    const int64_t first = client->subscribeByCount("SHFE", "rb2405", quotes.callback(1));
    const int64_t second = client->subscribeByCount("SHFE", "rb2405", quotes.callback(2));
    EXPECT_EQ(1, first);
    EXPECT_EQ(2, second);
    const int64_t seq = liveSeq("rb2405");

    // Comparing BSON objects takes field order into account, so the order of these appends is part
    // of what is checked.
    bson::BSONObjBuilder expected;
    expected.append("market", "SHFE").append("stock", "rb2405").append("metaId", 1010);
    expected.append("period", 0LL).append("timeTag", 2147483646000LL).append("count", 1);
    EXPECT_EQ(expected.obj(), quoter.subscription("rb2405")->params);

    ASSERT_TRUE(quoter.streamQuote(seq, "rb2405", lastPrice(3500)));
    ASSERT_TRUE(quotes.waitFor(2));
    ASSERT_TRUE(quoter.streamQuote(seq, "rb2405", lastPrice(3501)));
    ASSERT_TRUE(quotes.waitFor(4));
    // Each quote goes to both subscribers, in the order they joined, before the next one is
    // delivered.
    const std::vector<std::pair<int, double>> inOrder = {{1, 3500}, {2, 3500}, {1, 3501}, {2, 3501}};
    EXPECT_EQ(inOrder, quotes.seen());

    // A joiner after an update gets the current quote at once, and nothing goes upstream.
    const int64_t late = client->subscribeByCount("SHFE", "rb2405", quotes.callback(3));
    ASSERT_TRUE(quotes.waitFor(5));
    EXPECT_EQ(std::make_pair(3, 3501.0), quotes.seen().back());
    EXPECT_EQ(3501.0, client->getLatestPrice("SHFE", "rb2405")->LastPrice);
    EXPECT_EQ(nullptr, client->getLatestPrice("DCE", "rb2405"));
    // One that hands the quote on itself has it before the call returns.
    const int64_t atOnce =
        client->subscribeByCount("SHFE", "rb2405", quotes.callback(4), CQuoterClient::JoinerQuote::AtOnce);
    // Checked without a wait, unlike the joiner above: AtOnce promises the quote by the time the
    // call returns.
    EXPECT_EQ(std::make_pair(4, 3501.0), quotes.seen().back());
    ASSERT_TRUE(quoter.streamQuote(seq, "rb2405", lastPrice(3502)));
    // Six quotes came before: four from the first two updates and one for each joiner. This update
    // adds one for each of the four subscribers, which makes ten.
    ASSERT_TRUE(quotes.waitFor(10));
    EXPECT_EQ(std::make_pair(4, 3502.0), quotes.seen().back());
    client->unsubscribe(atOnce);

    // Only the last subscriber's leaving is sent, with the live seq.
    client->unsubscribe(first);
    // An id that was never handed out must change nothing.
    client->unsubscribe(999);
    client->unsubscribe(late);
    client->unsubscribe(second);
    ASSERT_TRUE(quoter.waitFor("unsubscribe", 1));
    bson::BSONObjBuilder unsub;
    unsub.append("seq", static_cast<long long>(seq));
    EXPECT_EQ(unsub.obj(), quoter.requests("unsubscribe").at(0).params);
    // The stored quote goes with the last subscriber.
    EXPECT_EQ(nullptr, client->getLatestPrice("SHFE", "rb2405"));
    // Four subscribers joined, yet one request went upstream.
    EXPECT_EQ(1u, quoter.requests("subscribeByCount").size());
    EXPECT_EQ(1u, quoter.requests("unsubscribe").size());
}

TEST_F(QuoterClientTest, EverySubscriptionIsSentAgainAfterTheQuoterRestarts) {
    waitConnected();
    // Added out of order; the table is ordered by stock, then market.
    client->subscribeByCount("A", "x2", quotes.callback(1));
    client->subscribeByCount("C", "x1", quotes.callback(2));
    const int64_t bx1 = client->subscribeByCount("B", "x1", quotes.callback(3));
    ASSERT_TRUE(quoter.waitFor("subscribeByCount", 3));

    // Cleared before the restart, so the counts below take in only what the new connection sends.
    quoter.clear();
    quoter.restart();
    waitConnected();
    ASSERT_TRUE(quoter.waitFor("subscribeByCount", 3));
    const auto again = quoter.requests("subscribeByCount");
    std::vector<std::string> order;
    for (const auto& r : again) order.push_back(r.params["stock"].str() + "/" + r.params["market"].str());
    EXPECT_EQ((std::vector<std::string>{"x1/B", "x1/C", "x2/A"}), order);
    const int64_t newSeq = liveSeq("x2");

    // The new request carries the stream, and the leaving uses its seq.
    ASSERT_TRUE(quoter.streamQuote(newSeq, "x2", lastPrice(7.5)));
    ASSERT_TRUE(quotes.waitFor(1));
    EXPECT_EQ(std::make_pair(1, 7.5), quotes.seen().at(0));
    // Ids start at 1, so this is the subscription of x2 on market A; it keeps its id across the
    // restart.
    client->unsubscribe(1);
    client->unsubscribe(bx1);
    ASSERT_TRUE(quoter.waitFor("unsubscribe", 2));
    EXPECT_EQ(newSeq, quoter.requests("unsubscribe").at(0).params["seq"].Long());
    // The first request sent again was x1 on market B, the one bx1 stands for.
    EXPECT_EQ(again.at(0).seq, quoter.requests("unsubscribe").at(1).params["seq"].Long());
}

TEST_F(QuoterClientTest, StatusPushesSetAllDown) {
    // The flag starts as true, so the first push has to be false to show a change.
    EXPECT_TRUE(client->isAllDown());
    waitConnected();
    ASSERT_TRUE(quoter.pushStatus(false));
    ASSERT_TRUE(waitUntil([&] { return !client->isAllDown(); }));
    // A push without the flag counts as down.
    const int64_t seq = quoter.requests("subscribeStatus").at(0).seq;
    ASSERT_TRUE(quoter.respond(seq, json(R"({"other": 1})")));
    ASSERT_TRUE(waitUntil([&] { return client->isAllDown(); }));
    // Set back to false first, so an error that counted as down would be seen.
    ASSERT_TRUE(quoter.pushStatus(false));
    ASSERT_TRUE(waitUntil([&] { return !client->isAllDown(); }));
    // An error leaves it as it was.
    ASSERT_TRUE(quoter.respond(seq, utils::makeErrorObject(3, "x"), 1));
    // A quote sent after the error arrives after it on the same connection.
    client->subscribeByCount("SHFE", "rb2405", quotes.callback(1));
    // The fake writes this quote after the error, so once it arrives the error has been handled
    // and the flag can be read.
    ASSERT_TRUE(quoter.streamQuote(liveSeq("rb2405"), "rb2405", lastPrice(1)));
    ASSERT_TRUE(quotes.waitFor(1));
    EXPECT_FALSE(client->isAllDown());
}

TEST_F(QuoterClientTest, ServerListIsSentOnlyWhenConnectedAndNotEmpty) {
    waitConnected();
    logtest::Tail log("std.log");
    zaduviriv::CQuoteServerInfo info{"abbr", "name", "10", "acc1", "secret-pass", {"tcp://1.2.3.4:41213"}};

    const RefusedPort refused;
    // This client is never started or connected, so its list is logged but has nowhere to go.
    auto offline = std::make_shared<CQuoterClient>(refused.address(), 3, fastLink());
    offline->resetServers({info});
    client->reloadConfig();  // connected, empty list
    std::string text = log.next();
    // Two calls were made above, one offline and one with an empty list, and each is expected to
    // log this line without a reload.
    EXPECT_EQ(2u, [&] {
        size_t n = 0;
        for (size_t p = 0; (p = text.find("INFO|testEmitConnInfo\n", p)) != std::string::npos; ++p) ++n;
        return n;
    }());
    EXPECT_EQ(std::string::npos, text.find("reload config"));

    // Setting a list while connected sends it straight away, without a call to reloadConfig.
    client->resetServers({info});
    ASSERT_TRUE(quoter.waitFor("reloadConfig", 1));
    EXPECT_EQ(json(R"({"platform_id": 1, "infos": [{"name": "abbr", "name_zh": "name", "brokerId": "10",
                       "investorId": "acc1", "password": "secret-pass", "addrs": ["tcp://1.2.3.4:41213"]}]})"),
              quoter.requests("reloadConfig").at(0).params);
    // Every connect sends it again.
    quoter.clear();
    quoter.restart();
    ASSERT_TRUE(quoter.waitFor("reloadConfig", 1));
    // Covers both sends. The request carries the password as it is, while the log must show only
    // the mask.
    text = log.next();
    EXPECT_NE(std::string::npos, text.find("reload config 1, "));
    EXPECT_NE(std::string::npos, text.find("***"));
    EXPECT_EQ(std::string::npos, text.find("secret-pass"));
    EXPECT_EQ(1u, quoter.requests("reloadConfig").size());
}

TEST_F(QuoterClientTest, SnapshotsStayAsTheyWereWhileUpdatesArrive) {
    waitConnected();
    std::atomic<int> updates{0};
    client->subscribeByCount("SHFE", "rb2405", [&](const CFtPriceData&) { ++updates; });
    const int64_t seq = liveSeq("rb2405");
    // Price and volume carry the same number, so a reader that met a record changed halfway would
    // see them differ.
    auto tick = [](int i) {
        bson::BSONObjBuilder c;
        c.append("LastPrice", static_cast<double>(i)).append("Volume", i);
        return c.obj();
    };
    ASSERT_TRUE(quoter.streamQuote(seq, "rb2405", tick(1)));
    ASSERT_TRUE(waitUntil([&] { return updates.load() == 1; }));
    // Taken after the first update and kept through the thousand that follow.
    const CQuoterClient::PriceSnapshot held = client->getLatestPrice("SHFE", "rb2405");

    std::atomic<bool> done{false};
    std::thread reader([&] {
        double last = 0;
        while (!done) {
            // The reader runs alongside the updates and takes a new snapshot on each turn.
            if (const auto p = client->getLatestPrice("SHFE", "rb2405")) {
                // Prices only grow: a reader never sees a half-made record or an older one.
                EXPECT_GE(p->LastPrice, last);
                EXPECT_EQ(p->LastPrice, static_cast<double>(p->Volume));
                last = p->LastPrice;
            }
        }
    });
    for (int i = 2; i <= 1001; ++i) ASSERT_TRUE(quoter.streamQuote(seq, "rb2405", tick(i)));
    // One update came before the loop and the loop sends a thousand, 2 to 1001. The reader is
    // stopped only after the last has arrived, so it overlaps the whole stream.
    ASSERT_TRUE(waitUntil([&] { return updates.load() == 1001; }));
    done = true;
    reader.join();
    // The held snapshot still shows the first update, although the client has moved on to 1001.
    EXPECT_EQ(1.0, held->LastPrice);
    EXPECT_EQ("rb2405", held->InstrumentID);
    EXPECT_EQ(1001.0, client->getLatestPrice("SHFE", "rb2405")->LastPrice);
}
