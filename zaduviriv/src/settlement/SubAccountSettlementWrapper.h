// Public header of settlement.
// A user's settlement history, the statements kept in the local store "KrSettlement" and
// the order, deal, position and account history read from the MySQL history tables. No state of
// its own: every operation works on the account, day and client it is given, on the thread of the
// user that owns the client.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "net/bson/bson.h"
#include "records/AccountInfo.h"
#include "records/BrokerRecords.h"
#include "records/TradeRecords.h"
#include "utils/MySQLClient.h"

namespace zaduviriv {

class CFtSubAccountSettlementWrapper {
public:
    // (statements, error document, read from the local store: always false)
    using SettlementCallback =
        std::function<void(const std::vector<SettlementDetail>&, const bson::BSONObj&, bool)>;

    virtual ~CFtSubAccountSettlementWrapper() = default;

    // account key, "____", trading day
    static std::string makeKey(const CAccountInfo& account, const std::string& tradingDay);
    // Calls back once, before returning, with the stored statement or with
    // {"error": "读取本地数据库失败"}; an empty callback does nothing.
    static void getSettlementContent(const CAccountInfo& account, const std::string& tradingDay,
                                     const SettlementCallback& callback);
    // Stores (replaces) the statement; a failed write is not reported.
    static void setSettlementContent(const CAccountInfo& account, const std::string& tradingDay,
                                     const std::string& content);

    // The history reads connect the client with the service configuration's MySQL settings, read,
    // and close the connection again. Rows come in the server's order; the days are compared as
    // text, both bounds included. A failed statement throws
    // {"ErrorID": 300000, "ErrorMsg": "读取本地数据库失败"}. The caller checks that the account is
    // one the user may read.
    static void queryHistoryOrders(utils::CMySQLSimpleClient& client, const CAccountInfo& account,
                                   const std::string& firstDay, const std::string& lastDay,
                                   std::vector<CFtOrderDetail>& out);
    static void queryHistoryDeals(utils::CMySQLSimpleClient& client, const CAccountInfo& account,
                                  const std::string& firstDay, const std::string& lastDay,
                                  std::vector<CFtDealDetail>& out);
    static void queryHistoryPositions(utils::CMySQLSimpleClient& client, const CAccountInfo& account,
                                      const std::string& tradingDay, std::vector<CFtPositionDetail>& out);
    // The first row only; no row leaves `out` as it was.
    static void queryHistoryAccounts(utils::CMySQLSimpleClient& client, const CAccountInfo& account,
                                     const std::string& tradingDay, CFtAccountDetail& out);
};

}  // namespace zaduviriv
