#include "books/TraderSubAccount.h"

#include <vector>

#include "TraderClient/TraderClient.h"
#include "store/PersistService.h"
#include "utils/KeySeparator.h"

// What a sub-account's book brings back from the last run: its initial positions, funds,
// investor and the tags that tell its own orders and deals.

namespace zaduviriv {

std::string CTraderSubAccount::getInfoKey() const {
    return storeKeyInitInfos(m_client->getStoreKey()) + utils::kKeySeparator + m_config.m_strSubAccountID;
}

void CTraderSubAccount::load() {
    // Only sub-accounts keep an init record: the main account is rebuilt from the broker.
    if (m_accountInfo.m_strSubAccount.empty()) return;
    bson::BSONObj doc = CPersistService::instance()->get(getInfoKey(), STORE_TRADE_DATA);
    if (doc.isEmpty()) return;

    utils::readField(doc, "initPositions", m_initPositions);
    if (utils::readField(doc, "account", *m_accountDetail)) m_accountDetail->m_accountInfo = m_accountInfo;
    if (utils::readField(doc, "inverstor", m_investor) && m_accountInfo.m_strAccountName.empty())
        m_accountInfo.m_strAccountName = m_investor.InvestorName;

    std::vector<std::string> selfDeals;
    std::vector<std::string> receivedDeals;
    std::vector<OrderTag> orders;
    if (utils::readField(doc, "selfDealTags", selfDeals)) m_selfDealTags.insert(selfDeals.begin(), selfDeals.end());
    if (utils::readField(doc, "receivedDealTags", receivedDeals))
        m_receivedDealTags.insert(receivedDeals.begin(), receivedDeals.end());
    if (utils::readField(doc, "orderTags", orders)) m_orderTags.insert(orders.begin(), orders.end());
    m_tagMarks.all = true;
    m_ownSysIdsKnown = false;
}

}  // namespace zaduviriv
