// Public header of records.
// Margin, commission and position valuation from the broker's rates and the latest quote:
// what an order costs and freezes, what a trade's commission is, and the margin,
// costs, profits and value of positions and position summaries. Free functions that change only
// the record passed to them; the account books call them under their own lock. An instrument
// without its reference data (or with an unset volume multiple) gives false and changes nothing.
#pragma once

#include <memory>
#include <vector>

#include "records/OrderRules.h"
#include "records/TradeConfig.h"
#include "records/TradeRecords.h"
#include "records/TraderInstrument.h"

namespace zaduviriv {

using InstrumentPtr = std::shared_ptr<const CTraderInstrument>;

// The margin row of hedge flag '1' to '3'; empty for any other.
std::shared_ptr<MarginRateDetail> getMarginRate(int hedgeFlag, const InstrumentPtr& instrument);

// Margin of volume contracts at price: multiple x volume x price x by-money ratio + volume x
// by-volume ratio, the long ratios for a buy ('0'), the short ones otherwise.
bool calcMargin(int hedgeFlag, const InstrumentPtr& instrument, int direction, int volume, double& out, double price);
// Commission: open ratios for '0', close-today ratios for '3', close ratios for '1', '2', '4'-'6'.
bool calcCommission(int offsetFlag, int volume, double& out, double price, const InstrumentPtr& instrument);
// Margin plus opening commission (a part not computed counts 0); true only when both were.
bool calcMarginAndCommission(int hedgeFlag, double price, double& out, const InstrumentPtr& instrument, int direction,
                             int volume);
bool calcDealCommission(const InstrumentPtr& instrument, const CFtDealDetail& deal, double& out);
// What a live opening order freezes (its own direction's ratios); a closing or finished order
// freezes none (out 0, true).
bool calcOrderFrozenMargin(const CFtOrderDetail& order, double& out, const InstrumentPtr& instrument);
// What a live order freezes in commission, unless the broker rejected a sell with an error.
bool calcOrderFrozenCommission(const CFtOrderDetail& order, double& out, const InstrumentPtr& instrument);
// The rate of the row with the largest threshold not above the equity (a later row wins a tie);
// 0 when none is reached, the unset double for an empty table.
double pickMarginRatio(const std::vector<CFtMarginRateLimit>& limits, double& threshold, double equity);

bool isOpenedToday(const CFtPositionDetail& position);
// At the open price for a position opened today, the last settlement price otherwise.
bool calcPositionMargin(const CFtPositionDetail& position, double& out, const InstrumentPtr& instrument);
// Costs, close profit, value and margin from the settlement prices of the quote.
void recalcPosition(const PriceSnapshot& quote, const InstrumentPtr& instrument, CFtPositionDetail& position);
// Position and float profit and value at the last price; true when a new previous settlement
// recomputed the position's costs, close profit and margin.
bool updatePositionProfit(const PriceSnapshot& quote, const InstrumentPtr& instrument, CFtPositionDetail& position);
void updatePositionByQuote(const PriceSnapshot& quote, const InstrumentPtr& instrument, CFtPositionDetail& position);
// Whether updatePositionProfit values positions at this quote, and the volume multiple it uses.
bool positionValuation(const PriceSnapshot& quote, const InstrumentPtr& instrument, double& multiple);
// What updatePositionProfit sets when no new previous settlement recomputes the position: the
// profits and value at last, and the settlement price (the quote's, else the last price).
void valuePositionAt(double last, double settlement, double multiple, bool openedToday, CFtPositionDetail& position);
// Fills a position from an opening trade; false for a trade of no volume (nothing changes) or
// when the margin could not be computed (the trade's fields are filled, also without the
// instrument's reference data).
bool makePositionFromDeal(const InstrumentPtr& instrument, CFtPositionDetail& position, const CFtDealDetail& deal);

void updatePositionStaticsAverages(const PriceSnapshot& quote, const InstrumentPtr& instrument,
                                   CFtPositionStatics& summary);
void updatePositionStaticsProfit(const PriceSnapshot& quote, const InstrumentPtr& instrument,
                                 CFtPositionStatics& summary);

}  // namespace zaduviriv
