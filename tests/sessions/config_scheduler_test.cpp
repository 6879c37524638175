// The configuration scheduler on the process's web configuration (and project registry), with
// the two manager steps recorded.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "FakeQuoter.h"
#include "sessions/ConfigScheduler.h"
#include "webconfig/ServiceWebConfig.h"

using namespace zaduviriv;

namespace {

// Records the steps after the web configuration's update, and what the web configuration held
// when the quote servers were to be rebuilt (they are rebuilt from it).
class RecordingScheduler : public CConfigScheduler {
public:
    struct Disabled {
        std::set<std::string> keys;
        std::string user, reason;
    };
    explicit RecordingScheduler(std::string user) : m_user(std::move(user)) {}

    std::vector<std::string> steps;
    std::vector<std::size_t> accountsAtReload;
    std::vector<Disabled> disabled;

protected:
    void reloadQuotes() override {
        steps.push_back("reload");
        accountsAtReload.push_back(CServiceWebConfig::instance()->getUserAccounts(m_user).size());
    }
    void disableAccounts(const std::set<std::string>& keys, const std::string& user,
                         const std::string& reason) override {
        steps.push_back("disable");
        disabled.push_back({keys, user, reason});
    }

private:
    std::string m_user;
};

CAccountInfo scheduledAccount(const std::string& id) {
    CAccountInfo a;
    a.m_nPlatformID = 1;
    a.m_nBrokerID = 10;
    a.m_nAccountType = 0;
    a.m_strAccountID = id;
    a.m_strPassword = "pw";
    return a;
}

CFtAccountGroupConfig group(const std::string& name, const std::vector<CAccountInfo>& accounts) {
    CFtAccountGroupConfig g;
    g.m_strName = name;
    g.m_accounts = accounts;
    return g;
}

}  // namespace

TEST(ConfigScheduler, DisablesExactlyTheAccountsTheNewConfigurationDrops) {
    const std::string user = "scheduler-user";
    RecordingScheduler scheduler(user);
    const CAccountInfo a = scheduledAccount("A"), b = scheduledAccount("B");
    const std::vector<CFtAccountConfig> two(2), one(1);

    scheduler.applyConfig(user, {a, b}, two, {group("G", {a, b})}, {});  // first configuration
    scheduler.applyConfig(user, {b}, one, {group("G", {b})}, {});        // drops A
    scheduler.applyConfig(user, {b}, one, {group("G", {b})}, {});        // the same again

    EXPECT_EQ((std::vector<std::string>{"reload", "disable", "reload", "disable", "reload", "disable"}),
              scheduler.steps);
    // The quote servers are rebuilt from the configuration just stored.
    EXPECT_EQ((std::vector<std::size_t>{2, 1, 1}), scheduler.accountsAtReload);
    const std::vector<std::set<std::string>> keys = {{}, {a.toKey()}, {}};
    ASSERT_EQ(3u, scheduler.disabled.size());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(keys[i], scheduler.disabled[i].keys) << i;
        EXPECT_EQ(user, scheduler.disabled[i].user) << i;
        EXPECT_EQ("账号被停用！", scheduler.disabled[i].reason) << i;
    }
}

// The process's scheduler on the process's managers: the quote servers are sent to the quoter
// after every update, also an unchanged one; an account dropped without a trader client is
// skipped.
TEST(ConfigScheduler, TheProcesssSchedulerHasTheQuoterReloadedEachTime) {
    fakes::FakeQuoter& quoter = *fakes::useFakeQuoters({81}).at(81);
    CConfigScheduler* scheduler = CConfigScheduler::instance();
    EXPECT_EQ(scheduler, CConfigScheduler::instance());

    CAccountInfo a = scheduledAccount("Q");
    a.m_nPlatformID = 81;
    CFtAccountConfig config;
    config.m_strQuoteIdcName = "Q1";
    CFtBrokerInfo broker;
    broker.m_nPlatformId = 81;
    broker.m_nBrokerId = 10;
    broker.m_mapQuoteLines["Q1"] = {"tcp://127.0.0.1:1"};
    for (std::size_t i = 1; i <= 2; ++i) {
        scheduler->applyConfig("quote-user", {a}, {config}, {group("G", {a})}, {broker});
        ASSERT_TRUE(quoter.waitFor("reloadConfig", i)) << i;
    }
    const bson::BSONObj sent = quoter.requests("reloadConfig").back().params;
    ASSERT_EQ(1u, sent["infos"].Array().size());
    EXPECT_EQ("Q", sent["infos"].Array()[0].Obj()["investorId"].str());

    scheduler->applyConfig("quote-user", {}, {}, {}, {});
    EXPECT_TRUE(CServiceWebConfig::instance()->getUserAccounts("quote-user").empty());
}
