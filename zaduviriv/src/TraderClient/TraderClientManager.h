// Public header of trading.
// The owner of every trader client of the process: one per user name and main trading account,
// created on first demand with the broker address of the account's platform, then set up by the
// hook the projects layer installs (the sub-account's configuration from the user's web
// configuration, the account's projects reconnected).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "TraderClient/TraderClient.h"
#include "records/AccountInfo.h"
#include "utils/Singleton.h"

namespace zaduviriv {

// Sets a client up for the user's account from above the trading layer; the projects layer
// installs it (see projects/TradingHooks.h).
using TraderClientSetUp = void (*)(const CAccountInfo& account, const std::string& userName,
                                   const std::shared_ptr<CTraderClient>& client);
// Replaces the set-up initTradeClient runs; null: none. Any thread.
void setTraderClientSetUp(TraderClientSetUp setUp);

class CTraderClientManager : public utils::CSingletonT<CTraderClientManager> {
public:
    // Account base key to the user's trader client of that main account.
    using ClientMap = std::map<std::string, std::shared_ptr<CTraderClient>>;

    ~CTraderClientManager() override;

    // The broker host's address of a platform (host, ':' and port), replacing an earlier one.
    void setBrokerAddress(int platformId, const std::string& address);
    // Tests only: shortened timings for the clients made afterwards.
    void setClientTimings(const CTraderClientTimings& timings);

    // The user's client of the account's main account (any sub-account of it gives the same);
    // created, initialised and its thread started when missing. Empty when it had to be created
    // and the platform has no broker address.
    std::shared_ptr<CTraderClient> getOrCreateClient(const std::string& userName, const CAccountInfo& account);
    // Runs the installed set-up on the client: the account's sub-account from the user's web
    // configuration added to it, then the account's projects refreshed. Nothing for an empty
    // client. Runs outside the manager lock.
    void initTradeClient(const CAccountInfo& account, const std::string& userName,
                         const std::shared_ptr<CTraderClient>& client);
    // Never creates anything.
    std::shared_ptr<CTraderClient> findClient(const std::string& userName, const CAccountInfo& account);
    // Only erases the entry: a holder keeps using the client, and whoever drops the last use of
    // it shuts it down.
    void removeClient(const std::string& userName, const CAccountInfo& account);
    // For every full account key, in key order: withdraws every task of that sub-account in the
    // user's client of its main account; keys without a client are skipped.
    void disableAccounts(const std::set<std::string>& accountKeys, const std::string& userName,
                         const std::string& reason);

protected:
    friend class utils::CSingletonT<CTraderClientManager>;
    friend struct TraderTestAccess;
    // Tests make their own through a subclass.
    CTraderClientManager();

private:
    // Called with the manager lock held.
    std::shared_ptr<CTraderClient> createClient(const CAccountInfo& account, const std::string& userName,
                                                const std::string& address);
    std::string getBrokerAddress(int platformId, const std::string& defaultAddress);
    // The user's map; for a user without one, one empty map kept for the life of the manager, so a
    // lookup never inserts a user.
    ClientMap& getUserClients(const std::string& userName);

    std::map<int, std::string> m_brokerAddresses;
    std::recursive_mutex m_mutex;
    std::map<std::string, ClientMap> m_clients;
    CTraderClientTimings m_timings;
    ClientMap m_noClients;
};

}  // namespace zaduviriv
