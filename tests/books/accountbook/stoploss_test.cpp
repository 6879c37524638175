// The stop losses of an account book: the minimum-capital stop with its close orders, the price
// stop of each position and of each opening task, and how the quote and deal paths run them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "AccountFixture.h"
#include "FakeQuoter.h"
#include "LogCapture.h"
#include "NetTestUtil.h"
#include "TraderClient/QuoterClientManager.h"
#include "books/TraderStopLoss.h"

namespace accountbook {
namespace {

using ::testing::ElementsAre;

// The platform of every client here: the one the fake quoter serves.
constexpr int kQuotePlatform = 297;
// The value of a price that was never filled in. Being the largest double, it would pass any
// "above the limit" comparison, so the tables below feed it in as last, open and order price.
constexpr double kUnset = utils::kUnsetDouble;

// One firing of sigStopLoss. The receiver in SetUp copies the arguments into it, so a test can
// inspect the orders after the check that built them has returned.
struct StopLossSignal {
    CAccountInfo account;
    std::vector<CFtPlaceOrderParam> orders;
    bool runAtOnce;
};

// Only the instrument and the last price are filled. A test that needs another field to move, such
// as the bid, sets it on the returned copy.
CFtPriceData quoteAt(double last) {
    CFtPriceData q;
    q.InstrumentID = kInstrument;
    q.LastPrice = last;
    return q;
}

class StopLossTest : public AccountTest {
protected:
    // Has to be the platform the fake quoter is registered for, because publish() looks the price
    // up in the quote-client manager under the same number.
    int choosePlatform() override { return kQuotePlatform; }

    // The fake quoter is in place before the base SetUp runs; client and sub are used only after
    // it. The receivers are connected before any trade or quote, so no firing of a test is missed.
    // A failed assertion on ref keeps the test body from running at all.
    void SetUp() override {
        quoter = fakes::useFakeQuoters({kQuotePlatform}).at(kQuotePlatform);
        quoter->clear();
        AccountTest::SetUp();
        client->sigStopLoss.connect(
            [this](const CAccountInfo& a, const std::vector<CFtPlaceOrderParam>& orders, bool runAtOnce) {
                stops.push_back({a, orders, runAtOnce});
            });
        client->sigTaskStopLoss.connect([this](const CFtTaskDetail& task) { taskStops.push_back(task); });
        client->sigAccountDetail.connect([this](std::shared_ptr<CFtAccountDetail>) { ++accountPosts; });
        ref = sub->getInstrumentRef(kInstrument);
        ASSERT_TRUE(ref);
    }

    // The fixture's share of the instrument book is given up first, so that it does not outlive
    // the account the base class takes down.
    void TearDown() override {
        ref.reset();
        AccountTest::TearDown();
    }

    // This is the live rule object of the sub-account, not a copy: settings written through it
    // count from the next check on.
    CTraderStopLoss& stopLoss() { return *TraderTestAccess::stopLoss(*sub); }

    // An entry for the instrument: the price stop of its positions and the loss of its tasks.
    void addEntry(double maxLoss, bool enabled = true, bool stopYesterday = false) {
        // Replaces whatever entry the instrument had. The order settings stay at their defaults,
        // so these entries decide when a stop fires and not how its order is worked.
        CFtInstrumentStopLoss entry;
        entry.m_bEnabled = enabled;
        entry.m_strCode = kInstrument;
        entry.m_dMaxLoss = maxLoss;
        entry.m_bStopYesterday = stopYesterday;
        stopLoss().m_instrumentStopLossMap[kInstrument] = entry;
    }

    // Today's position from an opening trade, at the price.
    void open(const std::string& tradeId, int direction, int volume, double price) {
        // Booking the trade also runs the stop loss check with the held quote, so this helper can
        // itself add to stops. A trade that is not booked gives null and fails here.
        ASSERT_TRUE(ref->onDeal(trade(tradeId, direction, '0', volume, 1, price)));
    }

