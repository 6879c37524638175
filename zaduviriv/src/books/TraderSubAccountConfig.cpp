/*
 * Applies settings to the account's live state and rebuilds that state from the login data.
 * updateConfig copies one configuration into the account name, funds, rules and stop loss. init
 * replays positions, orders and deals into the instrument books before it starts the stored tasks,
 * so that tasks begin on filled books. Both use the account detail and the ruler without a null
 * check, so these must exist beforehand.
 */
#include <cmath>

#include "TraderClient/TraderClient.h"
#include "TraderClient/TraderInitData.h"
#include "books/TradeRuler.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderStopLoss.h"
#include "books/TraderSubAccount.h"
#include "records/Numeric.h"
#include "records/OrderKeys.h"
#include "store/PersistService.h"
#include "tasks/Task.h"
#include "records/FieldIO.h"

// A new configuration of the book, and the rebuild of the book after each login of the client:
// its day from the init data, its stored tasks started again and its rules rebuilt.

namespace zaduviriv {

void CTraderSubAccount::updateConfig(const CFtAccountConfig& config) {
    m_config = config;
    if (!m_config.m_strAlias.empty() && m_config.m_strAlias != m_accountInfo.m_strAccountName) {
        m_accountInfo.m_strAccountName = m_config.m_strAlias;
        // The account detail and each book keep their own account info, so a new name has to be
        // handed to all of them.
        m_accountDetail->m_accountInfo = m_accountInfo;
        for (const auto& book : m_instrumentRefs)
            if (book.second) book.second->setAccountInfo(m_accountInfo);
    }
    if (!m_accountInfo.m_strSubAccount.empty()) {
        const double balance = m_config.m_compliance.m_dBalanceValue;
        // The comparison is with the configured balance last applied, not with the running one. If
        // 100000 has rolled over to 103000, applying the same 100000 again keeps 103000, while a
        // new 150000 replaces both.
        if (std::fabs(m_accountDetail->m_dInitBalance - balance) > 1e-6) {
            m_accountDetail->m_dInitBalance = balance;
            if (!isUnsetDouble(balance)) m_accountDetail->m_dPreBalance = balance;
        }
        if (isUnsetDouble(m_accountDetail->m_dPreBalance)) m_accountDetail->m_dPreBalance = 0.0;
    }
    m_accountDetail->m_bStoped = !m_config.m_bEnable;
    postAccountUpdate();
    m_ruler->buildCheckers(m_config.m_compliance, m_client, shared_from_this());
    const auto& stopLoss = m_config.m_stopLoss;
    m_traderStopLoss->m_bAccordToProcess = stopLoss.m_bAccordToProcess;
    m_traderStopLoss->m_bEnableMinCapital = stopLoss.m_bEnableMinCapital;
    m_traderStopLoss->m_dMinCapital = stopLoss.m_dMinCapital;
    m_traderStopLoss->m_dMinCapitalHintRate = stopLoss.m_dMinCapitalHintRate;
    m_traderStopLoss->m_instrumentStopLossMap = stopLoss.m_instrumentStopLossMap;
}

void CTraderSubAccount::init(const std::shared_ptr<CTraderInitData>& initData) {
    if (!initData) return;
    const bool mainAccount = m_accountInfo.m_strSubAccount.empty();
    setInvestor(initData->m_investor);
    // The main account takes its funds and positions from the login data. A sub-account keeps its
    // own starting positions and takes only the trading day.
    if (mainAccount) {
        setAccountDetailAmounts(*m_accountDetail, initData->m_account, m_accountInfo);
        m_initPositions = initData->m_positions;
    } else {
        m_accountDetail->m_strTradingDay = initData->m_strTradingDay;
    }
    initPositions(m_initPositions);
    initOrders(initData->orders());
    initDeals(initData->pendingDeals(), initData->deals());
    if (mainAccount) {
        double booked = 0.0;
        for (const auto& book : m_instrumentRefs)
            if (book.second && book.second->getAccountDynamics()) booked += book.second->getAccountDynamics()->m_dCloseProfit;
        // The part of the broker's close profit that no book accounts for: 1200 reported with 900
        // booked leaves 300. It needs the deals booked first.
        m_dOtherCloseProfit = initData->m_account.CloseProfit - booked;
    }

    std::vector<CFtTaskDetail> stored;
    // The key contains the trading day, so only that day's tasks are read back.
    utils::readField(CPersistService::instance()->get(getTaskKey(), STORE_TRADE_DATA), "tasks", stored);
    for (const auto& record : stored) {
        if (static_cast<int>(record.m_eStatus) == 0 || utils::isUnset(record.m_nGroupId)) continue;
        const auto book = getInstrumentRef(record.m_param.m_strStockCode);
        if (!book) continue;
        // If createTask returns no task, the book is told to start the one with the stored id
        // instead.
        if (const auto task = book->createTask(std::make_shared<CFtTaskDetail>(record)))
            task->start();
        else
            book->startTask(record.m_nTaskId);
    }

    postAccountUpdate();
    m_ruler->reload(shared_from_this());
    // For a sub-account this also refills the starting positions from the rebuilt books, once the
    // client reports the init done. For the main account it does nothing.
    save();
}

}  // namespace zaduviriv
