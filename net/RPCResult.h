// Public header of krframework.
// Call results of the RPC client: what a blocking caller waits on, or what hands every delivery of
// an asynchronous call to its callback on the client's strand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "net/IResult.h"
#include "net/NetConnection.h"

namespace net {

// (result, error, first): a success has an empty error, a failure an empty result; first is true
// only on the first delivery to the result.
using ResultCallback = std::function<void(const bson::BSONObj& result, const bson::BSONObj& error, bool first)>;

// Delivery and blocking wait. A result owns every document it keeps, and whether something was
// delivered is a flag of its own: an empty document is a valid answer, not "nothing yet".
class BaseResult : public IResult {
public:
    BaseResult(int mode, std::chrono::milliseconds timeout);

    // The first delivery (later ones only reach onResult); its error document goes to *error
    // (cleared on success) when given.
    bson::BSONObj get(bson::BSONObj* error) override;
    // Wakes a waiting thread with the first delivery; without one, hands the delivery to onResult.
    void setResult(int status, const bson::BSONObj& document) override;
    // Blocks until the first delivery; the time-out (startTimer) is such a delivery.
    void wait() override;
    int mode() const override { return m_mode; }

    bool delivered() const;
    std::chrono::milliseconds timeout() const { return m_timeout; }

protected:
    // onResult with the document split into (result, error) by the status.
    void handOn(int status, const bson::BSONObj& document, bool first);

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;

private:
    const int m_mode;
    const std::chrono::milliseconds m_timeout;
    bool m_first = true;
    bool m_waiting = false;
    bool m_delivered = false;
    bool m_isError = false;
    bson::BSONObj m_document;
};

// A result bound to the client's strand: the callback (may be empty) runs there, and the time-out
// of a blocking wait is a timer on that strand that delivers the error object of 200003.
class IoserviceResult : public BaseResult, public std::enable_shared_from_this<IoserviceResult> {
public:
    IoserviceResult(const Strand& strand, int mode, ResultCallback callback, std::chrono::milliseconds timeout);

    // With a callback: straight to it. Such a result is completed only on the client's strand and
    // nobody waits for it, so its deliveries take no lock and keep no copy.
    void setResult(int status, const bson::BSONObj& document) override;
    void onResult(const bson::BSONObj& result, const bson::BSONObj& error, bool first) override;
    void startTimer() override;
    void cancelTimer() override;

    const Strand& strand() const { return m_strand; }

private:
    void onTimeout(const ErrorCode& ec);

    Strand m_strand;
    ResultCallback m_callback;
    bool m_callbackFirst = true;  // strand only
    // Created on first use; armed by the waiting thread and cancelled on the strand.
    std::mutex m_timerMutex;
    std::optional<boost::asio::steady_timer> m_timer;
};

using IoserviceResultPtr = std::shared_ptr<IoserviceResult>;

}  // namespace net
