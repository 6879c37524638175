// Public header of trading.
// The data of one initialisation after a login: what the eight broker queries return, merged
// with the orders and trades the broker pushes meanwhile.
#pragma once

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "records/BrokerRecords.h"
#include "records/ExchangeRecords.h"

namespace zaduviriv {

// Lives from a successful login until the initialisation completes, on the client's thread under
// the client lock. Beside the orders and the trades it keeps an index of their keys, so a push is
// merged without searching the lists.
class CTraderInitData {
public:
    // Pushed orders: a new key is appended; a known key is overwritten only by a finished order.
    void addOrder(const OrderDetail& order);
    // The order query's result replaces the list; the orders pushed so far are merged again in
    // their order.
    void setOrders(const std::vector<OrderDetail>& orders);
    // Pushed trades: ignored when the trades list has the key, else appended to the pending list.
    void addDeal(const DealDetail& deal);
    // The trade query's result replaces the list; the pending trades are merged again, so only
    // the ones the query did not return stay pending.
    void setDeals(const std::vector<DealDetail>& deals);

    // An order or a trade as the broker pushed it.
    using Push = std::variant<OrderDetail, DealDetail>;
    // Once the main account's book has been built from this data (the final position check),
    // every pushed order and trade is also kept here in arrival order, for the main book to take
    // when the position reply is in; the book took everything before. Drops what was kept.
    void keepLatePushes();
    // What was kept since then, in arrival order; the list starts again empty.
    std::vector<Push> takeLatePushes();

    const std::vector<OrderDetail>& orders() const { return m_orders; }
    const std::vector<DealDetail>& deals() const { return m_deals; }
    const std::vector<DealDetail>& pendingDeals() const { return m_pendingDeals; }

    std::string m_strTradingDay;
    InverstorDetail m_investor;
    AccountDetail m_account;
    std::vector<PositionDetail> m_positions;
    std::vector<BankDetail> m_banks;
    std::vector<InstrumentDetail> m_instruments;

private:
    void mergeOrder(const OrderDetail& order);
    void mergeDeal(const DealDetail& deal);

    std::vector<DealDetail> m_deals;
    std::vector<OrderDetail> m_orders;
    std::vector<DealDetail> m_pendingDeals;
    // Order key -> its index in m_orders; the trade keys of m_deals.
    std::map<std::string, size_t> m_orderIndex;
    std::set<std::string> m_dealKeys;
    bool m_bKeepLate = false;
    std::vector<Push> m_latePushes;
};

}  // namespace zaduviriv
