// Internal to tests/projects/: projects of unique owners configured through the process's web
// configuration (whose update creates and starts them in the process's registry), recording
// sessions behind the session finder, inert trader clients with sub-account books behind the
// client finder, the stores in a temporary folder, and strands drained by a posted marker.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "BookingKit.h"
#include "OrderKit.h"
#include "FakeQuoter.h"
#include "FakeScriptedTask.h"
#include "NetTestUtil.h"
#include "StoreTestUtil.h"
#include "TraderClient/QuoterClientManager.h"
#include "ProjectTestAccess.h"
#include "TraderTestAccess.h"
#include "books/TradeRuler.h"
#include "books/TraderSubAccount.h"
#include "core/ExchangeProductCenter.h"
#include "projects/Project.h"
#include "projects/ProjectRegistry.h"
#include "projects/ProjectSession.h"
#include "records/OrderRules.h"
#include "store/PersistService.h"
#include "webconfig/ServiceWebConfig.h"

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
        if (onGroup) onGroup(group);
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
    // The texts of the messages, without what they were about.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const std::string& m : messages()) out.push_back(m.substr(m.find('|') + 1));
        return out;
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
    // Called at each group push before it is recorded; set before the project runs.
    std::function<void(const CFtTaskGroupDetail&)> onGroup;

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

// The instrument the tasks trade: rb on SHFE, limit orders of 1 to 100 lots, until 2099.
constexpr const char* kInstrument = "rb2405";

inline InstrumentDetail instrumentDetail(const std::string& id = kInstrument) {
    InstrumentDetail d;
    d.InstrumentID = id;
    d.ProductID = "rb";
    d.ExchangeID = "SHFE";
    d.ExpireDate = "20991231";
    d.VolumeMultiple = 10;
    d.MinLimitOrderVolume = 1;
    d.MaxLimitOrderVolume = 100;
    return d;
}

// The platform of the binary's fake quoter: the process's quote clients take their platforms
// once, so every suite that needs quotes shares it.
constexpr int kQuotePlatform = 690;

