// The instrument group of an inert trader client: the queue of rates to ask for, the replies
// handed to it directly, the selections, the exchange trading flags and the fee-rate cache.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InstrumentTestKit.h"
#include "utils/BsonUtils.h"

namespace {

using namespace instrumentkit;
using zaduviriv::CommissionRateDetail;
using zaduviriv::InstrumentStatusDetail;
using zaduviriv::MarginRateDetail;

// A rate item's kind is either this 0 or a margin hedge flag character '1' to '3', so the two
// sorts cannot collide.
constexpr int kCommission = 0;

// The reply names a wrong instrument and always carries flag '1'. The group has to take both from
// the pending item it answers, which the tests see when a row comes out as "rb2501" with flag '2'.
MarginRateDetail marginReply(double ratio) {
    MarginRateDetail m;
    m.InstrumentID = "whatever";
    m.HedgeFlag = '1';
    m.LongMarginRatioByMoney = ratio;
    m.ShortMarginRatioByMoney = ratio;
    m.IsRelative = 0;
    return m;
}

// The by-volume rates stay at 1.5 whatever ratio is passed, so a test can tell a reply that was
// taken over (1.5) from one that was discarded (0.0).
CommissionRateDetail commissionReply(const std::string& id, double ratio) {
    CommissionRateDetail c;
    c.InstrumentID = id;
    c.OpenRatioByMoney = c.CloseRatioByMoney = c.CloseTodayRatioByMoney = ratio;
    c.OpenRatioByVolume = c.CloseRatioByVolume = c.CloseTodayRatioByVolume = 1.5;
    return c;
}

// rb2505 and rb2501 share a product; the center lists them out of id order.
class InstrumentGroupTest : public ::testing::Test {
protected:
    // The center is fed before the client is made, because the client fills its queue from the
    // center's list while it is being set up: three instruments with four rates each, 12 items.
    void SetUp() override {
        platform = newPlatform();
        feedCenter(platform, {instrument("rb2505", "rb"), instrument("cu2502", "cu"), instrument("rb2501", "rb")});
        client = makeClient(platform);
    }
    void TearDown() override { finish(client); }

    // Looked up afresh on each call, since reset() replaces the client; a reference kept across a
    // reset would belong to the old one.
    CTraderInstrumentGroup& g() { return group(client); }
    // A new client on the same platform and store, its queue afresh.
    void reset() {
        finish(client);
        client = makeClient(platform);
    }
    // Answers every pending item in turn, as the broker would.
    void answerAll() {
        // A reference to the live queue: the loop ends because each reply handler removes what it
        // answered. One commission reply serves a whole product, so the full queue of 12 takes 11
        // replies. The guard stops the loop should a reply leave its item in place.
        auto& items = Access::pendingRates(g());
        for (int guard = 0; !items.empty() && guard < 100; ++guard) {
            // Copied, because the handler takes this very element out of the queue while it is
            // still using the item.
            RateItem item = items.front();
            if (item.kind == kCommission)
                Access::onCommissionRate(g(), commissionReply(item.instrumentId, 0.0001), item);
            else
                Access::onMarginRate(g(), marginReply(0.1), item);
        }
    }

    int platform = 0;
    ClientPtr client;
};

TEST_F(InstrumentGroupTest, InitQueuesEveryRateInTheCentersOrder) {
    EXPECT_EQ(pendingItems(client), concat({fourOf("rb2505"), fourOf("cu2502"), fourOf("rb2501")}));
    // A new instrument: its commission names it, every other member unset.
    auto rb = g().findInstrument("rb2501");
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->m_spDetail->ProductID, "rb");
    EXPECT_EQ(rb->m_spCommission->InstrumentID, "rb2501");
    // Index 0 is the row of hedge flag '1'. A row equal to a default-constructed one has not been
    // answered yet.
    EXPECT_EQ(*rb->m_vMargins[0], MarginRateDetail());
    EXPECT_EQ(client->getInstrument("rb2501"), rb);
    EXPECT_FALSE(client->getInstrument("zz"));
}

