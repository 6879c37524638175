/*
 * Keeps trader clients in a two-level map, user name first and account base key second, and
 * creates a missing one on demand. getOrCreateClient looks up and creates under m_mutex, then
 * releases it before initTradeClient runs the installed hook. The other lookups go through
 * getUserClients, which does not insert. m_mutex also guards addresses and timings and is locked
 * again by nested calls, so it has to be recursive; the hook is a separate atomic outside that
 * lock.
 */
#include "TraderClient/TraderClientManager.h"

#include <atomic>

#include "utils/LogCenter.h"

namespace zaduviriv {

namespace {

// Atomic because it is set and read without the manager lock.
std::atomic<TraderClientSetUp> s_clientSetUp{nullptr};

}  // namespace

void setTraderClientSetUp(TraderClientSetUp setUp) { s_clientSetUp.store(setUp); }

CTraderClientManager::CTraderClientManager() = default;

CTraderClientManager::~CTraderClientManager() = default;

void CTraderClientManager::setBrokerAddress(int platformId, const std::string& address) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Only clients created later get this address; an existing one keeps the address it was
    // constructed with.
    m_brokerAddresses[platformId] = address;
}

void CTraderClientManager::setClientTimings(const CTraderClientTimings& timings) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_timings = timings;
}

std::shared_ptr<CTraderClient> CTraderClientManager::getOrCreateClient(const std::string& userName,
                                                                       const CAccountInfo& account) {
    const std::string key = account.toBaseKey();
    std::shared_ptr<CTraderClient> client;
    bool created = false;
    {
        // Held from the lookup to the insertion, so two threads asking for the same account cannot
        // both create a client.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // This inserts an empty map for a new user, and it stays even if the missing address ends
        // the call below.
        ClientMap& clients = m_clients[userName];
        const auto found = clients.find(key);
        if (found != clients.end()) {
            KR_LOG(utils::LOG_DEBUG, "Trade manager found existing client (%s), do not create.", key.c_str());
            client = found->second;
        } else {
            KR_LOG(utils::LOG_INFO, "Trade manager NOT found existing client (%s), should create.", key.c_str());
            const std::string address = getBrokerAddress(account.m_nPlatformID, std::string());
            if (address.empty()) {
                KR_LOG(utils::LOG_INFO, "Trade manager NOT found platform (id = %d)", account.m_nPlatformID);
                return nullptr;
            }
            client = createClient(account, userName, address);
            // Only the creating call runs the set-up; a call that finds the client returns it
            // without waiting for that.
            created = true;
        }
    }
    // Outside the manager lock: it takes the client's lock and calls into the projects.
    if (created) initTradeClient(account, userName, client);
    return client;
}

std::shared_ptr<CTraderClient> CTraderClientManager::createClient(const CAccountInfo& account,
                                                                  const std::string& userName,
                                                                  const std::string& address) {
    CAccountInfo main = account;
    // The client stands for the main account, so the sub-account of whoever asked first must not
    // stick to it.
    main.m_strSubAccount.clear();
    auto client = std::make_shared<CTraderClient>(main, address, m_timings);
    const std::string key = main.toBaseKey();
    KR_LOG(utils::LOG_INFO, "Trade manager create new client (%s).", key.c_str());
    client->setUserName(userName);
    // The user name is set before init, and the thread starts last, so nothing runs on it before
    // the client is initialised.
    client->init();
    client->startThread();
    // This key comes from the account without its sub-account, while lookups use the full
    // account's base key. Both must be equal, or each request would create another client.
    m_clients[userName][key] = client;
    return client;
}

// The account arrives here with its sub-account still set, unlike in createClient, so the hook can
// tell which one was asked for.
void CTraderClientManager::initTradeClient(const CAccountInfo& account, const std::string& userName,
                                           const std::shared_ptr<CTraderClient>& client) {
    if (!client) return;
    KR_LOG(utils::LOG_DEBUG, "Trade manager init trade client (key = %s).", account.toKey().c_str());
    // Loaded once into a local, so the null check and the call see the same pointer even if the
    // hook is replaced meanwhile.
    if (const TraderClientSetUp setUp = s_clientSetUp.load()) setUp(account, userName, client);
}

std::shared_ptr<CTraderClient> CTraderClientManager::findClient(const std::string& userName,
                                                                const CAccountInfo& account) {
    // The lock must cover the use of the returned map reference too, not just the search for the
    // user.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const ClientMap& clients = getUserClients(userName);
    const auto found = clients.find(account.toBaseKey());
    return found == clients.end() ? nullptr : found->second;
}

void CTraderClientManager::removeClient(const std::string& userName, const CAccountInfo& account) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // If the map held the last reference, the client is destroyed right here, with the manager
    // lock held.
    getUserClients(userName).erase(account.toBaseKey());
}

void CTraderClientManager::disableAccounts(const std::set<std::string>& accountKeys, const std::string& userName,
                                           const std::string& reason) {
    // The manager lock is held only inside findClient, not during the withdrawal. Two keys that
    // differ only in the sub-account reach the same client, once for each sub-account.
    for (const std::string& key : accountKeys) {
        const CAccountInfo account = CAccountInfo::fromKey(key);
        if (const auto client = findClient(userName, account))
            client->withdrawlAllTask(userName, reason, account.m_strSubAccount);
    }
}

std::string CTraderClientManager::getBrokerAddress(int platformId, const std::string& defaultAddress) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto found = m_brokerAddresses.find(platformId);
    return found == m_brokerAddresses.end() ? defaultAddress : found->second;
}

CTraderClientManager::ClientMap& CTraderClientManager::getUserClients(const std::string& userName) {
    // A find instead of operator[], which would add an entry for every unknown user name that is
    // looked up.
    const auto found = m_clients.find(userName);
    if (found != m_clients.end()) return found->second;
    // Erasing from it changes nothing, so it stays empty.
    return m_noClients;
}

}  // namespace zaduviriv
