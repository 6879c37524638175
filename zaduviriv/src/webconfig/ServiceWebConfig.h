// Public header of projects.
// Each user's trading configuration as the user last uploaded it:
// accounts and their configurations, projects (the user's account groups), brokers and their
// trade and quote lines. Every answer is a copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "records/AccountInfo.h"
#include "records/TaskRecords.h"
#include "records/TradeConfig.h"
#include "utils/Singleton.h"

namespace zaduviriv {

// Defined only in tests: sets what an upload never carries (a project's status).
struct WebConfigTestAccess;

// The configuration of one user. A record is built whole and never changed afterwards.
class CServiceUserWebConfig {
public:
    explicit CServiceUserWebConfig(const std::string& userName = std::string()) : m_strUserName(userName) {}
    virtual ~CServiceUserWebConfig() = default;

    // Replaces the content with the given lists (account i with configuration i, up to the shorter
    // list); removed receives the keys of the accounts configured before and not now. A pair whose
    // account id, sub-account or sub-account id holds the key separator is left out (its keys
    // would collide), with an error line. An account (also in a group) whose password is empty
    // keeps the password stored for its key; one new to the user stays empty.
    void build(const std::vector<CAccountInfo>& accounts, const std::vector<CFtAccountConfig>& configs,
               const std::vector<CFtAccountGroupConfig>& groups, const std::vector<CFtBrokerInfo>& brokers,
               std::set<std::string>* removed);

    const std::string& userName() const { return m_strUserName; }
    const std::map<std::string, CAccountInfo>& accounts() const { return m_accounts; }
    CFtBrokerInfo getUserBroker(int brokerId) const;
    CFtAccountConfig getSubAccountConfig(const CAccountInfo& account) const;
    std::vector<std::string> getAccountTradeAddrs(const CAccountInfo& account) const;
    std::vector<CFtProjectConfig> getUserProjects() const;
    CFtProjectConfig getProject(const std::string& name) const;
    std::vector<std::string> getAccountProject(const CAccountInfo& account) const;
    // The configuration as it would be uploaded again (see CServiceWebConfig::getUserTradeConfig).
    CFtTradeConfig tradeConfig() const;

private:
    friend struct WebConfigTestAccess;

    // Account key -> the non-empty password stored for it.
    static std::map<std::string, std::string> passwordsOf(const std::map<std::string, CAccountInfo>& accounts);
    std::map<std::string, std::string> storedPasswords() const;

    std::string m_strUserName;
    std::map<std::string, CFtProjectConfig> m_projects;
    std::map<std::string, CAccountInfo> m_accounts;
    std::map<std::string, CFtAccountConfig> m_accountConfigs;
    std::map<int, CFtBrokerInfo> m_brokers;
};

class CServiceWebConfig : public utils::CSingletonT<CServiceWebConfig> {
public:
    ~CServiceWebConfig() override = default;

    // Nothing to load: the ready callback (may be empty) is called at once.
    void start(const std::function<void()>& ready) {
        if (ready) ready();
    }

    // Replaces the user's configuration (creating the user), then has the project registry create
    // the project of every group, in group order.
    void update(const std::string& user, const std::vector<CAccountInfo>& accounts,
                const std::vector<CFtAccountConfig>& configs, const std::vector<CFtAccountGroupConfig>& groups,
                const std::vector<CFtBrokerInfo>& brokers, std::set<std::string>* removed);

    std::set<std::string> getUserNames() const;
    std::map<std::string, CAccountInfo> getUserAccounts(const std::string& user) const;
    CFtBrokerInfo getUserBroker(const std::string& user, int brokerId) const;
    CFtAccountConfig getSubAccountConfig(const std::string& user, const CAccountInfo& account) const;
    std::vector<std::string> getAccountTradeAddrs(const std::string& user, const CAccountInfo& account) const;
    std::vector<CFtProjectConfig> getUserProjects(const std::string& user) const;
    CFtProjectConfig getProject(const std::string& user, const std::string& name) const;
    // Grows at every change of any user's configuration (of any instance: tests make their own):
    // a copy taken at an equal generation is still current.
    static std::uint64_t generation() { return s_generation.load(std::memory_order_acquire); }
    std::vector<std::string> getAccountProject(const std::string& user, const CAccountInfo& account) const;
    // The user's configuration for the client to read back: the accounts in key order with their
    // passwords blank (also in the groups) and their configurations, the groups of the projects in
    // upload order, the brokers by id. An unknown user gets empty lists.
    CFtTradeConfig getUserTradeConfig(const std::string& user) const;
    std::vector<std::string> getTaskGroupSponsors(const CFtTaskGroupDetail& group) const;
    std::vector<std::string> getTaskGroupDefaultUsers(const CFtTaskGroupDetail& group) const;

protected:
    friend class utils::CSingletonT<CServiceWebConfig>;
    friend struct WebConfigTestAccess;
    // Tests make their own.
    CServiceWebConfig() = default;

private:
    // Runs fn on the user's record under the shared lock; without one, logs the not-found line
    // (when operation is given) and returns fallback.
    template <class R, class F>
    R withUser(const std::string& user, const char* operation, R fallback, F fn) const;

    // Readers copy their answer under the shared lock; an update swaps a whole new record in
    // under the exclusive one, so a reader sees a user's old or new configuration, never a mix.
    mutable std::shared_mutex m_mutex;
    std::map<std::string, CServiceUserWebConfig> m_userConfigs;
    static inline std::atomic<std::uint64_t> s_generation{0};
};

}  // namespace zaduviriv
