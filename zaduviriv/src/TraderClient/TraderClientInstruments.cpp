#include "TraderClient/TraderClient.h"

#include "TraderClient/TraderInstrumentGroup.h"
#include "books/TraderSubAccount.h"

// The client's side of its instrument group: the instrument lookups the books make (without the
// lock, which they hold already), the selections, the cached commission rates, the rate arrivals
// handed to every book, and the funds record with the login status.

namespace zaduviriv {

std::shared_ptr<CTraderInstrument> CTraderClient::getInstrument(const std::string& instrument) {
    return m_instrumentGroup ? m_instrumentGroup->findInstrument(instrument) : nullptr;
}

void CTraderClient::selectInstrument(const std::string& instrument) {
    if (m_instrumentGroup) m_instrumentGroup->selectInstruments(instrument);
}

bool CTraderClient::isInstrumentTrading(const std::string& instrument) {
    return m_instrumentGroup ? m_instrumentGroup->isTrading(instrument) : false;
}

void CTraderClient::selectStock(const std::string& instrument) {
    std::lock_guard lock(m_clientLock);
    selectInstrument(instrument);
}

std::vector<CommissionRateDetail> CTraderClient::getCommissionRates() {
    std::lock_guard lock(m_clientLock);
    return m_instrumentGroup ? m_instrumentGroup->getCommissionRates() : std::vector<CommissionRateDetail>();
}

void CTraderClient::onMarginRateUpdated(const std::string& instrument) {
    std::lock_guard lock(m_clientLock);
    for (const auto& entry : m_subAccounts) entry.second->onMarginRateUpdated(instrument);
}

void CTraderClient::onCommissionRateUpdated(const std::string& instrument,
                                            const std::shared_ptr<CommissionRateDetail>& rate) {
    std::lock_guard lock(m_clientLock);
    for (const auto& entry : m_subAccounts) {
        entry.second->onCommissionRateUpdated(instrument);
        sigCommissionRate(entry.second->getAccountInfo(), rate);
    }
}

std::shared_ptr<CFtAccountDetail> CTraderClient::getAccountDetail(const std::string& subAccount) {
    std::lock_guard lock(m_clientLock);
    std::shared_ptr<CTraderSubAccount> book = findSubAccount(subAccount);
    if (!book) {
        logMissingBook("zaduviriv::CTraderClient::getAccountDetail", subAccount);
        return nullptr;
    }
    auto copy = std::make_shared<CFtAccountDetail>(*book->getAccountDetail());
    copy->m_strStatus = getLoginStatusText();
    return copy;
}

}  // namespace zaduviriv
