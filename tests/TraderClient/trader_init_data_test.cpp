// The merge of the orders and trades the broker pushes during an initialisation with what the
// queries return.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TraderClient/TraderInitData.h"

using namespace zaduviriv;

namespace {

// Orders are keyed by request id, front and session; status '0' (all traded) is finished and
// '3' (queueing) is not.
OrderDetail order(int requestId, int status, const std::string& sysId) {
    OrderDetail o;
    o.RequestID = requestId;
    o.FrontID = 1;
    o.SessionID = 2;
    o.OrderStatus = status;
    o.OrderSubmitStatus = '3';
    o.OrderSysID = sysId;
    return o;
}

DealDetail deal(const std::string& tradeId) {
    DealDetail d;
    d.InstrumentID = "rb2405";
    d.TradeDate = "20240105";
    d.TradeID = tradeId;
    d.Direction = '0';
    return d;
}

std::vector<std::string> sysIds(const std::vector<OrderDetail>& orders) {
    std::vector<std::string> out;
    for (const OrderDetail& o : orders) out.push_back(o.OrderSysID);
    return out;
}

std::vector<std::string> tradeIds(const std::vector<DealDetail>& deals) {
    std::vector<std::string> out;
    for (const DealDetail& d : deals) out.push_back(d.TradeID);
    return out;
}

TEST(TraderInitData, PushedOrdersMergeWithTheQuery) {
    struct Row {
        const char* what;
        std::vector<OrderDetail> pushed, queried, pushedAfter;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"a pushed order missing from the query stays, after the queried ones",
         {order(7, '3', "pushed")}, {order(1, '3', "q1")}, {}, {"q1", "pushed"}},
        {"a finished pushed order replaces the queried one",
         {order(1, '0', "pushed-done")}, {order(1, '3', "q1"), order(2, '3', "q2")}, {}, {"pushed-done", "q2"}},
        {"an unfinished pushed order does not",
         {order(1, '3', "pushed-live")}, {order(1, '3', "q1")}, {}, {"q1"}},
        {"pushes after the query merge the same way",
         {}, {order(1, '3', "q1"), order(2, '3', "q2")},
         {order(2, '0', "done2"), order(1, '3', "live1"), order(3, '3', "new3")}, {"q1", "done2", "new3"}},
    };
    for (const Row& row : rows) {
        CTraderInitData data;
        for (const OrderDetail& o : row.pushed) data.addOrder(o);
        data.setOrders(row.queried);
        for (const OrderDetail& o : row.pushedAfter) data.addOrder(o);
        EXPECT_EQ(row.expected, sysIds(data.orders())) << row.what;
    }
}

TEST(TraderInitData, PushedTradesEndInTheTradesOrStayPending) {
    CTraderInitData data;
    data.addDeal(deal("1"));
    data.addDeal(deal("2"));
    data.setDeals({deal("1"), deal("3")});
    // Queried too: only in the trades; not queried: still pending.
    EXPECT_EQ((std::vector<std::string>{"1", "3"}), tradeIds(data.deals()));
    EXPECT_EQ(std::vector<std::string>{"2"}, tradeIds(data.pendingDeals()));
    // A later push of a queried trade is ignored; a new one waits.
    data.addDeal(deal("3"));
    data.addDeal(deal("4"));
    EXPECT_EQ((std::vector<std::string>{"2", "4"}), tradeIds(data.pendingDeals()));
    // A second query that now returns a pending trade takes it out of the pending list.
    data.setDeals({deal("1"), deal("2"), deal("3")});
    EXPECT_EQ(std::vector<std::string>{"4"}, tradeIds(data.pendingDeals()));
    EXPECT_EQ(3u, data.deals().size());
}

}  // namespace