// The quoted platform's instruments (kInstrument and "rb2410", whose maximum is 0) with a quote
// each (last 3500, ask 3501, bid 3499, limits 3400 to 3600), and its quote client up. Once per
// binary is enough; later calls find the quotes there.
inline void quoteInstruments() {
    // Kept for the life of the process: dropped at exit they would unsubscribe through a manager
    // already gone.
    static auto* const s_requests = new std::vector<std::shared_ptr<CFtQuoteRequest>>;
    InstrumentDetail noMax = instrumentDetail("rb2410");
    noMax.MaxLimitOrderVolume = 0;
    CFtExchangeProductCenter::instance()->getOrCreatePlatformProduct(kQuotePlatform)->setInstrumentList(
        {instrumentDetail(), noMax});
    fakes::FakeQuoter& quoter = *fakes::useFakeQuoters({kQuotePlatform}).at(kQuotePlatform);
    for (const char* stock : {kInstrument, "rb2410"}) {
        const auto quoted = [stock] {
            return CQuoterClientManager::instance()->getLatestPrice(kQuotePlatform, "SHFE", stock) != nullptr;
        };
        if (quoted()) continue;
        s_requests->push_back(CFtQuoteRequest::create(kQuotePlatform, "SHFE", stock, [](const CFtPriceData&) {}));
        ASSERT_TRUE(nettest::waitUntil([&] { return quoter.subscription(stock).has_value(); }));
        ASSERT_TRUE(quoter.streamQuote(quoter.subscription(stock)->seq, stock,
                                       bson::BSONObj::fromJson(R"({"LastPrice": 3500.0, "AskPrice1": 3501.0,
                                           "BidPrice1": 3499.0, "UpperLimitPrice": 3600.0, "LowerLimitPrice": 3400.0})")));
        ASSERT_TRUE(nettest::waitUntil(quoted));
    }
    ASSERT_TRUE(quoter.waitFor("subscribeStatus", 1));
    ASSERT_TRUE(quoter.pushStatus(false));
    ASSERT_TRUE(nettest::waitUntil(
        [] { return !CQuoterClientManager::instance()->getClient(kQuotePlatform)->isAllDown(); }));
}

// An order of that many lots at a fixed price, sent whole at once.
inline CFtPlaceOrderParam fixedPriceOrder(double total = 1, EOperationType operation = OPT_OPEN_LONG) {
    CFtPlaceOrderParam p = orderkit::rbOrder(kInstrument, operation, 3500, ORDER_WHOLE_ONCE, PRICE_FIXED, total, total);
    p.m_dOrderInterval = 1;
    p.m_dFirstRate = 1;
    return p;
}

// One instruction leg: the order on one account.
inline CFtTaskGroupParam onAccount(const CAccountInfo& a, const CFtPlaceOrderParam& order) {
    CFtTaskGroupParam g;
    g.account = {a};
    g.positionType = 1;
    g.weights = {1};
    g.param = order;
    return g;
}

// The client's books pass the order checks for the instrument: every instrument allowed, rates of
// 10% margin, funds as good as unlimited. Runs under the client lock.
inline void openBooks(const std::shared_ptr<CTraderClient>& c, const std::vector<std::string>& subs) {
    for (const std::string& sub : subs) {
        const auto book = TraderTestAccess::books(c).at(sub);
        TraderTestAccess::config(*book).m_compliance.m_bAllowAllInstruments = true;
        TraderTestAccess::ruler(*book)->buildCheckers(TraderTestAccess::config(*book).m_compliance, c, book);
        auto funds = std::make_shared<CFtAccountDetail>();
        funds->m_dAvailable = 1e12;
        funds->m_dPositionProfit = 0;
        TraderTestAccess::accountDetail(*book) = funds;
    }
    auto instrument = bookingkit::tenPercentInstrument(kInstrument);
    for (auto& margin : instrument->m_vMargins) margin->InstrumentID = kInstrument;
    TraderTestAccess::instruments(*TraderTestAccess::instrumentGroup(c))[kInstrument] = instrument;
}

// A task as a restart brings it back: into the book of its sub-account, made by the client's task
// factory.
inline void placeTask(const std::shared_ptr<CTraderClient>& c, const CFtTaskDetail& t) {
    std::lock_guard lock(c->clientLock());
    TraderTestAccess::books(c).at(t.m_accountInfo.m_strSubAccount)->createOrderTask(std::make_shared<CFtTaskDetail>(t));
}

// Whether the sub-account counts the user as present.
inline bool userOnline(const std::shared_ptr<CTraderClient>& c, const std::string& sub, const std::string& user) {
    std::string text;
    std::lock_guard lock(c->clientLock());
    return TraderTestAccess::books(c).at(sub)->isUserOnline(user, text);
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
        std::vector<std::shared_ptr<CFtProject>> projects;
        for (const std::string& name : projectNames)
            if (auto p = CFtProjectRegistry::instance()->findProject(owner, name)) projects.push_back(p);
        CFtProjectRegistry::instance()->removeUserProjects(owner);
        for (const auto& p : projects) ProjectTestAccess::drain(*p);
        for (auto& c : clients) release(c);
    }

    // The owner's configuration: one project kProject over the accounts. Creates and starts the
    // project in the process's registry (each update starts it again) and waits for its start.
    // Further projects over the same accounts come after it.
    std::shared_ptr<CFtProject> configure(const std::vector<CAccountInfo>& accounts,
                                          const std::vector<std::string>& others = {}) {
        std::vector<CFtAccountConfig> configs(accounts.size());
        for (std::size_t i = 0; i < accounts.size(); ++i) configs[i].m_strSubAccountID = accounts[i].m_strSubAccount;
        std::vector<std::string> names{kProject};
        names.insert(names.end(), others.begin(), others.end());
        for (const std::string& name : others)
            if (std::find(projectNames.begin(), projectNames.end(), name) == projectNames.end()) projectNames.push_back(name);
        std::vector<CFtAccountGroupConfig> groups;
        for (const std::string& name : names) {
            CFtAccountGroupConfig g;
            g.m_strName = name;
            g.m_accounts = accounts;
            groups.push_back(g);
        }
        CServiceWebConfig::instance()->update(owner, accounts, configs, groups, {}, nullptr);
        for (const std::string& name : others)
            if (auto other = CFtProjectRegistry::instance()->findProject(owner, name)) ProjectTestAccess::drain(*other);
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

    // Sub-account sub of an account of its own on the quoted platform, which the test then uses
    // (the platform is shared, so the account id is what keeps tests apart).
    CAccountInfo quotedAccount(const std::string& sub) {
        static std::atomic<int> next{1};
        platform = kQuotePlatform;
        return account(platform, "Q" + std::to_string(next++), sub);
    }

    // Stores the groups as the project's record, as a project that ran before left it.
    void seed(const std::vector<CFtTaskGroupDetail>& groups) {
        boost::asio::io_context unused;
        CFtProject seeded(owner, kProject, unused);
        for (const auto& g : groups) ProjectTestAccess::addGroup(seeded, g);
        seeded.saveTaskGroups();
    }
    // Changes the project's configuration where an upload cannot (status, off-line rule, closer,
    // users) until the next configure.
    void editConfig(const std::function<void(CFtProjectConfig&)>& edit) {
        WebConfigTestAccess::editProject(owner, kProject, edit);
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
    // Every project the test configured.
    std::vector<std::string> projectNames{kProject};
    int platform = 0;
    RecordingSession session;
    Directory directory;
    std::vector<std::shared_ptr<CTraderClient>> clients;
};

}  // namespace projecttest
