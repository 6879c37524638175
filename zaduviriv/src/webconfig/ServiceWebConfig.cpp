/*
 * Keeps one configuration record per user and answers queries from it. An update copies the user's
 * present record, rebuilds the copy from the uploaded lists, swaps it in under the exclusive lock,
 * raises the generation and then has the registry create the projects. Queries go through
 * withUser(), which runs the record's own method under the shared lock and hands back a copy.
 * Accounts and their configurations share one key, which also carries stored passwords over from
 * one upload to the next. Linking this source also installs the trading hooks during static
 * initialization.
 */
#include "webconfig/ServiceWebConfig.h"

#include <algorithm>
#include <mutex>

#include "projects/ProjectRegistry.h"
#include "projects/TradingHooks.h"
#include "utils/KeySeparator.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

namespace {

// Stored as the uploading user's identity in each project built here, and returned as the only
// default user of a task group.
const char* const kUserIdentity = "Korvane用户";

// The trading layer reaches the web configuration and the projects only through hooks: a program
// that links this source has them installed before main, as if trading called them directly.
[[maybe_unused]] const bool s_tradingHooks = (installTradingHooks(), true);

bool holdsSeparator(const std::string& text) { return text.find(utils::kKeySeparator) != std::string::npos; }

// Equal as the accounts of a project are matched: password and name take no part.
bool sameAccount(const CAccountInfo& a, const CAccountInfo& b) {
    return a.m_nPlatformID == b.m_nPlatformID && a.m_nBrokerID == b.m_nBrokerID && a.m_nAccountType == b.m_nAccountType &&
           a.m_strAccountID == b.m_strAccountID && a.m_strSubAccount == b.m_strSubAccount;
}

}  // namespace

// Works in a fixed order: the old keys and passwords are read before the maps are cleared, the
// accounts go in before the groups, and the groups then draw on the accounts' new passwords.
// Example: with accounts A and B stored, an upload of A and C leaves B in removed.
void CServiceUserWebConfig::build(const std::vector<CAccountInfo>& accounts, const std::vector<CFtAccountConfig>& configs,
                                  const std::vector<CFtAccountGroupConfig>& groups,
                                  const std::vector<CFtBrokerInfo>& brokers, std::set<std::string>* removed) {
    // Starts with the old keys and loses the key of each pair taken in; what is left at the end
    // was removed. A stored account whose new pair is skipped stays in the set and so counts as
    // removed.
    std::set<std::string> before;
    for (const auto& entry : m_accounts) before.insert(entry.first);
    // The read-back shows no password, so a configuration sent back carries them blank: an account
    // whose password comes blank keeps the one stored for its key.
    const std::map<std::string, std::string> stored = storedPasswords();
    const auto keepStored = [](CAccountInfo& account, const std::map<std::string, std::string>& passwords) {
        if (!account.m_strPassword.empty()) return;
        const auto found = passwords.find(account.toKey());
        if (found != passwords.end()) account.m_strPassword = found->second;
    };
    m_projects.clear();
    m_brokers.clear();
    m_accounts.clear();
    m_accountConfigs.clear();

    // With three accounts and two configurations the third account is ignored, so no account is
    // stored without a configuration.
    const std::size_t pairs = std::min(accounts.size(), configs.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        const CAccountInfo& account = accounts[i];
        const std::string key = account.toKey();
        if (holdsSeparator(account.m_strAccountID) || holdsSeparator(account.m_strSubAccount) ||
            holdsSeparator(configs[i].m_strSubAccountID)) {
            KR_LOG(utils::LOG_ERROR, "CServiceUserWebConfig skip account whose id holds \"____\" : %s.", key.c_str());
            continue;
        }
        KR_LOG(utils::LOG_DEBUG, "CServiceUserWebConfig add account and its config : %s.", key.c_str());
        // When a key comes twice in the upload, the later pair replaces both the account and its
        // configuration.
        m_accounts[key] = account;
        keepStored(m_accounts[key], stored);
        m_accountConfigs[key] = configs[i];
        before.erase(key);
    }

    // Taken after the accounts are in, so that a password changed by this upload wins over the
    // older one. Example: stored "old", account sent with "new", group sent with a blank: the
    // group's account gets "new".
    const std::map<std::string, std::string> current = passwordsOf(m_accounts);
    int index = 0;
    for (const CFtAccountGroupConfig& group : groups) {
        CFtProjectConfig project = CFtProjectConfig::fromGroup(group);
        // A group's account takes the password its account has now, else the one stored before.
        for (CAccountInfo& account : project.m_accounts) {
            keepStored(account, current);
            keepStored(account, stored);
        }
        // The map orders projects by name, so the upload order survives only in this index. Groups
        // sent as "b", "a" get 0 and 1, and tradeConfig() sorts by it to return "b" first.
        project.m_nIndex = index++;
        // Membership is what lets getUserProjects() find the project. The user and the identity
        // are appended together and must stay in step.
        project.m_vUsers.push_back(m_strUserName);
        project.m_vUserIdentities.push_back(kUserIdentity);
        m_projects[group.m_strName] = std::move(project);
        KR_LOG(utils::LOG_DEBUG, "CServiceUserWebConfig add project : %s.", group.m_strName.c_str());
    }

    for (const CFtBrokerInfo& broker : brokers) {
        KR_LOG(utils::LOG_DEBUG, "CServiceUserWebConfig add broker : %s.", broker.m_strBrokerName.c_str());
        m_brokers[broker.m_nBrokerId] = broker;
    }

    if (removed) *removed = std::move(before);
}

