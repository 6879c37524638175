// The configuration scheduler on the process's web configuration (and project registry), with
// the two manager steps recorded.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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

CAccountInfo account(const std::string& id) {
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
    const CAccountInfo a = account("A"), b = account("B");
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

TEST(ConfigScheduler, TheProcesssSchedulerStoresTheConfiguration) {
    CConfigScheduler* scheduler = CConfigScheduler::instance();
    EXPECT_EQ(scheduler, CConfigScheduler::instance());
    const CAccountInfo a = account("P");
    // The user has no trader client and the quote manager is not started: both steps do nothing.
    scheduler->applyConfig("process-user", {a}, {CFtAccountConfig()}, {group("G", {a})}, {});
    scheduler->applyConfig("process-user", {}, {}, {}, {});
    EXPECT_TRUE(CServiceWebConfig::instance()->getUserAccounts("process-user").empty());
    EXPECT_EQ(1u, CServiceWebConfig::instance()->getUserNames().count("process-user"));
}
