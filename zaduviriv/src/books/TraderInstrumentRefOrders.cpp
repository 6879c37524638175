#include "books/TraderInstrumentRef.h"

#include <algorithm>

#include <boost/format.hpp>

#include "TraderClient/QuoterClientManager.h"
#include "TraderClient/TraderClient.h"
#include "books/InstrumentBookAmounts.h"
#include "books/TraderSubAccount.h"
#include "records/OrderRules.h"
#include "records/Valuation.h"
#include "tasks/Task.h"
#include "utils/LogCenter.h"

// The instrument book's own life: construction, the quote subscription, orders with their insert
// and cancel errors, the tasks, the identity change and the trading-day clear; and what live
// orders and unfinished tasks hold back.

namespace zaduviriv {

namespace {

// The order is live for the book's freezes. An unfinished order carrying a broker error id counts
// only when it buys (the rule the order freezes follow too).
bool isLiveAtInit(const CFtOrderDetail& order) {
    if (isOrderFinished(order.m_nOrderStatus, order.m_nOrderSubmitStatus)) return false;
    return utils::isUnset(order.m_nErrorID) || order.m_nErrorID == 0 || order.m_nDirection == '0';
}

CAccountInfo ownerInfo(const CTraderInstrumentRef& book) {
    return book.getOwner() ? book.getOwner()->getAccountInfo() : CAccountInfo();
}

// Hands an insert (insert true) or cancel error to the unfinished tasks in id order; true when a
// task claimed it with a non-zero error id. An error id 0 goes on to the later tasks too.
bool claimError(const std::vector<std::pair<int, std::shared_ptr<Task>>>& tasks, const OrderTag& tag, int errorId,
                const std::string& errorMsg, bool insert) {
    for (const auto& entry : tasks) {
        const std::shared_ptr<Task>& task = entry.second;
        if (!isTaskUnfinished(*task)) continue;
        const bool claimed = insert ? task->onOrderInsertError(tag, errorId, errorMsg)
                                    : task->onOrderActionError(tag, errorId, errorMsg);
        if (claimed && errorId != 0) return true;
    }
    return false;
}

// First character of a combined flag as its code; -1 when empty.
int firstCode(const std::string& flags) { return flags.empty() ? -1 : static_cast<unsigned char>(flags[0]); }

// Adds the value of a valuation that succeeded with a set value.
template <class Calc>
void addWhenSet(double& sum, Calc calc) {
    double value = 0;
    if (calc(value) && !isUnsetDouble(value)) sum += value;
}

// Takes up to remaining contracts of the free part of a position block (position minus what
// tasks already hold to close) into the task close freeze.
void takeFree(int position, int& taskCloseFrozen, int& remaining) {
    if (remaining <= 0) return;
    const int free = position - taskCloseFrozen;
    const int taken = free < 1 ? 0 : std::min(remaining, free);
    taskCloseFrozen += taken;
    remaining -= taken;
}

// The rest of a close that found no free position comes off the opening volume that earlier
// tasks freeze on the closed side.
void takeOpenFrozen(int& openFrozen, int& remaining) {
    if (remaining <= 0 || openFrozen < 1) return;
    const int taken = std::min(remaining, openFrozen);
    openFrozen -= taken;
    remaining -= taken;
}

std::string errorAlarmText(const char* pattern, const CAccountInfo& info, const std::string& instrument, int errorId,
                           const std::string& errorMsg) {
    return (boost::format(pattern) % info.getAccountName() % instrument % errorId % errorMsg).str();
}

}  // namespace

CTraderInstrumentRef::CTraderInstrumentRef(const std::string& instrumentId,
                                           const std::shared_ptr<CTraderInstrument>& instrument,
                                           const std::shared_ptr<CTraderClient>& client,
                                           const std::shared_ptr<CTraderSubAccount>& owner)
    : m_instrument(instrument),
      m_owner(owner),
      m_client(client),
      m_strInstrumentID(instrumentId),
      m_dynamics(std::make_shared<CFtAccountDynamics>()) {}

void CTraderInstrumentRef::subscribeQuote() {
    if (!m_client) return;
    // The exchange id comes from the instrument's detail; without it there is nothing to name the
    // market by.
    if (!m_instrument || !m_instrument->m_spDetail) {
        KR_LOG(utils::LOG_ERROR, "zaduviriv::CTraderInstrumentRef::subscribeQuote : instrument %s has no detail, "
               "no quote subscription", m_strInstrumentID.c_str());
        return;
    }
    // The book owns the subscription; the quote client holds the callback, so a strong pointer
    // here would keep the book, and through it its trader client, alive for good.
    std::weak_ptr<CTraderInstrumentRef> weak = shared_from_this();
    m_quoteHandle = m_client->subscribeQuote(
        [weak](const CFtPriceData& quote) {
            if (const auto self = weak.lock()) self->onPrice(quote);
        },
        m_client->getAccountInfo().m_nPlatformID, m_instrument->m_spDetail->ExchangeID, m_strInstrumentID);
}

void CTraderInstrumentRef::initOrder(const std::vector<OrderDetail>& orders) {
    m_orders.clear();
    m_liveOrders.clear();
    m_openOrders.clear();
    const CAccountInfo info = ownerInfo(*this);
    for (const OrderDetail& order : orders) {
        auto record = std::make_shared<CFtOrderDetail>();
        convertOrderDetail(order, *record, info);
        // A repeated key keeps the record stored first.
        m_orders.emplace(makeKey(*record), record);
    }
    for (const auto& entry : m_orders) {
        if (isLiveAtInit(*entry.second)) m_liveOrders.insert(entry.second);
        if (!isOrderFinished(entry.second->m_nOrderStatus, entry.second->m_nOrderSubmitStatus))
            m_openOrders.insert(entry.second);
    }
    updateOrderFrozen();
}

std::shared_ptr<CFtOrderDetail> CTraderInstrumentRef::onOrder(const OrderDetail& order) {
    std::shared_ptr<CFtOrderDetail>& slot = m_orders[makeKey(order)];
    if (!slot) slot = std::make_shared<CFtOrderDetail>();
    // Overwrite in place: every holder of the record sees the push.
    const std::shared_ptr<CFtOrderDetail> record = slot;
    convertOrderDetail(order, *record, ownerInfo(*this));

    for (const auto& entry : getUnfinishedTasks()) {
        if (!isTaskUnfinished(*entry.second)) continue;
        if (entry.second->onOrder(record)) {
            record->m_nTaskId = entry.first;
            break;
        }
    }

    if (isOrderFinished(record->m_nOrderStatus, record->m_nOrderSubmitStatus)) {
        m_openOrders.erase(record);
        if (m_liveOrders.erase(record) > 0) updateOrderFrozen();
    } else {
        m_openOrders.insert(record);
        m_liveOrders.insert(record);
        updateOrderFrozen();
    }

    if (m_owner) {
        m_owner->emitOrder(record);
        m_owner->postAccountUpdate();
    }
    return record;
}

void CTraderInstrumentRef::onOrderInsertError(const OrderTag& tag, int errorId, const std::string& errorMsg) {
    if (!claimError(getUnfinishedTasks(), tag, errorId, errorMsg, true) || !m_client) return;
    const CAccountInfo info = ownerInfo(*this);
    m_client->emitMessage(info, errorAlarmText("[报单错误] 账号%1%, 合约%2%, 错误号: %3%, 错误详情: %4%！", info,
                                               m_strInstrumentID, errorId, errorMsg));
}

void CTraderInstrumentRef::onOrderActionError(const OrderTag& tag, int errorId, const std::string& errorMsg) {
    if (!claimError(getUnfinishedTasks(), tag, errorId, errorMsg, false)) return;
    // The order may have changed at the exchange meanwhile (already traded or cancelled): ask for
    // it again and book what the broker says.
    if ((errorId == 25 || errorId == 26) && m_client) {
        std::shared_ptr<CTraderInstrumentRef> self = shared_from_this();
        m_client->queryOrderAsync(m_strInstrumentID, tag.orderSysId,
                                  [self, tag](const std::vector<OrderDetail>& orders, const bson::BSONObj& error) {
                                      self->onQueryOrderReply(tag, orders, error);
                                  });
    }
    if (!m_client) return;
    const CAccountInfo info = ownerInfo(*this);
    m_client->emitMessage(info, errorAlarmText("[撤单错误] 账号%1%, 合约%2%, 错误号: %3%, 错误详情: %4%！", info,
                                               m_strInstrumentID, errorId, errorMsg));
}

void CTraderInstrumentRef::onQueryOrderReply(const OrderTag& tag, const std::vector<OrderDetail>& orders,
                                             const bson::BSONObj&) {
    for (const OrderDetail& order : orders) {
        if (isSameOrder(getOrderTag(order), tag)) {
            onOrder(order);
            return;
        }
    }
}

std::shared_ptr<Task> CTraderInstrumentRef::createTask(const std::shared_ptr<CFtTaskDetail>& detail) {
    if (!detail || !m_client || m_tasks.count(detail->m_nTaskId)) return nullptr;
    std::shared_ptr<Task> task = m_client->newTask(detail, shared_from_this());
    if (!task) return nullptr;
    m_tasks[detail->m_nTaskId] = task;
    if (isTaskUnfinished(*task)) m_unfinishedTasks[detail->m_nTaskId] = task;
    onTaskChanged(task);
    return task;
}

void CTraderInstrumentRef::onTaskChanged(const std::shared_ptr<Task>& task) {
    if (task) indexTask(task);
    updateTaskFrozen();
    if (!m_owner) return;
    m_owner->postAccountUpdate();
    if (task) m_owner->onTaskChanged(task->getTaskDetail());
}

void CTraderInstrumentRef::updateOrderTask(CFtTaskDetail detail) {
    const auto it = m_tasks.find(detail.m_nTaskId);
    if (it == m_tasks.end() || !it->second) return;
    const std::shared_ptr<Task> task = it->second;
    if (const auto held = task->getTaskDetail()) *held = std::move(detail);
    onTaskChanged(task);
}

bool CTraderInstrumentRef::updateTask(const CFtTaskOpRecord& record, int taskId) {
    const auto it = m_tasks.find(taskId);
    if (it == m_tasks.end()) return false;
    const std::shared_ptr<Task> task = it->second;
    if (task) {
        task->operate(record);
        indexTask(task);
        // Marked here as well: a task of another kind changes its detail without marking it.
        if (m_owner) m_owner->markTaskChanged(task->getTaskDetail().get());
    }
    updateTaskFrozen();
    if (m_owner) m_owner->postAccountUpdate();
    return true;
}

bool CTraderInstrumentRef::removeTask(int taskId) {
    const auto it = m_tasks.find(taskId);
    if (it == m_tasks.end()) return false;
    // A dropped task lets go of its orders, timers and quotes, which hold it otherwise.
    const std::shared_ptr<Task> task = it->second;
    m_tasks.erase(it);
    m_unfinishedTasks.erase(taskId);
    if (task) task->close();
    updateTaskFrozen();
    if (m_owner) m_owner->postAccountUpdate();
    return true;
}

bool CTraderInstrumentRef::startTask(int taskId) {
    const auto it = m_tasks.find(taskId);
    if (it == m_tasks.end()) return false;
    const std::shared_ptr<Task> task = it->second;
    if (task) {
        task->start();
        indexTask(task);
        if (m_owner) m_owner->markTaskChanged(task->getTaskDetail().get());
    }
    updateTaskFrozen();
    if (m_owner) m_owner->postAccountUpdate();
    return true;
}

int CTraderInstrumentRef::withdrawlAllTask(const std::string& user, const std::string& reason) {
    // A snapshot: a cancel may reach back into the book.
    int count = 0;
    for (const auto& entry : getUnfinishedTasks()) {
        if (!isTaskUnfinished(*entry.second)) continue;
        entry.second->cancel(user, reason);
        onTaskChanged(entry.second);
        ++count;
    }
    return count;
}

std::shared_ptr<CFtOrderDetail> CTraderInstrumentRef::findOrder(const OrderTag& tag,
                                                                const std::shared_ptr<CFtTaskDetail>& detail) {
    for (const auto& entry : m_orders) {
        if (!isSameOrder(getOrderTag(*entry.second), tag)) continue;
        if (detail) entry.second->m_nTaskId = detail->m_nTaskId;
        return entry.second;
    }
    return nullptr;
}

std::vector<std::shared_ptr<CFtDealDetail>> CTraderInstrumentRef::getTaskDeals(
    const CFtOrderDetail& order, const std::shared_ptr<CFtTaskDetail>& detail) {
    std::vector<std::shared_ptr<CFtDealDetail>> deals;
    for (const auto& entry : m_deals) {
        if (entry.second->m_strOrderSysID != order.m_strOrderSysID) continue;
        if (detail) entry.second->m_nTaskId = detail->m_nTaskId;
        deals.push_back(entry.second);
    }
    return deals;
}

void CTraderInstrumentRef::setAccountInfo(const CAccountInfo& info) {
    for (auto& entry : m_orders) entry.second->m_accountInfo.m_strSubAccount = info.m_strSubAccount;
    for (auto& entry : m_deals) entry.second->m_accountInfo.m_strSubAccount = info.m_strSubAccount;
    for (auto& entry : m_dealStatics) entry.second->m_accountInfo.m_strSubAccount = info.m_strSubAccount;
    for (auto& entry : m_positions) entry.second->m_accountInfo.m_strSubAccount = info.m_strSubAccount;
    for (auto& entry : m_positionStatics) entry.second->m_accountInfo = info;
    for (auto& entry : m_tasks) {
        if (!entry.second) continue;
        const auto detail = entry.second->getTaskDetail();
        if (!detail) continue;
        detail->m_accountInfo = info;
        if (m_owner) m_owner->markTaskChanged(detail.get());
    }
}

void CTraderInstrumentRef::clear() {
    for (const auto& entry : m_tasks)
        if (entry.second) entry.second->close();
    m_orders.clear();
    m_deals.clear();
    m_dealStatics.clear();
    m_positions.clear();
    m_positionStatics.clear();
    m_tasks.clear();
    m_unfinishedTasks.clear();
    m_liveOrders.clear();
    m_openOrders.clear();
    m_heldPositions.clear();
    m_openVolume.clear();
    *m_dynamics = CFtAccountDynamics();
    positionsChanged();
}

std::vector<std::pair<int, std::shared_ptr<Task>>> CTraderInstrumentRef::getUnfinishedTasks() {
    std::vector<std::pair<int, std::shared_ptr<Task>>> tasks;
    tasks.reserve(m_unfinishedTasks.size());
    for (auto it = m_unfinishedTasks.begin(); it != m_unfinishedTasks.end();) {
        if (isTaskUnfinished(*it->second)) {
            tasks.emplace_back(it->first, it->second);
            ++it;
        } else {
            it = m_unfinishedTasks.erase(it);
        }
    }
    return tasks;
}

void CTraderInstrumentRef::indexTask(const std::shared_ptr<Task>& task) {
    const auto detail = task->getTaskDetail();
    if (!detail || detail->m_eStatus >= TASK_FINISHED) return;
    // Only a task the book holds under that id: a task removed meanwhile stays out.
    const auto held = m_tasks.find(detail->m_nTaskId);
    if (held != m_tasks.end() && held->second == task) m_unfinishedTasks[detail->m_nTaskId] = task;
}

// ---- Frozen amounts.

std::shared_ptr<CFtPositionStatics> CTraderInstrumentRef::getPositionStatics(int direction, int hedgeFlag) {
    std::shared_ptr<CFtPositionStatics>& slot = m_positionStatics[std::make_pair(direction, hedgeFlag)];
    if (!slot) {
        const CAccountInfo info = ownerInfo(*this);
        slot = std::make_shared<CFtPositionStatics>();
        slot->m_accountInfo = info;
        clearAmounts(*slot);
        slot->m_strInstrumentID = m_strInstrumentID;
        slot->m_nDirection = direction;
        slot->m_nHedgeFlag = hedgeFlag;
        initPositionStaticsKey(*slot, info);
    }
    return slot;
}

void CTraderInstrumentRef::updateOrderFrozen() {
    m_dynamics->m_dFrozenMargin = 0;
    m_dynamics->m_dFrozenCommission = 0;
    for (auto& entry : m_positionStatics) {
        entry.second->m_nTodayCloseFrozen = 0;
        entry.second->m_nHistoryCloseFrozen = 0;
    }
    for (const std::shared_ptr<CFtOrderDetail>& order : m_liveOrders) {
        // An unfinished task's own freeze covers its orders.
        if (order->m_nTaskId != -1) {
            const auto it = m_tasks.find(order->m_nTaskId);
            if (it != m_tasks.end() && it->second && isTaskUnfinished(*it->second)) continue;
        }
        addWhenSet(m_dynamics->m_dFrozenMargin,
                   [&](double& v) { return calcOrderFrozenMargin(*order, v, m_instrument); });
        addWhenSet(m_dynamics->m_dFrozenCommission,
                   [&](double& v) { return calcOrderFrozenCommission(*order, v, m_instrument); });
        const int offset = firstCode(order->m_strCombOffsetFlag);
        if (offset == -1 || offset == '0') continue;
        const auto statics =
            getPositionStatics(oppositeDirection(order->m_nDirection), firstCode(order->m_strCombHedgeFlag));
        const int left = order->m_nVolumeTotal - order->m_nVolumeTraded;
        if (offset == '3')
            statics->m_nTodayCloseFrozen += left;
        else
            statics->m_nHistoryCloseFrozen += left;
    }
}

void CTraderInstrumentRef::updateTaskFrozen() {
    calcTaskFrozen(m_dynamics->m_dTaskFrozenMargin, m_dynamics->m_dTaskFrozenCommission);
}

void CTraderInstrumentRef::calcTaskFrozen(double& margin, double& commission) {
    margin = 0;
    commission = 0;
    for (auto& entry : m_positionStatics) {
        entry.second->m_nTodayTaskCloseFrozen = 0;
        entry.second->m_nHistoryTaskCloseFrozen = 0;
        entry.second->m_nTodayTaskOpenFrozen = 0;
    }
    // Id order decides which task gets the free positions first. A snapshot: a task's volume read
    // must not change the index under the walk.
    for (const auto& entry : getUnfinishedTasks()) {
        double taskMargin = 0, taskCommission = 0;
        calcTaskFrozenOf(*entry.second, taskMargin, taskCommission);
        if (!isUnsetDouble(taskMargin)) margin += taskMargin;
        if (!isUnsetDouble(taskCommission)) commission += taskCommission;
    }
}

void CTraderInstrumentRef::calcTaskFrozenOf(Task& task, double& margin, double& commission) {
    margin = 0;
    commission = 0;
    const std::shared_ptr<CFtTaskDetail> detail = task.getTaskDetail();
    if (!detail) return;
    const CFtPlaceOrderParam& param = detail->m_param;
    const int operation = param.m_eOperationType;
    if (operation < OPT_OPEN_LONG || operation > OPT_OPEN_LONG_CLOSE_YESTERDAY_FIRST) return;

    int volume = static_cast<int>(task.getUnfinishedVolume());
    const double price = calcTaskOrderPrice(param, m_latestQuote);
    const int hedgeFlag = param.m_nHedgeFlag;
    const int direction = directionOfOperation(operation);
    const auto closed = getPositionStatics(oppositeDirection(direction), hedgeFlag);
    const auto own = getPositionStatics(direction, hedgeFlag);

    auto takeToday = [&] { takeFree(closed->m_nTodayPosition, closed->m_nTodayTaskCloseFrozen, volume); };
    auto takeHistory = [&] { takeFree(closed->m_nHistoryPosition, closed->m_nHistoryTaskCloseFrozen, volume); };
    auto freezeOpen = [&](int open) {
        addWhenSet(margin, [&](double& v) { return calcMargin(hedgeFlag, m_instrument, direction, open, v, price); });
        addWhenSet(commission, [&](double& v) { return calcCommission('0', open, v, price, m_instrument); });
        own->m_nTodayTaskOpenFrozen += open;
    };

    switch (operation) {
        case OPT_OPEN_LONG:
        case OPT_OPEN_SHORT:
            freezeOpen(volume);
            return;
        case OPT_CLOSE_YESTERDAY_LONG:
        case OPT_CLOSE_YESTERDAY_SHORT:
            takeHistory();
            return;
        case OPT_CLOSE_TODAY_LONG:
        case OPT_CLOSE_TODAY_SHORT:
            takeToday();
            break;
        case OPT_CLOSE_LONG_TODAY_FIRST:
        case OPT_CLOSE_SHORT_TODAY_FIRST:
        case OPT_OPEN_SHORT_CLOSE_TODAY_FIRST:
        case OPT_OPEN_LONG_CLOSE_TODAY_FIRST:
            takeToday();
            takeHistory();
            break;
        default:  // the yesterday-first closes, with or without an open after them
            takeHistory();
            takeToday();
            break;
    }
    takeOpenFrozen(closed->m_nTodayTaskOpenFrozen, volume);
    if (isOpenOperation(operation) && volume >= 1) freezeOpen(volume);
}

}  // namespace zaduviriv
