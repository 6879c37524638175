#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "LogCapture.h"
#include "projects/ProjectRegistry.h"
#include "webconfig/ServiceWebConfig.h"

using namespace zaduviriv;

namespace {

// The process's project registry is never freed and keeps running what updates posted to it: the
// last test's project starts must end before the process exits and log4cxx goes away. Each round
// holds every pool thread at once, so all work queued before it has run; three rounds catch work
// that work posted.
class RegistryQuiet : public ::testing::Environment {
public:
    void TearDown() override {
        const std::vector<boost::asio::io_context*> services = CFtProjectRegistry::instance()->ioServices();
        const int threads = static_cast<int>(services.size());
        struct Round {
            std::mutex m;
            std::condition_variable cv;
            int arrived = 0;
        };
        for (int round = 0; round < 3; ++round) {
            // Shared: the pool threads may still be leaving the wait when this thread goes on.
            auto r = std::make_shared<Round>();
            for (boost::asio::io_context* io : services)
                boost::asio::post(*io, [r, threads] {
                    std::unique_lock<std::mutex> lock(r->m);
                    ++r->arrived;
                    r->cv.notify_all();
                    r->cv.wait(lock, [&] { return r->arrived >= threads; });
                });
            std::unique_lock<std::mutex> lock(r->m);
            r->cv.wait(lock, [&] { return r->arrived >= threads; });
        }
    }
};
::testing::Environment* const s_registryQuiet = ::testing::AddGlobalTestEnvironment(new RegistryQuiet);

// A web configuration of the test's own (the process's one is a singleton).
class WebConfig : public CServiceWebConfig {};

CAccountInfo account(const std::string& id, const std::string& sub = "s", const std::string& password = "pw") {
    CAccountInfo a;
    a.m_nPlatformID = 1;
    a.m_nBrokerID = 10;
    a.m_nAccountType = 0;
    a.m_strAccountID = id;
    a.m_strPassword = password;
    a.m_strAccountName = "name of " + id;
    a.m_strSubAccount = sub;
    return a;
}

CFtAccountConfig config(const std::string& tradeLine, const std::string& subId = "") {
    CFtAccountConfig c;
    c.m_strIdcName = tradeLine;
    c.m_strQuoteIdcName = "Q1";
    c.m_strSubAccountID = subId;
    return c;
}

CFtAccountGroupConfig group(const std::string& name, const std::vector<CAccountInfo>& accounts) {
    CFtAccountGroupConfig g;
    g.m_strName = name;
    g.m_accounts = accounts;
    return g;
}

CFtBrokerInfo broker() {
    CFtBrokerInfo b;
    b.m_nPlatformId = 1;
    b.m_nBrokerId = 10;
    b.m_strBrokerName = "broker";
    b.m_mapTradeLines["T1"] = {"tcp://10.0.0.1:41205", "tcp://10.0.0.2:41205"};
    return b;
}

}  // namespace

TEST(WebConfig, UnknownUserGetsDefaultsAndTheNotFoundLine) {
    logtest::Tail log("std.log");
    WebConfig web;
    EXPECT_EQ(-1, web.getProject("nobody", "G1").m_nIndex);
    EXPECT_TRUE(web.getAccountProject("nobody", account("A")).empty());
    EXPECT_TRUE(web.getUserAccounts("nobody").empty());
    EXPECT_EQ(CFtBrokerInfo(), web.getUserBroker("nobody", 10));
    EXPECT_TRUE(web.getUserNames().empty());
    EXPECT_EQ("ERROR|zaduviriv::CServiceWebConfig::getProject : Can not find user nobody web config.\n"
              "ERROR|zaduviriv::CServiceWebConfig::getAccountProject : Can not find user nobody web config.\n",
              log.next());
    bool ready = false;
    web.start([&] { ready = true; });
    EXPECT_TRUE(ready);
}

