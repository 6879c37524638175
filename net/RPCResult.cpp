/*
 * Delivers the outcome of a call either to a thread blocked in wait or to a callback. BaseResult
 * records the first delivery under its mutex, then wakes the waiter or passes the document to
 * onResult. IoserviceResult bypasses that state when it has a callback; without one it adds the
 * time-out timer, whose expiry is a delivery like any other. A blocking caller calls wait before
 * get, since get cannot tell an empty answer from no delivery yet.
 */
#include "net/RPCResult.h"

#include <boost/asio/bind_executor.hpp>

#include "utils/ErrorTable.h"

namespace net {

namespace {

const bson::BSONObj& emptyDocument() {
    static const bson::BSONObj empty;
    return empty;
}

}  // namespace

BaseResult::BaseResult(int mode, std::chrono::milliseconds timeout) : m_mode(mode), m_timeout(timeout) {}

bson::BSONObj BaseResult::get(bson::BSONObj* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_isError) {
        if (error) *error = m_document;
        return bson::BSONObj();
    }
    if (error) *error = bson::BSONObj();
    return m_document;
}

void BaseResult::setResult(int status, const bson::BSONObj& document) {
    bool first = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        first = m_first;
        m_first = false;
        // A blocking caller reads the first delivery; a late answer after a time-out changes nothing.
        if (!m_delivered) {
            m_delivered = true;
            m_isError = status != 0;
            m_document = document;
        }
        // The waiter consumes this delivery, so onResult is not called for it. The flag is
        // cleared, so a later answer goes to onResult with first false.
        if (m_waiting) {
            m_waiting = false;
            wake = true;
        }
    }
    if (wake) {
        cancelTimer();
        m_cond.notify_all();
        return;
    }
    handOn(status, document, first);
}

void BaseResult::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // An answer that came before the wait is taken at once, with no timer armed.
    if (m_delivered) return;
    m_waiting = true;
    // m_mutex is held here, so no delivery can slip in before the wait begins. The lock order is
    // therefore m_mutex, then m_timerMutex.
    startTimer();
    // Spurious wake-ups go back to waiting: only a delivery (the time-out is one) ends the wait.
    m_cond.wait(lock, [this] { return m_delivered; });
}

void BaseResult::handOn(int status, const bson::BSONObj& document, bool first) {
    if (status != 0) {
        onResult(emptyDocument(), document, first);
    } else {
        onResult(document, emptyDocument(), first);
    }
}

bool BaseResult::delivered() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delivered;
}

IoserviceResult::IoserviceResult(const Strand& strand, int mode, ResultCallback callback,
                                 std::chrono::milliseconds timeout)
    : BaseResult(mode, timeout), m_strand(strand), m_callback(std::move(callback)) {}

void IoserviceResult::setResult(int status, const bson::BSONObj& document) {
    if (!m_callback) {
        BaseResult::setResult(status, document);
        return;
    }
    const bool first = m_callbackFirst;
    m_callbackFirst = false;
    handOn(status, document, first);
}

void IoserviceResult::onResult(const bson::BSONObj& result, const bson::BSONObj& error, bool first) {
    if (m_callback) m_callback(result, error, first);
}

void IoserviceResult::startTimer() {
    std::lock_guard<std::mutex> lock(m_timerMutex);
    if (!m_timer) m_timer.emplace(m_strand);
    m_timer->expires_after(timeout());
    // The handler's shared pointer keeps the result alive until the timer fires or is cancelled.
    m_timer->async_wait(boost::asio::bind_executor(
        m_strand, [self = shared_from_this()](const ErrorCode& ec) { self->onTimeout(ec); }));
}

void IoserviceResult::cancelTimer() {
    std::lock_guard<std::mutex> lock(m_timerMutex);
    if (m_timer) m_timer->cancel();
}

void IoserviceResult::onTimeout(const ErrorCode& ec) {
    // A timer that expired just before the cancel arrives without this code; its delivery then
    // finds m_delivered set and leaves the stored answer alone.
    if (ec == boost::asio::error::operation_aborted) return;
    setResult(1, utils::makeError(utils::ERR_TIMEOUT));
}

}  // namespace net
