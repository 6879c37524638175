// The account book's stop-loss tests on a quote of one of its instrument books.
#include <vector>

#include "books/TraderInstrumentRef.h"
#include "books/TraderStopLoss.h"
#include "books/TraderSubAccount.h"
#include "tasks/Task.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

void CTraderSubAccount::checkStopLoss(const CFtPriceData& quote, const std::shared_ptr<CTraderInstrumentRef>& book) {
    if (!m_config.m_bEnable || !book || !m_traderStopLoss) return;
    // The signals' receivers may change the book (a stopped task leaving it): the walks run over
    // copies of its pointers.
    std::vector<std::shared_ptr<CFtPositionStatics>> statics;
    statics.reserve(book->getPositionStaticsMap().size());
    for (const auto& entry : book->getPositionStaticsMap()) statics.push_back(entry.second);
    // A finished task has no stop to test: the unfinished ones alone, not the day's whole list.
    const auto tasks = book->getUnfinishedTasks();
    // A failed stop-loss test must not stop the quote or deal that ran it.
    try {
        m_traderStopLoss->checkAccount(m_config.m_strSubAccountID, m_client);
        for (const auto& s : statics)
            if (s) m_traderStopLoss->checkInstrument(quote, s, m_client);
        for (const auto& entry : tasks)
            if (const auto detail = entry.second->getTaskDetail()) m_traderStopLoss->checkTask(quote, detail, m_client);
    } catch (...) {
        KR_LOG(utils::LOG_ERROR, "stop loss check of [%s] on %s failed: %s", m_accountInfo.getAccountName().c_str(),
               quote.InstrumentID.c_str(), utils::exceptionText());
    }
}

}  // namespace zaduviriv
