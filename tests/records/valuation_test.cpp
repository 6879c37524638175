/*
 * Checks how margins, commissions, frozen order amounts and position values are worked out from an
 * instrument, a quote and a trade record. The small builders supply the inputs: rebar() gives the
 * contract multiplier and the ratios, quote() the prices, and position() and order() the records
 * to be valued. Most of the tested functions write into an output argument or into the record and
 * report success as a bool, so the tests look at both, including what is left behind after a
 * failure. Expected amounts are spelled out as products of multiplier, price, volume and ratio.
 * Each test builds its own inputs, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "records/Numeric.h"
#include "records/Valuation.h"

using namespace zaduviriv;

namespace {

// Stands for a price or rate that is not known. The valuation functions have to recognise it
// before calculating, as it is the largest double.
const double kUnsetValue = utils::kUnsetDouble;

// rb2405, 300 a contract; speculation margin 12% long, 10% short; commission by money only.
std::shared_ptr<CTraderInstrument> rebar(double longByVolume = 0) {
    auto i = std::make_shared<CTraderInstrument>("rb2405");
    // The multiplier lives in this detail, which has to be created here. The tests that want an
    // instrument without reference data use a bare CTraderInstrument instead.
    i->m_spDetail = std::make_shared<InstrumentDetail>();
    i->m_spDetail->VolumeMultiple = 300;
    // Only this first margin row gets ratios, and hedge flag '1' reads it. Hedge flag '2' finds
    // none set and fails in the table below.
    MarginRateDetail& m = *i->m_vMargins[0];
    m.LongMarginRatioByMoney = 0.12;
    m.LongMarginRatioByVolume = longByVolume;
    m.ShortMarginRatioByMoney = 0.1;
    m.ShortMarginRatioByVolume = 0;
    CommissionRateDetail& c = *i->m_spCommission;
    c.OpenRatioByMoney = 0.0001;
    c.OpenRatioByVolume = 0;
    c.CloseRatioByMoney = 0.00005;
    // A plain close also costs 1 a contract: one contract at 3500 gives 3500 * 300 * 0.00005 + 1 =
    // 53.5.
    c.CloseRatioByVolume = 1;
    // One contract closed today at 3500 costs 1050000 * 0.000023 = 24.15, the figure used in the
    // commission checks.
    c.CloseTodayRatioByMoney = 0.000023;
    c.CloseTodayRatioByVolume = 0;
    return i;
}

// Prices that are not passed stay unset, which lets a test leave out the previous settlement or
// the settlement price.
PriceSnapshot quote(double last, double preSettlement = kUnsetValue, double settlement = kUnsetValue) {
    auto q = std::make_shared<CFtPriceData>();
    q->LastPrice = last;
    q->PreSettlementPrice = preSettlement;
    q->SettlementPrice = settlement;
    return q;
}

CFtPositionDetail position(int direction, const std::string& openDate, int volume, double openPrice,
                           double lastSettlement) {
    CFtPositionDetail p;
    p.m_nHedgeFlag = '1';
    p.m_nDirection = direction;
    p.m_strOpenDate = openDate;
    // The trading day is fixed, so the open date alone decides the case: "20240105" is opened
    // today, "20240104" is a history position.
    p.m_strTradingDay = "20240105";
    p.m_nVolume = volume;
    p.m_dOpenPrice = openPrice;
    p.m_dLastSettlementPrice = lastSettlement;
    // The constructor leaves both closing members unset; zero says that nothing has been closed
    // yet.
    p.m_nCloseVolume = 0;
    p.m_dCloseAmount = 0;
    return p;
}

// The error number is unset by default, which is different from 0: an order carries an error only
// when a test passes one.
CFtOrderDetail order(int direction, const char* offset, int status, int submit, int errorId = utils::kUnsetInt) {
    CFtOrderDetail o;
    o.m_nDirection = direction;
    o.m_strCombOffsetFlag = offset;
    o.m_strCombHedgeFlag = "1";
    o.m_nOrderStatus = status;
    o.m_nOrderSubmitStatus = submit;
    o.m_nErrorID = errorId;
    // The frozen amounts come from this volume, as the original volume stays unset: 2 contracts at
    // 3500 give the 7000 in the expected values.
    o.m_nVolumeTotal = 2;
    o.m_dLimitPrice = 3500;
    return o;
}

}  // namespace

TEST(Valuation, MarginAndCommission) {
    const auto i = rebar();
    // The lambdas capture nothing so that they convert to plain function pointers; the instrument
    // therefore comes in as an argument. The long margin is 300 * 7000 * 0.12 = 252000, and a
    // by-volume ratio of 5 adds 5 * 2 = 10.
    const struct {
        const char* name;
        bool (*calc)(const InstrumentPtr&, double&);
        bool ok;
        // For a failing case this is what the output holds afterwards. The single calculations
        // leave the -1 alone, while the combined one has already put 0 there when it finds no
        // margin row.
        double expect;
    } cases[] = {
        {"long margin", [](const InstrumentPtr& i, double& o) { return calcMargin('1', i, '0', 2, o, 3500); }, true,
         300 * 7000 * 0.12},
        {"with a by-volume ratio", [](const InstrumentPtr&, double& o) { return calcMargin('1', rebar(5), '0', 2, o, 3500); },
         true, 300 * 7000 * 0.12 + 10},
        {"short margin", [](const InstrumentPtr& i, double& o) { return calcMargin('1', i, '1', 2, o, 3500); }, true,
         300 * 7000 * 0.1},
        {"hedge flag 4", [](const InstrumentPtr& i, double& o) { return calcMargin('4', i, '0', 2, o, 3500); }, false, -1},
        {"hedge flag 2 unset", [](const InstrumentPtr& i, double& o) { return calcMargin('2', i, '0', 2, o, 3500); }, false, -1},
        {"unset price", [](const InstrumentPtr& i, double& o) { return calcMargin('1', i, '0', 2, o, kUnsetValue); }, false, -1},
        {"close today", [](const InstrumentPtr& i, double& o) { return calcCommission('3', 1, o, 3500, i); }, true, 24.15},
        {"close", [](const InstrumentPtr& i, double& o) { return calcCommission('1', 1, o, 3500, i); }, true,
         3500 * 300 * 0.00005 + 1},
        {"open", [](const InstrumentPtr& i, double& o) { return calcCommission('0', 2, o, 3500, i); }, true,
         7000 * 300 * 0.0001},
        {"offset 7", [](const InstrumentPtr& i, double& o) { return calcCommission('7', 1, o, 3500, i); }, false, -1},
        {"margin and commission",
         [](const InstrumentPtr& i, double& o) { return calcMarginAndCommission('1', 3500, o, i, '0', 2); }, true,
         300 * 7000 * 0.12 + 7000 * 300 * 0.0001},
        {"margin and commission, no row",
         [](const InstrumentPtr& i, double& o) { return calcMarginAndCommission('4', 3500, o, i, '0', 2); }, false, 0},
        {"no detail", [](const InstrumentPtr&, double& o) {
             // Without the detail there is no multiplier, so the calculation fails and does not
             // assume one.
             return calcMargin('1', std::make_shared<CTraderInstrument>("x"), '0', 2, o, 3500);
         }, false, -1},
        {"no instrument", [](const InstrumentPtr&, double& o) { return calcCommission('0', 2, o, 3500, nullptr); }, false, -1},
    };
    for (const auto& c : cases) {
        // No correct amount is negative here, so -1 shows whether the function wrote anything.
        double out = -1;
        EXPECT_EQ(c.ok, c.calc(i, out)) << c.name;
        EXPECT_NEAR(c.expect, out, 1e-6) << c.name;
    }

    CFtDealDetail deal;
    deal.m_nOffsetFlag = '3';
    deal.m_nVolume = 1;
    deal.m_dPrice = 3500;
    double out = 0;
    // Takes offset, volume and price from the trade and gives the same 24.15 as the direct call
    // for closing today.
    EXPECT_TRUE(calcDealCommission(i, deal, out));
    EXPECT_NEAR(24.15, out, 1e-9);
    EXPECT_FALSE(calcDealCommission(nullptr, deal, out));
}

TEST(Valuation, FrozenAmountsOfOrders) {
    const auto i = rebar();
    // Opening freezes margin and commission, closing only the commission: 7000 * 300 * 0.00005 + 2
    // = 107 for two contracts. A finished order or a rejected insert freezes nothing. With status
    // 'a' and error 5 the two directions differ: the buy keeps its frozen amounts and the sell
    // does not, while a sell with error 0 still does.
    const struct {
        const char* name;
        CFtOrderDetail order;
        double margin, commission;
    } cases[] = {
        {"live buy open", order('0', "0", '3', '0'), 300 * 7000 * 0.12, 7000 * 300 * 0.0001},
        {"live sell open freezes at short ratios", order('1', "0", '1', '0'), 300 * 7000 * 0.1, 7000 * 300 * 0.0001},
        {"live buy close freezes no margin", order('0', "1", '3', '0'), 0, 7000 * 300 * 0.00005 + 2},
        {"finished buy open", order('0', "0", '0', '0'), 0, 0},
        {"rejected insert", order('0', "0", '3', '4'), 0, 0},
        {"buy rejected with an error, still live", order('0', "0", 'a', '0', 5), 300 * 7000 * 0.12, 7000 * 300 * 0.0001},
        {"sell rejected with an error", order('1', "1", 'a', '0', 5), 0, 0},
        {"sell with error 0", order('1', "1", 'a', '0', 0), 0, 7000 * 300 * 0.00005 + 2},
    };
    for (const auto& c : cases) {
        double margin = -1, commission = -1;
        // Nothing to freeze counts as success: the result is true and 0 replaces the -1.
        EXPECT_TRUE(calcOrderFrozenMargin(c.order, margin, i)) << c.name;
        EXPECT_TRUE(calcOrderFrozenCommission(c.order, commission, i)) << c.name;
        EXPECT_NEAR(c.margin, margin, 1e-6) << c.name;
        EXPECT_NEAR(c.commission, commission, 1e-6) << c.name;
    }
    double margin = -1;
    // A missing instrument also gives true and 0, unlike calcPositionMargin, which reports false.
    // The return value therefore does not tell a caller that the instrument was missing.
    EXPECT_TRUE(calcOrderFrozenMargin(order('0', "0", '3', '0'), margin, nullptr));
    EXPECT_EQ(0, margin);
}

TEST(Valuation, MarginRatioByEquity) {
    auto row = [](double threshold, double rate) {
        CFtMarginRateLimit r;
        r.m_dBalanceThreshold = threshold;
        r.m_dMarginRate = rate;
        return r;
    };
    // Two rows share the threshold 100, and the later one wins: equity 150 gives 0.25, not 0.2.
    const std::vector<CFtMarginRateLimit> table = {row(0, 0.1), row(100, 0.2), row(100, 0.25)};
    const struct {
        std::vector<CFtMarginRateLimit> rows;
        // An empty table gives the unset rate, but a table in which no row applies gives rate 0.
        // The row at -5 is not picked for equity 5 either, which fits a search that starts at
        // threshold 0.
        double equity, rate, threshold;
    } cases[] = {
        {table, 150, 0.25, 100},
        {table, 50, 0.1, 0},
        {{}, 50, kUnsetValue, 0},
        {{row(10, 0.3)}, 5, 0, 0},
        {{row(-5, 0.3)}, 5, 0, 0},
    };
    for (const auto& c : cases) {
        // The threshold is overwritten in every case, with 0 when no row applies.
        double threshold = -1;
        EXPECT_EQ(c.rate, pickMarginRatio(c.rows, threshold, c.equity)) << c.equity;
        EXPECT_EQ(c.threshold, threshold) << c.equity;
    }
}

TEST(Valuation, ShortHistoryPositionIsValuedFromTheLastSettlement) {
    const auto i = rebar();
    // The stored last settlement 3480 differs from the 3490 in the quote, so the checks show which
    // of them is used.
    CFtPositionDetail p = position('1', "20240104", 2, 3500, 3480);
    updatePositionByQuote(quote(3470, 3490), i, p);
    EXPECT_EQ(3490, p.m_dLastSettlementPrice);
    EXPECT_EQ(3470, p.m_dSettlementPrice);  // unset in the quote: filled from the last price
    EXPECT_DOUBLE_EQ(3490 * 300 * 2, p.m_dPositionCost);
    EXPECT_DOUBLE_EQ(3500 * 300 * 2, p.m_dOpenCost);
    // A short position gains when the price falls: 2 * 300 * 20 = 12000 from the settlement, and
    // 18000 from the open price 3500 in the next line.
    EXPECT_DOUBLE_EQ(-(300 * (2 * (3470 - 3490))), p.m_dPositionProfit);
    EXPECT_DOUBLE_EQ(-(300 * (2 * (3470 - 3500))), p.m_dFloatProfit);
    EXPECT_DOUBLE_EQ(300 * 2 * 3470, p.m_dInstrumentValue);
    // Negating a zero for the short side gives -0.0, which compares equal to 0.
    EXPECT_DOUBLE_EQ(-0.0, p.m_dCloseProfit);
    // The margin of a history position rests on the previous settlement, not on the last price:
    // 300 * 6980 * 0.1 = 209400.
    EXPECT_DOUBLE_EQ(300 * (2 * 3490) * 0.1, p.m_dMargin);

    // Opened today: valued from the open price.
    CFtPositionDetail today = position('0', "20240105", 1, 3500, kUnsetValue);
    updatePositionByQuote(quote(3510, 3490), i, today);
    EXPECT_TRUE(isOpenedToday(today));
    // The previous settlement in the quote is not taken over for a position opened today, so the
    // member stays unset and profit and margin use 3500.
    EXPECT_EQ(kUnsetValue, today.m_dLastSettlementPrice);
    EXPECT_DOUBLE_EQ(300 * 10, today.m_dPositionProfit);
    EXPECT_DOUBLE_EQ(300 * 3500 * 0.12, today.m_dMargin);
}

TEST(Valuation, UnsetPreviousSettlementLeavesCostsFinite) {
    const auto i = rebar();
    // The quote brings no previous settlement, so the stored 3480 remains the basis and must not
    // be overwritten with the unset value.
    CFtPositionDetail known = position('0', "20240104", 2, 3500, 3480);
    updatePositionByQuote(quote(3470), i, known);
    EXPECT_EQ(3480, known.m_dLastSettlementPrice);
    EXPECT_DOUBLE_EQ(3480 * 300 * 2, known.m_dPositionCost);

    CFtPositionDetail unknown = position('0', "20240104", 2, 3500, kUnsetValue);
    // The constructor leaves these members at the largest double. Set to 0 first, a member that
    // the update skips still passes, and only an unset price that got into a calculation fails.
    unknown.m_dPositionCost = unknown.m_dCloseProfit = unknown.m_dPositionProfit = 0;
    updatePositionByQuote(quote(3470), i, unknown);
    for (double v : {unknown.m_dPositionCost, unknown.m_dCloseProfit, unknown.m_dPositionProfit, unknown.m_dOpenCost,
                     unknown.m_dFloatProfit, unknown.m_dInstrumentValue})
        EXPECT_LT(std::fabs(v), 1e12);

    // Without the instrument's reference data nothing changes.
    CFtPositionDetail untouched = position('0', "20240104", 2, 3500, 3480);
    const CFtPositionDetail before = untouched;
    // This instrument has no detail. The whole record is compared, so a partial update would show
    // up too.
    updatePositionByQuote(quote(3470, 3490), std::make_shared<CTraderInstrument>("rb2405"), untouched);
    EXPECT_TRUE(before == untouched);
    double out = -1;
    EXPECT_FALSE(calcPositionMargin(untouched, out, nullptr));
}

TEST(Valuation, PositionSummaries) {
    const auto i = rebar();
    CFtPositionStatics s;
    s.m_nDirection = '1';
    // There is no volume today although an open cost is recorded. The averages divide by the
    // volume, so they must give 0 here and not infinity.
    s.m_nTodayPosition = 0;
    s.m_dTodayOpenCost = 1000;
    s.m_nHistoryPosition = 2;
    s.m_dHistoryPositionCost = 3490 * 300 * 2;
    s.m_dHistoryOpenCost = 3500 * 300 * 2;
    // This one call sets the averages and also the profits and values checked below. The history
    // average is 2094000 / (300 * 2) = 3490.
    updatePositionStaticsAverages(quote(3470), i, s);
    EXPECT_EQ(0, s.m_dTodayAvgPrice);
    EXPECT_EQ(0, s.m_dTodayOpenPrice);
    EXPECT_DOUBLE_EQ(3490, s.m_dHistoryAvgPrice);
    EXPECT_DOUBLE_EQ(3500, s.m_dHistoryOpenPrice);
    EXPECT_EQ(0, s.m_dTodayPositionProfit);
    EXPECT_DOUBLE_EQ(1000, s.m_dTodayFloatProfit);  // minus today's open cost, negated for the short side
    EXPECT_EQ(0, s.m_dTodayValue);
    // The value now is 2082000 against a cost of 2094000; the difference of -12000 is negated for
    // the short side and becomes a gain.
    EXPECT_DOUBLE_EQ(-(300 * 3470 * 2 - 3490 * 300 * 2), s.m_dHistoryPositionProfit);
    EXPECT_DOUBLE_EQ(300 * 3470 * 2, s.m_dHistoryValue);

    CFtPositionStatics unchanged = s;
    // Without a quote, or with an unset last price, the earlier figures stay; they are not reset
    // to 0.
    updatePositionStaticsProfit(nullptr, i, unchanged);
    updatePositionStaticsProfit(quote(kUnsetValue), i, unchanged);
    EXPECT_TRUE(unchanged == s);
}

TEST(Valuation, PositionFromAnOpeningTrade) {
    const auto i = rebar();
    CFtDealDetail deal;
    deal.m_strInstrumentID = "rb2405";
    deal.m_nHedgeFlag = '1';
    deal.m_nDirection = '0';
    deal.m_strTradeDate = "20240105";
    deal.m_strTradingDay = "20240105";
    // The leading blanks belong to the id and have to be kept as they are.
    deal.m_strTradeID = "  77";
    deal.m_nVolume = 2;
    deal.m_dPrice = 3500;
    deal.m_nSettlementID = 1;

    CFtPositionDetail p;
    EXPECT_TRUE(makePositionFromDeal(i, p, deal));
    EXPECT_EQ("  77", p.m_strTradeID);
    // There is no quote yet, so the trade price serves as the first settlement price.
    EXPECT_EQ(3500, p.m_dSettlementPrice);
    EXPECT_EQ(0, p.m_nCloseVolume);
    EXPECT_DOUBLE_EQ(300 * 7000 * 0.12, p.m_dMargin);
    // The ratios used are kept in the position beside the margin of 252000 they lead to.
    EXPECT_EQ(0.12, p.m_dMarginRateByMoney);
    EXPECT_EQ(0, p.m_dMarginRateByVolume);

    CFtPositionDetail none;
    CFtDealDetail empty = deal;
    empty.m_nVolume = 0;
    // A trade without volume is refused before anything is written, so the record still equals a
    // fresh one.
    EXPECT_FALSE(makePositionFromDeal(i, none, empty));
    EXPECT_TRUE(none == CFtPositionDetail());

    CFtDealDetail arbitrage = deal;
    arbitrage.m_nHedgeFlag = '4';
    CFtPositionDetail filled;
    // With hedge flag '4' the failure comes later, at the margin: the trade's data and the zeroed
    // closing amount are already in the record, and only the margin is left unset. A false result
    // therefore does not mean that the record is untouched.
    EXPECT_FALSE(makePositionFromDeal(i, filled, arbitrage));
    EXPECT_EQ("rb2405", filled.m_strInstrumentID);
    EXPECT_EQ(2, filled.m_nVolume);
    EXPECT_EQ(0, filled.m_dCloseAmount);
    EXPECT_EQ(kUnsetValue, filled.m_dMargin);
}