// Blank passwords are left out, so a lookup that finds nothing lets the caller fall back to its
// next source.
std::map<std::string, std::string> CServiceUserWebConfig::passwordsOf(const std::map<std::string, CAccountInfo>& accounts) {
    std::map<std::string, std::string> passwords;
    for (const auto& entry : accounts)
        if (!entry.second.m_strPassword.empty()) passwords[entry.first] = entry.second.m_strPassword;
    return passwords;
}

std::map<std::string, std::string> CServiceUserWebConfig::storedPasswords() const {
    // The accounts' own passwords first, then those only a project's account list holds.
    std::map<std::string, std::string> passwords = passwordsOf(m_accounts);
    // emplace does not overwrite, so an account's own password wins over a project's copy, and
    // among projects the first in name order wins.
    for (const auto& project : m_projects)
        for (const CAccountInfo& account : project.second.m_accounts)
            if (!account.m_strPassword.empty()) passwords.emplace(account.toKey(), account.m_strPassword);
    return passwords;
}

CFtBrokerInfo CServiceUserWebConfig::getUserBroker(int brokerId) const {
    const auto it = m_brokers.find(brokerId);
    return it == m_brokers.end() ? CFtBrokerInfo() : it->second;
}

CFtAccountConfig CServiceUserWebConfig::getSubAccountConfig(const CAccountInfo& account) const {
    const auto it = m_accountConfigs.find(account.toKey());
    return it == m_accountConfigs.end() ? CFtAccountConfig() : it->second;
}

// Joins two lookups: the account's key leads to its configuration and the line name in it, the
// broker id leads to the table of trade lines, and that name picks the addresses. An unknown
// broker or line gives an empty list. An account without a configuration is looked up under an
// empty line name.
std::vector<std::string> CServiceUserWebConfig::getAccountTradeAddrs(const CAccountInfo& account) const {
    const auto config = m_accountConfigs.find(account.toKey());
    const auto broker = m_brokers.find(account.m_nBrokerID);
    if (broker == m_brokers.end()) return {};
    const std::string line = config == m_accountConfigs.end() ? std::string() : config->second.m_strIdcName;
    const auto addrs = broker->second.m_mapTradeLines.find(line);
    return addrs == broker->second.m_mapTradeLines.end() ? std::vector<std::string>() : addrs->second;
}

