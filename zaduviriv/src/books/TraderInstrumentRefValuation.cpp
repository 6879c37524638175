// The instrument book's derived figures: position statistics, profits and the money aggregates on
// every booking, on a changed quote and when a commission or margin rate arrives.
#include <cmath>
#include <cstring>

#include "books/InstrumentBookAmounts.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"
#include "records/Numeric.h"
#include "records/Valuation.h"

namespace zaduviriv {

namespace {

constexpr int kOpen = '0';

void addIfSet(double& sum, double value) {
    if (!utils::isUnset(value)) sum += value;
}

}  // namespace

void CTraderInstrumentRef::onPrice(const CFtPriceData& quote) {
    if (!m_latestQuote) m_latestQuote = std::make_shared<CFtPriceData>();
    // An unmoved last price only refreshes the stored quote (bid, ask, volume, ...).
    const bool moved = std::fabs(quote.LastPrice - m_latestQuote->LastPrice) > kPriceTolerance;
    *m_latestQuote = quote;
    if (!moved) return;
    updatePositionProfits();
    m_owner->postAccountUpdate();
    m_owner->checkStopLoss(quote, shared_from_this());
}

void CTraderInstrumentRef::updatePositionProfits() { updatePositionDetailsProfits(true); }

void CTraderInstrumentRef::updatePositionDetailsProfits(bool force) {
    m_dynamics->m_dPositionProfit = 0;
    m_dynamics->m_dInstrumentValue = 0;
    if (!m_instrument || !m_latestQuote || utils::isUnset(m_latestQuote->LastPrice)) return;
    const PriceSnapshot quote = m_latestQuote;
    double multiple = 0;
    const bool hasMultiple = bookVolumeMultiple(m_instrument, multiple);
    ProfitStamp stamp;
    stamp.current = true;
    stamp.instrument = m_instrument->m_spDetail.get();
    stamp.values[0] = hasMultiple ? multiple : utils::kUnsetDouble;
    stamp.values[1] = quote->LastPrice;
    stamp.values[2] = quote->PreSettlementPrice;
    stamp.values[3] = quote->SettlementPrice;
    // Compared as bits: an unset or moved field values again. Only a new last price leaves the
    // valuation pending: with the same multiple and settlements no position is recomputed, and
    // a position's valued fields then follow from the last price alone.
    const bool sameRest = m_profitStamp.current && stamp.instrument == m_profitStamp.instrument &&
                          std::memcmp(&stamp.values[0], &m_profitStamp.values[0], sizeof(double)) == 0 &&
                          std::memcmp(&stamp.values[2], &m_profitStamp.values[2], 2 * sizeof(double)) == 0;
    if (!sameRest) {
        // From the pending figures: a settlement price is kept while within the tolerance.
        valuePendingPositions();
        for (const auto& entry : m_positions)
            // A new previous settlement recomputes a history position's close profit and margin.
            if (updatePositionProfit(quote, m_instrument, *entry.second)) m_positionSums.valid = false;
        m_profitStamp = stamp;
    } else if (force || std::memcmp(&stamp.values[1], &m_profitStamp.values[1], sizeof(double)) != 0) {
        PendingValuation& p = m_pendingValuation;
        p.pending = true;
        p.valued = positionValuation(quote, m_instrument, p.multiple);
        p.last = quote->LastPrice;
        p.settlement = quote->SettlementPrice;
        m_profitStamp = stamp;
    }
    for (const auto& entry : m_positionStatics) {
        CFtPositionStatics& statics = *entry.second;
        updatePositionStaticsProfit(quote, m_instrument, statics);
        if (!utils::isUnset(statics.m_dTodayPositionProfit)) {
            m_dynamics->m_dPositionProfit += statics.m_dTodayPositionProfit;
            addIfSet(m_dynamics->m_dInstrumentValue, statics.m_dTodayValue);
        }
        if (!utils::isUnset(statics.m_dHistoryPositionProfit)) {
            m_dynamics->m_dPositionProfit += statics.m_dHistoryPositionProfit;
            addIfSet(m_dynamics->m_dInstrumentValue, statics.m_dHistoryValue);
        }
    }
}

bool CTraderInstrumentRef::sumsRatesMatch(bool fill) {
    const void* rates[5] = {};
    double multiple = utils::kUnsetDouble;
    if (m_instrument) {
        rates[0] = m_instrument.get();
        rates[1] = m_instrument->m_spDetail.get();
        for (size_t i = 0; i < 3 && i < m_instrument->m_vMargins.size(); ++i) rates[2 + i] = m_instrument->m_vMargins[i].get();
        bookVolumeMultiple(m_instrument, multiple);
    }
    const bool match = std::memcmp(rates, m_positionSums.rates, sizeof rates) == 0 &&
                       std::memcmp(&multiple, &m_positionSums.multiple, sizeof multiple) == 0;
    if (fill) {
        std::memcpy(m_positionSums.rates, rates, sizeof rates);
        m_positionSums.multiple = multiple;
    }
    return match;
}

void CTraderInstrumentRef::valuePendingPositions() const {
    if (!m_pendingValuation.pending) return;
    const PendingValuation p = m_pendingValuation;
    m_pendingValuation.pending = false;
    if (!p.valued) return;
    for (const auto& entry : m_positions) {
        CFtPositionDetail& position = *entry.second;
        valuePositionAt(p.last, p.settlement, p.multiple, isOpenedToday(position), position);
    }
}

void CTraderInstrumentRef::positionsChanged() {
    // What a pending quote would have given them first: the change starts from those figures.
    valuePendingPositions();
    m_positionSums.valid = false;
    m_profitStamp.current = false;
}

void CTraderInstrumentRef::rebuildPositionStatics() {
    double multiple = 0;
    const bool hasMultiple = bookVolumeMultiple(m_instrument, multiple);
    PositionSums& sums = m_positionSums;
    // Sums still valid go on after their last key; otherwise every position is walked again.
    const bool resume = sums.valid && sumsRatesMatch(true) && !sums.lastKey.empty();
    if (!resume) {
        sums.sides.clear();
        sums.currMargin = 0;
        sumsRatesMatch(true);
    }
    const auto from = [&](const PositionMap& map) { return resume ? map.upper_bound(sums.lastKey) : map.begin(); };
    // Closed positions add only their close profit and margin: that walk is over all of them
    // (each sum keeps key order); volumes and costs come from the held positions alone.
    // Neighbours in key order mostly share a side: its sums are looked up when the side changes.
    std::pair<int, int> side(-1, -1);
    PositionSums::Side* sideSums = nullptr;
    for (auto it = from(m_positions); it != m_positions.end(); ++it) {
        const CFtPositionDetail& position = *it->second;
        if (!sideSums || side.first != position.m_nDirection || side.second != position.m_nHedgeFlag) {
            side = std::make_pair(position.m_nDirection, position.m_nHedgeFlag);
            getPositionStatics(side.first, side.second);
            sideSums = &sums.sides[side];
        }
        addIfSet(sideSums->closeFloat, position.m_dCloseProfit);
        addIfSet(sums.currMargin, position.m_dMargin);
    }
    for (auto it = from(m_heldPositions); it != m_heldPositions.end(); ++it) {
        const CFtPositionDetail& position = *it->second;
        PositionSums::Side& s = sums.sides[std::make_pair(position.m_nDirection, position.m_nHedgeFlag)];
        const int volume = position.m_nVolume;
        if (!utils::isUnset(volume)) {
            const bool today = isOpenedToday(position);
            const double costPrice = today ? position.m_dOpenPrice : position.m_dLastSettlementPrice;
            (today ? s.todayPosition : s.historyPosition) += volume;
            if (hasMultiple && !utils::isUnset(position.m_dOpenPrice))
                (today ? s.todayOpenCost : s.historyOpenCost) += volume * position.m_dOpenPrice * multiple;
            if (hasMultiple && !utils::isUnset(costPrice))
                (today ? s.todayPositionCost : s.historyPositionCost) += volume * costPrice * multiple;
            double margin = 0;
            if (calcPositionMargin(position, margin, m_instrument)) s.margin += margin;
        }
    }
    sums.lastKey = m_positions.empty() ? std::string() : m_positions.rbegin()->first;
    sums.valid = true;
    for (const auto& entry : m_positionStatics) {
        CFtPositionStatics& statics = *entry.second;
        clearAmounts(statics);
        const auto found = sums.sides.find(entry.first);
        if (found != sums.sides.end()) {
            const PositionSums::Side& s = found->second;
            statics.m_nTodayPosition = s.todayPosition;
            statics.m_nHistoryPosition = s.historyPosition;
            statics.m_dTodayOpenCost = s.todayOpenCost;
            statics.m_dHistoryOpenCost = s.historyOpenCost;
            statics.m_dTodayPositionCost = s.todayPositionCost;
            statics.m_dHistoryPositionCost = s.historyPositionCost;
            statics.m_dMargin = s.margin;
            statics.m_dClostFloat = s.closeFloat;
        }
        updatePositionStaticsAverages(m_latestQuote, m_instrument, statics);
    }
    calcTaskFrozen(m_dynamics->m_dTaskFrozenMargin, m_dynamics->m_dTaskFrozenCommission);
    sumOpenVolume();
    m_dynamics->m_dCurrMargin = sums.currMargin;  // what sumMargin() gives, from the walk above
    updatePositionDetailsProfits(false);
    sumCloseProfit();
}

void CTraderInstrumentRef::sumCloseProfit() {
    m_dynamics->m_dCloseProfit = 0;
    for (const auto& entry : m_positionStatics) addIfSet(m_dynamics->m_dCloseProfit, entry.second->m_dClostFloat);
}

void CTraderInstrumentRef::sumCommission() {
    m_dynamics->m_dCommission = 0;
    for (const auto& entry : m_deals) {
        double commission = 0;
        if (calcDealCommission(m_instrument, *entry.second, commission)) m_dynamics->m_dCommission += commission;
    }
}

void CTraderInstrumentRef::sumMargin() {
    m_dynamics->m_dCurrMargin = 0;
    for (const auto& entry : m_positions) addIfSet(m_dynamics->m_dCurrMargin, entry.second->m_dMargin);
}

void CTraderInstrumentRef::sumOpenVolume() {
    // Counted afresh, so the deal list's load does not add onto the last rebuild's count.
    // The counts are kept as each deal is booked.
    for (const auto& entry : m_positionStatics) entry.second->m_nOpenVolume = 0;
    for (const auto& side : m_openVolume) getPositionStatics(side.first.first, side.first.second)->m_nOpenVolume = side.second;
}

void CTraderInstrumentRef::onCommissionRateUpdated() {
    sumCommission();
    updateOrderFrozen();
    updateTaskFrozen();
    if (m_instrument) {
        for (const auto& entry : m_deals) {
            CFtDealDetail& deal = *entry.second;
            double commission = 0;
            if (calcCommission(deal.m_nOffsetFlag, deal.m_nVolume, commission, deal.m_dPrice, m_instrument))
                deal.m_dComssion = commission;
        }
    }
    for (const auto& entry : m_dealStatics) {
        CFtDealStatics& statics = *entry.second;
        statics.m_dPrice = 0;
        statics.m_dFee = 0;
        statics.m_nVolume = 0;
        statics.m_nTimes = 0;
    }
    for (const auto& entry : m_deals) {
        updateDealStatics(*entry.second);
        m_owner->emitDeal(entry.second);
    }
    m_owner->postAccountUpdate();
}

void CTraderInstrumentRef::onMarginRateUpdated() {
    positionsChanged();
    for (const auto& entry : m_positions) {
        double margin = 0;
        if (calcPositionMargin(*entry.second, margin, m_instrument)) entry.second->m_dMargin = margin;
        m_owner->emitPosition(entry.second);
    }
    for (const auto& entry : m_positionStatics) entry.second->m_dMargin = 0;
    for (const auto& entry : m_positions) {
        const CFtPositionDetail& position = *entry.second;
        if (position.m_nVolume == 0 || utils::isUnset(position.m_dMargin)) continue;
        const auto statics = m_positionStatics.find(std::make_pair(position.m_nDirection, position.m_nHedgeFlag));
        if (statics != m_positionStatics.end()) statics->second->m_dMargin += position.m_dMargin;
    }
    for (const auto& entry : m_positionStatics) m_owner->emitPositionStatics(entry.second);
    sumMargin();
    updateOrderFrozen();
    updateTaskFrozen();
    m_owner->postAccountUpdate();
}

}  // namespace zaduviriv
