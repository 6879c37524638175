// Valuation of the instrument book: quotes, the rebuild's costs and close profit, and the arrival
// of commission rates.
#include "BookingFixture.h"

namespace booking {
namespace {

using ValuationTest = BookFixture;

// A quote whose last price has not moved is stored but neither values the positions nor signals
// anything.
TEST_F(ValuationTest, UnmovedLastPriceOnlyRefreshesTheStoredQuote) {
    book->initPositions({heldPosition("1", kBuy, 2, kToday, 100)});
    book->onPrice(quoteAt(105));
    EXPECT_DOUBLE_EQ(100, dynamics().m_dPositionProfit);  // 2 x 10 x 5
    EXPECT_DOUBLE_EQ(2100, dynamics().m_dInstrumentValue);
    clearFired();

    // Bid, ask and volume differ from the stored quote while the last price stays at 105, so an
    // exact repeat cannot explain the result.
    CFtPriceData same = quoteAt(105);
    same.BidPrice1 = 104;
    same.AskPrice1 = 106;
    same.Volume = 77;
    book->onPrice(same);
    EXPECT_TRUE(fired.empty());
    EXPECT_DOUBLE_EQ(100, dynamics().m_dPositionProfit);
    EXPECT_EQ(104, book->getLatestQuote()->BidPrice1);
    EXPECT_EQ(106, book->getLatestQuote()->AskPrice1);
    EXPECT_EQ(77, book->getLatestQuote()->Volume);

    // A move to 103 gives 2 x 10 x 3 = 60. The list was not cleared since the unmoved quote, so
    // the single account event covers both quotes.
    book->onPrice(quoteAt(103));
    EXPECT_DOUBLE_EQ(60, dynamics().m_dPositionProfit);
    EXPECT_EQ(std::vector<std::string>{"account"}, fired);
}

TEST_F(ValuationTest, NoInstrumentOrNoLastPriceValuesNothing) {
    book->initPositions({heldPosition("1", kBuy, 2, kToday, 100)});
    book->onPrice(quoteAt(105));
    // Makes sure there is a profit to lose; otherwise the zeros below would prove nothing.
    ASSERT_NE(0, dynamics().m_dPositionProfit);
    // Without a last price the figures go back to 0 instead of keeping those of the quote before.
    book->onPrice(quoteAt(utils::kUnsetDouble));
    EXPECT_EQ(0, dynamics().m_dPositionProfit);
    EXPECT_EQ(0, dynamics().m_dInstrumentValue);

    // With no instrument there is no multiple to value by, so positions, a deal and a quote are
    // all accepted but leave the amounts at 0.
    makeInstrumentBook(nullptr);
    book->initPositions({heldPosition("1", kBuy, 2, kToday, 100)});
    book->onDeal(trade("2", kBuy, '0', 1, 100));
    book->onPrice(quoteAt(105));
    EXPECT_EQ(0, dynamics().m_dPositionProfit);
    EXPECT_EQ(0, dynamics().m_dInstrumentValue);
    EXPECT_EQ(0, book->getDeals().begin()->second->m_dTradeAmount);
}

// Expected volumes and costs of one side for a single position of 3 contracts, by the day it was
// opened.
struct CostCase {
    const char* openDate;
    int todayVolume, historyVolume;
    double todayOpen, todayPosition, historyOpen, historyPosition;
};

// With a multiple of 10, opening at 100 costs 3 x 100 x 10 = 3000. Yesterday's position is carried
// at the last settlement of 110, hence 3300, while today's ignores that price and stays at 3000.
TEST_F(ValuationTest, StatisticCostsFromOpenAndLastSettlementPrices) {
    const CostCase cases[] = {
        {kYesterday, 0, 3, 0, 0, 3000, 3300},
        {kToday, 3, 0, 3000, 3000, 0, 0},
    };
    for (const CostCase& c : cases) {
        SCOPED_TRACE(c.openDate);
        // A new book for each case, so that the position of the first does not add to the second.
        makeInstrumentBook(instrument);
        book->initPositions({heldPosition("1", kBuy, 3, c.openDate, 100, 110)});
        const CFtPositionStatics& s = *side(kBuy);
        EXPECT_EQ(c.todayVolume, s.m_nTodayPosition);
        EXPECT_EQ(c.historyVolume, s.m_nHistoryPosition);
        EXPECT_DOUBLE_EQ(c.todayOpen, s.m_dTodayOpenCost);
        EXPECT_DOUBLE_EQ(c.todayPosition, s.m_dTodayPositionCost);
        EXPECT_DOUBLE_EQ(c.historyOpen, s.m_dHistoryOpenCost);
        EXPECT_DOUBLE_EQ(c.historyPosition, s.m_dHistoryPositionCost);
    }
}

// A position with no volume left adds nothing to position, cost or margin. Its profit is the close
// amount less the open value: 2240 - 2 x 10 x 100 = 240.
TEST_F(ValuationTest, ClosedPositionAddsOnlyItsCloseProfit) {
    PositionDetail closed = heldPosition("1", kBuy, 0, kToday, 100);
    closed.CloseVolume = 2;
    closed.CloseAmount = 2 * 10 * 112;  // closed at 112: 240 profit
    book->initPositions({closed, heldPosition("2", kSell, 1, kToday, 100)});
    const CFtPositionStatics& s = *side(kBuy);
    EXPECT_DOUBLE_EQ(240, s.m_dClostFloat);
    EXPECT_DOUBLE_EQ(240, dynamics().m_dCloseProfit);
    EXPECT_EQ(0, s.m_nTodayPosition);
    EXPECT_EQ(0, s.m_dTodayOpenCost);
    EXPECT_EQ(0, s.m_dMargin);
    EXPECT_DOUBLE_EQ(100, dynamics().m_dCurrMargin);  // the short one only
}

TEST_F(ValuationTest, CommissionRateArrivalRecountsDealsAndStatistics) {
    auto& rates = *instrument->m_spCommission;
    // A default record yields no fee, so the deals are booked with a commission of 0 until the
    // rates arrive.
    rates = CommissionRateDetail();
    book->onDeal(trade("1", kBuy, '0', 2, 100));
    book->onDeal(trade("2", kBuy, '0', 6, 104));
    book->onDeal(trade("3", kSell, '3', 4, 110));
    EXPECT_EQ(0, dynamics().m_dCommission);

    rates.OpenRatioByMoney = 0.0001;
    rates.CloseTodayRatioByMoney = 0.0002;
    // The other ratios are set to 0 so that the fees come from the two money ratios alone.
    rates.OpenRatioByVolume = rates.CloseTodayRatioByVolume = rates.CloseRatioByMoney = rates.CloseRatioByVolume = 0;
    clearFired();
    // Fees are worked out again for deals already booked: 2000 x 0.0001 = 0.2, 6240 x 0.0001 =
    // 0.624 and 4400 x 0.0002 = 0.88.
    book->onCommissionRateUpdated();

    EXPECT_EQ(3u, count("deal"));
    EXPECT_EQ("account", fired.back());
    // The last two parts of a key are the direction and the offset as character codes: 48 is '0',
    // and the 51 below is the '3' given to the closing deal.
    const std::string openKey = mainAccount().toKey() + "____rb2405____48____48";
    const std::string closeKey = mainAccount().toKey() + "____rb2405____49____51";
    EXPECT_EQ(2, dealStaticsOut[openKey].m_nTimes);
    EXPECT_EQ(8, dealStaticsOut[openKey].m_nVolume);
    // The average is weighted by volume: (2 x 100 + 6 x 104) / 8 = 103.
    EXPECT_DOUBLE_EQ(103, dealStaticsOut[openKey].m_dPrice);
    EXPECT_DOUBLE_EQ(0.2 + 0.624, dealStaticsOut[openKey].m_dFee);
    EXPECT_EQ(1, dealStaticsOut[closeKey].m_nTimes);
    EXPECT_DOUBLE_EQ(0.88, dealStaticsOut[closeKey].m_dFee);
    EXPECT_DOUBLE_EQ(0.2 + 0.624 + 0.88, dynamics().m_dCommission);
    for (const auto& entry : book->getDeals()) EXPECT_LT(0, entry.second->m_dComssion);
}

TEST_F(ValuationTest, CommissionRateIsBookedBeforeTheClientSignalsIt) {
    auto& rates = *instrument->m_spCommission;
    rates.OpenRatioByMoney = utils::kUnsetDouble;
    book->onDeal(trade("1", kBuy, '0', 2, 100));
    ASSERT_EQ(0, owner->getAccountDetail()->m_dCommission);

    // Start values that no fee can have, so a handler that is never called fails the test.
    double feeSeen = -1, commissionSeen = -1;
    // Reads the fee and the account while the signal is being sent, which shows what a listener
    // finds at that moment.
    client->sigCommissionRate.connect([&](const CAccountInfo&, std::shared_ptr<CommissionRateDetail>) {
        fired.push_back("commissionRate");
        feeSeen = book->getDealStatics().begin()->second->m_dFee;
        commissionSeen = owner->getAccountDetail()->m_dCommission;
    });
    rates.OpenRatioByMoney = 0.0001;
    clearFired();
    // Goes through the client rather than the book, because the order between the book's work and
    // the client's signal is what is tested.
    client->onCommissionRateUpdated(kInstrument, instrument->m_spCommission);
    EXPECT_DOUBLE_EQ(0.2, feeSeen);
    EXPECT_DOUBLE_EQ(0.2, commissionSeen);
    EXPECT_EQ((std::vector<std::string>{"dealStatics", "deal", "account", "commissionRate"}), fired);
}

}  // namespace
}  // namespace booking
