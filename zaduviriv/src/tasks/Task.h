// Public header of trading.
// An order task: carries out one order instruction on one instrument of one account as a series
// of child orders, through its operation state machine to a final status. Held by its instrument
// book; trades through the account's trader client.
#pragma once

#include <list>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "records/BrokerRecords.h"
#include "records/OrderRules.h"
#include "records/TaskRecords.h"
#include "records/TradeRecords.h"

namespace zaduviriv {

class CFtQuoteRequest;
class CTraderClient;
class CTraderInstrumentRef;
class Order;

// Always held by a shared pointer; every timer and call handler that refers to it holds one. No
// lock of its own: it runs on its trader client's thread or under the client lock. Every
// operation the books call is virtual, so tests put scripted tasks in their place.
class Task : public std::enable_shared_from_this<Task> {
public:
    // Creates the order timer on the client's I/O service and takes the latest quote; starts
    // nothing.
    Task(const std::shared_ptr<CTraderClient>& client, const std::shared_ptr<CFtTaskDetail>& detail,
         const std::shared_ptr<CTraderInstrumentRef>& book);
    virtual ~Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Slots 1-8.
    // True when the order is one of the task's.
    virtual bool onOrder(const std::shared_ptr<CFtOrderDetail>& order);
    virtual bool onDeal(const std::shared_ptr<CFtDealDetail>& deal);
    virtual bool onOrderInsertError(const OrderTag& tag, int errorId, const std::string& errorMsg);
    virtual bool onOrderActionError(const OrderTag& tag, int errorId, const std::string& errorMsg);
    virtual std::string toString();
    virtual void onPrice(const CFtPriceData& quote);
    virtual bool hasCrossingOrder(int direction, double price);
    virtual int getPendingVolume(int direction, int hedgeFlag, int offsetFlag);

    // Brings a restored task into step with its book.
    virtual void start();
    // Applies one operation; false only without a client or a book.
    virtual bool operate(const CFtTaskOpRecord& record);
    // A normal cancel; always true.
    virtual bool cancel(const std::string& user, const std::string& reason);
    // Detaches the task when its book drops it.
    virtual void close();
    // The total volume minus the traded volume of its deals.
    virtual double getUnfinishedVolume();
    // The task record, shared with the book.
    virtual std::shared_ptr<CFtTaskDetail> getTaskDetail() const { return m_detail; }

    // The traded volume of its orders.
    double getTradedVolume() const;
    // Reports to the book; with onlyIfChanged, only when the traded volume moved or the status is
    // final.
    void notifyUpdate(bool onlyIfChanged);
    // Ends the task: cancelling gives 7, otherwise 6 when all is traded, else 9.
    void finish();
    // The shared finished-order test.
    static bool isOrderFinished(int orderStatus, int submitStatus);

    // ---- The order loop.
    // One round: at most one child order, then the order timer and the message.
    void placeOrders();
    // The order timer.
    void onTimerExpired(const boost::system::error_code& ec);
    // A child order stopped working (order: the one to take off the working list, or none).
    void onOrderDone(const std::shared_ptr<Order>& order);
    // Whether the next child order may go now; the refusal text in msg.
    bool checkBeforeOrder(std::string& msg);
    bool isPriceInBand() const;
    // The volume of the next child order, with its direction and offset flag.
    int getOrderableVolume(int& direction, int& offsetFlag);
    // The total volume not yet sent or traded.
    int getRemainVolume() const;

protected:
    friend struct TraderTestAccess;

    // Scripted tasks in tests: only the record, nothing else is made.
    explicit Task(const std::shared_ptr<CFtTaskDetail>& detail) : m_detail(detail) {}

    // Operation 3 and the abnormal cancel of an order error.
    void doCancel(const std::string& user, const std::string& reason, bool abnormal);
    void reject(const std::string& user, const std::string& reason);
    void run(const std::string& user);
    void pause(const std::string& user, const std::string& reason);
    void resume(const std::string& user, const std::string& reason);
    void abandon(const std::string& user);
    // By error id: go on, or cancel the task abnormally with the message as its reason.
    void onOrderError(int errorId, const std::string& errorMsg);
    // The task-started signal of the client with the record.
    void emitTaskSignal();
    // A restored request whose order the broker does not hold: a level-4 line and a message about
    // the account for the user.
    void dropUnsentRequest(const CFtTaskRequest& request);
    // CTraderInstrumentRef::onTaskChanged with this task.
    void reportToBook();
    // Tells the account its next task save must compare this task again: every step that may
    // change the detail calls it first (an unmarked change would stay out of the store).
    void markChanged();
    void subscribeQuotes();
    void releaseQuotes();
    void cancelOrderTimer();
    // Arms the order timer for the order interval (none when the interval is unset).
    void startOrderTimer();
    // The working order whose request has the tag's front, session and order reference.
    std::shared_ptr<Order> findWorkingOrder(const OrderTag& tag) const;
    // Seconds since 1970 by the client's clock.
    double now() const;

    std::shared_ptr<CTraderClient> m_client;
    std::shared_ptr<CFtTaskDetail> m_detail;
    std::shared_ptr<CTraderInstrumentRef> m_book;
    std::list<std::shared_ptr<Order>> m_orders;
    PriceSnapshot m_latestQuote;
    std::shared_ptr<boost::asio::steady_timer> m_orderTimer;
    bool m_bOrderTimerArmed = false;
    double m_dReportedTraded = 0.0;
    boost::posix_time::ptime m_lastOrderTime;
    std::shared_ptr<CFtQuoteRequest> m_quoteHandle;
    std::set<std::shared_ptr<CFtOrderDetail>> m_orderSet;
    std::set<std::shared_ptr<CFtDealDetail>> m_dealSet;
    int m_nCloseErrorCount = 0;
    double m_dCreateTime = 0.0;
    double m_dFirstOrderTime = 0.0;
};

// The production task of a record in a book (the default of the client's task factory).
std::shared_ptr<Task> makeTask(const std::shared_ptr<CTraderClient>& client,
                               const std::shared_ptr<CFtTaskDetail>& detail,
                               const std::shared_ptr<CTraderInstrumentRef>& book);

}  // namespace zaduviriv
