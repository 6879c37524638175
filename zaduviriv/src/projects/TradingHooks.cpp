/*
 * Connects the trading layer to the web configuration and the project registry by registering two
 * local functions as hooks. One equips a new trader client and refreshes the projects of its
 * account, the other lists every configured user's accounts with their sub-account and broker
 * settings.
 */
#include "projects/TradingHooks.h"

#include "TraderClient/QuoterClientManager.h"
#include "TraderClient/TraderClientManager.h"
#include "projects/ProjectRegistry.h"
#include "webconfig/ServiceWebConfig.h"

namespace zaduviriv {

namespace {

void setUpTraderClient(const CAccountInfo& account, const std::string& userName,
                       const std::shared_ptr<CTraderClient>& client) {
    CServiceWebConfig* const config = CServiceWebConfig::instance();
    client->addSubAccount(config->getSubAccountConfig(userName, account));
    CFtProjectRegistry* const registry = CFtProjectRegistry::instance();
    for (const std::string& name : config->getAccountProject(userName, account)) {
        const auto project = registry->findProject(userName, name);
        // A project can be configured for the account without being in the registry; it is skipped
        // and the remaining ones are still refreshed.
        if (!project) continue;
        project->refresh();
        project->syncUserOnlineFlags(account);
    }
}

std::vector<CQuoteAccountSource> readQuoteAccounts(CServiceWebConfig* webConfig) {
    // A null argument selects the shared configuration instance, so a caller can supply its own or
    // none.
    CServiceWebConfig* const config = webConfig ? webConfig : CServiceWebConfig::instance();
    std::vector<CQuoteAccountSource> sources;
    for (const std::string& user : config->getUserNames()) {
        for (const auto& entry : config->getUserAccounts(user)) {
            const CAccountInfo& account = entry.second;
            sources.push_back(CQuoteAccountSource{account, config->getSubAccountConfig(user, account),
                                                  config->getUserBroker(user, account.m_nBrokerID)});
        }
    }
    return sources;
}

}  // namespace

void installTradingHooks() {
    setTraderClientSetUp(&setUpTraderClient);
    setQuoteAccountReader(&readQuoteAccounts);
}

}  // namespace zaduviriv
