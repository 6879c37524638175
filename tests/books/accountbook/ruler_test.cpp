// The trade rules of an account book: the cancel, open and position limits run in that order on
// one order, the texts each gives, the cancels it is told of, and a ruler never built.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "AccountFixture.h"
#include "books/TradeRuler.h"

namespace accountbook {
namespace {

// Fixture around the ruler that belongs to the sub-account. SetUp only fetches it, so a test has
// to build rules before any check can pass; the main account serves only as a source of funds.
class RulerTest : public AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        book = sub->getInstrumentRef(kInstrument);
        ASSERT_TRUE(book);
        ruler = TraderTestAccess::ruler(*sub);
    }

    // A rule of product "rb" with only the given limits set (the others unset).
    static CFtProductCompliance rule(int maxPosition, int warnPosition, int maxOpen = INT_MAX, int warnOpen = 0,
                                     int maxWithdraw = 0, int warnWithdraw = 0) {
        // An unset maximum for positions or opens is INT_MAX, while for cancels 0 means no limit:
        // the cases that leave it at 0 still pass with no cancels booked. A warning value of 0
        // likewise gives no warning text.
        CFtProductCompliance r;
        r.m_strProductID = "rb";
        r.m_bEnabled = true;
        r.m_nMaxPosition = maxPosition;
        r.m_nWarnPosition = warnPosition;
        r.m_nMaxOpen = maxOpen;
        r.m_nWarnOpen = warnOpen;
        r.m_nMaxWithdraw = maxWithdraw;
        r.m_nWarnWithdraw = warnWithdraw;
        return r;
    }

    // Building again replaces the earlier rules on the same ruler, which lets the table tests call
    // this once per case.
    void build(const CFtProductCompliance& r) {
        CFtTradeCompliance rules;
        rules.m_tradeComplianceMap["rb"] = r;
        ruler->buildCheckers(rules, client, sub);
    }

    // Position and opened volume are set separately, so a case can exhaust one limit while the
    // other still has room.
    void hold(int today, int opened = 0) {
        const auto s = book->getPositionStatics(kBuy, kHedge);
        s->m_nTodayPosition = today;
        s->m_nOpenVolume = opened;
    }

    // Each call makes a new object, so two calls with one tag stand for the same order reported
    // twice. Status '5' is what the ruler counts as a cancel.
    std::shared_ptr<CFtOrderDetail> cancelled(const std::string& tag) {
        auto o = std::make_shared<CFtOrderDetail>();
        o->m_strTagKey = tag;
        o->m_strInstrumentID = kInstrument;
        o->m_nOrderStatus = '5';
        return o;
    }

    static CFtPlaceOrderParam order(int volume) {
        CFtPlaceOrderParam p;
        p.m_strStockCode = kInstrument;
        p.m_dTotalNum = volume;
        p.m_eOperationType = OPT_OPEN_LONG;
        p.m_dPrice = 100;
        p.m_nHedgeFlag = kHedge;
        return p;
    }

    std::shared_ptr<CTraderInstrumentRef> book;
    // The same object the sub-account uses, so rules built here also apply to orders sent through
    // sub->emitOrder.
    std::shared_ptr<CTradeRuler> ruler;
};

