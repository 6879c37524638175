// The trader-client manager (a test's own) with clients against the fake broker host: one client
// per user name and main account, the platforms without broker address, lookups that never
// create, removal while a holder keeps the client, disabled accounts, and the web configuration's
// sub-account and projects handed to a client.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeScriptedTask.h"
#include "InstrumentTestKit.h"
#include "LogCapture.h"
#include "TraderClient/TraderClientManager.h"
#include "projects/Project.h"
#include "store/PersistService.h"
#include "books/TraderSubAccount.h"
#include "webconfig/ServiceWebConfig.h"

namespace {

using namespace instrumentkit;
using zaduviriv::CFtAccountConfig;
using zaduviriv::CFtAccountGroupConfig;
using zaduviriv::CServiceWebConfig;

class Manager : public zaduviriv::CTraderClientManager {};

// Account A of the tests: platform, broker 2, account type 3, id "A1"; sub-account as given.
CAccountInfo accountA(int platform, const std::string& sub = "") {
    CAccountInfo a;
    a.m_nPlatformID = platform;
    a.m_nBrokerID = 2;
    a.m_nAccountType = 3;
    a.m_strAccountID = "A1";
    a.m_strSubAccount = sub;
    return a;
}

// A user name no other test of the process uses (the web configuration is the process's own).
std::string newUser() {
    static std::atomic<int> counter{0};
    return "mgr" + std::to_string(++counter);
}

class TraderManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logtest::folder();
        platform = newPlatform();
        feedCenter(platform, {instrument("rb2405", "rb")});
        manager.setClientTimings(fastRates());
        manager.setBrokerAddress(platform, host.address());
        user = newUser();
    }

    void TearDown() override {
        for (auto& client : made)
            if (client) client->shutdown();
    }

    // The user's configuration: sub-account s1 of account A (alias "alias-s1"), in the groups given.
    void configure(const std::string& name, const std::vector<std::string>& groups) {
        CFtAccountConfig config;
        config.m_strSubAccountID = "s1";
        config.m_strAlias = "alias-s1";
        std::vector<CFtAccountGroupConfig> groupConfigs;
        for (const std::string& g : groups) {
            CFtAccountGroupConfig group;
            group.m_strName = g;
            group.m_accounts = {accountA(platform, "s1")};
            groupConfigs.push_back(group);
        }
        CServiceWebConfig::instance()->update(name, {accountA(platform, "s1")}, {config}, groupConfigs, {}, nullptr);
    }

    ClientPtr getOrCreate(const std::string& name, const CAccountInfo& account) {
        ClientPtr client = manager.getOrCreateClient(name, account);
        made.push_back(client);
        return client;
    }

    brokertest::FakeBrokerHost host;
    Manager manager;
    int platform = 0;
    std::string user;
    std::vector<ClientPtr> made;
};

TEST_F(TraderManagerTest, OneClientPerUserAndMainAccount) {
    configure(user, {});
    logtest::Tail log("std.log");
    const ClientPtr first = getOrCreate(user, accountA(platform));
    const std::string key = accountA(platform).toBaseKey();
    const std::string firstLines = log.next();
    const ClientPtr second = getOrCreate(user, accountA(platform, "s1"));
    const std::string secondLines = log.next();

    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    const auto notFound = firstLines.find("Trade manager NOT found existing client (" + key + "), should create.");
    const auto create = firstLines.find("Trade manager create new client (" + key + ").");
    ASSERT_NE(notFound, std::string::npos);
    ASSERT_NE(create, std::string::npos);
    EXPECT_LT(notFound, create);
    EXPECT_EQ(firstLines.find("found existing client (" + key + "), do not create."), std::string::npos);
    EXPECT_NE(secondLines.find("Trade manager found existing client (" + key + "), do not create."),
              std::string::npos);
    EXPECT_EQ(secondLines.find("create new client"), std::string::npos);

    // The client of the main account: user name set, init done, thread running, no login sent.
    EXPECT_EQ(first->getAccountInfo(), accountA(platform));
    EXPECT_EQ(first->getStoreKey(), user + "____" + key);
    EXPECT_EQ(Access::books(first).count(""), 1u);
    EXPECT_TRUE(onClient(first, [] { return true; }));
    for (const auto& request : host.requests()) EXPECT_NE(request.func, "login");

    // Another user of the same account gets a client of its own.
    const std::string other = newUser();
    configure(other, {});
    const ClientPtr theirs = getOrCreate(other, accountA(platform, "s1"));
    ASSERT_TRUE(theirs);
    EXPECT_NE(theirs, first);
    EXPECT_EQ(manager.findClient(user, accountA(platform, "s7")), first);
    EXPECT_EQ(manager.findClient(other, accountA(platform)), theirs);
}

