// The fee-rate pump of a live trader client against the fake broker host: what it asks and in
// which order, its pacing from each reply, failed queries, the cache writes and a late reply.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "InstrumentTestKit.h"
#include "utils/BsonUtils.h"

namespace {

using namespace instrumentkit;
using brokertest::FakeBrokerHost;
using brokertest::Request;
using brokertest::Script;
using zaduviriv::CommissionRateDetail;
using zaduviriv::MarginRateDetail;

// Keeps the counts and orders the tests compare free of any other request the host records.
bool isRateQuery(const Request& r) {
    return r.func == "queryInstrumentMarginRate" || r.func == "queryInstrumentCommissionRate";
}

// A rate query as "<instrument>/<kind>", like the pending items.
std::string queryText(const Request& r) {
    std::string id = r.content.getField("InstrumentID").String();
    if (r.func == "queryInstrumentCommissionRate") return id + "/c";
    // HedgeFlag travels as a number holding a character code, so 49 becomes '1' and the text reads
    // "rb2501/1".
    return id + "/" + std::string(1, char(r.content.getField("HedgeFlag").numberInt()));
}

// Members are destroyed in reverse order, so the host outlives the client that talks to it.
class InstrumentPumpTest : public ::testing::Test {
protected:
    // The instruments are fed before the client is made and goes live, and the pump is started
    // through onClient. Each call takes a new platform and replaces the client, so a test that
    // calls it repeatedly finishes the old client first.
    void start(const std::vector<InstrumentDetail>& instruments) {
        platform = newPlatform();
        feedCenter(platform, instruments);
        client = makeClient(platform, kDay, host.address());
        goLive(client, platform);
        onClient(client, [&] { group(client).start(); });
    }
    void TearDown() override { finish(client); }

    std::vector<Request> rateQueries() const {
        std::vector<Request> out;
        for (const Request& r : host.requests())
            if (isRateQuery(r)) out.push_back(r);
        return out;
    }
    // Returns at most n texts, so queries arriving after a wait do not disturb the comparison of a
    // prefix. It returns fewer when fewer were sent, so a large n means all of them.
    std::vector<std::string> queryTexts(size_t n) const {
        std::vector<std::string> out;
        for (const Request& r : rateQueries())
            if (out.size() < n) out.push_back(queryText(r));
        return out;
    }
    bool waitForQueries(size_t n) const {
        return nettest::waitUntil([&] { return rateQueries().size() >= n; });
    }
    // Goes through onClient itself, so code already running inside onClient reads Access::started
    // directly.
    bool started() { return onClient(client, [&] { return Access::started(group(client)); }); }
    bson::BSONObj cache() {
        return zaduviriv::CPersistService::instance()->get(zaduviriv::storeKeyFeeRef(client->getStoreKey()),
                                                           zaduviriv::STORE_TRADE_DATA);
    }

    FakeBrokerHost host;
    int platform = 0;
    ClientPtr client;
};

TEST_F(InstrumentPumpTest, AsksEachRateOncePacedFromThePreviousReply) {
    const auto delay = 60ms;
    host.script("queryInstrumentMarginRate", Script::reply(FakeBrokerHost::sampleReply("queryInstrumentMarginRate"), delay));
    std::vector<std::string> fired;
    // The steps of start() are written out here because the signal has to be connected before the
    // client goes live and the pump runs.
    platform = newPlatform();
    feedCenter(platform, {instrument("rb2501", "rb"), instrument("rb2505", "rb")});
    client = makeClient(platform, kDay, host.address());
    client->sigCommissionRate.connect([&](const CAccountInfo&, std::shared_ptr<CommissionRateDetail> rate) {
        fired.push_back(rate->InstrumentID);
    });
    goLive(client, platform);
    onClient(client, [&] { group(client).start(); });

    // Seven is three margin queries and one commission query for rb2501, then three margin queries
    // for rb2505.
    ASSERT_TRUE(waitForQueries(7));
    ASSERT_TRUE(nettest::waitUntil([&] { return !started(); }));
    // One commission query serves both instruments of the product.
    EXPECT_EQ(queryTexts(100), concat({fourOf("rb2501"), {"rb2505/1", "rb2505/2", "rb2505/3"}}));
    // The handler fills the list without a lock of its own, so it is read through onClient.
    EXPECT_EQ(onClient(client, [&] { return fired; }), (std::vector<std::string>{"rb2501", "rb2505"}));

    // Each query goes out a rate interval after the reply to the one before: never two in one
    // interval, and a slow reply pushes the next query back.
    const auto rate = fastRates().rate;
    const std::vector<Request> queries = rateQueries();
    for (size_t i = 1; i < queries.size(); ++i) {
        auto gap = queries[i].time - queries[i - 1].time;
        // The host holds a margin reply back for 60 ms, so the next query comes at least 60 ms
        // plus one rate interval after that request. Commission replies are not delayed here and
        // only the interval counts.
        auto least = queries[i - 1].func == "queryInstrumentMarginRate" ? delay + rate : rate;
        EXPECT_GE(gap, least) << i;
    }
    auto rb = group(client).findInstrument("rb2505");
    // Index 2 is the slot of the third margin query, "rb2505/3", and its record must carry the
    // client's trading day.
    EXPECT_EQ(rb->m_vMargins[2]->HedgeFlag, '3');
    EXPECT_EQ(rb->m_vMargins[2]->TradeDate, kDay);
}

TEST_F(InstrumentPumpTest, FailedQueryIsAskedAgainAfterEveryOtherPendingItem) {
    struct Case {
        const char* failing;
        std::vector<std::string> expect;
    };
    // Both lists begin with one full pass of eight queries. After it only the failing kind comes
    // round again, in its first order: margins from rb2501/1 on, or just the two commissions. The
    // margin list stops at cu2502/1, its twelfth query, because only a prefix is compared.
    const std::vector<Case> cases = {
        {"queryInstrumentMarginRate",
         concat({fourOf("rb2501"), fourOf("cu2502"), {"rb2501/1", "rb2501/2", "rb2501/3", "cu2502/1"}})},
        {"queryInstrumentCommissionRate", concat({fourOf("rb2501"), fourOf("cu2502"), {"rb2501/c", "cu2502/c"}})},
    };
    bson::BSONObjBuilder refusal;
    refusal.append("success", false);
    refusal.append("error", "refused");
    const bson::BSONObj error = refusal.obj();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        // On the first pass the client is still an empty pointer; later it is the client of the
        // case before.
        finish(client);
        host.clearRequests();
        // The host is shared by the cases, so both kinds get good replies again before one of them
        // is made to fail; the other order would overwrite the failure.
        host.script("queryInstrumentMarginRate", Script::reply(FakeBrokerHost::sampleReply("queryInstrumentMarginRate")));
        host.script("queryInstrumentCommissionRate",
                    Script::reply(FakeBrokerHost::sampleReply("queryInstrumentCommissionRate")));
        host.script(c.failing, Script::fail(error));
        start({instrument("rb2501", "rb"), instrument("cu2502", "cu")});
        ASSERT_TRUE(waitForQueries(c.expect.size()));
        EXPECT_EQ(queryTexts(c.expect.size()), c.expect);
        // Failed items stay pending, so the pump has not ended.
        EXPECT_TRUE(started());
    }
}

