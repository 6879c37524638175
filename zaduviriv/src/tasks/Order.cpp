/*
 * Follows one limit order from its sending to its end, with a single timer driving the cancel
 * attempts. The reply to send brings the request id and a push brings the broker record; a cancel
 * needs the order id in that record before it can go out. A cancel that is held up or refused goes
 * back to the timer. detach ends the work and tells the task. Pending replies and timer waits hold
 * the order by shared pointer, so it stays alive until they have run.
 */
#include "tasks/Order.h"

#include <cmath>

#include "TraderClient/TraderClient.h"
#include "records/Numeric.h"
#include "records/OrderKeys.h"
#include "tasks/Task.h"
#include "utils/LogCenter.h"
#include "utils/TimeUtils.h"
#include "utils/TrafficWatch.h"

namespace zaduviriv {

namespace {

// OrderPriceType of every child order: a limit price.
constexpr int kLimitPrice = '2';

}  // namespace

Order::Order(const CFtTaskRequest& request, const std::shared_ptr<CTraderClient>& client,
             const std::shared_ptr<Task>& task)
    : m_task(task), m_client(client), m_cancelTimer(client ? client->makeTimer() : nullptr), m_request(request) {}

std::string Order::accountName() const { return m_client ? m_client->getAccountInfo().m_strAccountName : std::string(); }

void Order::send() {
    // The client is tested before its account is read: a closed task's order has none. An order
    // its task let go of before it left is not sent (nothing would follow it).
    if (!m_client || !m_task) return;
    KR_LOG(utils::LOG_INFO, "order, %s, %d, %d, %d", accountName().c_str(), m_request.m_tag.sessionId,
           m_request.m_tag.frontId, m_request.m_tag.orderRef);
    utils::CTrafficWatch::instance()->record("order", 1.0);
    std::shared_ptr<Order> self = shared_from_this();
    m_client->orderAsync(m_request.m_strInstrument, m_request.m_nOffsetFlag, m_request.m_nHedgeFlag,
                         m_request.m_nDirection, m_request.m_price, static_cast<double>(m_request.m_num), kLimitPrice,
                         m_request.m_tag.orderRef,
                         [self](int requestId, const bson::BSONObj& error) { self->onOrderReply(requestId, error); });
    // The interval is in seconds and the timer takes milliseconds: 2.5 becomes 2500.
    if (!isUnsetDouble(m_request.m_cancelInterval))
        startCancelTimer(truncToInt(m_request.m_cancelInterval * 1000));
}

// A refused send ends the order through detach, which tells the task. Otherwise the request id is
// kept for a later cancelAsync.
void Order::onOrderReply(int requestId, const bson::BSONObj& error) {
    if (!error.isEmpty()) {
        KR_LOG(utils::LOG_ERROR, "order error : %s", error.jsonString().c_str());
        detach();
        return;
    }
    m_request.m_tag.requestId = requestId;
}

bool Order::onOrderTag(const std::shared_ptr<CFtOrderDetail>& record) {
    if (!record || !isSameOrder(getOrderTag(*record), m_request.m_tag)) return false;
    KR_LOG(utils::LOG_INFO, "on order tag, %s, %s, %d, %d, %d", accountName().c_str(), record->m_strOrderSysID.c_str(),
           m_request.m_tag.sessionId, m_request.m_tag.frontId, m_request.m_tag.orderRef);
    m_order = record;
    return true;
}

void Order::cancel() {
    if (!m_client) return;
    const std::string orderSysId = m_order ? m_order->m_strOrderSysID : std::string();
    if (!m_order) {
        // The broker never reported it: given up after a day, but only while logged in (a client
        // that is not cannot have heard of it).
        const double giveUp = static_cast<double>(m_client->timings().task.giveUp.count());
        if (m_client->nowSeconds() - m_request.m_startTime > giveUp && m_client->isLogined()) {
            detach();
            return;
        }
        retryCancelLater();
        return;
    }
    // A record may arrive before it carries an order id, and the cancel request names the order by
    // that id, so it waits.
    if (orderSysId.empty()) {
        retryCancelLater();
        return;
    }
    KR_LOG(utils::LOG_INFO, "cancel, %s, %s, %d, %d, %d", accountName().c_str(), orderSysId.c_str(),
           m_request.m_tag.sessionId, m_request.m_tag.frontId, m_request.m_tag.orderRef);
    if (!m_client->isInstrumentTrading(m_request.m_strInstrument)) {
        retryCancelLater();
        return;
    }
    utils::CTrafficWatch::instance()->record("cancel order", 1.0);
    std::shared_ptr<Order> self = shared_from_this();
    m_client->cancelAsync(m_order->m_nFrontID, m_order->m_nSessionID, orderSysId, m_request.m_tag.requestId,
                          m_request.m_tag.orderRef, m_order->m_strExchangeID,
                          [self](bool success, const bson::BSONObj& error) { self->onCancelReply(success, error); });
}

void Order::onCancelReply(bool, const bson::BSONObj& error) {
    // An accepted cancel ends the order through the order push that follows.
    if (!error.isEmpty() && m_client) retryCancelLater();
}

// A cancelled wait arrives here with an error code and must not lead to a cancel.
void Order::onCancelTimer(const boost::system::error_code& ec) {
    if (!ec) cancel();
}

void Order::cancelNow() {
    if (m_cancelTimer) m_cancelTimer->cancel();
    cancel();
}

// Time is counted from the request's start, so a pause or downtime uses up the interval: with 10
// seconds allowed and 4 elapsed the timer gets 6000 ms, with 12 elapsed the cancel is tried at
// once.
void Order::restart() {
    if (isUnsetDouble(m_request.m_cancelInterval)) return;
    const double elapsed = (m_client ? m_client->nowSeconds() : utils::nowSeconds()) - m_request.m_startTime;
    if (elapsed > m_request.m_cancelInterval) {
        cancel();
        return;
    }
    if (m_client) startCancelTimer(truncToInt((m_request.m_cancelInterval - elapsed) * 1000));
}

void Order::markCancelled() {
    if (m_cancelTimer) m_cancelTimer->cancel();
    detach();
}

// The local pointer also keeps the task alive while onOrderDone runs.
void Order::detach() {
    // The task goes first: a detach it causes in turn finds no task to tell again.
    std::shared_ptr<Task> task = std::move(m_task);
    m_task.reset();
    if (m_cancelTimer) m_cancelTimer->cancel();
    if (task) task->onOrderDone(shared_from_this());
}

// m_task is emptied before detach, so the closing task gets no onOrderDone; detach then only stops
// the timer.
void Order::release() {
    m_client.reset();
    m_task.reset();
    detach();
}

void Order::onCancelRejected() { retryCancelLater(); }

// Leaving the tolerance aside, an order at 100 is crossed by an opposite '0' order at 100 or
// above, and by an opposite order of the other direction at 100 or below.
bool Order::crossesPrice(int direction, double price) const {
    if (direction == m_request.m_nDirection) return false;
    if (direction == '0') return price - m_request.m_price >= -kPriceTolerance;
    return price - m_request.m_price <= kPriceTolerance;
}

// The 0 is not used as a delay: without a client startCancelTimer returns first.
void Order::retryCancelLater() { startCancelTimer(m_client ? m_client->timings().task.cancelRetry.count() : 0); }

void Order::startCancelTimer(long long milliseconds) {
    if (!m_client) return;
    std::shared_ptr<Order> self = shared_from_this();
    m_client->startTimerMs(milliseconds, [self](const boost::system::error_code& ec) { self->onCancelTimer(ec); },
                           m_cancelTimer);
}

}  // namespace zaduviriv