TEST_F(RulerTest, LimitsCutWarnAndRefuseWithTheirTexts) {
    const std::string x = kInstrument;
    struct Case {
        const char* name;
        CFtProductCompliance rule;
        int held;
        int opened;
        int requested;
        int closeVolume;
        bool passes;
        int volume;
        std::string text;
    };
    // The open limit cuts first and the position limit then sees the reduced volume. With 5 opened
    // of 7 and 3 held of 4, a request for 10 becomes 2, then 1, and both texts are joined by a
    // comma. With a position limit of 6 there is room for 3, so the 2 stand and only the first
    // text appears. Closing 2 of 8 held makes room for 2 under the position limit, but gives
    // nothing back to the open limit.
    const std::vector<Case> cases = {
        {"cut", rule(8, 0), 3, 0, 10, 0, true, 5, "合约" + x + "最大持仓量不能超过8, 将下单量调整为5"},
        {"cut and warn", rule(8, 4), 3, 0, 10, 0, true, 5,
         "合约" + x + "持仓量超过报警值4, 最大持仓量不能超过8, 将下单量调整为5"},
        {"warn only", rule(8, 4), 3, 0, 2, 0, true, 2, "合约" + x + "持仓量将达5, 超过报警值4"},
        {"full", rule(8, 0), 8, 0, 1, 0, false, 0, "合约" + x + "最大持仓量不能超过8, 现持仓量为8, 禁止下单"},
        {"close part frees position", rule(8, 0), 8, 0, 2, 2, true, 2, ""},
        {"close part not against open", rule(INT_MAX, 0, 8, 0), 0, 8, 2, 2, false, 0,
         "品种rb累计开仓量不能超过8, 累计开仓量为8, 禁止下单"},
        {"open cut then position cut", rule(6, 0, 7, 0), 3, 5, 10, 0, true, 2,
         "品种rb累计开仓量不能超过7, 将下单量调整为2"},
        {"open cut joined with position cut", rule(4, 0, 7, 0), 3, 5, 10, 0, true, 1,
         "品种rb累计开仓量不能超过7, 将下单量调整为2,合约" + x + "最大持仓量不能超过4, 将下单量调整为1"},
        {"open warn", rule(INT_MAX, 0, 20, 6), 0, 5, 3, 0, true, 3, "品种rb累计开仓量将达8, 超过报警值6"},
        {"unset limits pass", rule(INT_MAX, INT_MAX, INT_MAX, INT_MAX), 100, 100, 10, 0, true, 10, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.rule);
        hold(c.held, c.opened);
        // Starts at a value no case expects, which shows that check writes the volume on refusal
        // too.
        int volume = -1;
        std::string message;
        EXPECT_EQ(ruler->check(kInstrument, order(c.requested), volume, message, c.closeVolume), c.passes);
        EXPECT_EQ(volume, c.volume);
        EXPECT_EQ(message, c.text);
    }
}

TEST_F(RulerTest, CancelLimitCountsBookedAndNotifiedCancelsOnce) {
    // The orders must be in the book before the build, because that is when the ruler counts
    // existing cancels. Three cancels against a limit of 3 already refuse the next order.
    for (const char* tag : {"t1", "t2", "t3"}) TraderTestAccess::orders(*book)[tag] = cancelled(tag);
    build(rule(INT_MAX, 0, INT_MAX, 0, 3, 0));
    int volume = 0;
    std::string message;
    EXPECT_FALSE(ruler->check(kInstrument, order(1), volume, message, 0));
    EXPECT_EQ(message, "品种rb撤单次数已达3, 已超过撤单总数限制3, 禁止下单");

    EXPECT_TRUE(ruler->onOrder(cancelled("t3")).empty()) << "counted when built";
    EXPECT_EQ(ruler->onOrder(cancelled("t4")), std::vector<std::string>{"品种rb累计撤单数已达4, 超过撤单总数限制3"});
    EXPECT_TRUE(ruler->onOrder(cancelled("t4")).empty());
    auto live = cancelled("t5");
    // Status '3' is not a cancel, so a new tag alone adds nothing to the count.
    live->m_nOrderStatus = '3';
    EXPECT_TRUE(ruler->onOrder(live).empty());

    // A rebuild recounts from the books; a warning alone lets the order through with its text.
    build(rule(INT_MAX, 0, INT_MAX, 0, INT_MAX, 2));
    // The count is back at 3, not 4: t4 was only reported to the ruler and never stored in the
    // book.
    message.clear();
    EXPECT_TRUE(ruler->check(kInstrument, order(1), volume, message, 0));
    EXPECT_EQ(message, "品种rb撤单次数已达3, 超过报警值2");
}

