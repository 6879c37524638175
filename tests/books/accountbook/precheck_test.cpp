// The account book's checks before an order: cuts by closable volume and funds, the rates an
// opening order needs, the close-first part of an opening order, the compliance refusal of any
// cut, the parent account's check, the allowed instruments and pairs, and the client's check.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "AccountFixture.h"
#include "books/TradeRuler.h"

namespace accountbook {
namespace {

// The tests send an order through a book's checkOrder, which may lower the volume in the order
// itself, add a text and refuse. check() gathers all three in an Outcome. SetUp gives both books
// empty rules and ample funds, so the limit that a test tightens is the one that shows. Rules take
// effect when buildCheckers runs, while the compliance flags of the configuration are read at the
// time of the check and can be set directly.
class PrecheckTest : public AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        for (const auto& b : {main, sub}) {
            // Both books are prepared because a sub-account's check also looks at the funds of the
            // main account, and on request at its whole check.
            TraderTestAccess::ruler(*b)->buildCheckers(CFtTradeCompliance(), client, b);
            b->getAccountDetail()->m_dAvailable = 1000000;
            b->getAccountDetail()->m_dPositionProfit = 0;
        }
    }

    // Longs of the book held since yesterday.
    static void holdLongs(CTraderSubAccount& b, int volume) {
        // The volume is set, not added, so a test can call this again to replace what is held.
        b.getInstrumentRef(kInstrument)->getPositionStatics(kBuy, kHedge)->m_nHistoryPosition = volume;
    }

    // An order at the fixed price 100 (one contract costs 100 margin + 0.1 commission).
    static CFtPlaceOrderParam order(int operation, int volume) {
        CFtPlaceOrderParam p;
        p.m_strStockCode = kInstrument;
        p.m_strMarket = "SHFE";
        // Tests name the operation by its number: 0 and 3 open on opposite sides, 6 closes longs,
        // and 11 closes what it can and opens the rest.
        p.m_eOperationType = static_cast<EOperationType>(operation);
        p.m_ePriceType = PRICE_FIXED;
        p.m_dPrice = 100;
        p.m_nHedgeFlag = kHedge;
        p.m_dTotalNum = volume;
        return p;
    }

    struct Outcome {
        bool passed;
        double volume;
        std::string text;
    };
    // The order is taken by value: a cut changes this copy and comes back as the outcome's volume,
    // while the caller's order keeps the volume it asked for.
    Outcome check(CTraderSubAccount& b, CFtPlaceOrderParam p, int groupType = 0, bool noParent = false) {
        std::string text;
        const bool passed = b.checkOrder(groupType, p, text, noParent);
        return {passed, p.m_dTotalNum, text};
    }
};

TEST_F(PrecheckTest, ClosingOrdersAreCutToTheClosableVolume) {
    // Of 10 requested, 4 can be closed, so the order passes with 4. When nothing is closable, a
    // cut would leave 0 and the order is refused instead.
    holdLongs(*main, 4);
    const auto cut = check(*main, order(6, 10));
    EXPECT_TRUE(cut.passed);
    EXPECT_EQ(cut.volume, 4);
    EXPECT_EQ(cut.text, "根据可下单量, 将合约rb2405下单量调整为4！");

    holdLongs(*main, 0);
    const auto none = check(*main, order(6, 10));
    EXPECT_FALSE(none.passed);
    EXPECT_EQ(none.text, "合约rb2405可下单量为0, 无法下单！");
}

TEST_F(PrecheckTest, OpeningNeedsTheRatesAClosingOrderDoesNot) {
    holdLongs(*main, 4);
    auto instrument = client->getInstrument(kInstrument);
    // One missing commission rate is enough to refuse an opening order. Longs are held so that the
    // closing order has volume to close and can pass without the rate.
    instrument->m_spCommission->OpenRatioByMoney = utils::kUnsetDouble;
    const auto open = check(*main, order(0, 1));
    EXPECT_FALSE(open.passed);
    EXPECT_EQ(open.text, "合约rb2405手续费率未取到！");
    EXPECT_TRUE(check(*main, order(6, 1)).passed);

    // The commission rates go back first, otherwise their refusal would hide the one for margins.
    // Clearing the ids leaves no margin row that matches the instrument.
    setRates(*instrument);
    for (const auto& row : instrument->m_vMargins) row->InstrumentID.clear();
    EXPECT_EQ(check(*main, order(3, 1)).text, "合约rb2405保证金率未取到！");
}