std::vector<CFtProjectConfig> CServiceUserWebConfig::getUserProjects() const {
    std::vector<CFtProjectConfig> out;
    for (const auto& entry : m_projects) {
        const CFtProjectConfig& p = entry.second;
        // Only projects with status 0 are listed, here and in getAccountProject(); getProject()
        // and tradeConfig() do not look at the status.
        if (p.m_nStatus != 0) continue;
        if (p.m_strOwner == m_strUserName ||
            std::find(p.m_vUsers.begin(), p.m_vUsers.end(), m_strUserName) != p.m_vUsers.end())
            out.push_back(p);
    }
    return out;
}

CFtProjectConfig CServiceUserWebConfig::getProject(const std::string& name) const {
    const auto it = m_projects.find(name);
    return it == m_projects.end() ? CFtProjectConfig() : it->second;
}

std::vector<std::string> CServiceUserWebConfig::getAccountProject(const CAccountInfo& account) const {
    std::vector<std::string> names;
    for (const auto& entry : m_projects) {
        if (entry.second.m_nStatus != 0) continue;
        // Compared field by field through sameAccount(), so a caller may pass an account whose
        // password is blank or out of date.
        for (const CAccountInfo& member : entry.second.m_accounts)
            if (sameAccount(member, account)) names.push_back(entry.first);
    }
    return names;
}

// Gives back lists in the form build() takes: account i belongs to configuration i because both
// are appended in the same step. Passwords are cleared on the copies only; the record keeps its
// own, and build() restores them when the blanks come back.
CFtTradeConfig CServiceUserWebConfig::tradeConfig() const {
    CFtTradeConfig config;
    for (const auto& entry : m_accounts) {
        config.accounts.push_back(entry.second);
        config.accounts.back().m_strPassword.clear();
        config.accountConfigs.push_back(getSubAccountConfig(entry.second));
    }
    std::vector<const CFtProjectConfig*> projects;
    for (const auto& entry : m_projects) projects.push_back(&entry.second);
    // Projects with equal indexes keep their name order.
    std::stable_sort(projects.begin(), projects.end(),
                     [](const CFtProjectConfig* a, const CFtProjectConfig* b) { return a->m_nIndex < b->m_nIndex; });
    for (const CFtProjectConfig* project : projects) {
        CFtAccountGroupConfig group;
        group.m_strName = project->m_strName;
        group.m_accounts = project->m_accounts;
        for (CAccountInfo& account : group.m_accounts) account.m_strPassword.clear();
        group.m_weights = project->m_weights;
        config.groups.push_back(std::move(group));
    }
    for (const auto& entry : m_brokers) config.brokers.push_back(entry.second);
    return config;
}

// The result is returned by value, so it is copied while the shared lock is still held and stays
// valid after a later update. fn must not call update(), which waits for the exclusive lock on the
// same mutex. The error line is logged after the lock is released.
template <class R, class F>
R CServiceWebConfig::withUser(const std::string& user, const char* operation, R fallback, F fn) const {
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        const auto it = m_userConfigs.find(user);
        if (it != m_userConfigs.end()) return fn(it->second);
    }
    if (operation) KR_LOG(utils::LOG_ERROR, "%s : Can not find user %s web config.", operation, user.c_str());
    return fallback;
}

void CServiceWebConfig::update(const std::string& user, const std::vector<CAccountInfo>& accounts,
                               const std::vector<CFtAccountConfig>& configs,
                               const std::vector<CFtAccountGroupConfig>& groups,
                               const std::vector<CFtBrokerInfo>& brokers, std::set<std::string>* removed) {
    // Built apart from the live record (build reads the accounts configured so far from it).
    CServiceUserWebConfig fresh =
        withUser(user, nullptr, CServiceUserWebConfig(user), [](const CServiceUserWebConfig& r) { return r; });
    // Runs without the lock, so readers go on using the old record during the rebuild.
    fresh.build(accounts, configs, groups, brokers, removed);
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        // Creates the entry for a new user. The old record moves into fresh and is destroyed when
        // the function ends, outside the lock.
        std::swap(m_userConfigs[user], fresh);
        // Raised while the exclusive lock is held. A caller that caches should read the generation
        // before it fetches its copy: an update in between then only causes one needless refresh,
        // not a stale copy taken for current.
        s_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    // Outside every lock: the registry takes its own.
    for (const CFtAccountGroupConfig& group : groups)
        CFtProjectRegistry::instance()->getOrCreateProject(user, group.m_strName);
}

