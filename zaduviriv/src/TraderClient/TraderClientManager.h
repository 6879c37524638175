// Public header of trading.
// The process-wide owner of every trader client: one per user name and main account, created on
// first demand with the broker address of the account's platform.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "records/AccountInfo.h"
#include "utils/Singleton.h"

namespace zaduviriv {

class CTraderClient;

class CTraderClientManager : public utils::CSingletonT<CTraderClientManager> {
public:
    ~CTraderClientManager() override;

    void setBrokerAddress(int platformId, const std::string& address);
    std::shared_ptr<CTraderClient> getOrCreateClient(const std::string& userName, const CAccountInfo& account);
    void initTradeClient(const CAccountInfo& account, const std::string& userName,
                         const std::shared_ptr<CTraderClient>& client);
    std::shared_ptr<CTraderClient> findClient(const std::string& userName, const CAccountInfo& account);
    void removeClient(const std::string& userName, const CAccountInfo& account);
    void disableAccounts(const std::set<std::string>& accountKeys, const std::string& userName,
                         const std::string& reason);

protected:
    friend class utils::CSingletonT<CTraderClientManager>;
    CTraderClientManager();

private:
    using ClientMap = std::map<std::string, std::shared_ptr<CTraderClient>>;

    std::shared_ptr<CTraderClient> createClient(const CAccountInfo& account, const std::string& userName,
                                                const std::string& brokerAddress);
    std::string getBrokerAddress(int platformId, const std::string& defaultAddress);
    ClientMap& getUserClients(const std::string& userName);

    std::map<int, std::string> m_mapBrokerAddresses;  // guarded by m_mutex
    std::recursive_mutex m_mutex;
    std::map<std::string, ClientMap> m_mapClients;  // guarded by m_mutex
};

}  // namespace zaduviriv
