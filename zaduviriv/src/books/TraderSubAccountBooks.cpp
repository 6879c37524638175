#include "books/TraderSubAccount.h"

#include "TraderClient/TraderClient.h"
#include "books/TradeRuler.h"
#include "books/TraderInstrumentRef.h"
#include "store/PersistService.h"
#include "tasks/Task.h"
#include "utils/KeySeparator.h"

// The account book's instrument books: finding and creating them, their quotes, their records
// book after book, the changes they report on to the client's signals, and the day's task record.

namespace zaduviriv {

namespace {

// The records of one map of every instrument book, book after book in instrument-id order.
template <class Record, class MapOf>
std::vector<std::shared_ptr<Record>> collect(const CTraderSubAccount::InstrumentRefMap& books, MapOf mapOf) {
    std::vector<std::shared_ptr<Record>> out;
    for (const auto& book : books) {
        if (!book.second) continue;
        for (const auto& entry : mapOf(*book.second)) out.push_back(entry.second);
    }
    return out;
}

// The trade ruler's texts about a booked record go out as messages before the record itself.
void emitRuleTexts(CTraderClient& client, const CAccountInfo& account, const std::vector<std::string>& texts) {
    for (const std::string& text : texts)
        if (!text.empty()) client.emitMessage(account, text);
}

}  // namespace

std::string CTraderSubAccount::getTaskKey() const {
    const std::string& sep = utils::kKeySeparator;
    return m_client->getStoreKey() + sep + "taskInfos" + sep + m_config.m_strSubAccountID + sep +
           m_client->getTradingDay();
}

void CTraderSubAccount::saveTasks() {
    // Before the login and the init the trading day (and so the key) is not the day's.
    if (!m_client || !m_client->isLogined() || !m_client->isInitDone()) return;
    // Only the tasks marked since the last save are compared and encoded again, and the store
    // writes only their changes; the whole day's tasks are walked after a change of them all, or
    // when a task went without a mark.
    std::size_t count = 0;
    for (const auto& book : m_instrumentRefs)
        if (book.second) count += book.second->getTasks().size();
    CRecordChanges changes = m_savedTasks.save(
        m_bAllTasksChanged,
        [this](const auto& visit) {
            for (const auto& mark : m_changedTasks) visit(mark.first, liveTask(mark.first, mark.second));
        },
        [this](const CFtTaskDetail* task) { return m_changedTasks.count(task) != 0; }, count,
        [](const CFtTaskDetail& a, const CFtTaskDetail& b) {
            const int order = a.m_param.m_strStockCode.compare(b.m_param.m_strStockCode);
            return order != 0 ? order < 0 : a.m_nTaskId < b.m_nTaskId;
        },
        [this](const auto& visit) {
            for (const auto& book : m_instrumentRefs) {
                if (!book.second) continue;
                for (const auto& entry : book.second->getTasks())
                    if (entry.second && entry.second->getTaskDetail())
                        visit(entry.second->getTaskDetail().get(), *entry.second->getTaskDetail());
            }
        },
        "tasks", bson::BSONObj());
    m_changedTasks.clear();
    m_bAllTasksChanged = false;
    // Written by the store's next flush: the order that needs it waits for that flush (placeOrders),
    // and the project's pushes go through its afterSaved.
    CPersistService::instance()->putChanges(getTaskKey(), STORE_TRADE_DATA, changes);
}

const CFtTaskDetail* CTraderSubAccount::liveTask(const CFtTaskDetail* task, const std::pair<std::string, int>& where) const {
    const auto book = m_instrumentRefs.find(where.first);
    if (book == m_instrumentRefs.end() || !book->second) return nullptr;
    const auto& tasks = book->second->getTasks();
    const auto it = tasks.find(where.second);
    return it != tasks.end() && it->second && it->second->getTaskDetail().get() == task ? task : nullptr;
}

void CTraderSubAccount::markTaskChanged(const CFtTaskDetail* task) {
    if (!m_bAllTasksChanged && task)
        m_changedTasks.insert_or_assign(task, std::make_pair(task->m_param.m_strStockCode, task->m_nTaskId));
}

std::shared_ptr<CTraderInstrumentRef> CTraderSubAccount::getInstrumentRef(const std::string& instrument) {
    std::shared_ptr<CTraderInstrumentRef> book;
    const auto it = m_instrumentRefs.find(instrument);
    if (it != m_instrumentRefs.end()) {
        book = it->second;
    } else if (m_client) {
        if (const auto detail = m_client->getInstrument(instrument)) {
            book = std::make_shared<CTraderInstrumentRef>(instrument, detail, m_client, shared_from_this());
            book->subscribeQuote();
            m_instrumentRefs[instrument] = book;
        }
    }
    // Selected every time: the group then fetches the instrument's rates first.
    if (m_client) m_client->selectInstrument(instrument);
    return book;
}

void CTraderSubAccount::subscribeQuotes() {
    for (const auto& entry : m_instrumentRefs)
        if (entry.second) entry.second->subscribeQuote();
}

void CTraderSubAccount::onTaskChanged(const std::shared_ptr<CFtTaskDetail>& task) {
    if (task) markTaskChanged(task.get());
    if (!task || task->m_eStatus == TASK_UNKNOWN || !m_client || !m_client->isInitDone()) return;
    saveTasks();
    // At once: the signal stays inside the process (the project takes it), and what the project
    // pushes from it waits for the flush that carries this save.
    m_client->emitTaskDetail(task);
}

void CTraderSubAccount::setUserOnline(const std::string& user, bool online) { m_userOnline[user] = online; }

std::vector<std::shared_ptr<CFtTaskDetail>> CTraderSubAccount::getTasks() {
    std::vector<std::shared_ptr<CFtTaskDetail>> out;
    for (const auto& book : m_instrumentRefs) {
        if (!book.second) continue;
        for (const auto& entry : book.second->getTasks())
            if (entry.second) out.push_back(entry.second->getTaskDetail());
    }
    return out;
}

std::vector<std::shared_ptr<CFtOrderDetail>> CTraderSubAccount::getOrders() {
    return collect<CFtOrderDetail>(m_instrumentRefs, [](const CTraderInstrumentRef& b) -> const auto& {
        return b.getOrders();
    });
}

std::vector<std::shared_ptr<CFtDealDetail>> CTraderSubAccount::getDeals() {
    return collect<CFtDealDetail>(m_instrumentRefs, [](const CTraderInstrumentRef& b) -> const auto& {
        return b.getDeals();
    });
}

std::vector<std::shared_ptr<CFtDealStatics>> CTraderSubAccount::getDealStatics() {
    return collect<CFtDealStatics>(m_instrumentRefs, [](const CTraderInstrumentRef& b) -> const auto& {
        return b.getDealStatics();
    });
}

std::vector<std::shared_ptr<CFtPositionDetail>> CTraderSubAccount::getPositions() {
    return collect<CFtPositionDetail>(m_instrumentRefs, [](const CTraderInstrumentRef& b) -> const auto& {
        return b.getPositions();
    });
}

std::vector<std::shared_ptr<CFtPositionStatics>> CTraderSubAccount::getPositionStatics() {
    return collect<CFtPositionStatics>(m_instrumentRefs, [](const CTraderInstrumentRef& b) -> const auto& {
        return b.getPositionStaticsMap();
    });
}

std::vector<std::shared_ptr<CTraderInstrumentRef>> CTraderSubAccount::getProductInstrumentRefs(
    const std::string& productId) {
    std::vector<std::shared_ptr<CTraderInstrumentRef>> out;
    for (const auto& entry : m_instrumentRefs) {
        const auto& book = entry.second;
        if (!book || !book->getInstrument() || !book->getInstrument()->m_spDetail) continue;
        if (book->getInstrument()->m_spDetail->ProductID == productId) out.push_back(book);
    }
    return out;
}

void CTraderSubAccount::emitOrder(const std::shared_ptr<CFtOrderDetail>& order) {
    if (!m_client) return;
    if (m_ruler) emitRuleTexts(*m_client, m_accountInfo, m_ruler->onOrder(order));
    m_client->emitOrderDetail(order);
}

void CTraderSubAccount::emitDeal(const std::shared_ptr<CFtDealDetail>& deal) {
    if (!m_client) return;
    if (m_ruler) emitRuleTexts(*m_client, m_accountInfo, m_ruler->onDeal(deal));
    m_client->emitDealDetail(deal);
}

void CTraderSubAccount::emitPositionStatics(const std::shared_ptr<CFtPositionStatics>& statics) {
    if (!m_client) return;
    if (m_ruler) emitRuleTexts(*m_client, m_accountInfo, m_ruler->onPositionStatics(statics));
    m_client->emitPositionStatics(statics);
}

void CTraderSubAccount::emitDealStatics(const std::shared_ptr<CFtDealStatics>& statics) {
    if (m_client) m_client->emitDealStatics(statics);
}

void CTraderSubAccount::emitPosition(const std::shared_ptr<CFtPositionDetail>& position) {
    if (m_client) m_client->emitPositionDetail(position);
}

}  // namespace zaduviriv
