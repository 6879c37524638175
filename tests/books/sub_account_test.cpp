// The account book as its trader client builds it.
#include <gtest/gtest.h>

#include "TraderClient/TraderClient.h"
#include "TraderTestAccess.h"
#include "books/TraderSubAccount.h"

using namespace zaduviriv;
using Access = TraderTestAccess;

namespace {

// Builds two books on one client, one without a sub-account ID and one for "s1", and checks the
// funds record, account info and investor data each starts with. Both are made under the account
// from mainAccount and end up in the client's own collection of books, which the test empties at
// the end.
CAccountInfo mainAccount() {
    CAccountInfo a;
    a.m_nPlatformID = 3;
    a.m_nBrokerID = 1;
    a.m_nAccountType = 0;
    a.m_strAccountID = "8001";
    a.m_strAccountName = "main";
    return a;
}

TEST(SubAccountBook, ConstructionGivesAFundsRecordOfItsOwn) {
    // An inert client: the books never reach the broker here.
    auto client = std::make_shared<CTraderClient>(mainAccount(), "inert");
    CFtAccountConfig mainConfig;
    // Alias and open date are set although the sub-account ID stays empty: the checks below expect
    // such a book to leave its investor name and open date empty.
    mainConfig.m_strAlias = "ignored";
    mainConfig.m_strOpenDate = "20200101";
    CFtAccountConfig subConfig;
    subConfig.m_strSubAccountID = "s1";
    subConfig.m_strAlias = "alias1";
    subConfig.m_strOpenDate = "20230301";
    auto main = Access::makeBook(client, mainConfig);
    auto sub = Access::makeBook(client, subConfig);

    for (const auto& book : {main, sub}) {
        const CAccountInfo info = book->getAccountInfo();
        const auto funds = book->getAccountDetail();
        ASSERT_TRUE(funds);
        EXPECT_FALSE(funds->m_bStoped);
        EXPECT_EQ(info, funds->m_accountInfo);
        EXPECT_EQ(info.toKey(), funds->m_strTagKey);
        // Comparing doubles exactly is fine here, as nothing has been booked and the amounts still
        // hold their starting zero.
        for (double amount : {funds->m_dBalance, funds->m_dAvailable, funds->m_dPreBalance, funds->m_dCurrMargin,
                              funds->m_dCommission, funds->m_dCloseProfit, funds->m_dDeposit}) {
            EXPECT_EQ(0.0, amount);
        }
        EXPECT_EQ(funds, book->getAccountDetail()) << "the record itself, not a copy";
        EXPECT_TRUE(book->isEnabled());
    }
    EXPECT_EQ("", main->getAccountInfo().m_strSubAccount);
    EXPECT_EQ("main", main->getAccountInfo().m_strAccountName);
    EXPECT_EQ("", main->getInvestor().InvestorName);
    EXPECT_EQ("", main->getInvestor().OpenDate);
    EXPECT_EQ("s1", sub->getAccountInfo().m_strSubAccount);
    EXPECT_EQ("alias1", sub->getInvestor().InvestorName);
    EXPECT_EQ("20230301", sub->getInvestor().OpenDate);
    // Two entries show that the second book did not take the place of the first under the same
    // main account.
    EXPECT_EQ(2u, Access::books(client).size());
    // The books hold their client: the client's shutdown breaks the cycle, here the test does.
    Access::books(client).clear();
}

}  // namespace
