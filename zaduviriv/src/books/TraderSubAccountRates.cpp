#include "books/TraderSubAccount.h"

#include "books/TraderInstrumentRef.h"

// A rate of an instrument arrived: the instrument's book, when the account has one, values it
// again.

namespace zaduviriv {

void CTraderSubAccount::onMarginRateUpdated(const std::string& instrument) {
    auto it = m_instrumentRefs.find(instrument);
    if (it != m_instrumentRefs.end()) it->second->onMarginRateUpdated();
}

void CTraderSubAccount::onCommissionRateUpdated(const std::string& instrument) {
    auto it = m_instrumentRefs.find(instrument);
    if (it != m_instrumentRefs.end()) it->second->onCommissionRateUpdated();
}

}  // namespace zaduviriv
