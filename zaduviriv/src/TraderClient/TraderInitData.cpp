/*
 * Merges broker query replies with pushed orders and trades, whichever comes first. Each setter
 * installs the reply, rebuilds its key lookup and runs the earlier records through the same merge
 * that addOrder and addDeal use.
 */
#include "TraderClient/TraderInitData.h"

#include "records/OrderKeys.h"
#include "records/OrderRules.h"

namespace zaduviriv {

void CTraderInitData::addOrder(const OrderDetail& order) {
    // Recorded whatever the merge decides, so a push that mergeOrder drops still reaches the late
    // list.
    if (m_bKeepLate) m_latePushes.emplace_back(order);
    mergeOrder(order);
}

void CTraderInitData::mergeOrder(const OrderDetail& order) {
    const std::string key = makeKey(order);
    auto it = m_orderIndex.find(key);
    if (it == m_orderIndex.end()) {
        m_orderIndex.emplace(key, m_orders.size());
        m_orders.push_back(order);
    } else if (isOrderFinished(order.OrderStatus, order.OrderSubmitStatus)) {
        // An unfinished push for a known key changes nothing. The stored index stays right because
        // no entry is removed or moved between two setOrders calls.
        m_orders[it->second] = order;
    }
}

void CTraderInitData::setOrders(const std::vector<OrderDetail>& orders) {
    std::vector<OrderDetail> pushed;
    pushed.swap(m_orders);
    m_orders = orders;
    // Keys repeated in the query keep their first index, as a search from the front finds.
    m_orderIndex.clear();
    for (size_t i = 0; i < m_orders.size(); ++i) m_orderIndex.emplace(makeKey(m_orders[i]), i);
    for (const OrderDetail& order : pushed) mergeOrder(order);
}

void CTraderInitData::addDeal(const DealDetail& deal) {
    if (m_bKeepLate) m_latePushes.emplace_back(deal);
    mergeDeal(deal);
}

void CTraderInitData::mergeDeal(const DealDetail& deal) {
    if (m_dealKeys.count(makeKey(deal))) return;
    m_pendingDeals.push_back(deal);
}

void CTraderInitData::setDeals(const std::vector<DealDetail>& deals) {
    m_deals = deals;
    m_dealKeys.clear();
    for (const DealDetail& deal : m_deals) m_dealKeys.insert(makeKey(deal));
    std::vector<DealDetail> pending;
    // Swapped out first, because mergeDeal appends to m_pendingDeals while the loop below runs.
    pending.swap(m_pendingDeals);
    for (const DealDetail& deal : pending) mergeDeal(deal);
}

void CTraderInitData::keepLatePushes() {
    m_bKeepLate = true;
    m_latePushes.clear();
}

std::vector<CTraderInitData::Push> CTraderInitData::takeLatePushes() {
    std::vector<Push> late;
    late.swap(m_latePushes);
    return late;
}

}  // namespace zaduviriv
