// The trade user's configuration functions: the trading configuration and its read-back, the
// configuration text kept in the user database, and the reference data of its trader clients
// (expiring instruments, commission rates, investor).
#include "TraderClient/TraderClient.h"
#include "TraderClient/TraderClientManager.h"
#include "sessions/ConfigScheduler.h"
#include "sessions/FutureConfigStore.h"
#include "sessions/TradeUser.h"
#include "sessions/TradeUserRules.h"
#include "utils/ErrorTable.h"
#include "utils/LogCenter.h"
#include "webconfig/ServiceWebConfig.h"

namespace zaduviriv {

// Answers the client functions that read or change a user's configuration, plus a few read-only
// queries on trader clients. Each handler runs on the user's thread, logs its name, fills its
// output parameters and returns true so that the dispatch sends the reply; errors travel as thrown
// error documents instead. The trading configuration goes through the web configuration and the
// scheduler, the configuration text through its own store, and both are addressed by user name
// without the client id. Storing a trading configuration is followed by a reload in the same call,
// so the bound clients are adjusted before the reply.
bool CFtTradeUser::queryFutureTradeConfig(std::vector<CAccountInfo>& accounts,
                                          std::vector<CFtAccountConfig>& accountConfigs,
                                          std::vector<CFtAccountGroupConfig>& groups,
                                          std::vector<CFtBrokerInfo>& brokers, int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryFutureTradeConfig");
    // Held until the return, so a thread that needs m_setAccounts under this mutex waits for the
    // whole read.
    std::lock_guard<std::recursive_mutex> lock(m_mutexAccounts);
    // What the user would upload again, passwords blank.
    CFtTradeConfig config = CServiceWebConfig::instance()->getUserTradeConfig(userName());
    accounts = std::move(config.accounts);
    accountConfigs = std::move(config.accountConfigs);
    groups = std::move(config.groups);
    brokers = std::move(config.brokers);
    // The counts are taken from the output vectors because those of config have been moved from by
    // now.
    KR_LOG(1, "User %s return client trade config with %d accounts and %d projects.", userName().c_str(),
           static_cast<int>(accounts.size()), static_cast<int>(groups.size()));
    return true;
}

bool CFtTradeUser::updateFutureTradeConfig(const std::vector<CAccountInfo>& accounts,
                                           const std::vector<CFtAccountConfig>& accountConfigs,
                                           const std::vector<CFtAccountGroupConfig>& groups,
                                           const std::vector<CFtBrokerInfo>& brokers, bool& success, int64_t,
                                           const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::updateFutureTradeConfig");
    // Checked before anything is stored: one bad id among many leaves the stored configuration and
    // the bound clients as they were.
    const bson::BSONObj refused = tradeConfigIdError(accounts, accountConfigs);
    if (!refused.isEmpty()) {
        KR_LOG(utils::LOG_ERROR, "Trader user %s trade config refused : an account id holds the key separator.",
               userName().c_str());
        throw refused;
    }
    // Must precede the reload, which would otherwise bind clients by the previous configuration.
    CConfigScheduler::instance()->applyConfig(userName(), accounts, accountConfigs, groups, brokers);
    // The projects and trader clients follow the configuration just stored.
    do_loadConfig(nullptr);
    // Reached only when neither the store nor the reload threw.
    success = true;
    return true;
}

bool CFtTradeUser::uploadFutureConfig(std::string config, bool& success, int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::uploadFutureConfig");
    // The store's result goes into success while the handler still returns true, so a failed
    // upload is an ordinary reply with success false, unlike a failed read in queryFutureConfig,
    // which is an error.
    success = CFutureConfigStore::upload(userName(), config);
    return true;
}

bool CFtTradeUser::deleteFutureConfig(bool& success, int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::deleteFutureConfig");
    success = CFutureConfigStore::remove(userName());
    return true;
}

bool CFtTradeUser::queryFutureConfig(std::string& config, int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryFutureConfig");
    // A failed read throws the read error, which the dispatch answers.
    config = CFutureConfigStore::query(userName());
    return true;
}

bool CFtTradeUser::getInstrumentExpires(std::vector<InstrumentExpireDetail>& content, int64_t,
                                        const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::getInstrumentExpires");
    content = computeInstrumentExpires();
    return true;
}

bool CFtTradeUser::getOrderServerMaxNum(int&, int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::getOrderServerMaxNum");
    return true;
}

bool CFtTradeUser::queryInstrumentCommissionRate(const CAccountInfo& account,
                                                 std::vector<CommissionRateDetail>& content, int64_t,
                                                 const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryInstrumentCommissionRate");
    // The account only selects the client; the rates are not narrowed to it. Without a client,
    // content stays as it was passed in and the reply is still a normal one.
    if (const auto client = CTraderClientManager::instance()->findClient(userName(), account))
        content = client->getCommissionRates();
    return true;
}

bool CFtTradeUser::queryInvestor(const CAccountInfo& account, InverstorDetail& content, int64_t,
                                 const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryInvestor");
    const auto client = CTraderClientManager::instance()->findClient(userName(), account);
    // Two outcomes differ here: with no client for the account, content is left untouched and the
    // reply is normal, while a client that cannot supply the investor yet makes the call fail with
    // the initialisation error. The sub-account is passed on because the client is asked for that
    // one's investor.
    if (client && !client->getInvestor(account.m_strSubAccount, content)) throw utils::makeError(utils::ERR_INIT_NOT_COMPLETED);
    return true;
}

}  // namespace zaduviriv
