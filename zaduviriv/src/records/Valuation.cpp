/*
 * Turns a broker's rates and the latest quote into money amounts for orders, trades, positions and
 * position summaries. The order, deal and position calls end in calcMargin or calcCommission,
 * which answer false instead of calculating with an unset multiple, price or ratio. A position is
 * handled in two steps: costs, close profit and margin from its open or previous settlement price,
 * then running profit and value from the last price. No state is kept between calls; results go to
 * an out parameter or into the record passed in.
 */
#include "records/Valuation.h"

#include <cmath>

#include "records/Numeric.h"

namespace zaduviriv {

namespace {

constexpr int kBuy = '0';
constexpr int kShort = '1';

// The instrument's volume multiple; false without the instrument, its reference data or a set
// multiple.
bool volumeMultiple(const InstrumentPtr& instrument, double& multiple) {
    // The checks run from the outside in, since each pointer has to exist before the next member
    // is read. On false, multiple keeps the caller's value.
    if (!instrument || !instrument->m_spDetail || utils::isUnset(instrument->m_spDetail->VolumeMultiple)) return false;
    multiple = instrument->m_spDetail->VolumeMultiple;
    return true;
}

// Prices are compared with a tolerance so that rounding noise in a quote does not count as a new
// price and start a recalculation.
bool differs(double a, double b) { return std::fabs(a - b) > kPriceTolerance; }

// An empty text gives 0, which is below every flag character, so the range checks of getMarginRate
// and calcCommission refuse it. The cast keeps bytes above 127 from turning negative.
int firstCode(const std::string& text) { return text.empty() ? 0 : static_cast<unsigned char>(text[0]); }

// The price the position's cost and profit are measured from.
double basePrice(const CFtPositionDetail& p) { return isOpenedToday(p) ? p.m_dOpenPrice : p.m_dLastSettlementPrice; }

bool hasLastPrice(const PriceSnapshot& quote) { return quote && !isUnsetDouble(quote->LastPrice); }

}  // namespace

// The flag character is turned into a row index: '1' gives 0, '3' gives 2, and a flag of 0 from an
// empty text gives a negative index and no row. The size is checked as well, because m_vMargins is
// a plain vector that may hold fewer than three rows.
std::shared_ptr<MarginRateDetail> getMarginRate(int hedgeFlag, const InstrumentPtr& instrument) {
    const long index = static_cast<long>(hedgeFlag) - '1';
    if (!instrument || index < 0 || index > 2 || index >= static_cast<long>(instrument->m_vMargins.size())) return nullptr;
    return instrument->m_vMargins[index];
}

// With multiple 10, 2 contracts at 3000, a by-money ratio of 0.1 and a by-volume ratio of 0, the
// margin is 10 x 6000 x 0.1 = 6000. Both ratios must be set even if one of them is 0, and out is
// written only on success.
bool calcMargin(int hedgeFlag, const InstrumentPtr& instrument, int direction, int volume, double& out, double price) {
    double m = 0;
    if (!volumeMultiple(instrument, m)) return false;
    const auto row = getMarginRate(hedgeFlag, instrument);
    if (!row || isUnsetDouble(price)) return false;
    const bool isLong = direction == kBuy;
    const double byMoney = isLong ? row->LongMarginRatioByMoney : row->ShortMarginRatioByMoney;
    const double byVolume = isLong ? row->LongMarginRatioByVolume : row->ShortMarginRatioByVolume;
    if (isUnsetDouble(byMoney) || isUnsetDouble(byVolume)) return false;
    out = m * (volume * price) * byMoney + volume * byVolume;
    return true;
}

// The close ratios are the starting choice and are replaced for '0' and '3', so the remaining
// flags in the range need no branch. With multiple 10, 2 contracts at 3000, by-money 0.0001 and
// by-volume 1, the result is 6 + 2 = 8.
bool calcCommission(int offsetFlag, int volume, double& out, double price, const InstrumentPtr& instrument) {
    double m = 0;
    if (!volumeMultiple(instrument, m)) return false;
    const auto& rates = instrument->m_spCommission;
    if (!rates || isUnsetDouble(price) || offsetFlag < '0' || offsetFlag > '6') return false;
    double byMoney = rates->CloseRatioByMoney, byVolume = rates->CloseRatioByVolume;
    if (offsetFlag == '0') {
        byMoney = rates->OpenRatioByMoney;
        byVolume = rates->OpenRatioByVolume;
    } else if (offsetFlag == '3') {
        byMoney = rates->CloseTodayRatioByMoney;
        byVolume = rates->CloseTodayRatioByVolume;
    }
    if (isUnsetDouble(byMoney) || isUnsetDouble(byVolume)) return false;
    out = price * volume * m * byMoney + volume * byVolume;
    return true;
}

bool calcMarginAndCommission(int hedgeFlag, double price, double& out, const InstrumentPtr& instrument, int direction,
                             int volume) {
    double m = 0;
    if (!volumeMultiple(instrument, m)) return false;
    double margin = 0, commission = 0;
    // The commission is tried only after the margin succeeded. A failed margin therefore leaves
    // out at 0, while a failed commission leaves it at the margin alone; both cases return false
    // although out was written.
    const bool both = calcMargin(hedgeFlag, instrument, direction, volume, margin, price) &&
                      calcCommission('0', volume, commission, price, instrument);
    out = commission + margin;
    return both;
}

bool calcDealCommission(const InstrumentPtr& instrument, const CFtDealDetail& deal, double& out) {
    if (!instrument) return false;
    return calcCommission(deal.m_nOffsetFlag, deal.m_nVolume, out, deal.m_dPrice, instrument);
}

// Without an instrument the answer is also 0 and true, so here true does not prove that rates were
// found. An opening order with an empty hedge flag text finds no margin row and gives false.
bool calcOrderFrozenMargin(const CFtOrderDetail& order, double& out, const InstrumentPtr& instrument) {
    // Only a live opening order holds margin back, at the ratios of its own side.
    if (instrument && firstCode(order.m_strCombOffsetFlag) == '0' &&
        !isOrderFinished(order.m_nOrderStatus, order.m_nOrderSubmitStatus))
        return calcMargin(firstCode(order.m_strCombHedgeFlag), instrument, order.m_nDirection, order.m_nVolumeTotal,
                          out, order.m_dLimitPrice);
    out = 0;
    return true;
}

bool calcOrderFrozenCommission(const CFtOrderDetail& order, double& out, const InstrumentPtr& instrument) {
    // An error number that was never set counts as no error, like an explicit 0.
    const bool noError = utils::isUnset(order.m_nErrorID) || order.m_nErrorID == 0;
    // Unlike the frozen margin, this applies to closing orders too, each at the ratios of its own
    // offset flag. An empty offset text on a live order gives false, not 0.
    if ((noError || order.m_nDirection == kBuy) && !isOrderFinished(order.m_nOrderStatus, order.m_nOrderSubmitStatus))
        return calcCommission(firstCode(order.m_strCombOffsetFlag), order.m_nVolumeTotal, out, order.m_dLimitPrice,
                              instrument);
    out = 0;
    return true;
}

// The rows may come in any order, because each match raises the threshold the next one has to
// reach. With rows 0 at 0.10, 100 at 0.15 and 500 at 0.20, an equity of 150 gives threshold 100
// and rate 0.15. Rows with a threshold below the starting 0 are not matched.
double pickMarginRatio(const std::vector<CFtMarginRateLimit>& limits, double& threshold, double equity) {
    threshold = 0;
    double rate = limits.empty() ? utils::kUnsetDouble : 0;
    for (const CFtMarginRateLimit& row : limits) {
        if (isGreaterOrEqual(row.m_dBalanceThreshold, threshold) && isGreaterOrEqual(equity, row.m_dBalanceThreshold)) {
            threshold = row.m_dBalanceThreshold;
            rate = row.m_dMarginRate;
        }
    }
    return rate;
}

// Dates are compared as text, so both have to be written in the same format; two empty dates count
// as opened today.
bool isOpenedToday(const CFtPositionDetail& position) { return position.m_strOpenDate == position.m_strTradingDay; }

bool calcPositionMargin(const CFtPositionDetail& position, double& out, const InstrumentPtr& instrument) {
    if (!instrument) return false;
    return calcMargin(position.m_nHedgeFlag, instrument, position.m_nDirection, position.m_nVolume, out,
                      basePrice(position));
}

// Each group of results is written only when its own price is set, and otherwise keeps its former
// value. The settlement prices are taken over first because basePrice reads one of them.
void recalcPosition(const PriceSnapshot& quote, const InstrumentPtr& instrument, CFtPositionDetail& p) {
    double m = 0;
    if (!volumeMultiple(instrument, m)) return;
    if (quote) {
        // An unset previous settlement would become the base price of every cost and profit.
        if (!isOpenedToday(p) && !isUnsetDouble(quote->PreSettlementPrice) &&
            differs(p.m_dLastSettlementPrice, quote->PreSettlementPrice))
            p.m_dLastSettlementPrice = quote->PreSettlementPrice;
        // An unset settlement price is copied as well; valuePositionAt later puts the last price
        // in its place.
        if (differs(p.m_dSettlementPrice, quote->SettlementPrice)) p.m_dSettlementPrice = quote->SettlementPrice;
    }
    const double base = basePrice(p);
    if (!isUnsetDouble(base)) {
        // Close profit is what the closed contracts brought in less what they cost at the base
        // price. For 2 contracts closed at 3050 with base 3000 and multiple 10, that is 61000 -
        // 60000 = 1000 for a long position and -1000 for a short one.
        const double closeProfit = p.m_dCloseAmount - m * (p.m_nCloseVolume * base);
        p.m_dCloseProfit = p.m_nDirection == kShort ? -closeProfit : closeProfit;
        p.m_dPositionCost = base * m * p.m_nVolume;
    }
    if (!isUnsetDouble(p.m_dOpenPrice)) p.m_dOpenCost = p.m_dOpenPrice * m * p.m_nVolume;
    if (hasLastPrice(quote)) p.m_dInstrumentValue = p.m_nVolume * quote->LastPrice * m;
    double margin = 0;
    // The margin goes through a local variable, so a failed calculation leaves the position's last
    // known margin standing.
    if (calcPositionMargin(p, margin, instrument)) p.m_dMargin = margin;
}

bool updatePositionProfit(const PriceSnapshot& quote, const InstrumentPtr& instrument, CFtPositionDetail& p) {
    double m = 0;
    if (!positionValuation(quote, instrument, m)) return false;
    const double last = quote->LastPrice;
    // Read once: every quote runs this over every position of the day.
    const bool today = isOpenedToday(p);
    // Only a position from an earlier day depends on the previous settlement price. The costly
    // recalculation is thus limited to the quote that brings a new one, and later quotes with the
    // same price go straight to the valuation.
    const bool recalculated = !today && !isUnsetDouble(quote->PreSettlementPrice) &&
                              differs(p.m_dLastSettlementPrice, quote->PreSettlementPrice);
    if (recalculated) {
        p.m_dLastSettlementPrice = quote->PreSettlementPrice;
        recalcPosition(quote, instrument, p);
    }
    valuePositionAt(last, quote->SettlementPrice, m, today, p);
    return recalculated;
}

void valuePositionAt(double last, double settlement, double m, bool today, CFtPositionDetail& p) {
    // The order of these two lines matters: the quote's settlement price may itself be unset, and
    // the second line then replaces it with the last price.
    if (differs(p.m_dSettlementPrice, settlement)) p.m_dSettlementPrice = settlement;
    if (isUnsetDouble(p.m_dSettlementPrice)) p.m_dSettlementPrice = last;
    const double sign = p.m_nDirection == kShort ? -1 : 1;
    const double base = today ? p.m_dOpenPrice : p.m_dLastSettlementPrice;
    // Position profit is measured from the day's base price and float profit from the open price,
    // so the two agree for a position opened today. Two long contracts with multiple 10, base 3000
    // and last price 3050 give 10 x (2 x 50) = 1000.
    if (!isUnsetDouble(base)) p.m_dPositionProfit = sign * m * (p.m_nVolume * (last - base));
    if (!isUnsetDouble(p.m_dOpenPrice)) p.m_dFloatProfit = sign * m * (p.m_nVolume * (last - p.m_dOpenPrice));
    p.m_dInstrumentValue = m * (p.m_nVolume * last);
}

bool positionValuation(const PriceSnapshot& quote, const InstrumentPtr& instrument, double& multiple) {
    return volumeMultiple(instrument, multiple) && hasLastPrice(quote);
}

// The recalculation has no need of a last price, so costs and margin are refreshed even when the
// valuation after it stops for lack of one.
void updatePositionByQuote(const PriceSnapshot& quote, const InstrumentPtr& instrument, CFtPositionDetail& position) {
    recalcPosition(quote, instrument, position);
    updatePositionProfit(quote, instrument, position);
}

bool makePositionFromDeal(const InstrumentPtr& instrument, CFtPositionDetail& p, const CFtDealDetail& deal) {
    // The trade's own fields are filled whatever the instrument knows: a position booked before
    // its rates still has its identity and volume.
    if (deal.m_nVolume == 0) return false;
    p.m_strInstrumentID = deal.m_strInstrumentID;
    p.m_nHedgeFlag = deal.m_nHedgeFlag;
    p.m_nDirection = deal.m_nDirection;
    p.m_strOpenDate = deal.m_strTradeDate;
    p.m_strTradeID = deal.m_strTradeID;
    p.m_nVolume = deal.m_nVolume;
    p.m_dOpenPrice = deal.m_dPrice;
    p.m_strTradingDay = deal.m_strTradingDay;
    p.m_nSettlementID = deal.m_nSettlementID;
    p.m_dSettlementPrice = deal.m_dPrice;
    p.m_dCloseAmount = 0;
    p.m_nCloseVolume = 0;
    const auto row = getMarginRate(deal.m_nHedgeFlag, instrument);
    if (!row) return false;
    double margin = 0;
    // The dates, volume, direction and open price must be filled by now: calcPositionMargin reads
    // them and picks its price by comparing the two dates.
    const bool computed = calcPositionMargin(p, margin, instrument);
    if (computed) p.m_dMargin = margin;
    const bool isLong = deal.m_nDirection == kBuy;
    p.m_dMarginRateByMoney = isLong ? row->LongMarginRatioByMoney : row->ShortMarginRatioByMoney;
    p.m_dMarginRateByVolume = isLong ? row->LongMarginRatioByVolume : row->ShortMarginRatioByVolume;
    return computed;
}

void updatePositionStaticsAverages(const PriceSnapshot& quote, const InstrumentPtr& instrument, CFtPositionStatics& s) {
    double m = 0;
    if (!volumeMultiple(instrument, m)) return;
    // Averages are costs turned back into a price: a cost of 60000 with multiple 10 and 2
    // contracts gives 3000. With no volume both prices become 0, which avoids the division and
    // clears values left from closed contracts.
    auto averages = [m](int volume, double positionCost, double openCost, double& avg, double& open) {
        avg = 0;
        open = 0;
        if (volume > 0 && m > 0) {
            avg = positionCost / (m * volume);
            open = openCost / (m * volume);
        }
    };
    averages(s.m_nTodayPosition, s.m_dTodayPositionCost, s.m_dTodayOpenCost, s.m_dTodayAvgPrice, s.m_dTodayOpenPrice);
    averages(s.m_nHistoryPosition, s.m_dHistoryPositionCost, s.m_dHistoryOpenCost, s.m_dHistoryAvgPrice,
             s.m_dHistoryOpenPrice);
    updatePositionStaticsProfit(quote, instrument, s);
}

void updatePositionStaticsProfit(const PriceSnapshot& quote, const InstrumentPtr& instrument, CFtPositionStatics& s) {
    double m = 0;
    if (!volumeMultiple(instrument, m) || !hasLastPrice(quote)) return;
    const double p = quote->LastPrice;
    const double sign = s.m_nDirection == kShort ? -1 : 1;
    const double v = p * s.m_nTodayPosition * m;
    // With no contracts left, position profit is forced to 0, so a remaining cost does not show up
    // as a loss.
    s.m_dTodayPositionProfit = sign * (s.m_nTodayPosition > 0 ? v - s.m_dTodayPositionCost : 0);
    s.m_dTodayFloatProfit = sign * (v - s.m_dTodayOpenCost);
    s.m_dTodayValue = v;
    const double w = m * (p * s.m_nHistoryPosition);
    s.m_dHistoryPositionProfit = sign * (s.m_nHistoryPosition > 0 ? w - s.m_dHistoryPositionCost : 0);
    s.m_dHistoryFloatProfit = sign * (w - s.m_dHistoryOpenCost);
    s.m_dHistoryValue = w;
}

}  // namespace zaduviriv
