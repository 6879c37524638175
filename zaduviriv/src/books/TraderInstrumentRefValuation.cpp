// The instrument book's derived figures: position statistics, profits and the money aggregates on
// every booking, on a changed quote and when a commission or margin rate arrives.
#include <cmath>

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

void CTraderInstrumentRef::updatePositionProfits() {
    m_dynamics->m_dPositionProfit = 0;
    m_dynamics->m_dInstrumentValue = 0;
    if (!m_instrument || !m_latestQuote || utils::isUnset(m_latestQuote->LastPrice)) return;
    const PriceSnapshot quote = m_latestQuote;
    for (const auto& entry : m_positions) updatePositionProfit(quote, m_instrument, *entry.second);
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

void CTraderInstrumentRef::rebuildPositionStatics() {
    for (const auto& entry : m_positionStatics) clearAmounts(*entry.second);
    double multiple = 0;
    const bool hasMultiple = bookVolumeMultiple(m_instrument, multiple);
    // Closed positions add only their close profit and margin: that walk stays over all of them
    // (each sum keeps key order); volumes and costs come from the held positions alone.
    double currMargin = 0;
    // Neighbours in key order mostly share a side: its statistic is looked up when the side changes.
    std::pair<int, int> side(-1, -1);
    CFtPositionStatics* statics = nullptr;
    for (const auto& entry : m_positions) {
        const CFtPositionDetail& position = *entry.second;
        if (!statics || side.first != position.m_nDirection || side.second != position.m_nHedgeFlag) {
            side = std::make_pair(position.m_nDirection, position.m_nHedgeFlag);
            statics = getPositionStatics(side.first, side.second).get();
        }
        addIfSet(statics->m_dClostFloat, position.m_dCloseProfit);
        addIfSet(currMargin, position.m_dMargin);
    }
    for (const auto& entry : m_heldPositions) {
        const CFtPositionDetail& position = *entry.second;
        CFtPositionStatics& statics = *getPositionStatics(position.m_nDirection, position.m_nHedgeFlag);
        const int volume = position.m_nVolume;
        if (!utils::isUnset(volume)) {
            const bool today = isOpenedToday(position);
            const double costPrice = today ? position.m_dOpenPrice : position.m_dLastSettlementPrice;
            (today ? statics.m_nTodayPosition : statics.m_nHistoryPosition) += volume;
            if (hasMultiple && !utils::isUnset(position.m_dOpenPrice))
                (today ? statics.m_dTodayOpenCost : statics.m_dHistoryOpenCost) +=
                    volume * position.m_dOpenPrice * multiple;
            if (hasMultiple && !utils::isUnset(costPrice))
                (today ? statics.m_dTodayPositionCost : statics.m_dHistoryPositionCost) += volume * costPrice * multiple;
            double margin = 0;
            if (calcPositionMargin(position, margin, m_instrument)) statics.m_dMargin += margin;
        }
    }
    for (const auto& entry : m_positionStatics) updatePositionStaticsAverages(m_latestQuote, m_instrument, *entry.second);
    calcTaskFrozen(m_dynamics->m_dTaskFrozenMargin, m_dynamics->m_dTaskFrozenCommission);
    sumOpenVolume();
    m_dynamics->m_dCurrMargin = currMargin;  // what sumMargin() gives, from the walk above
    updatePositionProfits();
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
