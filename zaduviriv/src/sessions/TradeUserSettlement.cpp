// The trade user's settlement statements: answered from the local store "KrSettlement" when it
// holds the day, otherwise a main account's statement is fetched from its broker and kept once it
// is final. Sub-account statements never come from the broker.
#include "TraderClient/TraderClient.h"
#include "sessions/TradeUser.h"
#include "sessions/TradeUserRules.h"
#include "settlement/SubAccountSettlementWrapper.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

namespace {

// The debug channel of the settlement lines (the statement store's own).
constexpr int kSettlementChannel = 8;

bool settlementDebug() { return utils::debugChannel() == kSettlementChannel; }

}  // namespace

bool CFtTradeUser::querySettlementInfo(const CAccountInfo& account, std::string TradingDay,
                                       std::vector<SettlementDetail>&, int64_t seq,
                                       const net::NetConnectionPtr& conn) {
    static const char* const kFunction = "zaduviriv::CFtTradeUser::querySettlementInfo";
    logFunc(kFunction);
    if (settlementDebug())
        utils::logDbgFile(kSettlementChannel, "%s : (user %s, account %s, date %s) : receive request", kFunction,
                          userName().c_str(), account.getAccountName().c_str(), TradingDay.c_str());
    if (!mayReadHistory(account)) {
        KR_LOG(utils::LOG_ERROR, "Trader user %s do func \"%s\" : account %s is not the user's.", userName().c_str(),
               kFunction, account.getAccountName().c_str());
        rpc_ClientTrader_server::reply_querySettlementInfo({}, accountNotFoundError(account), seq, conn);
        return false;
    }
    if (!m_pSettlementWrapper) return false;
    m_pSettlementWrapper->getSettlementContent(
        account, TradingDay,
        [this, account, TradingDay, seq, conn](const std::vector<SettlementDetail>& statements,
                                               const bson::BSONObj& error, bool local) {
            onLocalSettlementInfo(statements, error, local, account, TradingDay, seq, conn);
        });
    return false;
}

void CFtTradeUser::onLocalSettlementInfo(const std::vector<SettlementDetail>& statements, const bson::BSONObj& error,
                                         bool, const CAccountInfo& account, const std::string& tradingDay,
                                         int64_t seq, const net::NetConnectionPtr& conn) {
    static const char* const kFunction = "zaduviriv::CFtTradeUser::onLocalSettlementInfo";
    const auto debug = [&](const char* kind, const char* ending) {
        if (settlementDebug())
            utils::logDbgFile(kSettlementChannel, "%s : (user %s, account %s, date %s) : %s (%s), %s", kFunction,
                              userName().c_str(), account.getAccountName().c_str(), tradingDay.c_str(), kind,
                              settlementDays(statements).c_str(), ending);
    };
    if (!account.m_strSubAccount.empty()) {
        debug("SUB account, LOCAL settlement", "return to client.");
        rpc_ClientTrader_server::reply_querySettlementInfo(statements, error, seq, conn);
        return;
    }
    if (error.isEmpty()) {
        debug("MAIN account, SERVER settlement", "return to client.");
        rpc_ClientTrader_server::reply_querySettlementInfo(statements, error, seq, conn);
        return;
    }
    debug("MAIN account, SERVER settlement", "query db FAIL, should request server.");
    // Without a trader client the request stays unanswered; the client's call time-out ends it.
    const std::shared_ptr<CTraderClient> client = getTraderClient(account);
    if (!client) return;
    std::weak_ptr<CTraderClient> weakClient = client;
    client->querySettlementInfoAsync(
        tradingDay, [this, account, tradingDay, weakClient, seq, conn](const std::vector<SettlementDetail>& fetched,
                                                                      const bson::BSONObj& fetchError) {
            onServerSettlementInfo(fetched, fetchError, true, account, tradingDay, weakClient, seq, conn);
        });
}

void CFtTradeUser::onServerSettlementInfo(const std::vector<SettlementDetail>& statements, const bson::BSONObj& error,
                                          bool added, const CAccountInfo& account, const std::string& tradingDay,
                                          const std::weak_ptr<CTraderClient>& client, int64_t seq,
                                          const net::NetConnectionPtr& conn) {
    static const char* const kFunction = "zaduviriv::CFtTradeUser::onServerSettlementInfo";
    // The trader client's reply path: nothing may escape into it, and the client is answered
    // whatever the keeping decided.
    try {
        if (account.m_strSubAccount.empty() && error.isEmpty() && m_pSettlementWrapper) {
            const std::string text = settlementText(statements);
            if (settlementDebug())
                utils::logDbgFile(kSettlementChannel,
                                  "%s : (user %s, account %s, date %s) : MAIN account, receive SERVER settlement : "
                                  "\"%s\"",
                                  kFunction, userName().c_str(), account.getAccountName().c_str(), tradingDay.c_str(),
                                  settlementDays(statements).c_str());
            // A short statement is final only when the day lies far enough behind the account's
            // trading day. The client that carried the request is the account's client: looking
            // it up again among the bound clients would take their locks from under this one's.
            std::shared_ptr<CTraderClient> owner;
            std::shared_ptr<CFtAccountDetail> funds;
            if (text.size() < 10) {
                owner = client.lock();
                if (owner) funds = owner->getAccountDetail(std::string());
            }
            const CSettlementKeep keep = decideSettlementKeep(text, tradingDay, owner != nullptr,
                                                              funds ? &funds->m_strTradingDay : nullptr, added);
            if (keep.store) m_pSettlementWrapper->setSettlementContent(account, tradingDay, text);
            if (settlementDebug())
                utils::logDbgFile(kSettlementChannel, "%s : %s", kFunction, keep.summary.c_str());
        }
    } catch (...) {
        KR_LOG(utils::LOG_ERROR, "Trader user %s do func \"%s\" : the statement was not kept : %s",
               userName().c_str(), kFunction, utils::exceptionText());
    }
    rpc_ClientTrader_server::reply_querySettlementInfo(statements, error, seq, conn);
}

}  // namespace zaduviriv