// Commission is kept per instrument but answered per product: a reply to the item of rb2505 also
// fills rb2501 and removes both commission items, while cu2502 keeps all four of its own. That
// leaves 3 + 4 + 3 = 10 items.
TEST_F(InstrumentGroupTest, CommissionReplyServesTheWholeProduct) {
    struct Case {
        const char* name;
        std::string replyId;  // "" : the broker has no commission for it
        double expectRatio;
    };
    // In the second case the reply has no instrument id although its rates are set. It still
    // counts as an answer: the rates become 0 and the rows get the day's date, so the broker is
    // not asked again.
    for (const Case& c : {Case{"named", "rb2505", 0.0002}, Case{"none", "", 0.0}}) {
        SCOPED_TRACE(c.name);
        reset();
        std::vector<std::string> fired;
        auto connection = client->sigCommissionRate.connect(
            [&](const CAccountInfo& a, std::shared_ptr<CommissionRateDetail> rate) {
                fired.push_back(a.m_strSubAccount + ":" + rate->InstrumentID);
            });
        onClient(client, [&] {
            Access::onCommissionRate(g(), commissionReply(c.replyId, 0.0002), RateItem{"rb2505", kCommission});
        });
        // The slot refers to this pass's vector, so it is cut off before the vector goes out of
        // scope.
        connection.disconnect();
        // The signal fires once for each instrument of the product, in id order rather than the
        // center's order. Nothing stands before the colon, as the rates are signalled for the main
        // account.
        EXPECT_EQ(fired, (std::vector<std::string>{":rb2501", ":rb2505"}));
        for (const char* id : {"rb2501", "rb2505"}) {
            const CommissionRateDetail& rate = *g().findInstrument(id)->m_spCommission;
            EXPECT_EQ(rate.InstrumentID, id);
            EXPECT_EQ(rate.TradeDate, kDay);
            EXPECT_EQ(rate.OpenRatioByMoney, c.expectRatio);
            EXPECT_EQ(rate.CloseTodayRatioByVolume, c.replyId.empty() ? 0.0 : 1.5);
        }
        // An empty trade date marks a commission that was not answered, since its instrument id is
        // set from the start and cannot tell.
        EXPECT_EQ(g().findInstrument("cu2502")->m_spCommission->TradeDate, "");
        EXPECT_EQ(pendingItems(client), concat({{"rb2505/1", "rb2505/2", "rb2505/3"}, fourOf("cu2502"),
                                           {"rb2501/1", "rb2501/2", "rb2501/3"}}));
    }
}

// Unlike a commission, a margin reply serves one instrument and one hedge flag. Flag '2' lands in
// index 1 (the flag less '1'); the neighbouring rows and rb2505 of the same product stay unset,
// and 12 - 1 = 11 items remain.
TEST_F(InstrumentGroupTest, MarginReplyFillsItsHedgeFlagsRowOnly) {
    onClient(client, [&] { Access::onMarginRate(g(), marginReply(0.12), RateItem{"rb2501", '2'}); });
    auto rb = g().findInstrument("rb2501");
    const MarginRateDetail& row = *rb->m_vMargins[1];
    EXPECT_EQ(row.InstrumentID, "rb2501");
    EXPECT_EQ(row.HedgeFlag, '2');
    EXPECT_EQ(row.TradeDate, kDay);
    EXPECT_EQ(row.LongMarginRatioByMoney, 0.12);
    EXPECT_EQ(*rb->m_vMargins[0], MarginRateDetail());
    EXPECT_EQ(*rb->m_vMargins[2], MarginRateDetail());
    EXPECT_EQ(*g().findInstrument("rb2505")->m_vMargins[1], MarginRateDetail());
    auto items = pendingItems(client);
    EXPECT_EQ(std::count(items.begin(), items.end(), "rb2501/2"), 0);
    EXPECT_EQ(items.size(), 11u);
}

