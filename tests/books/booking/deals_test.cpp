// Booking of trades into the instrument book: the closing walk, duplicates, deal statistics,
// forced closes, position adjustments, the initial lists, and a random sequence against a plain
// model of the volumes.
#include <algorithm>
#include <random>
#include <tuple>

#include "BookingFixture.h"
#include "FakeScriptedTask.h"
#include "LogCapture.h"

namespace booking {
namespace {

using DealsTest = BookFixture;

// One closing trade against a given set of positions. The positions go in through the initial
// list, so the profit and the deal count of a case come from the closing trade alone.
struct CloseCase {
    const char* name;
    std::vector<PositionDetail> held;
    DealDetail close;
    // Volume left per (trade id, open date).
    std::vector<std::tuple<std::string, std::string, int>> left;
    // Expected on the deal and also in the book's running total. The two agree because each case
    // has a new book with a single closing trade.
    double dealCloseProfit;
    const char* logged;  // the error line, or empty
};

TEST_F(DealsTest, ClosingWalksThePositionsOfTheRightKindInKeyOrder) {
    // A sell closes long positions and a buy short ones; the offset picks which. '3' takes
    // today's, '4' the history, '1' the history and then today's. In the first case 5 lots take 2
    // from trade 1 and 3 of the 4 from trade 2. In the last one only 3 history lots exist, so 5 -
    // 3 = 2 are left over.
    const std::vector<CloseCase> cases = {
        {"close today takes the lower trade id first; shorts and the history stay",
         {heldPosition("1", kBuy, 2, kToday, 100), heldPosition("2", kBuy, 4, kToday, 100),
          heldPosition("3", kSell, 2, kToday, 100), heldPosition("4", kBuy, 2, kYesterday, 95)},
         trade("c1", kSell, '3', 5, 110),
         {{"1", kToday, 0}, {"2", kToday, 1}, {"3", kToday, 2}, {"4", kYesterday, 2}},
         // (110 - 100) x 10 per contract, 2 + 3 contracts.
         500, ""},
        {"key order is text order: trade id 10 before 9",
         {heldPosition("9", kBuy, 2, kToday, 100), heldPosition("10", kBuy, 2, kToday, 100)},
         trade("c2", kSell, '3', 3, 100),
         {{"10", kToday, 0}, {"9", kToday, 1}},
         0, ""},
        {"offset 1 takes the history first, then today's",
         {heldPosition("1", kBuy, 2, kToday, 100), heldPosition("5", kBuy, 3, kYesterday, 90, 100)},
         trade("c3", kSell, '1', 4, 110),
         {{"5", kYesterday, 0}, {"1", kToday, 1}},
         // History from the last settlement 100: 3 x 100; today from 100: 1 x 100.
         400, ""},
        {"offset 4 never touches today's; the surplus is logged",
         {heldPosition("1", kBuy, 2, kToday, 100), heldPosition("5", kBuy, 3, kYesterday, 90, 100)},
         trade("c4", kSell, '4', 5, 110),
         {{"5", kYesterday, 0}, {"1", kToday, 2}},
         300, "calc position error, rb2405, 2"},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new book per case, so that positions, deals and profit of the previous case do not
        // enter the sums.
        makeInstrumentBook(instrument);
        book->initPositions(c.held);
        // Loading the positions may fire signals of its own; they are dropped so that the counts
        // below belong to the trade.
        clearFired();
        logtest::Tail log("std.log");

        const auto deal = book->onDeal(c.close);
        ASSERT_TRUE(deal);
        for (const auto& [tradeId, openDate, volume] : c.left) {
            const int direction = tradeId == "3" ? kSell : kBuy;
            // A position that was closed down to 0 stays in the book under its key, so it must
            // still be found here.
            ASSERT_TRUE(position(tradeId, direction, openDate)) << tradeId;
            EXPECT_EQ(volume, position(tradeId, direction, openDate)->m_nVolume) << tradeId;
        }
        EXPECT_DOUBLE_EQ(c.dealCloseProfit, deal->m_dCloseProfit);
        EXPECT_DOUBLE_EQ(c.dealCloseProfit, dynamics().m_dCloseProfit);
        const std::string text = log.next();
        if (*c.logged)
            EXPECT_NE(std::string::npos, text.find(c.logged)) << text;
        else
            EXPECT_EQ(std::string::npos, text.find("calc position error")) << text;
        // Booked in full whatever was closed: the deal, its statistic and the account update.
        EXPECT_EQ(1u, book->getDeals().size());
        ASSERT_EQ(1u, book->getDealStatics().size());
        // The statistic counts the volume of the trade, not what was closed: in the last case 5,
        // although only 3 lots were taken off.
        EXPECT_EQ(c.close.Volume, book->getDealStatics().begin()->second->m_nVolume);
        EXPECT_EQ(1u, count("deal"));
        EXPECT_EQ("account", fired.back());
    }
}

TEST_F(DealsTest, TradeGoesToTheFirstUnfinishedTaskThatClaimsIt) {
    fakes::ScriptedTaskFactory tasks;
    // Set before the first createTask, so that the book gets scripted tasks whose calls can be
    // counted.
    TraderTestAccess::setTaskFactory(client, tasks.factory());
    // Every task would claim any trade, which leaves only the status and the order of the tasks to
    // decide who gets it.
    tasks.onCreate = [](fakes::ScriptedTask& t) { t.claimDeal = [](const auto&) { return true; }; };
    for (const auto& [id, status] : {std::make_pair(1, TASK_FINISHED), std::make_pair(2, TASK_RUNNING),
                                     std::make_pair(3, TASK_RUNNING)}) {
        auto record = std::make_shared<CFtTaskDetail>();
        record->m_accountInfo = mainAccount();
        record->m_nTaskId = id;
        record->m_eStatus = status;
        record->m_param.m_eOperationType = OPT_OPEN_LONG;
        record->m_param.m_ePriceType = PRICE_FIXED;
        record->m_param.m_dPrice = 100;
        record->m_param.m_nHedgeFlag = kSpeculation;
        record->m_param.m_dTotalNum = 5;
        ASSERT_TRUE(book->createTask(record));
    }
    const auto deal = book->onDeal(trade("1", kBuy, '0', 2, 100));
    ASSERT_TRUE(deal);
    // The task id is written before the deal is reported, so both the returned record and the one
    // in the signal carry it.
    EXPECT_EQ(2, deal->m_nTaskId);
    EXPECT_EQ(2, dealsOut.begin()->second.m_nTaskId);
    auto asked = [&tasks](int id) {
        const auto& calls = tasks.task(id)->calls;
        return std::count(calls.begin(), calls.end(), "onDeal");
    };
    // Task 1 is finished and is not asked. Task 2 claims the trade, which ends the search before
    // task 3.
    EXPECT_EQ(0, asked(1));
    EXPECT_EQ(1, asked(2));
    EXPECT_EQ(0, asked(3));
    // The rebuild recomputes what the two unfinished opening tasks freeze: 5 x 100 x 10 x 10% each.
    EXPECT_DOUBLE_EQ(1000, dynamics().m_dTaskFrozenMargin);
    // Two tasks of 5 x 100 x 10 x 1/10000 = 0.5 each. The 2 lots already traded do not lower it,
    // because the scripted task leaves its record as it was.
    EXPECT_DOUBLE_EQ(1.0, dynamics().m_dTaskFrozenCommission);
}

TEST_F(DealsTest, TheSameTradeTwiceBooksOnce) {
    ASSERT_TRUE(book->onDeal(trade("1", kBuy, '0', 2, 100)));
    clearFired();
    // A trade already booked gives null and fires nothing, not even an account update, so a
    // repeated report cannot count volume or fee twice.
    EXPECT_FALSE(book->onDeal(trade("1", kBuy, '0', 2, 100)));
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(2, side(kBuy)->m_nTodayPosition);
    EXPECT_EQ(1u, book->getDeals().size());
}

TEST_F(DealsTest, OpeningTradeBooksPositionStatisticsAndMoney) {
    const auto deal = book->onDeal(trade("7", kBuy, '0', 2, 100));
    ASSERT_TRUE(deal);
    // 2 x 100 x 10 x 1/10000.
    EXPECT_DOUBLE_EQ(0.2, deal->m_dComssion);
    // The traded amount is volume x price x multiplier: 2 x 100 x 10.
    EXPECT_DOUBLE_EQ(2000, deal->m_dTradeAmount);

    const auto p = position("7");
    ASSERT_TRUE(p);
    // The key is made of the account key, the instrument twice, the open date, the trade id and
    // the direction. The direction is written as a number, so '0' appears as 48.
    EXPECT_EQ(mainAccount().toKey() + "____rb2405____rb2405____20240105____7____48", p->m_strTagKey);
    // 2 x 100 x 10 at a margin rate of 10%. With this one position the book's current margin is
    // the same figure.
    EXPECT_DOUBLE_EQ(200, p->m_dMargin);
    EXPECT_DOUBLE_EQ(200, dynamics().m_dCurrMargin);
    EXPECT_DOUBLE_EQ(0.2, dynamics().m_dCommission);

    // The first trade of (instrument, direction, offset) makes its statistic; a second one
    // weights the price by volume.
    const std::string staticsKey = mainAccount().toKey() + "____rb2405____48____48";
    // Direction and offset are both '0' here, hence 48 twice. Trades that share account,
    // instrument, direction and offset add up in one record.
    ASSERT_EQ(1u, dealStaticsOut.count(staticsKey));
    EXPECT_EQ(1, dealStaticsOut[staticsKey].m_nTimes);
    EXPECT_EQ(2, dealStaticsOut[staticsKey].m_nVolume);
    EXPECT_DOUBLE_EQ(100, dealStaticsOut[staticsKey].m_dPrice);
    book->onDeal(trade("8", kBuy, '0', 6, 104));
    EXPECT_EQ(2, dealStaticsOut[staticsKey].m_nTimes);
    // (2 x 100 + 6 x 104) / 8 = 824 / 8 = 103; a plain mean of the two prices would give 102.
    EXPECT_DOUBLE_EQ(103, dealStaticsOut[staticsKey].m_dPrice);
    // The second trade adds 6 x 104 x 10 x 1/10000 = 0.624 to the first one's 0.2.
    EXPECT_DOUBLE_EQ(0.2 + 0.624, dealStaticsOut[staticsKey].m_dFee);

    // The moved side's statistic is posted, then the account.
    EXPECT_EQ(8, positionStaticsOut.begin()->second.m_nTodayPosition);
    EXPECT_EQ(8, positionStaticsOut.begin()->second.m_nOpenVolume);
    EXPECT_EQ("account", fired.back());
}

TEST_F(DealsTest, TradeOfNoVolumeOpensNothingAndKeepsThePrice) {
    book->onDeal(trade("1", kBuy, '0', 0, 100));
    EXPECT_TRUE(book->getPositions().empty());
    ASSERT_EQ(1u, book->getDealStatics().size());
    const auto& s = *book->getDealStatics().begin()->second;
    // A mean weighted by volume has no value over 0 lots, so the price keeps its starting 0. The
    // trade itself still counts as one.
    EXPECT_EQ(0, s.m_dPrice);
    EXPECT_EQ(1, s.m_nTimes);
}

TEST_F(DealsTest, OpeningTradeBeforeItsMarginRateStillBooksThePosition) {
    instrument = rebar(false);
    // The book made in SetUp holds the instrument with rates, so a new one is needed. The signal
    // receivers hang on the client and stay connected.
    makeInstrumentBook(instrument);
    // The quote comes before the trade because the new position takes its last settlement price 99
    // and settlement price 100.5 from it.
    book->onPrice(quoteAt(101, 99, 100.5));
    ASSERT_TRUE(book->onDeal(trade("1", kSell, '0', 3, 100)));
    const auto p = position("1", kSell);
    ASSERT_TRUE(p);
    EXPECT_EQ(3, p->m_nVolume);
    EXPECT_EQ(mainAccount().toKey() + "____rb2405____rb2405____20240105____1____49", p->m_strTagKey);
    EXPECT_DOUBLE_EQ(99, p->m_dLastSettlementPrice);
    EXPECT_DOUBLE_EQ(100.5, p->m_dSettlementPrice);
    // Without a rate the margin is unknown rather than 0. It is left out of the account's sum,
    // which would otherwise take in the largest double.
    EXPECT_TRUE(utils::isUnset(p->m_dMargin));
    EXPECT_EQ(0, dynamics().m_dCurrMargin);
    EXPECT_EQ(3, side(kSell)->m_nTodayPosition);

    // The rate arrives: the position, its statistic and the account's margin follow.
    auto& row = *instrument->m_vMargins[0];
    // The position is short, so the short ratios are the ones it waits for. They are written into
    // the instrument's own row; the book learns of them only through onMarginRateUpdated.
    row.ShortMarginRatioByMoney = 0.1;
    row.ShortMarginRatioByVolume = 0;
    clearFired();
    book->onMarginRateUpdated();
    // 3 x 100 x 10 x 0.1 = 300, from the open price and not the last price 101. The pointer
    // fetched before the update shows the new margin, so the record is changed in place.
    EXPECT_DOUBLE_EQ(300, p->m_dMargin);
    EXPECT_DOUBLE_EQ(300, side(kSell)->m_dMargin);
    EXPECT_DOUBLE_EQ(300, dynamics().m_dCurrMargin);
    EXPECT_EQ(1u, count("position"));
    EXPECT_EQ(1u, count("positionStatics"));
    EXPECT_DOUBLE_EQ(300, owner->getAccountDetail()->m_dCurrMargin);
    EXPECT_EQ("account", fired.back());
}

TEST_F(DealsTest, ForcedCloseBooksWhatTheBookCanClose) {
    // No statistic of the closed side yet: nothing.
    EXPECT_EQ(0, book->forceClose(trade("f0", kSell, '1', 2, 100)));
    EXPECT_TRUE(book->getDeals().empty());

    book->initPositions({heldPosition("1", kBuy, 3, kYesterday, 100), heldPosition("2", kBuy, 4, kToday, 100)});
    // For offset '1' the closable volume here is the 3 history lots alone, although a trade with
    // that offset booked through onDeal goes on to today's lots.
    EXPECT_EQ(3, book->getClosableVolume('1', kSell, kSpeculation));
    EXPECT_EQ(4, book->getClosableVolume('3', kSell, kSpeculation));
    EXPECT_EQ(0, book->getClosableVolume('3', kBuy, kSpeculation));  // no short statistic: not created
    EXPECT_FALSE(side(kSell));

    // The trade asks for 5 and is cut to the 3 closable lots before booking. The recorded deal
    // therefore has volume 3, and nothing is left over that could reach today's 4 lots.
    EXPECT_EQ(3, book->forceClose(trade("f1", kSell, '1', 5, 100)));
    ASSERT_EQ(1u, book->getDeals().size());
    EXPECT_EQ(3, book->getDeals().begin()->second->m_nVolume);
    EXPECT_EQ(0, position("1", kBuy, kYesterday)->m_nVolume);
    EXPECT_EQ(4, position("2")->m_nVolume);
    // The part booked under the trade's key: the trade again books nothing.
    EXPECT_EQ(0, book->forceClose(trade("f1", kSell, '1', 5, 100)));
}

TEST_F(DealsTest, AdjustmentCopiesOrGrowsAndTakesOff) {
    CFtPositionAdjust adjust;
    adjust.m_strInstrumentID = kInstrument;
    adjust.m_nDirection = kBuy;
    adjust.m_nHedgeFlag = kSpeculation;
    adjust.m_bIsToday = true;

    // Add 3: A (2, not held) is copied, B (5, held with 4) grows by 1.
    book->initPositions({heldPosition("B", kBuy, 4, kToday, 100)});
    CAccountInfo other = mainAccount();
    // The source positions belong to another sub-account, so their keys differ from this book's. A
    // copy that kept its old account would show up in the key checks below.
    other.m_strSubAccount = "main";
    auto a = std::make_shared<CFtPositionDetail>();
    convertPositionDetail(heldPosition("A", kBuy, 2, kToday, 100), *a, other);
    auto b = std::make_shared<CFtPositionDetail>();
    convertPositionDetail(heldPosition("B", kBuy, 5, kToday, 100), *b, other);
    clearFired();
    adjust.m_nVolume = 3;
    // A gives 2 and B gives 5 - 4 = 1, which makes the 3 asked for. The return value is the volume
    // moved.
    EXPECT_EQ(3, book->adjustPosition(adjust, {a, b}));
    EXPECT_EQ(2, position("A")->m_nVolume);
    EXPECT_EQ(5, position("B")->m_nVolume);
    // The copy is this account's own record.
    EXPECT_EQ(mainAccount().toKey(), position("A")->m_accountInfo.toKey());
    EXPECT_EQ(mainAccount().toKey() + "____rb2405____rb2405____20240105____A____48", position("A")->m_strTagKey);
    // The 4 lots held at first plus the 3 added.
    EXPECT_EQ(7, side(kBuy)->m_nTodayPosition);
    EXPECT_EQ(2u, count("position"));
    EXPECT_EQ("account", fired.back());

    // Take 3 off own positions of 2 and 4: 0 and 3 remain.
    makeInstrumentBook(instrument);
    book->initPositions({heldPosition("1", kBuy, 2, kToday, 100), heldPosition("2", kBuy, 4, kToday, 100),
                         heldPosition("3", kBuy, 9, kYesterday, 100)});
    // A negative volume takes lots off the book's own positions, so no source list is needed.
    // Trade 1 gives its 2 lots and trade 2 the remaining one; the result is again the positive
    // volume moved. The 9 older lots stay because the adjustment is for today's.
    adjust.m_nVolume = -3;
    EXPECT_EQ(3, book->adjustPosition(adjust, {}));
    EXPECT_EQ(0, position("1")->m_nVolume);
    EXPECT_EQ(3, position("2")->m_nVolume);
    EXPECT_EQ(9, position("3", kBuy, kYesterday)->m_nVolume);

    adjust.m_nVolume = 0;
    // A volume of 0 changes nothing even when source positions are given: today's lots stay at 0 +
    // 3.
    EXPECT_EQ(0, book->adjustPosition(adjust, {a, b}));
    EXPECT_EQ(3, side(kBuy)->m_nTodayPosition);
}

TEST_F(DealsTest, InitialListsKeepTheFirstRecordAndTouchNothingElse) {
    // The rate row lacks the long by-money ratio and both short ratios: the positions fill only
    // those; hedge flag 4 has no row and is skipped.
    auto& row = *instrument->m_vMargins[0];
    row.LongMarginRatioByMoney = utils::kUnsetDouble;
    // Already known, so it must survive the 0 that the long position brings for the same ratio.
    row.LongMarginRatioByVolume = 5;
    row.ShortMarginRatioByMoney = row.ShortMarginRatioByVolume = utils::kUnsetDouble;
    PositionDetail longOne = heldPosition("1", kBuy, 2, kYesterday, 100);
    longOne.MarginRateByMoney = 0.12;
    longOne.MarginRateByVolume = 0;
    // The same key with another volume: it must be dropped, neither replacing the 2 lots nor
    // adding to them.
    PositionDetail again = longOne;
    again.Volume = 9;
    PositionDetail shortOne = heldPosition("2", kSell, 1, kYesterday, 100);
    shortOne.MarginRateByMoney = 0.15;
    shortOne.MarginRateByVolume = 1;
    PositionDetail hedged = heldPosition("3", kSell, 1, kYesterday, 100);
    hedged.HedgeFlag = '4';
    book->initPositions({longOne, again, shortOne, hedged});
    EXPECT_EQ(2, position("1", kBuy, kYesterday)->m_nVolume);
    EXPECT_EQ(0.12, row.LongMarginRatioByMoney);
    EXPECT_EQ(5, row.LongMarginRatioByVolume);
    EXPECT_EQ(0.15, row.ShortMarginRatioByMoney);
    EXPECT_EQ(1, row.ShortMarginRatioByVolume);
    // Only the first record is counted: 2, not 9 or 11.
    EXPECT_EQ(2, side(kBuy)->m_nHistoryPosition);

    // Deals: a repeated key keeps the first; only opening deals count as open volume; positions
    // and tasks stay as they are.
    instrument->m_spCommission->CloseRatioByMoney = utils::kUnsetDouble;  // closing commission unknown
    clearFired();
    DealDetail open = trade("o1", kBuy, '0', 3, 100);
    DealDetail openAgain = open;
    openAgain.Volume = 8;
    book->initDeal({open, openAgain, trade("c1", kSell, '1', 2, 100)});
    ASSERT_EQ(2u, book->getDeals().size());
    for (const auto& entry : book->getDeals()) {
        const CFtDealDetail& d = *entry.second;
        EXPECT_EQ(d.m_nOffsetFlag == '0' ? 3 : 2, d.m_nVolume);
        // The opening deal costs 3 x 100 x 10 x 1/10000 = 0.3. The closing one has no known ratio
        // and is charged 0, so that the unset value does not get into the commission total.
        EXPECT_DOUBLE_EQ(d.m_nOffsetFlag == '0' ? 0.3 : 0.0, d.m_dComssion);
    }
    EXPECT_EQ(3, side(kBuy)->m_nOpenVolume);
    EXPECT_EQ(0, side(kSell)->m_nOpenVolume);
    EXPECT_DOUBLE_EQ(0.3, dynamics().m_dCommission);
    EXPECT_EQ(2, position("1", kBuy, kYesterday)->m_nVolume);
    // The position with hedge flag '4' is held as well: having no rate row only keeps it from
    // filling in ratios.
    EXPECT_EQ(3u, book->getPositions().size());
    EXPECT_EQ(0u, count("position"));
    // One for the opening buy and one for the closing sell; the repeated deal adds none.
    EXPECT_EQ(2u, count("dealStatics"));
    // Loaded again: counted afresh, not on top of the last count.
    book->initDeal({open});
    EXPECT_EQ(3, side(kBuy)->m_nOpenVolume);
}

// A plain model of today's and history volumes per side under a random stream of trades.
TEST_F(DealsTest, RandomTradesLeaveTheVolumesOfAPlainModel) {
    // Two long positions with different open dates, 4 + 3 = 7 history lots, so that a close can
    // run across more than one record.
    book->initPositions({heldPosition("h1", kBuy, 4, kYesterday, 100), heldPosition("h2", kBuy, 3, "20240103", 100),
                         heldPosition("h3", kSell, 5, kYesterday, 100)});
    struct Side {
        int today = 0, history = 0;
    };
    std::map<int, Side> model;
    model[kBuy].history = 7;
    model[kSell].history = 5;

    // A fixed seed, and the raw numbers are reduced with % instead of a library distribution, so
    // each run sees the same trades and a failure can be repeated.
    std::mt19937 random(20240105);
    // The opening offset is listed twice, which gives it two chances in five, so that there are
    // lots for the closing trades to take.
    const int offsets[] = {'0', '0', '1', '3', '4'};
    for (int i = 0; i < 200; ++i) {
        const int direction = random() % 2 ? kBuy : kSell;
        const int offset = offsets[random() % 5];
        const int volume = 1 + static_cast<int>(random() % 4);
        // Each trade id is new, so none is refused as a repeat. A close that finds too few lots is
        // still booked, so the result must not be null in that case either. The price varies but
        // has no influence on the volumes.
        ASSERT_TRUE(book->onDeal(trade("t" + std::to_string(i), direction, offset, volume, 100 + i % 7)));
        if (offset == '0') {
            model[direction].today += volume;
            continue;
        }
        Side& closed = model[direction == kBuy ? kSell : kBuy];
        int left = volume;
        // Takes no more than there is. What remains in left at the end is dropped, just as a
        // surplus close changes no further position in the book.
        auto take = [&left](int& from) {
            const int v = std::min(left, from);
            from -= v;
            left -= v;
        };
        if (offset == '3') take(closed.today);
        if (offset == '4') take(closed.history);
        if (offset == '1') {
            take(closed.history);
            take(closed.today);
        }
    }
    for (int direction : {kBuy, kSell}) {
        SCOPED_TRACE(direction);
        ASSERT_TRUE(side(direction));
        EXPECT_EQ(model[direction].today, side(direction)->m_nTodayPosition);
        EXPECT_EQ(model[direction].history, side(direction)->m_nHistoryPosition);
    }
}

}  // namespace
}  // namespace booking