    // The quoter's last price of the instrument, as the quote-client manager will hand it out.
    void publish(const bson::BSONObj& c, double expectLast) {
        // The stream call needs the sequence number of the subscription, so the subscription has
        // to exist first. The quote then arrives asynchronously, hence the second wait. For a
        // quote without a last price expectLast is kUnset: the wait ends once a quote is there and
        // its last price is still unset.
        ASSERT_TRUE(nettest::waitUntil([&] { return quoter->subscription(kInstrument).has_value(); }));
        ASSERT_TRUE(quoter->streamQuote(quoter->subscription(kInstrument)->seq, kInstrument, c));
        ASSERT_TRUE(nettest::waitUntil([&] {
            const auto q = CQuoterClientManager::instance()->getLatestPrice(kQuotePlatform, "SHFE", kInstrument);
            return q && q->LastPrice == expectLast;
        }));
    }

    std::shared_ptr<CFtTaskDetail> taskRecord(int id, EOperationType operation, ETaskStatus status, double price,
                                              double singleFloat) {
        // The group id is derived from the task id, so that the two cannot be mixed up in a log
        // line: task 7 belongs to group 47. The total is 1, and the price and float are the two
        // figures the task stop starts from.
        auto t = std::make_shared<CFtTaskDetail>();
        t->m_accountInfo = sub->getAccountInfo();
        t->m_nTaskId = id;
        t->m_nGroupId = 40 + id;
        t->m_strProjectName = "p1";
        t->m_eStatus = status;
        t->m_param.m_eOperationType = operation;
        t->m_param.m_dPrice = price;
        t->m_param.m_dSingleFloat = singleFloat;
        t->m_param.m_nHedgeFlag = kHedge;
        t->m_param.m_strStockCode = kInstrument;
        t->m_param.m_dTotalNum = 1;
        return t;
    }

