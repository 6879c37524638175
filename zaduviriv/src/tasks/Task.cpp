/*
 * Carries one order task from its first operation to its end: an operation changes the status,
 * acts on the child orders and reports to the book. Broker pushes fill two collections, order
 * records and deals, from which the traded and the unfinished volume are worked out. Statuses
 * above TASK_CANCELLING are treated as ended, and finish chooses the end status except for a
 * reject. start rebuilds the working orders of a restored task from the book's records. close cuts
 * the ties to orders, book and client and leaves the status as it is.
 */
#include "tasks/Task.h"

#include <boost/format.hpp>

#include "TraderClient/QuoterClientManager.h"
#include "TraderClient/TraderClient.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"
#include "records/Numeric.h"
#include "records/OrderKeys.h"
#include "tasks/Order.h"
#include "utils/LogCenter.h"
#include "utils/TimeUtils.h"

// The task object, its operations, its pushes, its end and its restoring; the order loop is in
// TaskLoop.cpp.

namespace zaduviriv {

namespace {

// The 32-bit seconds of the record's times.
int timeTag(double seconds) { return static_cast<int>(static_cast<long long>(seconds)); }

// A copy, so an order that leaves the list on the way does not disturb the walk.
std::vector<std::shared_ptr<Order>> snapshot(const std::list<std::shared_ptr<Order>>& orders) {
    return std::vector<std::shared_ptr<Order>>(orders.begin(), orders.end());
}

}  // namespace

Task::Task(const std::shared_ptr<CTraderClient>& client, const std::shared_ptr<CFtTaskDetail>& detail,
           const std::shared_ptr<CTraderInstrumentRef>& book)
    : m_client(client), m_detail(detail), m_book(book) {
    if (m_client) m_orderTimer = m_client->makeTimer();
    if (m_detail) {
        m_latestQuote = CQuoterClientManager::instance()->getLatestPrice(
            m_detail->m_accountInfo.m_nPlatformID, m_detail->m_param.m_strMarket, m_detail->m_param.m_strStockCode);
    }
    // Kept in milliseconds, while now() gives seconds; onOrder subtracts it from another
    // millisecond value for its log line.
    m_dCreateTime = now() * 1000;
}

double Task::now() const { return m_client ? m_client->nowSeconds() : utils::nowSeconds(); }

bool Task::isOrderFinished(int orderStatus, int submitStatus) {
    // The qualifier selects the free function; without it the name would find this member and
    // recurse.
    return zaduviriv::isOrderFinished(orderStatus, submitStatus);
}

// Sums the records of working and finished orders alike, so an order that has left m_orders still
// counts.
double Task::getTradedVolume() const {
    double traded = 0;
    for (const auto& order : m_orderSet) traded += order->m_nVolumeTraded;
    return traded;
}

// Counts deals, not order records, so it can differ from getTradedVolume while one kind of push is
// ahead of the other: with a total of 10, orders showing 4 traded and deals adding up to 3, this
// returns 7.
double Task::getUnfinishedVolume() {
    double traded = 0;
    for (const auto& deal : m_dealSet) traded += deal->m_nVolume;
    return m_detail->m_param.m_dTotalNum - traded;
}

void Task::reportToBook() {
    if (m_book) m_book->onTaskChanged(shared_from_this());
}

// Passes the book's owner the detail that is being changed. After close there is no book and the
// call does nothing.
void Task::markChanged() {
    if (m_book && m_book->getOwner()) m_book->getOwner()->markTaskChanged(m_detail.get());
}

// ---------------------------------------------------------------- operations

bool Task::operate(const CFtTaskOpRecord& record) {
    markChanged();
    if (!m_client || !m_book) return false;
    // Recorded before the dispatch because finish, which cancel and abandon can reach directly,
    // reads the last record to choose its closing text.
    m_detail->m_vOpRecords.push_back(record);
    switch (record.m_eOperator) {
        case TASK_OP_REJECT: reject(record.m_strUser, record.m_strReason); break;
        case TASK_OP_RUN: run(record.m_strUser); break;
        case TASK_OP_CANCEL: cancel(record.m_strUser, record.m_strReason); break;
        case TASK_OP_PAUSE: pause(record.m_strUser, record.m_strReason); break;
        case TASK_OP_RESUME: resume(record.m_strUser, record.m_strReason); break;
        case TASK_OP_ABANDON: abandon(record.m_strUser); break;
        default: break;
    }
    // True means the record was accepted, not that it had an effect: a pause of a task that is not
    // running also returns true.
    return true;
}

bool Task::cancel(const std::string& user, const std::string& reason) {
    doCancel(user, reason, false);
    return true;
}

void Task::reject(const std::string& user, const std::string& reason) {
    markChanged();
    CFtTaskDetail& d = *m_detail;
    d.m_eStatus = TASK_REJECTED;
    d.m_strMsg = "任务被" + user + "驳回";
    if (!reason.empty()) d.m_strMsg += ", " + reason;
    d.m_endTime = timeTag(now());
    // Working orders are left to their own cancel timers; an order without a cancel interval has
    // none, and nothing else would ever take it back from the exchange.
    for (const auto& order : snapshot(m_orders))
        if (isUnsetDouble(order->getRequest().m_cancelInterval)) order->cancelNow();
    reportToBook();
}

// The status is set before getTaskStatusText and placeOrders, so both see a running task. Quotes
// are subscribed before the first orders are placed.
void Task::run(const std::string& user) {
    markChanged();
    CFtTaskDetail& d = *m_detail;
    if (d.m_eStatus == TASK_SUBMITTING || d.m_eStatus > TASK_PAUSED) return;
    d.m_eStatus = TASK_RUNNING;
    d.m_strLastOpUser = user;
    d.m_strMsg = getTaskStatusText(d);
    subscribeQuotes();
    placeOrders();
}

void Task::doCancel(const std::string& user, const std::string& reason, bool abnormal) {
    markChanged();
    CFtTaskDetail& d = *m_detail;
    // A task that has not started has no orders to wait for, so it passes through TASK_CANCELLING
    // and finish turns that into TASK_CANCELLED in the same call.
    if (d.m_eStatus == TASK_UNKNOWN || d.m_eStatus == TASK_WAITING) {
        d.m_strLastOpUser = user;
        d.m_eStatus = TASK_CANCELLING;
        d.m_cencelTime = timeTag(now());
        d.m_strMsg = "已撤销";
        finish();
        return;
    }
    if (d.m_eStatus != TASK_RUNNING && d.m_eStatus != TASK_PAUSED) return;
    d.m_eStatus = TASK_CANCELLING;
    d.m_strLastOpUser = user;
    if (abnormal) {
        if (!reason.empty()) {
            d.m_strMsg = "异常撤销中, " + reason;
            // Kept apart from the message because finish writes the message anew and takes the
            // reason from here.
            d.m_strStopReason = reason;
        } else {
            d.m_strMsg = "异常撤销中";
        }
    } else {
        d.m_strMsg = user.empty() ? std::string("撤销中") : "任务被" + user + "撤销";
    }
    // The status is already TASK_CANCELLING at this point, since an order that gives up inside
    // cancelNow detaches and calls back into the task.
    for (const auto& order : snapshot(m_orders)) order->cancelNow();
    cancelOrderTimer();
    // With orders still working, the end has to wait until they are done. If a callback from the
    // loop above has already ended the task, finish returns without changing anything.
    if (m_orders.empty()) finish();
}

// Working orders are not cancelled by a pause; they stay at the broker and their cancel timers
// keep running.
void Task::pause(const std::string& user, const std::string& reason) {
    markChanged();
    CFtTaskDetail& d = *m_detail;
    if (d.m_eStatus != TASK_RUNNING) return;
    d.m_eStatus = TASK_PAUSED;
    d.m_strLastOpUser = user;
    d.m_strMsg = reason.empty() ? "任务被" + user + "暂停" : "任务暂停, " + reason;
    reportToBook();
}

void Task::resume(const std::string& user, const std::string& reason) {
    markChanged();
    CFtTaskDetail& d = *m_detail;
    if (d.m_eStatus != TASK_PAUSED) return;
    d.m_eStatus = TASK_RUNNING;
    d.m_strLastOpUser = user;
    d.m_strMsg = reason.empty() ? "任务被" + user + "恢复" : "任务恢复, " + reason;
    // restart measures from each order's own start time, so an order whose interval ran out during
    // the pause is cancelled now rather than given a fresh interval.
    for (const auto& order : snapshot(m_orders)) order->restart();
    placeOrders();
    reportToBook();
}

// Gives up waiting for cancels that are already under way, hence only from TASK_CANCELLING.
// markCancelled detaches each order without a request to the broker, and finish then closes the
// task.
void Task::abandon(const std::string& user) {
    markChanged();
    CFtTaskDetail& d = *m_detail;
    if (d.m_eStatus != TASK_CANCELLING) return;
    d.m_strLastOpUser = user;
    d.m_cencelTime = d.m_endTime = timeTag(now());
    d.m_strMsg = "任务被" + user + "放弃";
    for (const auto& order : snapshot(m_orders)) order->markCancelled();
    finish();
}

// ---------------------------------------------------------------- end and reports

void Task::finish() {
    markChanged();
    CFtTaskDetail& d = *m_detail;
    if (d.m_eStatus > TASK_CANCELLING) return;
    if (d.m_eStatus == TASK_CANCELLING) {
        d.m_eStatus = TASK_CANCELLED;
        // An automatic cancel adds no operation record. After a run followed by a fatal order
        // error the last record is still the run, so the text comes from the stop reason instead
        // of naming a user.
        const int last = d.m_vOpRecords.empty() ? -1 : d.m_vOpRecords.back().m_eOperator;
        if (last == TASK_OP_CANCEL || last == TASK_OP_ABANDON) {
            const char* verb = last == TASK_OP_CANCEL ? "撤销" : "放弃";
            if (!d.m_strLastOpUser.empty()) {
                d.m_strMsg = "任务被" + d.m_strLastOpUser + verb;
                d.m_strCloser = d.m_strLastOpUser;
            } else {
                d.m_strMsg = last == TASK_OP_CANCEL ? "已撤销" : "已放弃";
            }
        } else {
            d.m_strMsg = d.m_strStopReason.empty() ? std::string("已撤销") : "任务撤销, " + d.m_strStopReason;
        }
    } else if (isNearZero(getTradedVolume() - d.m_param.m_dTotalNum)) {
        d.m_eStatus = TASK_FINISHED;
        d.m_strMsg = "已完成";
    } else {
        d.m_eStatus = TASK_ABNORMAL;
        d.m_strMsg = d.m_strStopReason.empty() ? std::string("异常终止") : "任务终止, " + d.m_strStopReason;
    }
    d.m_endTime = timeTag(now());
    // Passes the filter in notifyUpdate even with an unchanged volume, because the status is now
    // above TASK_CANCELLING.
    notifyUpdate(true);
    cancelOrderTimer();
    releaseQuotes();
    reportToBook();
}

void Task::notifyUpdate(bool onlyIfChanged) {
    markChanged();
    const double traded = getTradedVolume();
    // With 3 reported and 3 traded, a live task says nothing more when only changes are wanted; an
    // ended task is reported all the same, so its end is not lost.
    if (onlyIfChanged && traded == m_dReportedTraded && m_detail->m_eStatus <= TASK_CANCELLING) return;
    m_dReportedTraded = traded;
    m_detail->m_nBusinessNum = truncToInt(traded);
    if (m_detail->m_strMsg.empty()) m_detail->m_strMsg = getTaskStatusText(*m_detail);
    reportToBook();
}

void Task::emitTaskSignal() {
    if (m_client) m_client->sigTaskStarted(*m_detail);
}

// ---------------------------------------------------------------- restore and close

void Task::start() {
    markChanged();
    if (!m_client || !m_book) return;
    CFtTaskDetail& d = *m_detail;
    // An ended task that traded less than its total does not stop here: its records are rebuilt
    // below, and finish would leave its end status untouched.
    if (d.m_eStatus > TASK_CANCELLING && isNearZero(d.m_nBusinessNum - d.m_param.m_dTotalNum)) {
        // Nothing to resume, but its group may have missed the end before a restart.
        emitTaskSignal();
        return;
    }
    m_orders.clear();
    m_dReportedTraded = 0;
    m_orderSet.clear();
    m_dealSet.clear();
    std::shared_ptr<Task> self = shared_from_this();
    // The book holds every order of the login's queries: a request it does not know never reached
    // the broker (stored, then the service went down before the send). Waiting for it would stall
    // the task for good; it is dropped, so the loop sends its volume again under a new reference.
    std::vector<CFtTaskRequest> kept;
    // For example, with requests of 5 (finished, all traded), 3 (working, 1 traded) and 2 (unknown
    // to the book), two requests are kept, one Order is created and the traded volume is 6.
    for (CFtTaskRequest& request : d.m_requests) {
        const std::shared_ptr<CFtOrderDetail> record = m_book->findOrder(request.m_tag, m_detail);
        if (!record) {
            dropUnsentRequest(request);
            continue;
        }
        // Takes the tag from the book's record, since later pushes and errors are matched to the
        // order by this tag.
        request.m_tag = getOrderTag(*record);
        kept.push_back(request);
        // Stored before the finished check: a finished order needs no Order object, but its volume
        // and deals still belong to the task's totals.
        m_orderSet.insert(record);
        for (const auto& deal : m_book->getTaskDeals(*record, m_detail)) m_dealSet.insert(deal);
        if (isOrderFinished(record->m_nOrderStatus, record->m_nOrderSubmitStatus)) continue;
        auto order = std::make_shared<Order>(request, m_client, self);
        // Without the record, cancel would treat the order as never reported and keep retrying
        // instead of sending the request.
        order->setOrderRecord(record);
        m_orders.push_back(order);
    }
    const bool dropped = kept.size() != d.m_requests.size();
    d.m_requests.swap(kept);
    d.m_nBusinessNum = truncToInt(getTradedVolume());
    subscribeQuotes();
    for (const auto& order : snapshot(m_orders)) order->restart();
    // Ends the task when everything has traded, or when it was being cancelled and no working
    // order is left to wait for. In other cases the restored state is just reported.
    if (getTradedVolume() == d.m_param.m_dTotalNum)
        finish();
    else if (d.m_eStatus != TASK_CANCELLING || !m_orders.empty())
        reportToBook();
    else
        finish();
    // As after an order that stopped working: the loop goes on with the order timer, whether or
    // not a quote comes.
    if (dropped && d.m_eStatus == TASK_RUNNING && !m_bOrderTimerArmed) startOrderTimer();
    emitTaskSignal();
}

// Only logs and tells the account; the request disappears because start does not copy it to the
// kept list.
void Task::dropUnsentRequest(const CFtTaskRequest& request) {
    const CFtTaskDetail& d = *m_detail;
    KR_LOG(utils::LOG_ERROR,
           "Task %d : child order (front %d, session %d, order ref %d, volume %d) is unknown to the broker after the "
           "login, taken as never sent.",
           d.m_nTaskId, request.m_tag.frontId, request.m_tag.sessionId, request.m_tag.orderRef, request.m_num);
    m_client->emitMessage(d.m_accountInfo, (boost::format("任务%d的子单(报单引用%d, %d手)未送达柜台, 按未下单处理") %
                                            d.m_nTaskId % request.m_tag.orderRef % request.m_num)
                                               .str());
}

// Orders and task hold each other, so release is what breaks the cycle. It does not call
// onOrderDone, so closing neither ends the task nor places new orders.
void Task::close() {
    for (const auto& order : snapshot(m_orders)) order->release();
    m_orders.clear();
    m_book.reset();
    m_client.reset();
    cancelOrderTimer();
    releaseQuotes();
}

void Task::subscribeQuotes() {
    if (!m_client) return;
    std::weak_ptr<Task> weak = shared_from_this();
    // The task owns the handle; the callback holds it weakly so the subscription does not keep it.
    m_quoteHandle = m_client->subscribeQuote(
        [weak](const CFtPriceData& quote) {
            if (auto task = weak.lock()) task->onPrice(quote);
        },
        m_detail->m_accountInfo.m_nPlatformID, m_detail->m_param.m_strMarket, m_detail->m_param.m_strStockCode);
}

// Dropping the handle ends the task's hold on the subscription; a quote that still arrives finds
// the task through the weak pointer or does nothing.
void Task::releaseQuotes() { m_quoteHandle.reset(); }

void Task::cancelOrderTimer() {
    if (m_orderTimer) m_orderTimer->cancel();
}

// ---------------------------------------------------------------- pushes

std::shared_ptr<Order> Task::findWorkingOrder(const OrderTag& tag) const {
    for (const auto& order : m_orders)
        if (isSameOrder(order->getRequest().m_tag, tag)) return order;
    return nullptr;
}

bool Task::onOrder(const std::shared_ptr<CFtOrderDetail>& record) {
    if (!record) return false;
    for (const auto& order : snapshot(m_orders)) {
        if (order->onOrderTag(record)) {
            if (m_orderSet.empty()) {
                const double ms = now() * 1000;
                KR_LOG(utils::LOG_INFO, "first on order: createTask(%.4f), order(%.4f), order inverval(%.4f)",
                       ms - m_dCreateTime, ms - m_dFirstOrderTime, m_dCreateTime - m_dFirstOrderTime);
            }
            // Inserted before a finished order is detached, because the end is judged by the
            // traded volume: with a total of 10 and 7 traded, a first push that already shows 3
            // filled must be counted, or finish would see 7 and choose TASK_ABNORMAL.
            m_orderSet.insert(record);
            if (isOrderFinished(record->m_nOrderStatus, record->m_nOrderSubmitStatus)) order->markCancelled();
            if (record->m_nVolumeTraded > 0) notifyUpdate(false);
            placeOrders();
            return true;
        }
        if (m_orderSet.count(record)) {
            onOrderDone(nullptr);
            placeOrders();
        }
    }
    return false;
}

// Deals are matched by order id against the records pushed or restored so far. One that matches
// none of them returns false and is not kept here.
bool Task::onDeal(const std::shared_ptr<CFtDealDetail>& deal) {
    if (!deal) return false;
    for (const auto& order : m_orderSet) {
        if (order->m_strOrderSysID != deal->m_strOrderSysID) continue;
        m_dealSet.insert(deal);
        return true;
    }
    return false;
}

bool Task::onOrderInsertError(const OrderTag& tag, int errorId, const std::string& errorMsg) {
    const std::shared_ptr<Order> order = findWorkingOrder(tag);
    if (!order) return false;
    // The refused order is detached before the error is judged, since onOrderError may go on to
    // cancel the orders still working.
    order->markCancelled();
    onOrderError(errorId, errorMsg);
    return true;
}

bool Task::onOrderActionError(const OrderTag& tag, int errorId, const std::string& errorMsg) {
    const std::shared_ptr<Order> order = findWorkingOrder(tag);
    if (!order) return false;
    // A nonzero error means this order is given up and the error judged for the whole task; zero
    // leaves the order working and only schedules another cancel.
    if (errorId != 0) {
        order->markCancelled();
        onOrderError(errorId, errorMsg);
    } else {
        order->onCancelRejected();
    }
    return true;
}

// Decides whether an order error ends the task. An ORDER_WHOLE_ONCE task is cancelled on any
// error; for other types the first group of codes is ignored and an unlisted code cancels.
void Task::onOrderError(int errorId, const std::string& errorMsg) {
    const CFtPlaceOrderParam& p = m_detail->m_param;
    if (p.m_eOrderType != ORDER_WHOLE_ONCE) {
        switch (errorId) {
            case 0: case 24: case 25: case 26: case 39: case 41: return;
            // The three codes share one counter, which moves only for close-first operations: the
            // first and second errors return, the third reaches the cancel below. Other operations
            // are cancelled at the first.
            case 30: case 50: case 51:
                // A close-first task's close may meet a position another order holds: the third
                // such error ends it.
                if (p.m_eOperationType >= OPT_OPEN_SHORT_CLOSE_TODAY_FIRST &&
                    p.m_eOperationType <= OPT_OPEN_LONG_CLOSE_YESTERDAY_FIRST && ++m_nCloseErrorCount < 3)
                    return;
                break;
            default: break;
        }
    }
    doCancel("", errorMsg, true);
    notifyUpdate(false);
}

// ---------------------------------------------------------------- the book's questions

bool Task::hasCrossingOrder(int direction, double price) {
    // Orders of the same direction cannot trade with each other, so the walk is needed only for
    // the opposite one.
    if (directionOfOperation(m_detail->m_param.m_eOperationType) == direction) return false;
    if (m_detail->m_eStatus > TASK_CANCELLING) return false;
    for (const auto& order : m_orders)
        if (order->crossesPrice(direction, price)) return true;
    return false;
}

// Adds up what the matching working orders can still trade. An order of 5 with 2 traded gives 3,
// and an order of 4 without a broker record yet counts in full, so together they give 7.
int Task::getPendingVolume(int direction, int hedgeFlag, int offsetFlag) {
    if (m_detail->m_eStatus > TASK_CANCELLING) return 0;
    int pending = 0;
    for (const auto& order : m_orders) {
        const CFtTaskRequest& r = order->getRequest();
        if (r.m_nDirection != direction || r.m_nHedgeFlag != hedgeFlag || r.m_nOffsetFlag != offsetFlag) continue;
        pending += order->getOrderRecord() ? r.m_num - order->getOrderRecord()->m_nVolumeTraded : r.m_num;
    }
    return pending;
}

std::string Task::toString() {
    return (boost::format("taskId(%1%), businessNum(%2%), totalNum(%3%), status(%4%), ordingNum(%5%)") %
            m_detail->m_nTaskId % getTradedVolume() % m_detail->m_param.m_dTotalNum %
            static_cast<int>(m_detail->m_eStatus) % m_orders.size())
        .str();
}

// The task calls shared_from_this, so it has to be created under a shared pointer. A restored task
// still needs start afterwards.
std::shared_ptr<Task> makeTask(const std::shared_ptr<CTraderClient>& client,
                               const std::shared_ptr<CFtTaskDetail>& detail,
                               const std::shared_ptr<CTraderInstrumentRef>& book) {
    return std::make_shared<Task>(client, detail, book);
}

}  // namespace zaduviriv