TEST(WebConfig, UpdatesReplaceTheUsersConfigurationWhole) {
    WebConfig web;
    const CAccountInfo a = account("A"), b = account("B");
    std::set<std::string> removed = {"stale"};
    web.update("alice", {a, b}, {config("T1"), config("T2")}, {group("G1", {a}), group("G2", {a, b})}, {broker()},
               &removed);
    EXPECT_TRUE(removed.empty());
    for (const auto& [name, index] : {std::pair<const char*, int>{"G1", 0}, {"G2", 1}}) {
        const CFtProjectConfig p = web.getProject("alice", name);
        EXPECT_EQ(index, p.m_nIndex) << name;
        EXPECT_EQ(std::vector<std::string>{"alice"}, p.m_vUsers) << name;
        EXPECT_EQ(std::vector<std::string>{"Korvane用户"}, p.m_vUserIdentities) << name;
        EXPECT_EQ(0, p.m_nStatus) << name;
        EXPECT_EQ(1, p.m_nOffLineRule) << name;
    }
    EXPECT_EQ(2u, web.getUserProjects("alice").size());
    const auto g2 = CFtProjectRegistry::instance()->findProject("alice", "G2");
    ASSERT_TRUE(g2);

    web.update("alice", {b}, {config("T1")}, {group("G2", {b})}, {broker()}, &removed);
    EXPECT_EQ(std::set<std::string>{a.toKey()}, removed);
    EXPECT_EQ(0, web.getProject("alice", "G2").m_nIndex);
    EXPECT_EQ(-1, web.getProject("alice", "G1").m_nIndex);
    EXPECT_EQ(std::set<std::string>{"alice"}, web.getUserNames());
    // The registry made the project of every group and keeps it through a later update.
    CFtProjectRegistry* registry = CFtProjectRegistry::instance();
    EXPECT_TRUE(registry->findProject("alice", "G1"));
    EXPECT_EQ(g2, registry->findProject("alice", "G2"));
    EXPECT_TRUE(g2->isActive());
}

TEST(WebConfig, AccountsPairWithConfigurationsUpToTheShorterList) {
    WebConfig web;
    const CAccountInfo a = account("A"), b = account("B"), c = account("C");
    web.update("bob", {a, b, c}, {config("T1"), config("NoSuchLine")}, {}, {broker()}, nullptr);
    const auto accounts = web.getUserAccounts("bob");
    ASSERT_EQ(2u, accounts.size());
    EXPECT_EQ("pw", accounts.at(a.toKey()).m_strPassword);
    EXPECT_EQ("NoSuchLine", web.getSubAccountConfig("bob", b).m_strIdcName);
    EXPECT_EQ(CFtAccountConfig(), web.getSubAccountConfig("bob", c));

    EXPECT_EQ((std::vector<std::string>{"tcp://10.0.0.1:41205", "tcp://10.0.0.2:41205"}), web.getAccountTradeAddrs("bob", a));
    EXPECT_TRUE(web.getAccountTradeAddrs("bob", b).empty());  // a line the broker lacks
    CAccountInfo otherBroker = a;
    otherBroker.m_nBrokerID = 11;
    EXPECT_TRUE(web.getAccountTradeAddrs("bob", otherBroker).empty());
}

TEST(WebConfig, AccountProjectsMatchTheIdentityNotPasswordOrName) {
    WebConfig web;
    const CAccountInfo a = account("A"), b = account("B");
    web.update("carol", {a, b}, {config("T1"), config("T1")},
               {group("G2", {a, a}), group("G1", {b, a}), group("G3", {b})}, {}, nullptr);
    CAccountInfo asked = a;
    asked.m_strPassword = "other";
    asked.m_strAccountName = "other";
    EXPECT_EQ((std::vector<std::string>{"G1", "G2", "G2"}), web.getAccountProject("carol", asked));
    asked.m_strSubAccount = "t";
    EXPECT_TRUE(web.getAccountProject("carol", asked).empty());

    std::vector<std::string> names;
    for (const CFtProjectConfig& p : web.getUserProjects("carol")) names.push_back(p.m_strName);
    EXPECT_EQ((std::vector<std::string>{"G1", "G2", "G3"}), names);
}

TEST(WebConfig, AccountsWhoseIdsHoldTheKeySeparatorAreSkipped) {
    logtest::Tail log("std.log");
    WebConfig web;
    const CAccountInfo good = account("A"), badId = account("X____Y"), badSub = account("B", "s____t");
    web.update("dave", {badId, good, badSub, account("C")}, {config("T1"), config("T1"), config("T1"), config("T1", "u____v")},
               {}, {}, nullptr);
    const auto accounts = web.getUserAccounts("dave");
    ASSERT_EQ(1u, accounts.size());
    EXPECT_EQ(1u, accounts.count(good.toKey()));
    const std::string text = log.next();
    for (const CAccountInfo& bad : {badId, badSub, account("C")})
        EXPECT_NE(std::string::npos, text.find("ERROR|CServiceUserWebConfig skip account whose id holds \"____\" : " +
                                                bad.toKey() + ".\n"))
            << bad.toKey();
}