TEST_F(PrecheckTest, CloseFirstPartIsTakenOutForTheRulesAndAddedBack) {
    holdLongs(*main, 3);
    CFtTradeCompliance rules;
    CFtProductCompliance rb;
    rb.m_strProductID = "rb";
    rb.m_nMaxPosition = 20;
    rb.m_nWarnPosition = 1;
    // Only the position rule is active; the other limits are 0.
    rb.m_nMaxOpen = rb.m_nWarnOpen = rb.m_nMaxWithdraw = rb.m_nWarnWithdraw = 0;
    rules.m_tradeComplianceMap["rb"] = rb;
    TraderTestAccess::ruler(*main)->buildCheckers(rules, client, main);
    // Open part 7 on 3 held, 3 of them closed first: the position reaches 7.
    const auto open = check(*main, order(11, 10));
    EXPECT_TRUE(open.passed);
    EXPECT_EQ(open.volume, 10);
    EXPECT_EQ(open.text, "合约rb2405持仓量将达7, 超过报警值1！");

    // Fewer requested than closable: only the request is closed first, nothing is cut.
    holdLongs(*main, 10);
    // Empty rules again, since the warning level of 1 would otherwise put a text into an outcome
    // that should have none.
    TraderTestAccess::ruler(*main)->buildCheckers(CFtTradeCompliance(), client, main);
    const auto small = check(*main, order(11, 3));
    EXPECT_TRUE(small.passed);
    EXPECT_EQ(small.volume, 3);
    EXPECT_EQ(small.text, "");
}

TEST_F(PrecheckTest, FundsOfTheSmallerAccountLimitTheOpenVolume) {
    // One contract costs 100.1, so 300 pays for two (200.2) but not for three (300.3). The
    // sub-account's own million would allow all 10.
    main->getAccountDetail()->m_dAvailable = 300;
    sub->getAccountDetail()->m_dPositionProfit = -5000;  // a floating loss does not count
    const auto cut = check(*sub, order(0, 10));
    EXPECT_TRUE(cut.passed);
    EXPECT_EQ(cut.volume, 2);
    EXPECT_EQ(cut.text, "根据当前资金量, 将合约rb2405下单量调整为2！");
}

TEST_F(PrecheckTest, ForbidTradeTurnsACutIntoARefusalExceptForGroupType3) {
    holdLongs(*main, 4);
    // The flag concerns the cut, not the volume: asking for 10 with 4 closable is refused, while
    // asking for exactly 4 needs no cut and passes.
    TraderTestAccess::config(*main).m_compliance.m_bForbidTrade = true;
    const auto refused = check(*main, order(6, 10));
    EXPECT_FALSE(refused.passed);
    EXPECT_EQ(refused.text, "根据可下单量, 将合约rb2405下单量调整为4！, 触发合规调整, 禁止交易！");
    EXPECT_TRUE(check(*main, order(6, 10), 3).passed);
    EXPECT_TRUE(check(*main, order(6, 4)).passed);
}

TEST_F(PrecheckTest, ParentRefusalJoinsTheTexts) {
    // The sub-account itself would pass with 4. The refusal comes from the main account, which
    // holds nothing, and its text follows the sub-account's own.
    holdLongs(*sub, 4);
    holdLongs(*main, 0);
    TraderTestAccess::config(*sub).m_compliance.m_bCheckParentRule = true;
    const auto both = check(*sub, order(6, 10));
    EXPECT_FALSE(both.passed);
    EXPECT_EQ(both.text, "根据可下单量, 将合约rb2405下单量调整为4！, 以及主账号, 合约rb2405可下单量为0, 无法下单！");
    EXPECT_TRUE(check(*sub, order(6, 10), 0, true).passed) << "no-parent skips the main account";
}