    // Not owned: it points at the fake that useFakeQuoters returned for the platform.
    fakes::FakeQuoter* quoter = nullptr;
    std::shared_ptr<CTraderInstrumentRef> ref;
    std::vector<StopLossSignal> stops;
    std::vector<CFtTaskDetail> taskStops;
    // Runs on from SetUp and is not reset by the helpers, so a test compares it with a value taken
    // just before its own step.
    int accountPosts = 0;
};

// ---- Minimum capital.

TEST_F(StopLossTest, EquityBelowTheMinimumClosesEverySideWithClosableVolumeAtTheQuotersLastPrice) {
    // Three older long lots, two of today's long and one of today's short give three closable
    // sides out of four.
    PositionDetail held = heldPosition("h1", kBuy, 3);
    held.OpenPrice = 3000;
    ref->initPositions({held});
    open("t1", kBuy, 2, 3000);
    open("t2", kSell, 1, 3000);  // short: today only, so no close of older short positions

    CTraderStopLoss& s = stopLoss();
    s.m_bEnableMinCapital = true;
    s.m_dMinCapital = 1000000;
    s.m_bAccordToProcess = true;
    CFtInstrumentStopLoss entry;  // its order settings, not its price stop
    // The order is expected to be PRICE_OPPOSITE_BEST although the type is -1 here, and order type
    // 2 comes out as ORDER_WHOLE_REPEAT.
    entry.m_opSetting.m_nPriceType = -1;
    entry.m_opSetting.m_nOrderType = 2;
    // Given in percent, while the order carries a fraction: 30 becomes a first rate of 0.3.
    entry.m_opSetting.m_dFirstPlaceRatio = 30;
    entry.m_opSetting.m_dSingleFloatPrice = 1.5;
    s.m_instrumentStopLossMap[kInstrument] = entry;

    // A quote without a last price builds no order (it would carry the largest double).
    bson::BSONObjBuilder bidOnly;
    bidOnly.append("BidPrice1", 3009.0);
    publish(bidOnly.obj(), kUnset);
    // One below the minimum, so the capital rule is met and the missing last price alone holds the
    // orders back. The balance is written into the record and the check called directly, with no
    // booking in between.
    sub->getAccountDetail()->m_dBalance = 999999;
    // The quote handed to the check says 3050 and the quoter will say 3010; the two differ so that
    // the order price shows which one was used.
    sub->checkStopLoss(quoteAt(3050), ref);
    EXPECT_TRUE(stops.empty());

    bson::BSONObjBuilder last;
    last.append("LastPrice", 3010.0);
    publish(last.obj(), 3010);
    // Exactly the minimum is not below it.
    sub->getAccountDetail()->m_dBalance = 1000000;
    sub->checkStopLoss(quoteAt(3050), ref);
    EXPECT_TRUE(stops.empty());

    sub->getAccountDetail()->m_dBalance = 999999;
    // Opened right before the check that fires, so that next() returns the lines of this check.
    logtest::Tail log("std.log");
    sub->checkStopLoss(quoteAt(3050), ref);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NE(log.next().find("account s1 stop loss \n"), std::string::npos);
    const StopLossSignal& stop = stops[0];
    // The signal names the account as the client's own account with the sub-account filled in,
    // which is why the expectation starts from the client's record.
    CAccountInfo expected = client->getAccountInfo();
    expected.m_strSubAccount = "s1";
    EXPECT_EQ(stop.account.toKey(), expected.toKey());
    EXPECT_EQ(stop.account.m_strAccountName, expected.m_strAccountName);
    EXPECT_FALSE(stop.runAtOnce) << "the negation of m_bAccordToProcess";

    std::vector<std::pair<int, double>> sides;
    for (const CFtPlaceOrderParam& o : stop.orders) {
        sides.emplace_back(o.m_eOperationType, o.m_dTotalNum);
        EXPECT_EQ(o.m_strSource, "止损");
        EXPECT_TRUE(o.m_bIsStopLoss);
        EXPECT_EQ(o.m_nHedgeFlag, '1');
        EXPECT_EQ(o.m_dPrice, 3010) << "the quoter's price, not the quote of the check";
        // The float is the larger of one million and the price: with 3010 it is the million. The
        // next test has a price above it.
        EXPECT_EQ(o.m_dFloatPrice, 1000000.0);
        EXPECT_EQ(o.m_ePriceType, PRICE_OPPOSITE_BEST);
        EXPECT_EQ(o.m_eOrderType, ORDER_WHOLE_REPEAT);
        EXPECT_DOUBLE_EQ(o.m_dFirstRate, 0.3);
        EXPECT_EQ(o.m_dSingleFloat, 1.5);
        // The test sets neither this size nor the three intervals below, so the numbers are what
        // an order carries when the entry leaves them at their defaults.
        EXPECT_EQ(o.m_dSingleNum, 2.0);
        EXPECT_EQ(o.m_dOrderInterval, 3.0);
        EXPECT_EQ(o.m_dCancelInterval, 5.0);
        EXPECT_EQ(o.m_dFirstCancelInterval, 5.0);
        EXPECT_EQ(o.m_strMarket, "SHFE");
        EXPECT_EQ(o.m_strProduct, "rb");
        EXPECT_EQ(o.m_strStockCode, kInstrument);
    }
    // The order of the list counts here: 2 of today's long lots, the 3 older long lots, then 1 of
    // today's short. A side without closable volume gives no order, so there is no fourth element.
    EXPECT_THAT(sides, ElementsAre(std::make_pair(2, 2.0), std::make_pair(1, 3.0), std::make_pair(5, 1.0)));

    // No memory: the next check fires again.
    sub->checkStopLoss(quoteAt(3050), ref);
    EXPECT_EQ(stops.size(), 2u);
}

TEST_F(StopLossTest, ACloseOrderFloatsAtLeastOneMillionAndNeedsClosableVolume) {
    open("t1", kBuy, 2, 3000);
    const CFtInstrumentStopLoss defaults;
    // A copy, taken while both of today's lots are free. It does not follow later changes of the
    // book.
    const CFtPositionStatics statics = *ref->getPositionStaticsMap().at({kBuy, kHedge});

    CFtPlaceOrderParam order;
    // The price 2000000 is above one million, so the float equals the price. With default settings
    // the order goes out as ORDER_SINGLE_LOTS with a first rate of 0.
    ASSERT_TRUE(stopLoss().makeCloseOrder(quoteAt(2000000), true, statics, client, defaults, order));
    EXPECT_EQ(order.m_dFloatPrice, 2000000);
    EXPECT_EQ(order.m_ePriceType, PRICE_OPPOSITE_BEST);
    EXPECT_EQ(order.m_eOrderType, ORDER_SINGLE_LOTS);
    EXPECT_EQ(order.m_dFirstRate, 0);
    // No older positions; and today's are all frozen by a closing order.
    EXPECT_FALSE(stopLoss().makeCloseOrder(quoteAt(3000), false, statics, client, defaults, order));
    // A sell order closing today's long lots with its whole volume of 2 still open. It freezes
    // both lots, which leaves 2 - 2 = 0 to close.
    OrderDetail closing = brokerOrder(5, kSell, 3000);
    closing.CombOffsetFlag = "3";
    closing.VolumeTotalOriginal = closing.VolumeTotal = 2;
    ref->onOrder(closing);
    // The statistic is read from the book again, since the copy above was taken before the closing
    // order and still shows free lots.
    EXPECT_FALSE(stopLoss().makeCloseOrder(quoteAt(3000), true, *ref->getPositionStaticsMap().at({kBuy, kHedge}),
                                           client, defaults, order));
}

// ---- Position stops.

TEST_F(StopLossTest, PositionTriggerTable) {
    // One row is a position statistic, the entry's settings and a last price, followed by the two
    // expected answers: close today's lots, close the older ones. The two kinds are judged apart,
    // each from its own volume and open price.
    struct Case {
        const char* name;
        int direction;
        int todayVolume;
        double todayOpen;
        int olderVolume;
        double olderOpen;
        bool enabled;
        double maxLoss;
        bool stopYesterday;
        double last;
        bool today;
        bool older;
    };
    // With an open price of 3000 and a maximum loss of 20, a long position at 2980 has lost
    // exactly 20 and triggers, while 2981 is a loss of 19 and does not; for a short one the pair
    // is 3020 and 3019. In "older with the flag" the last price 2950 is 50 above today's open of
    // 2900 but 50 below the older open of 3000, so only the older lots are closed.
    const Case cases[] = {
        {"long at the loss", kBuy, 1, 3000, 0, kUnset, true, 20, false, 2980, true, false},
        {"long short of the loss", kBuy, 1, 3000, 0, kUnset, true, 20, false, 2981, false, false},
        {"short at the loss", kSell, 1, 3000, 0, kUnset, true, 20, false, 3020, true, false},
        {"short short of the loss", kSell, 1, 3000, 0, kUnset, true, 20, false, 3019, false, false},
        {"older without the flag", kBuy, 0, kUnset, 2, 3000, true, 20, false, 2900, false, false},
        {"older with the flag", kBuy, 1, 2900, 2, 3000, true, 20, true, 2950, false, true},
        {"older short with the flag", kSell, 0, kUnset, 2, 3000, true, 20, true, 3100, false, true},
        {"entry disabled", kBuy, 1, 3000, 2, 3000, false, 20, true, 2000, false, false},
        {"max loss unset", kBuy, 1, 3000, 2, 3000, true, kUnset, true, 2000, false, false},
        {"max loss 0", kBuy, 1, 3000, 2, 3000, true, 0, true, 2000, false, false},
        {"no volume", kBuy, 0, 3000, 0, 3000, true, 20, true, 2000, false, false},
        // An unset last price is the largest double: no short stop from it.
        {"short, last price unset", kSell, 1, 3000, 2, 3000, true, 20, true, kUnset, false, false},
        {"long, last price unset", kBuy, 1, 3000, 2, 3000, true, 20, true, kUnset, false, false},
        // A statistic rebuilt before its first quote has no open price.
        {"open price 0", kSell, 1, 0, 2, 0, true, 20, true, 3100, false, false},
        {"open price unset", kSell, 1, kUnset, 2, kUnset, true, 20, true, 3100, false, false},
        {"long, open price 0", kBuy, 1, 0, 2, 0, true, 20, true, -30, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFtPositionStatics s;
        s.m_nDirection = c.direction;
        s.m_nTodayPosition = c.todayVolume;
        s.m_dTodayOpenPrice = c.todayOpen;
        s.m_nHistoryPosition = c.olderVolume;
        s.m_dHistoryOpenPrice = c.olderOpen;
        CFtInstrumentStopLoss setting;
        setting.m_bEnabled = c.enabled;
        setting.m_dMaxLoss = c.maxLoss;
        setting.m_bStopYesterday = c.stopYesterday;
        // Both flags start as the opposite of the expected answer, so a row passes only if the
        // call writes both of them, the false ones included.
        bool today = !c.today, older = !c.older;
        stopLoss().checkInstrumentTrigger(quoteAt(c.last), s, setting, today, older);
        EXPECT_EQ(today, c.today);
        EXPECT_EQ(older, c.older);
    }
}

// The two lots opened at 3000 have lost 19 at 2981 and 20 at 2980, so the second quote is the
// first to reach the entry's limit.
TEST_F(StopLossTest, ATriggeredPositionIsClosedOnAMovedPriceAndAfterABookedDeal) {
    open("t1", kBuy, 2, 3000);
    // Without an entry nothing triggers.
    ref->onPrice(quoteAt(2900));
    EXPECT_TRUE(stops.empty());

    addEntry(20);
    ref->onPrice(quoteAt(2981));
    EXPECT_TRUE(stops.empty());
    ref->onPrice(quoteAt(2980));
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].account.m_strSubAccount, "s1");
    EXPECT_TRUE(stops[0].runAtOnce);
    // One order, since the two lots are both today's and there are no older ones to close.
    ASSERT_EQ(stops[0].orders.size(), 1u);
    EXPECT_EQ(stops[0].orders[0].m_eOperationType, OPT_CLOSE_TODAY_LONG);
    EXPECT_EQ(stops[0].orders[0].m_dTotalNum, 2);
    // The price stop takes the price of the quote that triggered it. Nothing was published through
    // the quoter in this test, unlike the minimum-capital stop above.
    EXPECT_EQ(stops[0].orders[0].m_dPrice, 2980);

