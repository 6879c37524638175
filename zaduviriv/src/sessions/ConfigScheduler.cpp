/*
 * Passes a user's new configuration on in a fixed order: it is stored first, then the quote side
 * reloads, and last the trader clients of removed accounts are disabled. The two later steps are
 * virtual, so a subclass can replace them.
 */
#include "sessions/ConfigScheduler.h"

#include "TraderClient/QuoterClientManager.h"
#include "TraderClient/TraderClientManager.h"
#include "webconfig/ServiceWebConfig.h"

namespace zaduviriv {

void CConfigScheduler::applyConfig(const std::string& userName, const std::vector<CAccountInfo>& accounts,
                                   const std::vector<CFtAccountConfig>& configs,
                                   const std::vector<CFtAccountGroupConfig>& groups,
                                   const std::vector<CFtBrokerInfo>& brokers) {
    std::set<std::string> removed;
    // The update fills removed, which disableAccounts needs below, and it has to come before the
    // reload, which would otherwise run on the old configuration.
    CServiceWebConfig::instance()->update(userName, accounts, configs, groups, brokers, &removed);
    reloadQuotes();
    disableAccounts(removed, userName, "账号被停用！");
}

void CConfigScheduler::reloadQuotes() { CQuoterClientManager::instance()->reloadConfig(); }

void CConfigScheduler::disableAccounts(const std::set<std::string>& accountKeys, const std::string& userName,
                                       const std::string& reason) {
    CTraderClientManager::instance()->disableAccounts(accountKeys, userName, reason);
}

}  // namespace zaduviriv
