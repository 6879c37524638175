// Internal to tests/projects/: projects of unique owners configured through the process's web
// configuration (whose update creates and starts them in the process's registry), recording
// sessions behind the session finder, inert trader clients with sub-account books behind the
// client finder, the stores in a temporary folder, and strands drained by a posted marker.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "StoreTestUtil.h"
#include "TraderTestAccess.h"
#include "projects/Project.h"
#include "projects/ProjectRegistry.h"
#include "projects/ProjectSession.h"
#include "records/OrderRules.h"
#include "store/PersistService.h"
#include "webconfig/ServiceWebConfig.h"

namespace zaduviriv {

struct ProjectTestAccess {
    // Runs a marker through the project's strand and waits for it: work posted before has run.
    static void drain(CFtProject& p) {
        std::promise<void> done;
        boost::asio::post(p.m_strand, [&done] { done.set_value(); });
        done.get_future().wait();
    }
    static void addGroup(CFtProject& p, const CFtTaskGroupDetail& group) {
        std::lock_guard<std::recursive_mutex> lock(p.m_taskGroupLock);
        p.m_taskGroups[group.m_nGroupId] = std::make_shared<CFtTaskGroupDetail>(group);
    }
    static std::size_t connectedAccounts(CFtProject& p) {
        std::lock_guard<std::recursive_mutex> lock(p.m_taskGroupLock);
        return p.m_connectedAccounts.size();
    }
};

}  // namespace zaduviriv

namespace projecttest {

using namespace zaduviriv;

inline ::testing::Environment* const s_storeEnvironment =
    ::testing::AddGlobalTestEnvironment(new storetest::PersistEnvironment);

constexpr const char* kProject = "P1";

// A session that records what the project hands it.
class RecordingSession : public IProjectSession {
public:
    void sendServerMsg(const std::string& project, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(project + "|" + text);
    }
    void onUpdateTaskGroup(const CFtTaskGroupDetail& group) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_groups.push_back(group);
    }
    void onSendMsg(const CAccountInfo& account, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(account.toKey() + "|" + text);
    }
    bool isIdle() const override { return idle; }
    bool hasAddresses() const override { return addresses; }

    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<CFtTaskGroupDetail> groups() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_groups;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
        m_groups.clear();
    }

    std::atomic<bool> idle{false};
    std::atomic<bool> addresses{true};

private:
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::vector<CFtTaskGroupDetail> m_groups;
};

// The sessions and trader clients the finders see, by user name and (user, base key).
class Directory {
public:
    Directory() {
        setProjectSessionFinder([this](const std::string& user) -> IProjectSession* {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_sessions.find(user);
            return it == m_sessions.end() ? nullptr : it->second;
        });
        setProjectClientFinder([this](const std::string& user, const CAccountInfo& account) {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_clients.find(user + "|" + account.toBaseKey());
            return it == m_clients.end() ? nullptr : it->second;
        });
    }
    ~Directory() {
        setProjectSessionFinder(nullptr);
        setProjectClientFinder(nullptr);
    }
    void setSession(const std::string& user, IProjectSession* session) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (session)
            m_sessions[user] = session;
        else
            m_sessions.erase(user);
    }
    void setClient(const std::string& user, const CAccountInfo& account, std::shared_ptr<CTraderClient> client) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (client)
            m_clients[user + "|" + account.toBaseKey()] = std::move(client);
        else
            m_clients.erase(user + "|" + account.toBaseKey());
    }

private:
    std::mutex m_mutex;
    std::map<std::string, IProjectSession*> m_sessions;
    std::map<std::string, std::shared_ptr<CTraderClient>> m_clients;
};

inline std::string uniqueOwner() {
    static std::atomic<int> next{1};
    return "owner" + std::to_string(next++);
}

// Account id on the test's platform, with a sub-account; password and name set as the
// configuration has them.
inline CAccountInfo account(int platform, const std::string& id, const std::string& sub) {
    CAccountInfo a;
    a.m_nPlatformID = platform;
    a.m_nBrokerID = 77;
    a.m_nAccountType = 0;
    a.m_strAccountID = id;
    a.m_strPassword = "pw";
    a.m_strAccountName = "name " + id;
    a.m_strSubAccount = sub;
    return a;
}