TEST(WebConfig, ReadersSeeAWholeConfiguration) {
    WebConfig web;
    const CAccountInfo a = account("A");
    // Each update moves the account to a line that only its own broker record has.
    auto brokerWith = [](const std::string& line) {
        CFtBrokerInfo b = broker();
        b.m_mapTradeLines = {{line, {"tcp://" + line}}};
        return b;
    };
    web.update("erin", {a}, {config("T1")}, {}, {brokerWith("T1")}, nullptr);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) ASSERT_EQ(1u, web.getAccountTradeAddrs("erin", a).size());
    });
    for (int i = 0; i < 500; ++i) {
        const std::string line = i % 2 ? "T1" : "T2";
        web.update("erin", {a}, {config(line)}, {}, {brokerWith(line)}, nullptr);
    }
    done = true;
    reader.join();
}

TEST(WebConfig, TradeConfigReadsBackWhatWasSentWithoutPasswords) {
    WebConfig web;
    EXPECT_EQ(CFtTradeConfig(), web.getUserTradeConfig("nobody"));

    const CAccountInfo b = account("B", "s", "pw-b"), a = account("A", "s", "pw-a");
    CFtAccountGroupConfig zulu = group("Zulu", {b, a});
    zulu.m_weights[a.toKey()] = 3;
    CFtBrokerInfo second = broker();
    second.m_nBrokerId = 5;
    // Sent out of key order, the groups out of name order, the brokers out of id order.
    web.update("frank", {b, a}, {config("T2"), config("T1")}, {zulu, group("Alpha", {a})}, {broker(), second},
               nullptr);
    const CFtTradeConfig back = web.getUserTradeConfig("frank");

    CAccountInfo blankA = a, blankB = b;
    blankA.m_strPassword.clear();
    blankB.m_strPassword.clear();
    EXPECT_EQ((std::vector<CAccountInfo>{blankA, blankB}), back.accounts);
    EXPECT_EQ((std::vector<CFtAccountConfig>{config("T1"), config("T2")}), back.accountConfigs);
    ASSERT_EQ(2u, back.groups.size());
    EXPECT_EQ("Zulu", back.groups[0].m_strName);
    EXPECT_EQ((std::vector<CAccountInfo>{blankB, blankA}), back.groups[0].m_accounts);
    EXPECT_EQ(zulu.m_weights, back.groups[0].m_weights);
    EXPECT_EQ("Alpha", back.groups[1].m_strName);
    ASSERT_EQ(2u, back.brokers.size());
    EXPECT_EQ(5, back.brokers[0].m_nBrokerId);
    EXPECT_EQ(broker(), back.brokers[1]);
    // The stored configuration keeps its passwords.
    EXPECT_EQ("pw-a", web.getUserAccounts("frank").at(a.toKey()).m_strPassword);
}

// A configuration read back (passwords blank) and sent again keeps the stored passwords; a given
// password replaces the stored one; an account new to the user stays blank; a group's account
// takes the password of its account.
TEST(WebConfig, ABlankPasswordKeepsTheOneStoredForTheAccount) {
    WebConfig web;
    const CAccountInfo a = account("A", "s", "pw-a"), b = account("B", "s", "pw-b");
    web.update("grace", {a, b}, {config("T1"), config("T1")}, {group("G", {a, b})}, {broker()}, nullptr);

    CFtTradeConfig back = web.getUserTradeConfig("grace");
    back.accounts.push_back(account("C", "s", ""));  // new to the user, no password
    back.accountConfigs.push_back(config("T1"));
    back.accounts[1].m_strPassword = "pw-b2";  // B's password changed
    back.groups[0].m_accounts.push_back(back.accounts[2]);
    web.update("grace", back.accounts, back.accountConfigs, back.groups, back.brokers, nullptr);

    const auto stored = web.getUserAccounts("grace");
    const auto project = web.getProject("grace", "G");
    const struct {
        const char* id;
        const char* password;
    } cases[] = {{"A", "pw-a"}, {"B", "pw-b2"}, {"C", ""}};
    ASSERT_EQ(3u, project.m_accounts.size());
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string key = account(cases[i].id).toKey();
        EXPECT_EQ(cases[i].password, stored.at(key).m_strPassword) << cases[i].id;
        EXPECT_EQ(key, project.m_accounts[i].toKey());
        EXPECT_EQ(cases[i].password, project.m_accounts[i].m_strPassword) << cases[i].id;
    }

    // An account dropped and added again later is new again: its old password is gone.
    web.update("grace", {b}, {config("T1")}, {}, {broker()}, nullptr);
    web.update("grace", {account("A", "s", ""), b}, {config("T1"), config("T1")}, {}, {broker()}, nullptr);
    EXPECT_EQ("", web.getUserAccounts("grace").at(a.toKey()).m_strPassword);
    EXPECT_EQ("pw-b", web.getUserAccounts("grace").at(b.toKey()).m_strPassword);
}