TEST_F(InstrumentGroupTest, SelectionMovesAnInstrumentsPendingItemsToTheFront) {
    struct Case {
        const char* name;
        std::vector<RateItem> answered;  // before the selection
        std::string selected;
        std::vector<std::string> expect;
    };
    const std::vector<std::string> others = concat({fourOf("rb2505"), fourOf("cu2502")});
    // The moved items stand in the order 3, 2, c, 1 and the other instruments keep theirs. An
    // answered rate is not queued again by the selection: with margin 1 in, only 3, 2, c move.
    const std::vector<Case> cases = {
        {"all four pending", {}, "rb2501", concat({{"rb2501/3", "rb2501/2", "rb2501/c", "rb2501/1"}, others})},
        {"margin 1 answered", {{"rb2501", '1'}}, "rb2501", concat({{"rb2501/3", "rb2501/2", "rb2501/c"}, others})},
        {"unknown instrument", {}, "zz", concat({others, fourOf("rb2501")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        onClient(client, [&] {
            for (const RateItem& item : c.answered) Access::onMarginRate(g(), marginReply(0.1), item);
            client->selectInstrument(c.selected);
        });
        EXPECT_EQ(pendingItems(client), c.expect);
    }
    // A selection made before the start does not outlive it.
    onClient(client, [&] { g().start(); });
    EXPECT_EQ(pendingItems(client), concat({fourOf("rb2505"), fourOf("cu2502"), fourOf("rb2501")}));
}

// The started flag is up only while there is something to ask: the last reply takes it down, and
// neither a selection nor a new start on an empty queue raises it again.
TEST_F(InstrumentGroupTest, LastReplyClearsStartedAndALaterSelectionChangesNothing) {
    onClient(client, [&] {
        g().start();
        EXPECT_TRUE(Access::started(g()));
        answerAll();
        EXPECT_FALSE(Access::started(g()));
        client->selectStock("rb2501");
        EXPECT_FALSE(Access::started(g()));
    });
    EXPECT_TRUE(pendingItems(client).empty());
    // Every rate of the day is in: a new start asks nothing.
    onClient(client, [&] { g().start(); });
    EXPECT_TRUE(pendingItems(client).empty());
    EXPECT_FALSE(onClient(client, [&] { return Access::started(g()); }));
}

// The flag belongs to the exchange, not to the instrument. A push counts only if its instrument is
// held and does not expire on the trading day, but then it switches every instrument of that
// exchange.
TEST_F(InstrumentGroupTest, ExchangeFlagsFollowTheStatusPushes) {
    const int p = newPlatform();
    feedCenter(p, {instrument("rb2501", "rb"), instrument("cu2502", "cu"), instrument("ag2601", "ag", "SHFE", kDay),
                   instrument("IF2601", "IF", "CFFEX")});
    ClientPtr c = makeClient(p);
    // The exchange is SHFE in each push, even for "zz", so only the instrument id decides whether
    // the push is taken.
    auto push = [&](const std::string& id, char status) {
        InstrumentStatusDetail s;
        s.InstrumentID = id;
        s.ExchangeID = "SHFE";
        s.InstrumentStatus = status;
        onClient(c, [&] { group(c).onInstrumentStatus(s); });
    };
    auto flags = [&] {
        std::string out;
        for (const char* id : {"rb2501", "cu2502", "ag2601", "IF2601", "zz"})
            out += onClient(c, [&] { return c->isInstrumentTrading(id); }) ? '1' : '0';
        return out;
    };
    struct Step {
        const char* name;
        std::string instrument;
        char status;
        std::string expect;  // rb2501 cu2502 ag2601 IF2601 zz
    };
    // The steps share one client and build on each other, so their order matters: stops stand
    // between the trading statuses to make each change visible. In "00011" ag2601 is off too,
    // though its own push was ignored; IF2601 is on CFFEX, and "zz" is not held, which counts as
    // trading.
    const std::vector<Step> steps = {
        {"expiring today changes nothing", "ag2601", '6', "11111"},
        {"an instrument not held changes nothing", "zz", '6', "11111"},
        {"closed: every held instrument of the exchange", "rb2501", '6', "00011"},
        {"continuous trading again", "cu2502", '2', "11111"},
        {"auction ordering counts as trading", "rb2501", '3', "11111"},
        {"any other status does not", "rb2501", '1', "00011"},
        {"auction balance counts as trading", "rb2501", '4', "11111"},
    };
    EXPECT_EQ(flags(), "11111");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        push(step.instrument, step.status);
        EXPECT_EQ(flags(), step.expect);
    }
    finish(c);
}

TEST_F(InstrumentGroupTest, StopForgetsTheInstrumentsAndKeepsTheExchangeFlags) {
    InstrumentStatusDetail closed;
    closed.InstrumentID = "rb2501";
    closed.ExchangeID = "SHFE";
    closed.InstrumentStatus = '6';
    // The push has to come before stop(): once rb2501 is no longer held it would be ignored and no
    // flag would be left to keep. The start gives stop() a filled queue and a raised started flag
    // to clear.
    onClient(client, [&] {
        g().onInstrumentStatus(closed);
        g().start();
        g().stop();
    });
    for (const char* id : {"rb2501", "rb2505", "cu2502"}) {
        EXPECT_FALSE(g().findInstrument(id)) << id;
        EXPECT_TRUE(client->isInstrumentTrading(id)) << id;  // not held: trading
    }
    EXPECT_TRUE(pendingItems(client).empty());
    EXPECT_FALSE(Access::started(g()));
    EXPECT_TRUE(client->getCommissionRates().empty());

    // The next day's instruments come back under the old flag.
    onClient(client, [&] { g().loadFeeRates({instrument("cu2502", "cu")}); });
    EXPECT_TRUE(g().findInstrument("cu2502"));
    // cu2502 never had a push of its own; it is closed because the push for rb2501 closed the
    // exchange they share.
    EXPECT_FALSE(client->isInstrumentTrading("cu2502"));
}

TEST_F(InstrumentGroupTest, CacheKeepsAnsweredRowsAndANewClientRestoresThem) {
    onClient(client, [&] {
        Access::onMarginRate(g(), marginReply(0.1), RateItem{"rb2501", '1'});
        Access::onCommissionRate(g(), commissionReply("rb2501", 0.0003), RateItem{"rb2501", kCommission});
        Access::saveFeeRates(g());
    });
    const bson::BSONObj cache = zaduviriv::CPersistService::instance()->get(
        zaduviriv::storeKeyFeeRef(client->getStoreKey()), zaduviriv::STORE_TRADE_DATA);
    std::vector<MarginRateDetail> margins;
    std::vector<CommissionRateDetail> commissions;
    ASSERT_TRUE(utils::readField(cache, "margins", margins)) << utils::bsonToJson(cache);
    ASSERT_TRUE(utils::readField(cache, "commissions", commissions));
    // Rows never answered are left out; commissions name their instrument from the start.
    ASSERT_EQ(margins.size(), 1u);
    EXPECT_EQ(margins[0], *g().findInstrument("rb2501")->m_vMargins[0]);
    // Saved in id order: cu2502, rb2501, rb2505. The first is written although it was never
    // answered, and the last carries the day because the reply for rb2501 served the whole
    // product.
    ASSERT_EQ(commissions.size(), 3u);
    EXPECT_EQ(commissions[0].InstrumentID, "cu2502");
    EXPECT_EQ(commissions[1], *g().findInstrument("rb2501")->m_spCommission);
    EXPECT_EQ(commissions[2].TradeDate, kDay);
    EXPECT_EQ(cache.firstElement().fieldName(), std::string("margins"));

    // A restart on the trading day stored by the last initialisation.
    struct Case {
        const char* name;
        std::string storedDay;
        std::vector<std::string> expect;  // pending after init and after start
    };
    // A restored row spares a query only if its date is the client's trading day. On the same day
    // 3 of the 12 items are gone: two commissions and one margin. On the next day all 12 are asked
    // again.
    const std::vector<Case> cases = {
        {"same day", kDay, concat({{"rb2505/1", "rb2505/2", "rb2505/3"}, fourOf("cu2502"), {"rb2501/2", "rb2501/3"}})},
        {"next day", "20260106", concat({fourOf("rb2505"), fourOf("cu2502"), fourOf("rb2501")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bson::BSONObjBuilder infos;
        infos.append("tradeDate", c.storedDay);
        // Stored before the client is made, because the client reads its trading day from this
        // record during its setup.
        ASSERT_TRUE(zaduviriv::CPersistService::instance()->put(zaduviriv::storeKeyInitInfos(client->getStoreKey()),
                                                                zaduviriv::STORE_TRADE_DATA, infos.obj()));
        ClientPtr restarted = makeClient(platform, "");
        EXPECT_EQ(restarted->getTradingDay(), c.storedDay);
        auto rb = group(restarted).findInstrument("rb2501");
        // The restored rates are there on the next day as well, so yesterday's values serve until
        // the new replies arrive.
        EXPECT_EQ(*rb->m_vMargins[0], margins[0]);
        EXPECT_EQ(*rb->m_spCommission, commissions[1]);
        EXPECT_EQ(pendingItems(restarted), c.expect);
        onClient(restarted, [&] { group(restarted).start(); });
        EXPECT_EQ(pendingItems(restarted), c.expect);
        finish(restarted);
    }
}

// Each bad part of the cache is passed over by itself: a hedge flag beyond '3', an instrument that
// is not held and a field of the wrong type. No 0.5 may show up in a row, and all 12 items stay
// queued.
TEST_F(InstrumentGroupTest, UnreadableCacheRowsLeaveTheRates) {
    bson::BSONObjBuilder b;
    {
        // The inner builders write into the buffer of b and are closed by their destructors, so
        // this block has to end before "commissions" is appended.
        bson::BSONArrayBuilder m = b.subarrayStart("margins");
        MarginRateDetail badFlag = marginReply(0.5);
        badFlag.InstrumentID = "rb2501";
        badFlag.HedgeFlag = '4';
        MarginRateDetail notHeld = marginReply(0.5);
        notHeld.InstrumentID = "zz";
        for (const MarginRateDetail& row : {badFlag, notHeld}) {
            bson::BSONObjBuilder item = m.subobjStart();
            row.toBson(item);
        }
    }
    b.append("commissions", "not an array");
    ASSERT_TRUE(zaduviriv::CPersistService::instance()->put(zaduviriv::storeKeyFeeRef(client->getStoreKey()),
                                                            zaduviriv::STORE_TRADE_DATA, b.obj()));
    // The client was set up before this cache was stored, so it is loaded by hand; the empty list
    // adds no instruments and leaves the held ones in place.
    onClient(client, [&] { g().loadFeeRates({}); });
    auto rb = g().findInstrument("rb2501");
    for (const auto& row : rb->m_vMargins) EXPECT_EQ(*row, MarginRateDetail());
    EXPECT_EQ(rb->m_spCommission->TradeDate, "");
    EXPECT_EQ(pendingItems(client).size(), 12u);
}

// Without its init the client answers that nothing is trading, whereas an initialised one reports
// an unknown instrument as trading. The two selections at the end only have to return.
TEST(InstrumentGroupAbsent, ClientWithoutInitAnswersEmpty) {
    auto client = std::make_shared<CTraderClient>(account(newPlatform()), "");
    EXPECT_FALSE(client->getInstrument("rb2501"));
    EXPECT_FALSE(client->isInstrumentTrading("rb2501"));
    EXPECT_TRUE(client->getCommissionRates().empty());
    client->selectStock("rb2501");
    client->selectInstrument("rb2501");
}

}  // namespace