// A task record of the project on the account (blank password and another name, as stored).
inline CFtTaskDetail task(int groupId, int taskId, const CAccountInfo& on, ETaskStatus status = TASK_RUNNING) {
    CFtTaskDetail t;
    t.m_accountInfo = on;
    t.m_accountInfo.m_strPassword.clear();
    t.m_accountInfo.m_strAccountName = "alias";
    t.m_nGroupId = groupId;
    t.m_nTaskId = taskId;
    t.m_nBusinessNum = 0;
    t.m_eStatus = status;
    t.m_strProjectName = kProject;
    return t;
}

inline CFtTaskGroupDetail group(int groupId, const std::vector<CFtTaskDetail>& tasks, ETaskStatus status = TASK_RUNNING) {
    CFtTaskGroupDetail g;
    g.m_nGroupId = groupId;
    g.m_vTasks = tasks;
    g.m_eStatus = status;
    g.m_strProjectName = kProject;
    g.m_nBusinessNum = 0;
    return g;
}

inline std::vector<int> taskIds(const CFtTaskGroupDetail& g) {
    std::vector<int> ids;
    for (const CFtTaskDetail& t : g.m_vTasks) ids.push_back(t.m_nTaskId);
    return ids;
}

// A project test: a unique owner with a recording session, a platform of its own, and inert
// trader clients made on demand.
class ProjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        owner = uniqueOwner();
        platform = storetest::uniquePlatform(700);
        directory.setSession(owner, &session);
    }

    void TearDown() override {
        auto p = CFtProjectRegistry::instance()->findProject(owner, kProject);
        CFtProjectRegistry::instance()->removeUserProjects(owner);
        if (p) ProjectTestAccess::drain(*p);
        for (auto& c : clients) release(c);
    }

    // The owner's configuration: one project kProject over the accounts. Creates and starts the
    // project in the process's registry (each update starts it again) and waits for its start.
    std::shared_ptr<CFtProject> configure(const std::vector<CAccountInfo>& accounts) {
        std::vector<CFtAccountConfig> configs(accounts.size());
        for (std::size_t i = 0; i < accounts.size(); ++i) configs[i].m_strSubAccountID = accounts[i].m_strSubAccount;
        CFtAccountGroupConfig g;
        g.m_strName = kProject;
        g.m_accounts = accounts;
        CServiceWebConfig::instance()->update(owner, accounts, configs, {g}, {}, nullptr);
        auto p = CFtProjectRegistry::instance()->findProject(owner, kProject);
        if (p) ProjectTestAccess::drain(*p);
        return p;
    }

    // An inert trader client of the owner for the main account of `a`, with books for the
    // sub-accounts, seen by the client finder.
    std::shared_ptr<CTraderClient> addClient(const CAccountInfo& a, const std::vector<std::string>& subs) {
        CAccountInfo main = a;
        main.m_strSubAccount.clear();
        auto c = std::make_shared<CTraderClient>(main, "");
        c->setUserName(owner);
        c->init();
        TraderTestAccess::setReady(c);
        for (const std::string& sub : subs) {
            CFtAccountConfig config;
            config.m_strSubAccountID = sub;
            config.m_strAlias = "alias " + sub;
            TraderTestAccess::makeBook(c, config);
        }
        directory.setClient(owner, a, c);
        clients.push_back(c);
        return c;
    }

    static void release(std::shared_ptr<CTraderClient>& c) {
        c->shutdown();
        c.reset();
    }

    bson::BSONObj stored(const CFtProject& p) const {
        return CPersistService::instance()->get(p.getStoreKey(), STORE_TRADE_DATA);
    }
    // The stored groups by id.
    std::map<int, CFtTaskGroupDetail> storedGroups(const CFtProject& p) const {
        std::vector<CFtTaskGroupDetail> groups;
        utils::readField(stored(p), "taskGroup", groups);
        std::map<int, CFtTaskGroupDetail> byId;
        for (const auto& g : groups) byId[g.m_nGroupId] = g;
        return byId;
    }

    std::string owner;
    int platform = 0;
    RecordingSession session;
    Directory directory;
    std::vector<std::shared_ptr<CTraderClient>> clients;
};

}  // namespace projecttest
