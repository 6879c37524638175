// Public header of trading.
// A child order of an order task: one limit order sent through the broker stub of the task's
// trader client, its broker record learnt from the order pushes, and the cancel timer that
// cancels it when its cancel interval has passed (retrying while the cancel cannot go out).
#pragma once

#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "net/bson/bson.h"
#include "records/TaskRecords.h"
#include "records/TradeRecords.h"

namespace zaduviriv {

class CTraderClient;
class Task;
struct TraderTestAccess;

// Always held by a shared pointer (the task's working list and every pending handler). No lock
// of its own: it runs on its trader client's thread or under the client lock. Working until
// detach; the task and the order hold each other until then (or until the task closes).
class Order : public std::enable_shared_from_this<Order> {
public:
    // Creates the cancel timer on the client's I/O service (none for an inert client).
    Order(const CFtTaskRequest& request, const std::shared_ptr<CTraderClient>& client,
          const std::shared_ptr<Task>& task);
    Order(const Order&) = delete;
    Order& operator=(const Order&) = delete;

    // Sends "order" and arms the cancel timer for the cancel interval (none when it is unset).
    void send();
    // Sends the cancel, or retries it later while it cannot go out.
    void cancel();
    // Cancels the cancel timer, then cancel.
    void cancelNow();
    // After a restore or a resume: the cancel timer for the rest of the interval, or the cancel
    // at once when it has passed.
    void restart();
    // Stops working without a cancel request.
    void markCancelled();
    // Tells the task (Task::onOrderDone), cancels the cancel timer and drops the task.
    void detach();
    // The task closes: the order forgets its task and client, so nothing it still hears reaches
    // them, and stops working.
    void release();
    // Takes an order push when it is this order's (same front, session and order reference).
    bool onOrderTag(const std::shared_ptr<CFtOrderDetail>& record);
    // A cancel error with id 0: the cancel is tried again after the retry interval.
    void onCancelRejected();
    // Whether an order of the other side at that price would trade with this one.
    bool crossesPrice(int direction, double price) const;

    void onOrderReply(int requestId, const bson::BSONObj& error);
    void onCancelReply(bool success, const bson::BSONObj& error);
    void onCancelTimer(const boost::system::error_code& ec);

    const CFtTaskRequest& getRequest() const { return m_request; }
    const std::shared_ptr<CFtOrderDetail>& getOrderRecord() const { return m_order; }
    // The book's record of a restored order.
    void setOrderRecord(const std::shared_ptr<CFtOrderDetail>& record) { m_order = record; }

private:
    friend struct TraderTestAccess;

    void startCancelTimer(long long milliseconds);
    void retryCancelLater();
    // The main account's name, for the log lines.
    std::string accountName() const;

    std::shared_ptr<Task> m_task;
    std::shared_ptr<CTraderClient> m_client;
    std::shared_ptr<boost::asio::steady_timer> m_cancelTimer;
    CFtTaskRequest m_request;
    std::shared_ptr<CFtOrderDetail> m_order;
};

}  // namespace zaduviriv
