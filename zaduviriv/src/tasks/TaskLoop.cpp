/*
 * Runs the cycle that turns one task into a series of child orders. A new quote or an expired
 * timer enters placeOrders, which asks checkBeforeOrder for permission, takes side and size from
 * getOrderableVolume, records the request, and queues the order to go out after the save.
 * onOrderDone closes the cycle by finishing the task or arming the timer again. The working list
 * m_orders and the order records in m_orderSet together decide how much volume is left, so both
 * must be current before a new round starts.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "TraderClient/QuoterClientManager.h"
#include "TraderClient/TraderClient.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"
#include "records/Numeric.h"
#include "tasks/Order.h"
#include "tasks/Task.h"

// The order loop of a running task: whether the next child order may go, its price, side and
// volume, and what keeps the loop going (quotes, order updates, the order timer).

namespace zaduviriv {

namespace {

// The low 32 bits of whole seconds, as the request's start time keeps them.
int timeTag(double seconds) { return static_cast<int>(static_cast<long long>(seconds)); }

}  // namespace

// The quote is copied into a new immutable snapshot, so a holder of the previous one keeps
// consistent prices. Quotes arrive faster than orders should go out; the interval test in
// checkBeforeOrder keeps the pace.
void Task::onPrice(const CFtPriceData& quote) {
    m_latestQuote = std::make_shared<const CFtPriceData>(quote);
    placeOrders();
}

void Task::placeOrders() {
    markChanged();
    std::string msg;
    if (m_client && m_book && checkBeforeOrder(msg)) {
        const CFtPlaceOrderParam& p = m_detail->m_param;
        const double price = calcTaskOrderPrice(p, m_latestQuote);
        int direction = 0, offsetFlag = 0;
        const int volume = getOrderableVolume(direction, offsetFlag);

        CFtTaskRequest request;
        const auto& instrument = m_book->getInstrument();
        request.m_strInstrument = instrument && instrument->m_spDetail && !instrument->m_spDetail->InstrumentID.empty()
                                      ? instrument->m_spDetail->InstrumentID
                                      : m_book->getInstrumentId();
        // Front, session and a fresh order reference identify the request; findWorkingOrder
        // matches later callbacks by these three.
        request.m_tag.frontId = m_client->getFrontID();
        request.m_tag.sessionId = m_client->getSessionID();
        request.m_tag.orderRef = m_client->nextOrderRef();
        request.m_tag.requestId = 0;
        request.m_tag.orderSysId.clear();
        request.m_price = price;
        request.m_nDirection = direction;
        request.m_nOffsetFlag = offsetFlag;
        request.m_nHedgeFlag = p.m_nHedgeFlag;
        request.m_num = volume;
        // Evaluated before the new order joins m_orders, otherwise the list would never be empty
        // here. A first order that ended with nothing traded makes the next one count as first
        // again.
        const bool first = p.m_eOrderType == ORDER_FIRST_SHARE && m_orders.empty() && isNearZero(getTradedVolume());
        request.m_cancelInterval = first ? p.m_dFirstCancelInterval : p.m_dCancelInterval;
        request.m_startTime = timeTag(now());
        m_detail->m_requests.push_back(request);

        if (const auto& owner = m_book->getOwner()) {
            owner->addOrderTag(request.m_tag);
            owner->saveTasks();
        }
        // Kept in milliseconds, while now() gives seconds. Both containers must be empty, so later
        // orders do not move the time.
        if (m_orders.empty() && m_orderSet.empty()) m_dFirstOrderTime = now() * 1000;
        auto order = std::make_shared<Order>(request, m_client, shared_from_this());
        // Listed before it is sent, so getRemainVolume already deducts its volume while no order
        // record exists.
        m_orders.push_back(order);
        // The order leaves once its request is on disk (the task record saved above, with every
        // save before it: one flush shared with the other orders). The caller does not wait for
        // that flush: a project's strand that hands groups over would otherwise order one group
        // per flush, and the groups behind it would wait for as many flushes.
        m_client->afterSaved([order] { order->send(); });
        m_lastOrderTime = boost::posix_time::microsec_clock::universal_time();
    }
    // Armed after a refusal too, since a quiet market brings no quotes and the task would
    // otherwise not try again.
    if (!m_bOrderTimerArmed && m_client && m_detail->m_eStatus == TASK_RUNNING) startOrderTimer();
    // The text is compared first so that repeated refusals for the same reason do not send a
    // report per quote.
    if (m_detail->m_eStatus == TASK_RUNNING && msg != m_detail->m_strMsg) {
        m_detail->m_strMsg = msg;
        notifyUpdate(false);
    }
}

void Task::startOrderTimer() {
    // An unset interval arms nothing: saturated it would be weeks, longer than a trading day.
    const double interval = m_detail->m_param.m_dOrderInterval;
    if (isUnsetDouble(interval)) return;
    m_bOrderTimerArmed = true;
    if (!m_client) return;
    // The handler's shared pointer keeps the task alive until the timer fires or is cancelled. An
    // interval of 0.5 becomes 500 ms.
    std::shared_ptr<Task> self = shared_from_this();
    m_client->startTimerMs(truncToInt(interval * 1000),
                           [self](const boost::system::error_code& ec) { self->onTimerExpired(ec); }, m_orderTimer);
}

void Task::onTimerExpired(const boost::system::error_code& ec) {
    // Cleared before anything else because placeOrders arms the timer only while the flag is
    // false. A cancelled timer stops here and places nothing.
    m_bOrderTimerArmed = false;
    if (ec == boost::asio::error::operation_aborted) return;
    placeOrders();
}

void Task::onOrderDone(const std::shared_ptr<Order>& order) {
    // Removed first, as the tests below depend on whether other orders are still working.
    if (order) m_orders.remove(order);
    CFtTaskDetail& d = *m_detail;
    if (d.m_eStatus > TASK_CANCELLING) return;
    if (d.m_eStatus == TASK_CANCELLING && m_orders.empty()) {
        finish();
        return;
    }
    // This mode does not replace cancelled volume: getRemainVolume deducts the full size of sent
    // orders, so zero remaining with no working order means nothing more will happen, even if only
    // part was traded.
    if (d.m_param.m_eOrderType == ORDER_WHOLE_ONCE && m_orders.empty() && getRemainVolume() == 0) {
        finish();
        return;
    }
    const double traded = getTradedVolume();
    if (traded != m_dReportedTraded) notifyUpdate(true);
    if (std::abs(traded - d.m_param.m_dTotalNum) < kPriceTolerance) {
        finish();
        return;
    }
    if (!m_bOrderTimerArmed && d.m_eStatus == TASK_RUNNING) startOrderTimer();
}

// Tests run in order and the first failure supplies the text that placeOrders shows to the user. A
// refusal does not end the task; the next quote or timer round asks again.
bool Task::checkBeforeOrder(std::string& msg) {
    const CFtPlaceOrderParam& p = m_detail->m_param;
    if (!m_client) {
        msg = "账号不存在！";
        return false;
    }
    if (!m_client->canTrade(m_detail->m_accountInfo.m_strSubAccount, msg)) return false;
    const auto quoter = CQuoterClientManager::instance()->getClient(m_detail->m_accountInfo.m_nPlatformID);
    if (!quoter || !quoter->isConnected() || quoter->isAllDown()) {
        msg = "行情服务未连接";
        return false;
    }
    if (!m_client->isInstrumentTrading(p.m_strStockCode)) {
        msg = "非交易时段！";
        return false;
    }
    const double price = calcTaskOrderPrice(p, m_latestQuote);
    if (isUnsetDouble(price)) {
        msg = "无效的价格！";
        return false;
    }
    if (!isPriceInBand()) {
        if (!m_latestQuote || isUnsetDouble(m_latestQuote->LastPrice)) {
            msg = "无效的价格！";
        } else {
            char text[96];
            std::snprintf(text, sizeof text, "价格不在波动区间内(%.2f)", m_latestQuote->LastPrice);
            msg = text;
        }
        return false;
    }
    if (m_detail->m_eStatus != TASK_RUNNING) {
        msg = getTaskStatusText(*m_detail);
        return false;
    }
    if (getRemainVolume() <= 0) {
        msg = "单已全下";
        return false;
    }
    if (m_client->hasOppositeOrder(p.m_strStockCode, directionOfOperation(p.m_eOperationType), price)) {
        msg = "存在反向单！";
        return false;
    }
    // No earlier order means no wait. Repeating whole orders wait the cancel interval, the other
    // paced modes the order interval: with 2 seconds set and 1500 ms elapsed, 1500 < 2000 refuses.
    if (p.m_eOrderType != ORDER_WHOLE_ONCE && !m_lastOrderTime.is_not_a_date_time()) {
        const double interval = p.m_eOrderType == ORDER_WHOLE_REPEAT ? p.m_dCancelInterval : p.m_dOrderInterval;
        const long long elapsedMs =
            (boost::posix_time::microsec_clock::universal_time() - m_lastOrderTime).total_microseconds() / 1000;
        if (static_cast<double>(elapsedMs) < interval * 1000) {
            msg = "等待下单";
            return false;
        }
    }
    // A stop-loss task skips this test, so it keeps ordering while its sponsor is offline.
    if (!p.m_bIsStopLoss && m_book && m_book->getOwner() &&
        !m_book->getOwner()->isUserOnline(m_detail->m_strSponsor, msg)) {
        markChanged();
        m_detail->m_strMsg = msg;
        return false;
    }
    int direction = 0, offsetFlag = 0;
    if (getOrderableVolume(direction, offsetFlag) == 0) {
        msg = "可下单量为0！";
        return false;
    }
    return true;
}

// Compares the last traded price with the task's own price, not with the child order's price.
// Bounds are inclusive: price 100 and band 2 accept 98 to 102. An unset band accepts any quote, a
// missing quote fails a set band.
bool Task::isPriceInBand() const {
    const CFtPlaceOrderParam& p = m_detail->m_param;
    if (isUnsetDouble(p.m_dFloatPrice)) return true;
    if (!m_latestQuote || isUnsetDouble(m_latestQuote->LastPrice)) return false;
    return std::abs(m_latestQuote->LastPrice - p.m_dPrice) <= p.m_dFloatPrice;
}

// Picks a base by mode, caps it at the remaining volume, then at what the book allows. With total
// 10, first rate 0.35 and single size 4, the first order is 3 (3.5 truncated) and later ones 4;
// with 2 remaining the base drops to 2, and if the book resolves 1, the result is 1.
int Task::getOrderableVolume(int& direction, int& offsetFlag) {
    const CFtPlaceOrderParam& p = m_detail->m_param;
    const int total = truncToInt(p.m_dTotalNum);
    const int lots = std::min(total, truncToInt(p.m_dSingleNum));
    int base = 0;
    switch (p.m_eOrderType) {
        case ORDER_FIRST_SHARE:
            if (m_orders.empty() && isNearZero(m_detail->m_nBusinessNum)) {
                // An unset share counts as none: the first order is then a single one.
                const double rate = isUnsetDouble(p.m_dFirstRate) ? 0.0 : p.m_dFirstRate;
                base = std::max(0, truncToInt(p.m_dTotalNum * rate));
            } else {
                base = lots;
            }
            // A small share can truncate to nothing: total 10 at rate 0.05 gives 0, so the normal
            // single size is used instead.
            if (base == 0) base = lots;
            break;
        case ORDER_SINGLE_LOTS: base = lots; break;
        case ORDER_WHOLE_REPEAT:
        case ORDER_WHOLE_ONCE: base = total; break;
        default: base = 0; break;
    }
    const int remain = getRemainVolume();
    // Only a positive remainder caps the base; checkBeforeOrder has already refused zero or less
    // by the time it calls here.
    if (remain > 0 && remain < base) base = remain;
    const int resolved = m_book ? m_book->resolveOrder(p.m_eOperationType, p.m_nHedgeFlag, remain, direction, offsetFlag)
                                : 0;
    // Nothing the account may order is nothing, not the base: a sub-account's close would
    // otherwise take another account's position.
    if (resolved <= 0) return 0;
    return resolved < base ? resolved : base;
}

// A finished order gives its untraded part back, except in whole-once mode. Total 10 with a
// finished order of 4 that traded 1, a working one of 3 and an unrecorded one of 2 leaves 10-1-3-2
// = 4; whole-once leaves 10-4-3-2 = 1.
int Task::getRemainVolume() const {
    const CFtPlaceOrderParam& p = m_detail->m_param;
    long long remain = truncToInt(p.m_dTotalNum);
    for (const auto& record : m_orderSet) {
        if (p.m_eOrderType == ORDER_WHOLE_ONCE)
            remain -= record->m_nVolumeTotalOriginal;
        else if (isOrderFinished(record->m_nOrderStatus, record->m_nOrderSubmitStatus))
            remain -= record->m_nVolumeTraded;
        else
            remain -= record->m_nVolumeTotalOriginal;
    }
    // Only orders without a record are deducted here; the others are covered by m_orderSet and
    // would be counted twice.
    for (const auto& order : m_orders)
        if (!order->getOrderRecord()) remain -= order->getRequest().m_num;
    // The sum is kept in 64 bits and clamped, and it can be negative when more was sent than the
    // total.
    if (remain > INT_MAX) return INT_MAX;
    if (remain < INT_MIN) return INT_MIN;
    return static_cast<int>(remain);
}

}  // namespace zaduviriv
