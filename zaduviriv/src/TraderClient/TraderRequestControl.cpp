/*
 * Walks a queue of broker queries after login and stores each answer. The cycle runs from start or
 * the timer to runNext, which lets the head step send its query through sendStep; the reply enters
 * the matching onQuery handler and then onReply, which removes the step on success and starts the
 * timer again. A failure leaves the queue as it was, so the same query goes out again, with no
 * limit on attempts. initQueue has to come before start. Pacing and retryLater share one timer, so
 * either wait replaces the other.
 */
#include "TraderClient/TraderRequestControl.h"

#include <cmath>
#include <utility>

#include "TraderClient/TraderClient.h"
#include "TraderClient/TraderInitData.h"
#include "TraderClient/TraderInstrumentGroup.h"
#include "core/ExchangeProductCenter.h"

namespace zaduviriv {

namespace {

// The handler's type fixes R: sendStep deduces the record type from the member pointer, so the
// reply lambda matches the handler's signature.
template <class R>
using ReplyHandler = void (CTraderRequestControl::*)(const R&, const bson::BSONObj&, double);

// Sends a step's query with its reply bound to the request control and the send time; nothing
// when the request control or the client is gone. The binding holds the request control weakly:
// a reply still pending when the client shuts down must not keep the client (which owns the
// pending call) alive through it.
template <class R, class Send>
void sendStep(const ControlRequest& step, ReplyHandler<R> handler, Send send) {
    if (!step.m_control.lock() || !step.m_client) return;
    const double sendTime = step.m_client->nowSeconds();
    send(*step.m_client, [weak = step.m_control, handler, sendTime](const R& result, const bson::BSONObj& error) {
        if (auto control = weak.lock()) ((*control).*handler)(result, error, sendTime);
    });
}

}  // namespace

void C_queryExchange::execute() {
    sendStep(*this, &CTraderRequestControl::onQueryExchange, [](CTraderClient& c, auto reply) { c.queryExchangeAsync(reply); });
}
void C_queryInstrument::execute() {
    sendStep(*this, &CTraderRequestControl::onQueryInstrument, [](CTraderClient& c, auto reply) { c.queryInstrumentAsync(reply); });
}
void C_queryOrder::execute() {
    // Every order of the account: no instrument, no order id.
    sendStep(*this, &CTraderRequestControl::onQueryOrder, [](CTraderClient& c, auto reply) { c.queryOrderAsync("", "", reply); });
}
void C_queryInvestor::execute() {
    sendStep(*this, &CTraderRequestControl::onQueryInvestor, [](CTraderClient& c, auto reply) { c.queryInvestorAsync(reply); });
}
void C_queryTransferBank::execute() {
    sendStep(*this, &CTraderRequestControl::onQueryTransferBank, [](CTraderClient& c, auto reply) { c.queryTransferBankAsync(reply); });
}
void C_queryAccount::execute() {
    sendStep(*this, &CTraderRequestControl::onQueryAccount, [](CTraderClient& c, auto reply) { c.queryAccountAsync(reply); });
}
void C_queryBusiness::execute() {
    sendStep(*this, &CTraderRequestControl::onQueryBusiness, [](CTraderClient& c, auto reply) { c.queryBusinessAsync(reply); });
}
void C_queryPositionDetail::execute() {
    sendStep(*this, &CTraderRequestControl::onQueryPositionDetail, [](CTraderClient& c, auto reply) { c.queryPositionDetailAsync(reply); });
}

CTraderRequestControl::CTraderRequestControl(const std::shared_ptr<CTraderClient>& client)
    : m_client(client), m_timer(client ? client->makeTimer() : nullptr) {}

// The push order is the query order. Steps are appended without clearing, so on a queue that still
// holds leftovers those run first and then all eight follow.
void CTraderRequestControl::initQueue() {
    m_queue.push_back(std::make_shared<C_queryExchange>());
    m_queue.push_back(std::make_shared<C_queryInstrument>());
    m_queue.push_back(std::make_shared<C_queryOrder>());
    m_queue.push_back(std::make_shared<C_queryInvestor>());
    m_queue.push_back(std::make_shared<C_queryTransferBank>());
    m_queue.push_back(std::make_shared<C_queryAccount>());
    m_queue.push_back(std::make_shared<C_queryBusiness>());
    m_queue.push_back(std::make_shared<C_queryPositionDetail>());
    for (const auto& step : m_queue) {
        // weak_from_this is empty inside a constructor, and sendStep would then send nothing. The
        // link is weak because m_queue owns the steps: a strong one would form a cycle.
        step->m_control = weak_from_this();
        step->m_client = m_client;
    }
}

bool CTraderRequestControl::start(const std::shared_ptr<CTraderInitData>& initData) {
    // Stored before the busy test: a refused start still redirects the remaining replies to the
    // new init data.
    m_initData = initData;
    if (m_bBusy || m_queue.empty()) return false;
    m_bBusy = true;
    runNext();
    return true;
}

// The queue keeps its unfinished steps, so a later start resumes at the head. A successful reply
// that arrives after the stop is still stored, but the wait it starts ends at runNext's busy test.
void CTraderRequestControl::stop() {
    // Also when idle: the final position query's retry waits on the same timer.
    ++m_nWaitGeneration;
    if (m_timer) m_timer->cancel();
    m_bBusy = false;
}

void CTraderRequestControl::runNext() {
    if (!m_bBusy) return;
    if (m_queue.empty()) {
        // The busy flag is still set here, so a start made from inside this callback is refused.
        // The stop that follows cancels any wait the callback itself started.
        if (m_client) m_client->onRequestControlDone();
        stop();
        return;
    }
    // The head step stays until its reply succeeds.
    m_queue.front()->execute();
}

void CTraderRequestControl::startWait(int64_t milliseconds, std::function<void()> action) {
    if (!m_client || !m_timer) return;
    m_timer->cancel();
    // Cancelling cannot recall a completion that is already queued: it arrives without an error.
    // The number captured here then differs from the current one, and the old action is skipped.
    const uint64_t generation = ++m_nWaitGeneration;
    std::weak_ptr<CTraderRequestControl> weak = weak_from_this();
    m_client->startTimerMs(
        milliseconds,
        [weak, generation, action = std::move(action)](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->m_nWaitGeneration != generation) return;
            action();
        },
        m_timer);
}