    // The same last price again (other fields may move) runs no check.
    CFtPriceData same = quoteAt(2980);
    // The bid makes the quote differ from the previous one, which shows that only a change of the
    // last price leads to a check.
    same.BidPrice1 = 2979;
    ref->onPrice(same);
    EXPECT_EQ(stops.size(), 1u);

    // A booked deal runs it with the held quote: the new lot is in the close order.
    open("t2", kBuy, 1, 3000);
    ASSERT_EQ(stops.size(), 2u);
    // The 2 lots of the first trade plus the new one. The first stop closed nothing in the book,
    // so its lots are counted again.
    EXPECT_EQ(stops[1].orders[0].m_dTotalNum, 3);

    // A disabled account runs no test.
    TraderTestAccess::config(*sub).m_bEnable = false;
    ref->onPrice(quoteAt(2970));
    open("t3", kBuy, 1, 3000);
    EXPECT_EQ(stops.size(), 2u);
}

TEST_F(StopLossTest, AFailureInsideIsSwallowedAndTheDealIsStillReported) {
    addEntry(20);
    // The quote comes before there is a position, so nothing fires yet. It is held by the book,
    // and the trade at 3000 below is checked against it: a loss of 30 over a limit of 20.
    ref->onPrice(quoteAt(2970));
    // A receiver that asks for a sub-account the client does not know gets an exception.
    client->sigStopLoss.connect([this](const CAccountInfo&, const std::vector<CFtPlaceOrderParam>&, bool) {
        // The exception is thrown while the signal is being fired, so it travels back into the
        // check that fired it. The receiver from SetUp was connected earlier and has already
        // recorded the stop, which is why stops still counts it.
        client->getPositionStatics("nobody");
    });
    int statics = 0;
    client->sigPositionStatics.connect([&](std::shared_ptr<CFtPositionStatics>) { ++statics; });
    const int postsBefore = accountPosts;
    logtest::Tail log("std.log");
    open("t1", kBuy, 1, 3000);
    EXPECT_EQ(stops.size(), 1u);
    // The failed check costs the deal none of its own reports: the position statistic and the
    // account are each posted once, and the failure is left in the log with the sub-account and
    // the instrument.
    EXPECT_EQ(statics, 1);
    EXPECT_EQ(accountPosts, postsBefore + 1);
    const std::string lines = log.next();
    EXPECT_NE(lines.find("stop loss check of [s1] on rb2405 failed"), std::string::npos) << lines;

    // The price path holds up in the same way: the stop fires and fails again, and the account is
    // posted once more.
    ref->onPrice(quoteAt(2960));
    EXPECT_EQ(stops.size(), 2u);
    EXPECT_EQ(accountPosts, postsBefore + 2);
}

TEST_F(StopLossTest, EmptyEntriesOfTheBookAreSkipped) {
    open("t1", kBuy, 1, 3000);
    addEntry(20);
    // Three kinds of gap are planted: a side without a statistic, a task id without a task, and a
    // task without a record. The long position at a loss of 30 must still get its stop past them.
    TraderTestAccess::positionStatics(*ref)[{kSell, kHedge}] = nullptr;
    TraderTestAccess::tasks(*ref)[9] = nullptr;
    TraderTestAccess::tasks(*ref)[10] = std::make_shared<fakes::ScriptedTask>(nullptr);
    sub->checkStopLoss(quoteAt(2970), ref);
    EXPECT_EQ(stops.size(), 1u);
    // The planted tasks are taken out before TearDown goes on to work with the book.
    TraderTestAccess::tasks(*ref).clear();
}

// ---- Task stops.

TEST_F(StopLossTest, TaskStopTable) {
    // One row is a task, the entry's maximum loss and a last price. Only opening tasks that are
    // neither finished, aborted nor being cancelled can be stopped.
    struct Case {
        const char* name;
        EOperationType operation;
        ETaskStatus status;
        double price;
        double singleFloat;
        double maxLoss;
        double last;
        bool stopped;
    };
    // The limit of a buy is price + float - max loss: 3000 + 2 - 10 = 2992, and the last price
    // must be below it. For a sell it is 3000 - 2 + 10 = 3008, and the price must be above.
    // Equality does not stop a task, whereas a position is closed at exactly its loss. A maximum
    // loss of 0 also differs: it is a valid limit here and switches the position stop off. With an
    // unset float the limits are 2990 and 3010.
    const Case cases[] = {
        {"paused buy below", OPT_OPEN_LONG, TASK_PAUSED, 3000, 2, 10, 2991.99, true},
        {"paused buy at", OPT_OPEN_LONG, TASK_PAUSED, 3000, 2, 10, 2992, false},
        {"running buy-open-close-first", OPT_OPEN_LONG_CLOSE_TODAY_FIRST, TASK_RUNNING, 3000, 2, 10, 2900, true},
        {"sell above", OPT_OPEN_SHORT, TASK_WAITING, 3000, 2, 10, 3008.01, true},
        {"sell at", OPT_OPEN_SHORT, TASK_WAITING, 3000, 2, 10, 3008, false},
        {"closing task", OPT_CLOSE_TODAY_LONG, TASK_PAUSED, 3000, 2, 10, 2000, false},
        {"cancelling", OPT_OPEN_LONG, TASK_CANCELLING, 3000, 2, 10, 2000, false},
        {"finished", OPT_OPEN_LONG, TASK_FINISHED, 3000, 2, 10, 2000, false},
        {"aborted", OPT_OPEN_LONG, TASK_ABNORMAL, 3000, 2, 10, 2000, false},
        {"last price unset", OPT_OPEN_SHORT, TASK_RUNNING, 3000, 2, 10, kUnset, false},
        {"negative max loss", OPT_OPEN_LONG, TASK_RUNNING, 3000, 2, -1, 2000, false},
        {"max loss 0 is taken", OPT_OPEN_LONG, TASK_RUNNING, 3000, 0, 0, 2999, true},
        // Without an order price there is nothing to lose from.
        {"buy, price unset", OPT_OPEN_LONG, TASK_RUNNING, kUnset, 2, 10, 2000, false},
        {"sell, price unset", OPT_OPEN_SHORT, TASK_RUNNING, kUnset, 2, 10, 4000, false},
        // An unset float counts as 0.
        {"buy, float unset, above", OPT_OPEN_LONG, TASK_RUNNING, 3000, kUnset, 10, 2995, false},
        {"buy, float unset, below", OPT_OPEN_LONG, TASK_RUNNING, 3000, kUnset, 10, 2989.99, true},
        {"sell, float unset, below", OPT_OPEN_SHORT, TASK_RUNNING, 3000, kUnset, 10, 3005, false},
        {"sell, float unset, above", OPT_OPEN_SHORT, TASK_RUNNING, 3000, kUnset, 10, 3010.01, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFtInstrumentStopLoss setting;
        setting.m_dMaxLoss = c.maxLoss;
        EXPECT_EQ(stopLoss().isTaskStopped(setting, quoteAt(c.last), *taskRecord(1, c.operation, c.status, c.price,
                                                                                  c.singleFloat)),
                  c.stopped);
    }
}

TEST_F(StopLossTest, AStoppedTaskIsReportedWithItsRecordAndLogged) {
    // With the maximum loss of 10 set below, task 7 stops under 3000 + 2 - 10 = 2992 and task 9
    // over 2985 - 2 + 10 = 2993. Task 8 closes a position and so is not stopped by any of the
    // prices used.
    ref->createTask(taskRecord(7, OPT_OPEN_LONG, TASK_PAUSED, 3000, 2));
    ref->createTask(taskRecord(8, OPT_CLOSE_TODAY_LONG, TASK_PAUSED, 3000, 2));
    ref->createTask(taskRecord(9, OPT_OPEN_SHORT, TASK_RUNNING, 2985, 2));
    ref->onPrice(quoteAt(2900));
    EXPECT_TRUE(taskStops.empty()) << "no entry for the instrument";

    // The entry's enabled flag is not read by the task stop.
    addEntry(10, false);
    // 2992 is exactly the limit of task 7 and still under the 2993 of task 9, so neither stops.
    ref->onPrice(quoteAt(2992));
    EXPECT_TRUE(taskStops.empty());
    logtest::Tail log("std.log");
    // Half a point under the limit of task 7. The short task gains from a falling price and stays.
    ref->onPrice(quoteAt(2991.5));
    ASSERT_EQ(taskStops.size(), 1u);
    // The whole record is compared, not just the id: the receiver gets the task's own current
    // detail.
    EXPECT_EQ(taskStops[0], *tasks.at(7)->getTaskDetail());
    const std::string lines = log.next();
    EXPECT_NE(lines.find("Task 7 (open long) stop loss : realtime price 2991.50 < ( order price (3000.00 + 2.00 = ) "
                         "3002.00 - max loss 10.00 )"),
              std::string::npos);
    EXPECT_NE(lines.find("project p1, taskGroup 47, task 7 stop loss"), std::string::npos);

    // The short task stops above 2985 - 2 + 10.
    ref->onPrice(quoteAt(2994));
    // 2994 is above the limit of task 9 but also above that of task 7, so task 7 is not reported a
    // second time.
    ASSERT_EQ(taskStops.size(), 2u);
    EXPECT_EQ(taskStops[1].m_nTaskId, 9);
    EXPECT_NE(log.next().find("Task 9 (open short) stop loss : realtime price 2994.00 > ( order price (2985.00 - 2.00 "
                              "= ) 2983.00 + max loss 10.00 )"),
              std::string::npos);
    EXPECT_TRUE(stops.empty()) << "a disabled entry stops no position";
}

}  // namespace
}  // namespace accountbook