TEST_F(InstrumentPumpTest, SaveTimerWritesWhileFetchingAndOnceAfterTheLastRate) {
    // Three products with three margin rows each make nine rows when everything has arrived.
    start({instrument("rb2501", "rb"), instrument("cu2502", "cu"), instrument("ag2606", "ag")});
    // While rates are still coming, the cache holds some of them.
    auto marginRows = [&] {
        std::vector<MarginRateDetail> margins;
        utils::readField(cache(), "margins", margins);
        return margins.size();
    };
    ASSERT_TRUE(nettest::waitUntil([&] {
        // The row count and the started flag are read in one call on the client, so they describe
        // the same moment.
        return onClient(client, [&] {
            size_t rows = marginRows();
            return Access::started(group(client)) && rows > 0 && rows < 9;
        });
    }));
    ASSERT_TRUE(nettest::waitUntil([&] { return !started(); }));
    // Waited for separately, since the last write may come after the pump has already ended.
    ASSERT_TRUE(nettest::waitUntil([&] { return marginRows() == 9; }));

    // Nothing is written after that last time.
    bson::BSONObjBuilder marker;
    // Replaces the whole saved record, so a further save would overwrite the marker and show up
    // after three save intervals.
    marker.append("marker", 1);
    const bson::BSONObj written = marker.obj();
    ASSERT_TRUE(zaduviriv::CPersistService::instance()->put(zaduviriv::storeKeyFeeRef(client->getStoreKey()),
                                                            zaduviriv::STORE_TRADE_DATA, written));
    std::this_thread::sleep_for(3 * fastRates().save);
    EXPECT_EQ(cache(), written);
}

TEST_F(InstrumentPumpTest, ReplyForAnInstrumentNoLongerHeldEndsThePumpUntilTheNextStart) {
    host.script("queryInstrumentCommissionRate",
                Script::reply(FakeBrokerHost::sampleReply("queryInstrumentCommissionRate"), 150ms));
    start({instrument("rb2501", "rb"), instrument("cu2502", "cu")});
    ASSERT_TRUE(waitForQueries(2));
    EXPECT_EQ(queryTexts(2), (std::vector<std::string>{"rb2501/1", "rb2501/c"}));
    // Stops the group while the commission query is still unanswered; its reply is held back for
    // 150 ms.
    onClient(client, [&] { group(client).stop(); });

    // The late reply finds no instrument: nothing more is asked.
    std::this_thread::sleep_for(150ms + 4 * fastRates().rate);
    // The sleep covered the delayed reply and four rate intervals, in which a further query would
    // have gone out.
    EXPECT_EQ(rateQueries().size(), 2u);
    EXPECT_FALSE(started());

    onClient(client, [&] {
        // The instruments went with stop(), so they are loaded again before the pump can start.
        group(client).loadFeeRates(*zaduviriv::CFtExchangeProductCenter::instance()->getInstrumentList(platform));
        group(client).start();
    });
    ASSERT_TRUE(waitForQueries(3));
    // A result of 0 from rfind means the text begins with "rb2501/"; which of its rates comes
    // first is left open.
    EXPECT_EQ(queryTexts(3).back().rfind("rb2501/", 0), 0u);
}

}  // namespace
