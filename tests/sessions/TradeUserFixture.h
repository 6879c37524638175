// Internal to tests/sessions/: included by its own suites only.
// The trade users behind the real portal, center and proxy, logged in through the simulated
// account server; their trader clients are the manager's own against the fake broker host, with
// books and projects from the process's web configuration. Trading clients are raw sockets that
// read replies and pushes.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeBrokerHost.h"
#include "SessionFixture.h"
#include "SimAccountServer.h"
#include "StoreTestUtil.h"
#include "TraderClient/TraderClientManager.h"
#include "records/FieldIO.h"
#include "sessions/TradeUser.h"
#include "utils/BsonUtils.h"

namespace sessiontest {

inline bson::BSONObj json(const std::string& text) { return bson::BSONObj::fromJson(text); }

// One packet a trading client received: a reply (method empty) or a notification.
struct Packet {
    int64_t seq = 0;
    std::string method;
    int status = 0;
    bson::BSONObj params;
};

inline Packet readOne(Client& client) {
    Packet p;
    const Received r = client.next();
    if (r.header.length == 0) {
        p.seq = -1;
        return p;
    }
    const bson::BSONObj doc = r.doc();
    p.seq = r.header.seq;
    if (doc["method"].type() == bson::String) p.method = doc["method"].str();
    if (doc["status"].isNumber()) p.status = doc["status"].numberInt();
    if (doc["params"].isABSONObj()) p.params = doc["params"].Obj();
    return p;
}

// One store folder for the process (its path is XDG_DATA_HOME).
inline ::testing::Environment* const s_tradeUserStore =
    ::testing::AddGlobalTestEnvironment(new storetest::PersistEnvironment);

class TradeUserTest : public ServiceTest {
protected:
    static constexpr const char* kPassword = "pw-account-server";

    void SetUp() override {
        ServiceTest::SetUp();
        logtest::folder();
        user = "tu" + std::to_string(++s_users);
        other = user + "b";
        simaccount::AccountConfig accounts;
        accounts.users[user] = simaccount::hashPassword(kPassword);
        accounts.users[other] = simaccount::hashPassword(kPassword);
        sim = std::make_unique<simaccount::SimAccountServer>(accounts, fastTimings().net);
        sim->start();
        realProxy = true;
        proxyAttributes = "proxyip=\"127.0.0.1\" proxyport=\"" + std::to_string(sim->port()) + "\"";
        platformId = storetest::uniquePlatform(500);
        brokerAddress = host.address();
        CTraderClientTimings fast;
        fast.link = fastLink();
        fast.relogin = std::chrono::milliseconds(50);
        fast.loginDeadline = std::chrono::milliseconds(3000);
        CTraderClientManager::instance()->setClientTimings(fast);
        startService();
    }

    void TearDown() override {
        // The process's manager keeps the clients of other tests' users: this test's go now.
        for (const std::string& name : {user, other})
            for (const CAccountInfo& account : configured[name])
                if (auto client = CTraderClientManager::instance()->findClient(name, account)) {
                    CTraderClientManager::instance()->removeClient(name, account);
                    client->shutdown();
                }
    }

    // Main account A of the test's platform (broker 2, type 3, id "A1"), or a sub-account of it.
    CAccountInfo account(const std::string& sub = "", const std::string& id = "A1") const {
        CAccountInfo a;
        a.m_nPlatformID = platformId;
        a.m_nBrokerID = 2;
        a.m_nAccountType = 3;
        a.m_strAccountID = id;
        a.m_strSubAccount = sub;
        return a;
    }

    // The user's web configuration: every account of the projects, each a project (name, its
    // accounts) in order.
    void configure(const std::string& name, const std::vector<std::pair<std::string, std::vector<CAccountInfo>>>& projects) {
        std::vector<CAccountInfo> accounts;
        std::vector<CFtAccountConfig> configs;
        std::vector<CFtAccountGroupConfig> groups;
        for (const auto& project : projects) {
            CFtAccountGroupConfig group;
            group.m_strName = project.first;
            group.m_accounts = project.second;
            groups.push_back(group);
            for (const CAccountInfo& a : project.second) {
                if (std::find(accounts.begin(), accounts.end(), a) != accounts.end()) continue;
                accounts.push_back(a);
                CFtAccountConfig config;
                config.m_strSubAccountID = a.m_strSubAccount;
                configs.push_back(config);
                configured[name].push_back(a);
            }
        }
        // The broker's trade line of accounts without a line of their own.
        CFtBrokerInfo broker;
        broker.m_nPlatformId = platformId;
        broker.m_nBrokerId = 2;
        broker.m_mapTradeLines[""] = {"tcp://127.0.0.1:1"};
        CServiceWebConfig::instance()->update(name, accounts, configs, groups, {broker}, nullptr);
    }

