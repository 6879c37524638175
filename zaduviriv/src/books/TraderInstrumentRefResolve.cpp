#include "books/TraderInstrumentRef.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "TraderClient/TraderClient.h"
#include "books/InstrumentBookAmounts.h"
#include "books/TraderSubAccount.h"
#include "records/Numeric.h"
#include "records/OrderRules.h"
#include "records/Valuation.h"
#include "utils/LogCenter.h"

// What the next child order of a task may be: the direction, offset flag and volume an operation
// type resolves to from the book's positions, the other tasks' pending volumes and the funds;
// the free closable volumes and the contracts a sum of money opens; whether a live order or task
// on the other side would cross a price.

namespace zaduviriv {

namespace {

constexpr int kOpen = '0';
constexpr int kCloseYesterday = '1';
constexpr int kCloseToday = '3';
constexpr int kCloseHistory = '4';
constexpr int kBuy = '0';

// The quotient as an int; beyond the int range it saturates.
int contractsFor(double money, double cost) {
    const double quotient = money / cost;
    if (quotient >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (quotient <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(quotient);
}

// Opening needs money on both the owner and the main account; no amount is computed here. The
// main account's funds copy can be missing: its available then counts as 0.
bool bothAccountsHaveFunds(const std::shared_ptr<CTraderSubAccount>& owner,
                           const std::shared_ptr<CTraderClient>& client, const std::string& instrument) {
    const bool ownFunds = owner && owner->getAccountDetail() && isPositive(owner->getAccountDetail()->m_dAvailable);
    double mainAvailable = 0;
    if (client) {
        if (const auto mainFunds = client->getAccountDetail(""))
            mainAvailable = mainFunds->m_dAvailable;
        else
            KR_LOG(utils::LOG_ERROR, "zaduviriv::CTraderInstrumentRef::resolveOrder : %s, the main account has no "
                   "funds record, its available counts as 0", instrument.c_str());
    }
    return ownFunds && isPositive(mainAvailable);
}

}  // namespace

int CTraderInstrumentRef::resolveOrder(int operation, int hedgeFlag, int wanted, int& direction, int& offsetFlag) {
    int volume = 0;
    switch (operation) {
        case OPT_OPEN_LONG:
        case OPT_OPEN_SHORT:
            direction = directionOfOperation(operation);
            offsetFlag = kOpen;
            volume = bothAccountsHaveFunds(m_owner, m_client, m_strInstrumentID) ? wanted : 0;
            break;
        case OPT_CLOSE_YESTERDAY_LONG:
        case OPT_CLOSE_TODAY_LONG:
        case OPT_CLOSE_YESTERDAY_SHORT:
        case OPT_CLOSE_TODAY_SHORT:
            direction = directionOfOperation(operation);
            offsetFlag = closeOffsetFlagOfOperation(operation);
            volume = std::min(wanted, getClosableVolume(offsetFlag, direction, hedgeFlag));
            break;
        case OPT_CLOSE_LONG_TODAY_FIRST:
        case OPT_CLOSE_LONG_YESTERDAY_FIRST:
        case OPT_CLOSE_SHORT_TODAY_FIRST:
        case OPT_CLOSE_SHORT_YESTERDAY_FIRST:
            direction = directionOfOperation(operation);
            volume = resolveCloseFirst(hedgeFlag, direction, wanted, isTodayFirst(operation), offsetFlag);
            break;
        case OPT_OPEN_SHORT_CLOSE_TODAY_FIRST:
        case OPT_OPEN_SHORT_CLOSE_YESTERDAY_FIRST:
        case OPT_OPEN_LONG_CLOSE_TODAY_FIRST:
        case OPT_OPEN_LONG_CLOSE_YESTERDAY_FIRST:
            direction = directionOfOperation(operation);
            volume = resolveOpenCloseFirst(hedgeFlag, direction, wanted, isTodayFirst(operation), offsetFlag);
            break;
        default:
            break;
    }
    // Only an orderable volume is brought into the instrument's limit-order range: raising 0 to
    // the minimum would send an order for positions or money the account does not have.
    if (volume > 0 && m_instrument && m_instrument->m_spDetail) {
        const InstrumentDetail& detail = *m_instrument->m_spDetail;
        if (!utils::isUnset(detail.MaxLimitOrderVolume)) volume = std::min(volume, detail.MaxLimitOrderVolume);
        if (!utils::isUnset(detail.MinLimitOrderVolume)) volume = std::max(volume, detail.MinLimitOrderVolume);
    }
    return volume;
}

int CTraderInstrumentRef::resolveCloseFirst(int hedgeFlag, int direction, int wanted, bool todayFirst,
                                            int& offsetFlag) {
    const int offsets[2] = {todayFirst ? kCloseToday : kCloseYesterday, todayFirst ? kCloseYesterday : kCloseToday};
    int volume = 0;
    for (const int offset : offsets) {
        offsetFlag = offset;
        int pending = 0;
        for (const auto& entry : m_tasks)
            if (entry.second && isTaskUnfinished(*entry.second))
                pending += entry.second->getPendingVolume(direction, hedgeFlag, offset);
        volume = std::min(wanted, getClosableVolume(offset, direction, hedgeFlag) - pending);
        if (volume > 0) break;
    }
    return volume;
}

int CTraderInstrumentRef::resolveOpenCloseFirst(int hedgeFlag, int direction, int wanted, bool todayFirst,
                                                int& offsetFlag) {
    const int closing = resolveCloseFirst(hedgeFlag, direction, wanted, todayFirst, offsetFlag);
    if (closing >= 1) return closing;
    offsetFlag = kOpen;
    return bothAccountsHaveFunds(m_owner, m_client, m_strInstrumentID) ? wanted : closing;
}

bool CTraderInstrumentRef::hasOppositeOrder(int direction, double price) {
    for (const std::shared_ptr<CFtOrderDetail>& open : m_openOrders) {
        const CFtOrderDetail& order = *open;
        if (order.m_nDirection == direction || isOrderFinished(order.m_nOrderStatus, order.m_nOrderSubmitStatus))
            continue;
        // A buy at price meets a sell at or below it; a sell meets a buy at or above it.
        const bool crosses = direction == kBuy ? isGreaterOrEqual(price, order.m_dLimitPrice)
                                               : isLessOrEqual(price, order.m_dLimitPrice);
        if (crosses) return true;
    }
    for (const auto& entry : getUnfinishedTasks())
        if (isTaskUnfinished(*entry.second) && entry.second->hasCrossingOrder(direction, price)) return true;
    return false;
}

bool CTraderInstrumentRef::getFreeClosableVolume(int direction, int hedgeFlag, int& volume) {
    const auto found = m_positionStatics.find(std::make_pair(oppositeDirection(direction), hedgeFlag));
    if (found == m_positionStatics.end() || !found->second) return true;
    const CFtPositionStatics& s = *found->second;
    volume = s.m_nHistoryPosition + s.m_nTodayPosition - s.m_nHistoryCloseFrozen - s.m_nTodayCloseFrozen -
             s.m_nHistoryTaskCloseFrozen - s.m_nTodayTaskCloseFrozen;
    return true;
}

bool CTraderInstrumentRef::getFreeClosableByOffset(int direction, int hedgeFlag, int offsetFlag, int& volume) {
    const auto found = m_positionStatics.find(std::make_pair(oppositeDirection(direction), hedgeFlag));
    if (found == m_positionStatics.end() || !found->second) return true;
    const CFtPositionStatics& s = *found->second;
    if (offsetFlag == kCloseToday)
        volume = s.m_nTodayPosition - s.m_nTodayCloseFrozen - s.m_nTodayTaskCloseFrozen;
    else
        volume = s.m_nHistoryPosition - s.m_nHistoryCloseFrozen - s.m_nHistoryTaskCloseFrozen;
    return true;
}

bool CTraderInstrumentRef::getOpenNumByFunds(int direction, int hedgeFlag, double price, double money,
                                             int& contracts) {
    if (!m_instrument) return false;
    double cost = 0;
    if (!calcMarginAndCommission(hedgeFlag, price, cost, m_instrument, direction, 1)) return false;
    contracts = std::fabs(cost) <= kPriceTolerance ? std::numeric_limits<int>::max() : contractsFor(money, cost);
    return true;
}

bool CTraderInstrumentRef::getCloseFirstOrderNum(int direction, int hedgeFlag, double price, double available,
                                                 int& volume) {
    if (!m_instrument) return false;
    int closable = 0;
    double released = 0, fees = 0;
    for (const int offset : {kCloseToday, kCloseHistory}) {
        int count = 0;
        getFreeClosableByOffset(direction, hedgeFlag, offset, count);
        // The margin and opening commission these contracts of the closed side stand for, and
        // the commission of closing them.
        double freed = 0, fee = 0;
        if (!calcMarginAndCommission(hedgeFlag, price, freed, m_instrument, oppositeDirection(direction), count))
            return false;
        if (!calcCommission(offset, count, fee, price, m_instrument)) return false;
        closable += count;
        released += freed;
        fees += fee;
    }
    const double money = released + available - fees;
    int contracts = 0;
    if (isPositive(money) && !getOpenNumByFunds(direction, hedgeFlag, price, money, contracts)) return false;
    volume = closable + contracts;
    return true;
}

// ---- The account's forwards: the instrument book is looked up, never created.

int CTraderSubAccount::getClosableVolume(const std::string& instrument, int direction, int hedgeFlag,
                                         int offsetFlag) {
    const auto found = m_instrumentRefs.find(instrument);
    if (found == m_instrumentRefs.end() || !found->second) return 0;
    return found->second->getClosableVolume(offsetFlag, direction, hedgeFlag);
}

bool CTraderSubAccount::hasOppositeOrder(const std::string& instrument, int direction, double price) {
    const auto found = m_instrumentRefs.find(instrument);
    return found != m_instrumentRefs.end() && found->second && found->second->hasOppositeOrder(direction, price);
}

}  // namespace zaduviriv