TEST_F(PrecheckTest, AllowedInstrumentsAndPairs) {
    // A reference to the live configuration, so each change below counts for the very next call.
    CFtTradeCompliance& c = TraderTestAccess::config(*sub).m_compliance;
    EXPECT_FALSE(sub->isInstrumentAllowed(kInstrument)) << "a product missing from the map allows none";
    // An empty list under a product allows all its instruments; a list with entries allows just
    // those named, so rb2410 alone shuts out rb2405.
    c.m_mapSingleProduct["rb"] = {};
    EXPECT_TRUE(sub->isInstrumentAllowed(kInstrument));
    c.m_mapSingleProduct["rb"] = {"rb2410"};
    EXPECT_FALSE(sub->isInstrumentAllowed(kInstrument));

    c.m_mapSingleProduct["rb"] = {};
    // Type 2: same product, one opening and one closing leg on the same position side.
    EXPECT_TRUE(sub->isCombinationAllowed(2, kInstrument, 0, kInstrument, 1));
    EXPECT_FALSE(sub->isCombinationAllowed(2, kInstrument, 0, kInstrument, 3));
    // Type 1: a pair rule of the two products; restriction 0 wants opposite sides, 1 the same.
    EXPECT_FALSE(sub->isCombinationAllowed(1, kInstrument, 0, kInstrument, 3));
    CFtMultiProductRule pair;
    // Both legs are in the same product, so the pair rule has to name rb twice to cover them.
    pair.m_strCode1 = pair.m_strCode2 = "rb";
    pair.m_eRestriction = static_cast<ERestriction>(0);
    c.m_vMultiProduct = {pair};
    EXPECT_TRUE(sub->isCombinationAllowed(1, kInstrument, 0, kInstrument, 3));
    EXPECT_FALSE(sub->isCombinationAllowed(1, kInstrument, 0, kInstrument, 0));
    c.m_vMultiProduct[0].m_eRestriction = static_cast<ERestriction>(1);
    EXPECT_TRUE(sub->isCombinationAllowed(1, kInstrument, 0, kInstrument, 0));
    // This flag comes before the lists and the pair rules: even type 7, for which no rule is set
    // up here, is allowed.
    c.m_bAllowAllInstruments = true;
    EXPECT_TRUE(sub->isCombinationAllowed(7, kInstrument, 0, kInstrument, 0));
}

TEST_F(PrecheckTest, ClientConsultsTheAllowedListOnlyForOpeningInMode0) {
    holdLongs(*sub, 4);
    std::string message;
    int mode = 0;
    // The allowed list of s1 is still empty, so rb is not in it. The opening order fails for that
    // reason in mode 0, and the same order passes once the mode is 1.
    auto open = order(0, 1);
    EXPECT_FALSE(client->checkOrder(message, open, mode, false, "s1"));
    EXPECT_EQ(message, "合约 [rb2405] 被限制交易");

    auto close = order(6, 1);
    message.clear();
    EXPECT_TRUE(client->checkOrder(message, close, mode, false, "s1"));
    mode = 1;
    EXPECT_TRUE(client->checkOrder(message, open, mode, false, "s1"));
    EXPECT_FALSE(client->checkOrder(message, open, mode, false, "nobody"));
    EXPECT_EQ(message, "账号未找到！");

    int volume = 0;
    // The volume comes back through the argument: the 4 longs held, as for a closing order.
    EXPECT_TRUE(client->getCanOrderNum(6, kInstrument, kHedge, volume, "s1", 100));
    EXPECT_EQ(volume, 4);
}

TEST_F(PrecheckTest, SponsorMustBeOnline) {
    std::string text;
    EXPECT_FALSE(sub->isUserOnline("ann", text));
    EXPECT_EQ(text, "发起者ann未确认, 暂缓下单！");
    sub->setUserOnline("ann", true);
    // Emptied before the second call, so that an empty text afterwards means nothing was written.
    text.clear();
    EXPECT_TRUE(sub->isUserOnline("ann", text));
    EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace accountbook