void CTraderRequestControl::scheduleNext(int64_t milliseconds) {
    std::weak_ptr<CTraderRequestControl> weak = weak_from_this();
    startWait(milliseconds, [weak] {
        if (auto self = weak.lock()) self->onTimer(boost::system::error_code());
    });
}

void CTraderRequestControl::onTimer(const boost::system::error_code& ec) {
    if (!ec) runNext();
}

void CTraderRequestControl::retryLater(int64_t milliseconds, std::function<void()> action) {
    startWait(milliseconds, std::move(action));
}

int64_t CTraderRequestControl::pacingWait(double sendTime) const {
    if (!m_client) return 0;
    const CTraderClientTimings& t = m_client->timings();
    const double elapsedMs = (m_client->nowSeconds() - sendTime) * 1000.0;
    // Suppose a threshold of 1000 ms, a unit of 100 ms and a reply 250 ms after the send: 750 /
    // 100 = 7.5 becomes 7 units, a wait of 700 ms, so the next send comes about 950 ms after the
    // last. After 1200 ms the quotient is -2 and the wait is 0. The unit is the divisor and must
    // not be zero.
    const double units = std::trunc((double(t.pacingThreshold.count()) - elapsedMs) / double(t.pacingUnit.count()));
    return units > 0 ? int64_t(units) * t.pacingUnit.count() : 0;
}

template <class Store>
void CTraderRequestControl::onReply(const bson::BSONObj& error, double sendTime, Store store) {
    // The error alone decides: an empty result without one still ends the step.
    if (error.isEmpty()) {
        if (!m_queue.empty()) m_queue.pop_front();
        store();
    }
    // A failed step stays at the head and goes out again after the wait.
    scheduleNext(pacingWait(sendTime));
}

void CTraderRequestControl::loadFeeRates(const std::vector<InstrumentDetail>& instruments) {
    if (m_client && m_client->m_instrumentGroup) m_client->m_instrumentGroup->loadFeeRates(instruments);
}

void CTraderRequestControl::onQueryExchange(const std::vector<ExchangeDetail>& result, const bson::BSONObj& error,
                                            double sendTime) {
    // The captures by reference hold because onReply runs store before it returns and does not
    // keep it.
    onReply(error, sendTime, [&] {
        if (!m_client) return;
        CFtExchangeProductCenter::instance()->onExchangeList(m_client->m_mainAccount.m_nPlatformID,
                                                             m_client->m_loginResponse.TradingDay, result);
    });
}

void CTraderRequestControl::onQueryInstrument(const std::vector<InstrumentDetail>& result, const bson::BSONObj& error,
                                              double sendTime) {
    onReply(error, sendTime, [&] {
        // The init data gets the list even without a client; the product center and the fee rates
        // need one.
        if (m_initData) m_initData->m_instruments = result;
        if (!m_client) return;
        CFtExchangeProductCenter::instance()->onInstrumentList(m_client->m_mainAccount.m_nPlatformID,
                                                               m_client->m_loginResponse.TradingDay, result);
        loadFeeRates(result);
    });
}

void CTraderRequestControl::onQueryOrder(const std::vector<OrderDetail>& result, const bson::BSONObj& error,
                                         double sendTime) {
    onReply(error, sendTime, [&] {
        if (m_initData) m_initData->setOrders(result);
    });
}

void CTraderRequestControl::onQueryInvestor(const InverstorDetail& result, const bson::BSONObj& error, double sendTime) {
    onReply(error, sendTime, [&] {
        if (m_initData) m_initData->m_investor = result;
    });
}

void CTraderRequestControl::onQueryTransferBank(const std::vector<BankDetail>& result, const bson::BSONObj& error,
                                                double sendTime) {
    onReply(error, sendTime, [&] {
        if (m_initData) m_initData->m_banks = result;
    });
}

void CTraderRequestControl::onQueryAccount(const AccountDetail& result, const bson::BSONObj& error, double sendTime) {
    onReply(error, sendTime, [&] {
        if (m_initData) m_initData->m_account = result;
    });
}

void CTraderRequestControl::onQueryBusiness(const std::vector<DealDetail>& result, const bson::BSONObj& error,
                                            double sendTime) {
    onReply(error, sendTime, [&] {
        if (m_initData) m_initData->setDeals(result);
    });
}

// Last in the queue order: its success empties the queue, and the client hears of the end when the
// pacing wait expires, not from this reply.
void CTraderRequestControl::onQueryPositionDetail(const std::vector<PositionDetail>& result, const bson::BSONObj& error,
                                                  double sendTime) {
    onReply(error, sendTime, [&] {
        if (m_initData) m_initData->m_positions = result;
    });
}

}  // namespace zaduviriv