    // The "login" function of the client's session for the main account (password given);
    // the reply.
    Packet loginAccount(Client& client, int id, const std::string& name, int64_t seq,
                        const CAccountInfo& main) {
        CAccountInfo a = main;
        a.m_strPassword = "pw-trading";
        bson::BSONObjBuilder param;
        utils::writeField(param, "account", a, utils::Secrets::Keep);
        return call(client, id, name, "login", param.obj(), seq);
    }

    // The main account's client logged in at the fake host, ready for broker calls: the login is
    // sent once its link is up (it is set up twice in a row, at creation and at the reload).
    void loginAtHost(Client& client, int id, const std::string& name, int64_t seq) {
        const auto trader = traderClient(name);
        ASSERT_TRUE(trader);
        ASSERT_TRUE(waitUntil([&] { return trader->isConnected(); }));
        loginAccount(client, id, name, seq, account());
        ASSERT_TRUE(waitUntil([&] { return trader->isLogined(); }));
    }

    // The proxy login of the client as (id, name); true when accepted (the user has then loaded
    // its configuration and bound its clients).
    bool login(Client& client, int id, const std::string& name) {
        bson::BSONObjBuilder param;
        param.append("user", name).append("password", kPassword).append("client_id", id).append("cmd", 0);
        bson::BSONObjBuilder request;
        request.append("function", "login").append("param", param.obj());
        client.send("proxy", request.obj(), 1);
        const Packet reply = replyTo(client, 1);
        return reply.status == 0 && reply.params["result"].isNumber() && reply.params["result"].numberInt() == 0;
    }

    // A "future_trade" request of the client as (id, name) and its reply (notifications skipped).
    Packet call(Client& client, int id, const std::string& name, const std::string& function,
                const bson::BSONObj& param, int64_t seq) {
        client.send("future_trade", trade(id, name, function, param), seq);
        return replyTo(client, seq);
    }
    Packet replyTo(Client& client, int64_t seq) {
        for (;;) {
            Packet p = readOne(client);
            if (p.seq == -1 || (p.method.empty() && p.seq == seq)) return p;
        }
    }
    // A request that may get no answer: a keep-alive follows it as a marker. The request's reply,
    // or seq -1 when none came by the marker and the quiet after it.
    Packet callOrSilence(Client& client, int id, const std::string& name, const std::string& function,
                         const bson::BSONObj& param, int64_t seq) {
        client.send("future_trade", trade(id, name, function, param), seq);
        client.send("future_trade", trade(id, name, "qxKeepAlive"), seq + 1000);
        Packet found;
        found.seq = -1;
        bool marker = false;
        while (!marker || !client.quietFor(std::chrono::milliseconds(150))) {
            Packet p = readOne(client);
            if (p.seq == -1) break;
            if (p.method.empty() && p.seq == seq + 1000) marker = true;
            if (p.method.empty() && p.seq == seq) found = p;
        }
        return found;
    }
    // The next n notifications of that method (others skipped); fewer when the connection goes
    // quiet or ends.
    std::vector<bson::BSONObj> pushes(Client& client, const std::string& method, size_t n) {
        std::vector<bson::BSONObj> out;
        while (out.size() < n) {
            Packet p = readOne(client);
            if (p.seq == -1) break;
            if (p.method == method) out.push_back(p.params);
        }
        return out;
    }
    // The notification methods that arrive until the connection is quiet for the time.
    std::vector<std::string> methodsUntilQuiet(Client& client, std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
        std::vector<std::string> out;
        while (!client.quietFor(quiet)) {
            Packet p = readOne(client);
            if (p.seq == -1) break;
            if (!p.method.empty()) out.push_back(p.method);
        }
        return out;
    }

    // The broker logins the fake host has seen.
    size_t loginRequests() const {
        size_t n = 0;
        for (const auto& r : host.requests()) n += r.func == "login";
        return n;
    }

    std::shared_ptr<CTraderClient> traderClient(const std::string& name, const CAccountInfo& a = CAccountInfo()) {
        return CTraderClientManager::instance()->findClient(name, a.m_strAccountID.empty() ? account() : a);
    }
    // Fires the order signal of the client as its books do (under the client lock).
    static void emitOrder(const std::shared_ptr<CTraderClient>& client, const CAccountInfo& a, int orderRef) {
        auto order = std::make_shared<CFtOrderDetail>();
        order->m_accountInfo = a;
        order->m_strInstrumentID = "rb2405";
        order->m_strOrderRef = std::to_string(orderRef);
        std::lock_guard lock(client->clientLock());
        client->emitOrderDetail(order);
    }

    inline static std::atomic<int> s_users{0};
    std::string user;
    std::string other;
    std::map<std::string, std::vector<CAccountInfo>> configured;
    brokertest::FakeBrokerHost host;
    std::unique_ptr<simaccount::SimAccountServer> sim;
};

}  // namespace sessiontest