TEST_F(RulerTest, EmptyRulesPassAndAnUnbuiltRulerRefuses) {
    int volume = 0;
    std::string message;
    // A refusal can come without any text, so callers must go by the return value and not by the
    // message.
    EXPECT_FALSE(ruler->check(kInstrument, order(4), volume, message, 0));
    EXPECT_EQ(message, "");

    ruler->buildCheckers(CFtTradeCompliance(), client, sub);
    EXPECT_TRUE(ruler->check(kInstrument, order(4), volume, message, 0));
    EXPECT_EQ(volume, 4);
    EXPECT_EQ(message, "");
}

// One contract at 100 costs 100.1; the cap is the balance times the ratio less the margin used.
TEST_F(RulerTest, UsedMarginCapRefusesOrCutsBeforeTheOtherRules) {
    for (const auto& b : {main, sub}) b->getAccountDetail()->m_dAvailable = 1000000;
    CFtMarginRateLimit row;
    row.m_dBalanceThreshold = 50000;
    row.m_eMarginDenominator = MARGIN_OF_OWN_BALANCE;
    row.m_dMarginRate = 0.5;
    struct Case {
        const char* name;
        double balance;
        double usedMargin;
        int maxPosition;
        bool passes;
        int volume;
        std::string text;
    };
    const std::string x = kInstrument;
    // In the last case the cap is 100000 x 0.5 - 49650 = 350, enough for 3 contracts at 100.1, and
    // the position limit then cuts 3 to 2. A balance below the lowest threshold gets a ratio of 0,
    // so nothing may open. A refusal by the cap leaves the volume at the requested 10, unlike the
    // position limit, which sets it to 0.
    const std::vector<Case> cases = {
        {"cap used up", 100000, 50000, INT_MAX, false, 10,
         "当前动态权益为100000.00(大于或等于50000.00), 占用保证金比例将超过50.00%限制，禁止开仓"},
        {"below every threshold", 10000, 0, INT_MAX, false, 10,
         "当前动态权益为10000.00(大于或等于0.00), 占用保证金比例将超过0.00%限制，禁止开仓"},
        {"cap cut then position cut", 100000, 49650, 2, true, 2,
         "当前动态权益为100000.00(大于或等于50000.00),  占用保证金比例不能超过50.00%限制，将下单量调整为3,合约" + x +
             "最大持仓量不能超过2, 将下单量调整为2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFtTradeCompliance rules;
        rules.m_marginRateLimits = {row};
        rules.m_tradeComplianceMap["rb"] = rule(c.maxPosition, 0);
        ruler->buildCheckers(rules, client, sub);
        // Set after the build, so the check has to read the balance and margin as they are at that
        // moment.
        sub->getAccountDetail()->m_dBalance = c.balance;
        sub->getAccountDetail()->m_dCurrMargin = c.usedMargin;
        int volume = -1;
        std::string message;
        EXPECT_EQ(ruler->check(kInstrument, order(10), volume, message, 0), c.passes);
        EXPECT_EQ(volume, c.volume);
        EXPECT_EQ(message, c.text);
    }
}

TEST_F(RulerTest, RuleTextsGoOutAsMessagesBeforeTheOrder) {
    build(rule(INT_MAX, 0, INT_MAX, 0, 1, 0));
    // Orders go into the same list as the messages, which makes their relative order visible.
    client->sigOrderDetail.connect([this](std::shared_ptr<CFtOrderDetail> o) { messages.push_back("order " + o->m_strTagKey); });
    // This first cancel only reaches the limit of 1, and that is already enough for the text.
    sub->emitOrder(cancelled("t1"));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].find("品种rb累计撤单数已达1, 超过撤单总数限制1"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[1], "order t1");
}

}  // namespace
}  // namespace accountbook
