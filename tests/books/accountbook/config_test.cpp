// A new configuration of an account book (alias, initial balance, stop flag, rules, stop-loss
// settings) and the init after a login that starts the stored tasks again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AccountFixture.h"
#include "books/TradeRuler.h"
#include "books/TraderStopLoss.h"
#include "records/FieldIO.h"

namespace accountbook {
namespace {

// Each test changes the configuration or the stored tasks of one sub-account, then reads the
// effect from its account detail, ruler, stop-loss object and the calls its tasks recorded.
// config() returns a copy, so editing it has no effect until the test hands it to updateConfig.
// For the restart of tasks, the record must already lie under the sub-account's task key when init
// runs, because init takes the tasks from there.
class ConfigTest : public AccountTest {
protected:
    CFtAccountConfig config() const { return sub->getConfig(); }
};

TEST_F(ConfigTest, UpdateConfigAppliesAliasBalanceStopFlagRulesAndStopLoss) {
    auto book = sub->getInstrumentRef(kInstrument);
    auto c = config();
    c.m_strAlias = "renamed";
    c.m_bEnable = false;
    c.m_compliance.m_dBalanceValue = 5000;
    CFtProductCompliance rb;
    rb.m_strProductID = "rb";
    rb.m_nMaxOpen = 4;
    // With the other limits at 0, the maximum of 4 opens is the one active rule, which is why a
    // single checker for rb is expected below.
    rb.m_nWarnOpen = rb.m_nMaxWithdraw = rb.m_nWarnWithdraw = rb.m_nMaxPosition = rb.m_nWarnPosition = 0;
    c.m_compliance.m_tradeComplianceMap["rb"] = rb;
    c.m_stopLoss.m_bEnableMinCapital = true;
    c.m_stopLoss.m_dMinCapital = 1234;
    sub->updateConfig(c);

    const auto detail = sub->getAccountDetail();
    EXPECT_EQ(sub->getAccountInfo().m_strAccountName, "renamed");
    EXPECT_EQ(detail->m_accountInfo.m_strAccountName, "renamed");
    EXPECT_EQ(detail->m_dInitBalance, 5000);
    EXPECT_EQ(detail->m_dPreBalance, 5000);
    // The configuration says enabled and the detail says stopped, so m_bEnable false has to arrive
    // here as true.
    EXPECT_TRUE(detail->m_bStoped);
    EXPECT_EQ(TraderTestAccess::ruler(*sub)->m_productCheckers.at("rb").size(), 1u);
    EXPECT_TRUE(TraderTestAccess::stopLoss(*sub)->m_bEnableMinCapital);
    EXPECT_EQ(TraderTestAccess::stopLoss(*sub)->m_dMinCapital, 1234);

    // An unset balance value unsets the initial balance and leaves the pre-balance.
    detail->m_dPreBalance = 700;
    c.m_compliance.m_dBalanceValue = utils::kUnsetDouble;
    sub->updateConfig(c);
    EXPECT_TRUE(utils::isUnset(detail->m_dInitBalance));
    EXPECT_EQ(detail->m_dPreBalance, 700);
    // With neither balance known, the update falls back to 0, so later sums do not start from the
    // unset marker.
    detail->m_dPreBalance = utils::kUnsetDouble;
    sub->updateConfig(c);
    EXPECT_EQ(detail->m_dPreBalance, 0);
}

TEST_F(ConfigTest, InitStartsStoredTasksWithAStatusAndAGroup) {
    sub->updateConfig(config());
    // Indexing inserts an empty entry for a product that no rule names; it survives unless init
    // builds the map anew.
    TraderTestAccess::ruler(*sub)->m_productCheckers["stale"];
    auto held = std::make_shared<CFtTaskDetail>();
    held->m_nTaskId = 4;
    held->m_eStatus = TASK_RUNNING;
    held->m_param.m_strStockCode = kInstrument;
    // Task 4 is in the book before init and in the store as well, so init meets the same id twice.
    ASSERT_TRUE(sub->getInstrumentRef(kInstrument)->createTask(held));

    std::vector<CFtTaskDetail> stored;
    for (int id : {1, 2, 3, 4}) {
        CFtTaskDetail t;
        t.m_nTaskId = id;
        // Task 1 gets no known status and task 2 no group; 3 and 4 have both, and so these two are
        // the ones to be started.
        t.m_eStatus = id == 1 ? TASK_UNKNOWN : TASK_RUNNING;
        t.m_nGroupId = id == 2 ? utils::kUnsetInt : 9;
        t.m_param.m_strStockCode = kInstrument;
        stored.push_back(t);
    }
    bson::BSONObjBuilder b;
    utils::writeField(b, "tasks", stored);
    CPersistService::instance()->put(sub->getTaskKey(), STORE_TRADE_DATA, b.obj());

    auto data = std::make_shared<CTraderInitData>();
    data->m_strTradingDay = kDay;
    sub->init(data);

    EXPECT_EQ(tasks.count(1), 0u);
    EXPECT_EQ(tasks.count(2), 0u);
    ASSERT_EQ(tasks.count(3), 1u);
    EXPECT_EQ(tasks.at(3)->calls, std::vector<std::string>{"start"});
    EXPECT_EQ(tasks.at(4)->calls, std::vector<std::string>{"start"}) << "the held task is started, not replaced";
    EXPECT_EQ(sub->getAccountDetail()->m_strTradingDay, kDay);
    EXPECT_TRUE(TraderTestAccess::ruler(*sub)->m_client);
    EXPECT_EQ(TraderTestAccess::ruler(*sub)->m_productCheckers.count("stale"), 0u) << "rules rebuilt";
}

}  // namespace
}  // namespace accountbook
