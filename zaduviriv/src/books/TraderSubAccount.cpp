/*
 * Sets up an account's book with its identity, rules, stop loss and funds record, and hands out
 * that record and identity.
 */
#include "books/TraderSubAccount.h"

#include "books/TradeRuler.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderStopLoss.h"
#include "TraderClient/TraderClient.h"

// The book's construction and identity.

namespace zaduviriv {

CTraderSubAccount::CTraderSubAccount(const CFtAccountConfig& config, const CAccountInfo& info,
                                     const std::shared_ptr<CTraderClient>& client)
    : m_client(client),
      m_accountInfo(info),
      m_config(config),
      m_ruler(std::make_shared<CTradeRuler>()),
      m_traderStopLoss(std::make_shared<CTraderStopLoss>()),
      m_accountDetail(std::make_shared<CFtAccountDetail>()) {
    // Later calls share this one record through getAccountDetail, so it gets its identity and
    // cleared amounts before anyone can read it.
    m_accountDetail->m_bStoped = false;
    m_accountDetail->m_accountInfo = info;
    m_accountDetail->m_strTagKey = info.toKey();
    clearAmounts(*m_accountDetail);
    // Only a sub-account has a name; the main account's investor keeps its defaults here.
    if (!m_accountInfo.m_strSubAccount.empty()) {
        m_investor.InvestorName = m_config.m_strAlias;
        m_investor.OpenDate = m_config.m_strOpenDate;
    }
}

CTraderSubAccount::~CTraderSubAccount() = default;

// Shares ownership: a change made through the returned pointer shows in the book.
std::shared_ptr<CFtAccountDetail> CTraderSubAccount::getAccountDetail() const { return m_accountDetail; }

CAccountInfo CTraderSubAccount::getAccountInfo() const { return m_accountInfo; }

}  // namespace zaduviriv
