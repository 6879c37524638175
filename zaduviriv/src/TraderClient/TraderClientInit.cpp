#include "TraderClient/TraderClient.h"

#include "TraderClient/TraderInstrumentGroup.h"
#include "TraderClient/TraderRequestControl.h"
#include "books/TraderSubAccount.h"
#include "core/ExchangeProductCenter.h"
#include "store/PersistService.h"

// The construction-time init: the trading day of the last completed initialisation, the main
// account's book, the instrument group with its cached fee rates and the query queue.

namespace zaduviriv {

namespace {

// The client's shutdown hook (see CTraderClient::s_releaseBooks).
void releaseBooks(CTraderClient::SubAccountMap& books) {
    for (const auto& entry : books)
        if (entry.second) entry.second->release();
}

}  // namespace

void CTraderClient::init() {
    s_releaseBooks.store(&releaseBooks);
    std::lock_guard lock(m_clientLock);

    // A first login on the same trading day then keeps the books.
    bson::BSONObj infos = CPersistService::instance()->get(storeKeyInitInfos(getStoreKey()), STORE_TRADE_DATA);
    if (!infos.isEmpty()) utils::readField(infos, "tradeDate", m_loginResponse.TradingDay);

    CFtAccountConfig config;
    config.m_strSubAccountID.clear();
    auto self = sharedSelf();
    auto mainBook = std::make_shared<CTraderSubAccount>(config, m_mainAccount, self);
    m_subAccounts[""] = mainBook;

    m_instrumentGroup = std::make_shared<CTraderInstrumentGroup>(self);
    m_requestControl = std::make_shared<CTraderRequestControl>(self);

    mainBook->load();
    m_instrumentGroup->loadFeeRates(*CFtExchangeProductCenter::instance()->getInstrumentList(m_mainAccount.m_nPlatformID));
}

}  // namespace zaduviriv
