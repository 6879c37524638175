// Settlement statements in the local store "KrSettlement", under a private application-data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "settlement/SubAccountSettlementWrapper.h"
#include "store/PersistService.h"

using namespace zaduviriv;

namespace {

// The process-wide persistence service opens its stores under a folder of this test program.
class StoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_appData = std::make_unique<krtest::TempDir>();
        ::setenv("XDG_DATA_HOME", m_appData->path().c_str(), 1);
        ASSERT_TRUE(CPersistService::instance()->init());
    }
    void TearDown() override { m_appData.reset(); }

private:
    std::unique_ptr<krtest::TempDir> m_appData;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

CAccountInfo account(const std::string& sub) {
    CAccountInfo info;
    info.m_nPlatformID = 71;
    info.m_nBrokerID = 8;
    info.m_nAccountType = 1;
    info.m_strAccountID = "8800123";
    info.m_strSubAccount = sub;
    return info;
}

struct Answer {
    int calls = 0;
    std::thread::id thread;
    std::vector<SettlementDetail> statements;
    bson::BSONObj error;
    bool local = true;
};

Answer read(const CAccountInfo& who, const std::string& day) {
    Answer answer;
    CFtSubAccountSettlementWrapper::getSettlementContent(
        who, day, [&answer](const std::vector<SettlementDetail>& statements, const bson::BSONObj& error, bool local) {
            ++answer.calls;
            answer.thread = std::this_thread::get_id();
            answer.statements = statements;
            answer.error = error;
            answer.local = local;
        });
    return answer;
}

TEST(SettlementStore, StatementReadsBackUnderItsAccountAndDay) {
    EXPECT_EQ("71____8____1____8800123____subA____20240229", CFtSubAccountSettlementWrapper::makeKey(account("subA"), "20240229"));
    CFtSubAccountSettlementWrapper::setSettlementContent(account("subA"), "20240229", "first 结算单");
    CFtSubAccountSettlementWrapper::setSettlementContent(account("subA"), "20240229", "second 结算单");

    CAccountInfo sameKey = account("subA");
    sameKey.m_strPassword = "other";  // neither password nor name is part of the key
    sameKey.m_strAccountName = "name";
    const Answer answer = read(sameKey, "20240229");
    EXPECT_EQ(1, answer.calls);
    EXPECT_EQ(std::this_thread::get_id(), answer.thread);  // called back at once, on the caller's thread
    ASSERT_EQ(1u, answer.statements.size());
    const SettlementDetail& statement = answer.statements[0];
    EXPECT_EQ("second 结算单", statement.Content);  // the later write wins
    EXPECT_EQ("20240229", statement.TradingDay);
    EXPECT_EQ("8", statement.BrokerID);
    EXPECT_EQ("subA", statement.InvestorID);
    EXPECT_EQ(utils::kUnsetInt, statement.SettlementID);
    EXPECT_EQ(utils::kUnsetInt, statement.SequenceNo);
    EXPECT_TRUE(answer.error.isEmpty());
    EXPECT_FALSE(answer.local);
}

TEST(SettlementStore, MissingStatementAnswersTheReadError) {
    CFtSubAccountSettlementWrapper::setSettlementContent(account("subA"), "20240301", "text");
    // Another sub-account, another day, and the main account of the same account are all other keys.
    const struct {
        std::string sub, day;
    } misses[] = {{"subB", "20240301"}, {"subA", "20240302"}, {"", "20240301"}};
    for (const auto& miss : misses) {
        const Answer answer = read(account(miss.sub), miss.day);
        EXPECT_EQ(1, answer.calls);
        EXPECT_TRUE(answer.statements.empty());
        EXPECT_EQ("{ \"error\" : \"读取本地数据库失败\" }", answer.error.toString()) << miss.sub << miss.day;
        EXPECT_FALSE(answer.local);
    }
    // Without a callback there is no one to answer.
    CFtSubAccountSettlementWrapper::getSettlementContent(account("subA"), "20240301", {});
}

}  // namespace