TEST_F(TraderManagerTest, PlatformWithoutBrokerAddressCreatesNothingUntilSet) {
    const int bare = newPlatform();
    feedCenter(bare, {instrument("rb2405", "rb")});
    configure(user, {});
    logtest::Tail log("std.log");
    EXPECT_FALSE(getOrCreate(user, accountA(bare)));
    EXPECT_NE(log.next().find("Trade manager NOT found platform (id = " + std::to_string(bare) + ")"),
              std::string::npos);
    EXPECT_FALSE(manager.findClient(user, accountA(bare)));

    manager.setBrokerAddress(bare, host.address());
    const ClientPtr client = getOrCreate(user, accountA(bare));
    ASSERT_TRUE(client);
    EXPECT_EQ(manager.findClient(user, accountA(bare)), client);
}

TEST_F(TraderManagerTest, RemovedClientLivesOnForItsHolder) {
    configure(user, {});
    const ClientPtr held = getOrCreate(user, accountA(platform));
    ASSERT_TRUE(held);
    manager.removeClient(user, accountA(platform, "s1"));
    EXPECT_FALSE(manager.findClient(user, accountA(platform)));
    // The holder still works with it; a new request creates a new client.
    EXPECT_EQ(held->getAccountInfo(), accountA(platform));
    EXPECT_EQ(Access::books(held).count(""), 1u);
    const ClientPtr fresh = getOrCreate(user, accountA(platform));
    EXPECT_NE(fresh, held);
}

TEST_F(TraderManagerTest, LookupsOfUnknownUsersNeverInsert) {
    const std::string ghost = newUser();
    EXPECT_FALSE(manager.findClient(ghost, accountA(platform)));
    manager.removeClient(ghost, accountA(platform));
    manager.disableAccounts({accountA(platform, "s1").toKey()}, ghost, "停用");
    EXPECT_FALSE(manager.findClient(ghost, accountA(platform)));
    // An empty client: nothing asked of the configuration or the projects.
    manager.initTradeClient(accountA(platform, "s1"), ghost, nullptr);
}

TEST_F(TraderManagerTest, DisablingAnAccountWithdrawsItsSubAccountsTasks) {
    configure(user, {});
    const ClientPtr client = getOrCreate(user, accountA(platform, "s1"));
    ASSERT_TRUE(client);
    fakes::ScriptedTaskFactory tasks;
    Access::setTaskFactory(client, tasks.factory());
    zaduviriv::CFtPlaceOrderParam param;
    param.m_strStockCode = "rb2405";
    param.m_dTotalNum = 1;
    const auto s1Task = client->createOrderTask(param, "s1");
    const auto mainTask = client->createOrderTask(param, "");
    ASSERT_TRUE(s1Task && mainTask);

    // A key of an account without client (another account id) changes nothing.
    CAccountInfo otherAccount = accountA(platform, "s1");
    otherAccount.m_strAccountID = "B2";
    manager.disableAccounts({otherAccount.toKey()}, user, "停用");
    EXPECT_TRUE(tasks.task(s1Task->m_nTaskId)->calls.empty());

    manager.disableAccounts({accountA(platform, "s1").toKey()}, user, "账号停用");
    EXPECT_EQ(tasks.task(s1Task->m_nTaskId)->calls, (std::vector<std::string>{"cancel(" + user + ", 账号停用)"}));
    EXPECT_TRUE(tasks.task(mainTask->m_nTaskId)->calls.empty());
    Access::setTaskFactory(client, nullptr);
}

TEST_F(TraderManagerTest, InitGivesTheSubAccountAndConnectsTheAccountsProjects) {
    configure(user, {"G1", "G2"});
    // The projects find the clients of this test's manager.
    zaduviriv::setProjectClientFinder(
        [this](const std::string& name, const CAccountInfo& account) { return manager.findClient(name, account); });
    const ClientPtr client = getOrCreate(user, accountA(platform, "s1"));
    ASSERT_TRUE(client);

    // The book of the configured sub-account, with its alias.
    const auto& books = Access::books(client);
    ASSERT_EQ(books.count("s1"), 1u);
    EXPECT_EQ(books.at("s1")->getAccountInfo().m_strAccountName, "alias-s1");

    // Both projects listen to the client: a new trading day of the sub-account reaches each, which
    // saves its task groups.
    EXPECT_EQ(client->sigTaskDetail.num_slots(), 2u);
    client->sigTradeDateChanged(accountA(platform, "s1"), "20240106");
    for (const char* project : {"G1", "G2"}) {
        const std::string key = std::string("taskGroup_") + project + "____" + user;
        EXPECT_TRUE(nettest::waitUntil([&] {
            return !zaduviriv::CPersistService::instance()->get(key, zaduviriv::STORE_TRADE_DATA).isEmpty();
        })) << project;
    }
    zaduviriv::setProjectClientFinder(nullptr);
}

TEST_F(TraderManagerTest, TwoThreadsAskingForOneAccountGetOneClient) {
    configure(user, {});
    ClientPtr a, b;
    std::thread t1([&] { a = manager.getOrCreateClient(user, accountA(platform)); });
    std::thread t2([&] { b = manager.getOrCreateClient(user, accountA(platform, "s1")); });
    t1.join();
    t2.join();
    made.push_back(a);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
}

}  // namespace
