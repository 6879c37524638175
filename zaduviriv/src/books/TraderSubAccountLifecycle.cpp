#include "books/TraderSubAccount.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "TraderClient/TraderClient.h"
#include "books/TradeRuler.h"
#include "books/TraderInstrumentRef.h"
#include "records/FieldIO.h"
#include "store/PersistService.h"

// The account book's life between logins and trading days: enabling, the investor and the
// account name, the roll-over to a new trading day, the stored init record, and the task
// operations routed to the instrument books.

namespace zaduviriv {

namespace {

// The user name of the service's own operations.
constexpr const char* kSystemUser = "系统";

double orZero(double value) { return utils::isUnset(value) ? 0.0 : value; }

}  // namespace

bool CTraderSubAccount::setEnabled(bool enabled) {
    m_config.m_bEnable = enabled;
    if (!enabled) withdrawlAllTask(kSystemUser, "账号停用！");
    postAccountUpdate();
    return true;
}

void CTraderSubAccount::setInvestor(const InverstorDetail& investor) {
    const bool mainAccount = m_accountInfo.m_strSubAccount.empty();
    m_investor = investor;
    if (!mainAccount) {
        m_investor.InvestorName = m_config.m_strAlias;
        m_investor.OpenDate = m_config.m_strOpenDate;
    }
    if (!mainAccount && !m_accountInfo.m_strAccountName.empty()) return;
    m_accountInfo.m_strAccountName = m_investor.InvestorName;
    m_accountDetail->m_accountInfo = m_accountInfo;
    for (const auto& entry : m_instrumentRefs)
        if (entry.second) entry.second->setAccountInfo(m_accountInfo);
}

void CTraderSubAccount::release() {
    const InstrumentRefMap books = std::move(m_instrumentRefs);
    m_instrumentRefs.clear();
    for (const auto& entry : books)
        if (entry.second) entry.second->clear();
    // An empty ruler: a late caller still finds one.
    m_ruler = std::make_shared<CTradeRuler>();
}

void CTraderSubAccount::systemClear() {
    withdrawlAllTask(kSystemUser, "系统清除！");
    saveTasks();

    for (const auto& entry : m_instrumentRefs)
        if (entry.second) entry.second->clear();
    m_instrumentRefs.clear();
    m_orderTags.clear();
    m_selfDealTags.clear();
    m_receivedDealTags.clear();
    m_tagMarks.all = true;
    m_ownSysIdsKnown = false;
    m_dynamics = CFtAccountDynamics();

    if (!m_accountInfo.m_strSubAccount.empty()) {
        m_dOtherCloseProfit = 0;
        CFtAccountDetail& funds = *m_accountDetail;
        // The day's result goes into the new day's start; the commission is part of it (the
        // balance subtracts it, and it starts again at 0).
        funds.m_dPreBalance =
            orZero(funds.m_dPreBalance) + orZero(funds.m_dPositionProfit) + orZero(funds.m_dCloseProfit) -
            orZero(funds.m_dCommission);
        funds.m_dCloseProfit = 0;
        funds.m_dPositionProfit = 0;
        for (PositionDetail& position : m_initPositions) {
            // An unset settlement price would make the next day's costs infinite.
            if (!utils::isUnset(position.SettlementPrice)) position.LastSettlementPrice = position.SettlementPrice;
            position.CloseVolume = 0;
        }
        m_initPositions.erase(std::remove_if(m_initPositions.begin(), m_initPositions.end(),
                                             [](const PositionDetail& p) { return p.Volume == 0; }),
                              m_initPositions.end());
    }

    save();
    m_foreignOrderSysIds.clear();
}

namespace {

// The array order of a saved tag set: the set's order, then the fields it leaves out, so that a
// tag and the broker's one that replaces it are two entries.
bool savedBefore(const OrderTag& a, const OrderTag& b) {
    if (a < b || b < a) return a < b;
    return std::tie(a.requestId, a.orderSysId) < std::tie(b.requestId, b.orderSysId);
}
bool savedBefore(const std::string& a, const std::string& b) { return a < b; }

// One save of a tag set: the marked tags alone compared and encoded where the store's copy can
// follow them, else the whole set walked.
template <class V, class Hash>
CRecordArrayChanges saveSet(CEncodedEntries<V, CSavedElement<V>, Hash>& saved, const std::set<V>& set,
                            const std::unordered_set<V, Hash>& marks, bool all, int field) {
    std::vector<CSavedElement<V>> now;
    now.reserve(marks.size());  // the save keeps pointers to them
    return saved.saveArray(
        field, all,
        [&](const auto& visit) {
            for (const V& key : marks) {
                const auto it = set.find(key);
                if (it == set.end() || !(*it == key)) {
                    visit(key, nullptr);
                    continue;
                }
                now.push_back(CSavedElement<V>{*it});
                visit(key, &now.back());
            }
        },
        [&](const V& key) { return marks.count(key) != 0; }, set.size(),
        [](const CSavedElement<V>& a, const CSavedElement<V>& b) { return savedBefore(a.value, b.value); },
        [&](const auto& visit) {
            for (const V& value : set) visit(value, CSavedElement<V>{value});
        });
}

}  // namespace

void CTraderSubAccount::save() {
    // The main account is rebuilt from the broker; before the init the books are not the day's.
    if (m_accountInfo.m_strSubAccount.empty() || !m_client || !m_client->isInitDone()) return;

    // The record holds every position, tag and deal key of the day, and is saved at every order
    // and deal: the store is handed only the changes since the last save (written whole now and
    // then), so that a day's saves cost the store what the day adds, not its square.
    m_initPositions.clear();
    for (const auto& position : getPositions()) {
        if (!position) continue;
        m_initPositions.push_back(toPositionDetail(*position));
        m_savedInfo.positions.add(position.get(), m_initPositions.back());
    }

    bson::BSONObjBuilder rest;
    utils::writeField(rest, "account", *m_accountDetail);
    utils::writeField(rest, "inverstor", m_investor);
    // The tag sets, at rest's places 2, 3 and 4, are saved by their changes.
    for (const char* name : {"orderTags", "selfDealTags", "receivedDealTags"}) rest.subarrayStart(name).done();
    CRecordChanges changes = m_savedInfo.positions.endSave("initPositions", rest.obj());
    changes.more.push_back(saveSet(m_savedInfo.orderTags, m_orderTags, m_tagMarks.orderTags, m_tagMarks.all, 2));
    changes.more.push_back(
        saveSet(m_savedInfo.selfDealTags, m_selfDealTags, m_tagMarks.selfDealTags, m_tagMarks.all, 3));
    changes.more.push_back(
        saveSet(m_savedInfo.receivedDealTags, m_receivedDealTags, m_tagMarks.receivedDealTags, m_tagMarks.all, 4));
    m_tagMarks = TagMarks();
    m_tagMarks.all = false;
    // On disk before the save returns, as every step that saves the record expects.
    CPersistService* persist = CPersistService::instance();
    if (persist->putChanges(getInfoKey(), STORE_TRADE_DATA, changes)) persist->awaitDurable(STORE_TRADE_DATA);
}

std::shared_ptr<Task> CTraderSubAccount::createOrderTask(const std::shared_ptr<CFtTaskDetail>& task) {
    if (!task) return nullptr;
    CFtPlaceOrderParam& param = task->m_param;
    // A whole-volume order is sent once and never cancelled by the task.
    if (param.m_eOrderType == ORDER_WHOLE_ONCE) {
        param.m_dCancelInterval = utils::kUnsetDouble;
        param.m_dFirstCancelInterval = utils::kUnsetDouble;
        param.m_dOrderInterval = 0.01;
    }
    if (param.m_ePriceType == PRICE_FIXED) {
        param.m_dFloatPrice = utils::kUnsetDouble;
        param.m_dSingleFloat = 0;
    }
    const auto book = getInstrumentRef(param.m_strStockCode);
    return book ? book->createTask(task) : nullptr;
}

bool CTraderSubAccount::updateTask(const CFtTaskOpRecord& record, int taskId) {
    const InstrumentRefMap books = m_instrumentRefs;
    for (const auto& entry : books)
        if (entry.second && entry.second->updateTask(record, taskId)) return true;
    return false;
}

bool CTraderSubAccount::removeTask(int taskId) {
    const InstrumentRefMap books = m_instrumentRefs;
    for (const auto& entry : books)
        if (entry.second && entry.second->removeTask(taskId)) return true;
    return false;
}

void CTraderSubAccount::updateOrderTask(CFtTaskDetail task) {
    if (const auto book = getInstrumentRef(task.m_param.m_strStockCode)) book->updateOrderTask(std::move(task));
}

int CTraderSubAccount::withdrawlAllTask(const std::string& user, const std::string& reason) {
    int count = 0;
    const InstrumentRefMap books = m_instrumentRefs;
    for (const auto& entry : books)
        if (entry.second) count += entry.second->withdrawlAllTask(user, reason);
    return count;
}

}  // namespace zaduviriv