// A user appears here from the first update on, even if its lists were empty.
std::set<std::string> CServiceWebConfig::getUserNames() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    std::set<std::string> names;
    for (const auto& entry : m_userConfigs) names.insert(entry.first);
    return names;
}

std::map<std::string, CAccountInfo> CServiceWebConfig::getUserAccounts(const std::string& user) const {
    return withUser(user, nullptr, std::map<std::string, CAccountInfo>(),
                    [](const CServiceUserWebConfig& r) { return r.accounts(); });
}

CFtBrokerInfo CServiceWebConfig::getUserBroker(const std::string& user, int brokerId) const {
    return withUser(user, nullptr, CFtBrokerInfo(),
                    [&](const CServiceUserWebConfig& r) { return r.getUserBroker(brokerId); });
}

// An unknown user is logged as an error, while an unknown account of a known user quietly gets a
// default configuration.
CFtAccountConfig CServiceWebConfig::getSubAccountConfig(const std::string& user, const CAccountInfo& account) const {
    return withUser(user, "zaduviriv::CServiceWebConfig::getSubAccountConfig", CFtAccountConfig(),
                    [&](const CServiceUserWebConfig& r) { return r.getSubAccountConfig(account); });
}

std::vector<std::string> CServiceWebConfig::getAccountTradeAddrs(const std::string& user,
                                                                 const CAccountInfo& account) const {
    return withUser(user, "zaduviriv::CServiceWebConfig::getAccountTradeAddrs", std::vector<std::string>(),
                    [&](const CServiceUserWebConfig& r) { return r.getAccountTradeAddrs(account); });
}

std::vector<CFtProjectConfig> CServiceWebConfig::getUserProjects(const std::string& user) const {
    return withUser(user, "zaduviriv::CServiceWebConfig::getUserProjects", std::vector<CFtProjectConfig>(),
                    [](const CServiceUserWebConfig& r) { return r.getUserProjects(); });
}

CFtProjectConfig CServiceWebConfig::getProject(const std::string& user, const std::string& name) const {
    return withUser(user, "zaduviriv::CServiceWebConfig::getProject", CFtProjectConfig(),
                    [&](const CServiceUserWebConfig& r) { return r.getProject(name); });
}

std::vector<std::string> CServiceWebConfig::getAccountProject(const std::string& user,
                                                              const CAccountInfo& account) const {
    return withUser(user, "zaduviriv::CServiceWebConfig::getAccountProject", std::vector<std::string>(),
                    [&](const CServiceUserWebConfig& r) { return r.getAccountProject(account); });
}

// An unknown user is not logged here, and the answer looks the same as that for a user with an
// empty configuration.
CFtTradeConfig CServiceWebConfig::getUserTradeConfig(const std::string& user) const {
    return withUser(user, nullptr, CFtTradeConfig(), [](const CServiceUserWebConfig& r) { return r.tradeConfig(); });
}

// Needs no user record and takes no lock: the answer comes from the group alone and has exactly
// one entry.
std::vector<std::string> CServiceWebConfig::getTaskGroupSponsors(const CFtTaskGroupDetail& group) const {
    return {group.m_strSponsor};
}

std::vector<std::string> CServiceWebConfig::getTaskGroupDefaultUsers(const CFtTaskGroupDetail&) const {
    return {kUserIdentity};
}

}  // namespace zaduviriv
