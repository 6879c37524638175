/*
 * Checks the pure rules that turn order codes, quotes and task settings into display text,
 * directions, finished flags and prices. Tests are mostly tables: a row holds the inputs and the
 * expected result, and a loop feeds it to the rule and prints the input or case name on failure.
 * The expectations chain together, since an operation type fixes a direction, the direction picks
 * the side of the quote, and the price then gets its offset and limits. Nothing is shared between
 * the tests except the unset marker, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "records/Numeric.h"
#include "records/OrderRules.h"

using namespace zaduviriv;

namespace {

// Marks a price as absent. The rules must test for it before doing arithmetic or clamping.
const double kUnset = utils::kUnsetDouble;

}  // namespace

// An unknown code gives an empty string rather than an error, so gaps such as status 8 and values
// just outside a range have rows too.
TEST(OrderRules, TextTables) {
    struct Case {
        std::string (*text)(int);
        int code;
        const char* expect;
    };
    // Statuses and operation types are small integers, while offset flags and instrument statuses
    // are character codes. So '0' is an open offset, but the integer 0 is unknown to
    // offsetFlagText.
    const Case cases[] = {
        {taskStatusText, 0, "未知"}, {taskStatusText, 1, "等待中"}, {taskStatusText, 2, "提交中"},
        {taskStatusText, 3, "执行中"}, {taskStatusText, 4, "暂停"}, {taskStatusText, 5, "撤销中"},
        {taskStatusText, 6, "已完成"}, {taskStatusText, 7, "已撤销"}, {taskStatusText, 8, ""},
        {taskStatusText, 9, "异常终止"}, {taskStatusText, 10, ""}, {taskStatusText, -1, ""},
        {offsetFlagText, '0', "开"}, {offsetFlagText, '1', "平"}, {offsetFlagText, '2', "强平"},
        {offsetFlagText, '3', "平今"}, {offsetFlagText, '4', "平昨"}, {offsetFlagText, '5', "强减"},
        {offsetFlagText, '6', "本地强平"}, {offsetFlagText, '7', "Korvane平仓"}, {offsetFlagText, '8', ""},
        {offsetFlagText, 0, ""},
        {operationTypeText, 0, "开多"}, {operationTypeText, 1, "平昨多"}, {operationTypeText, 2, "平今多"},
        {operationTypeText, 3, "开空"}, {operationTypeText, 4, "平昨空"}, {operationTypeText, 5, "平今空"},
        {operationTypeText, 6, "平多(今优先)"}, {operationTypeText, 7, "平多(昨优先)"},
        {operationTypeText, 8, "平空(今优先)"}, {operationTypeText, 9, "平空(昨优先)"},
        {operationTypeText, 10, "开空(平今优先)"}, {operationTypeText, 11, "开空(平昨优先)"},
        {operationTypeText, 12, "开多(平今优先)"}, {operationTypeText, 13, "开多(平昨优先)"},
        {operationTypeText, 14, ""}, {operationTypeText, 2147483647, ""},
        {instrumentStatusText, '0', "开盘前"}, {instrumentStatusText, '1', "非交易"},
        {instrumentStatusText, '2', "连续交易"}, {instrumentStatusText, '3', "集合竞价报单"},
        {instrumentStatusText, '4', "集合竞价价格平衡"}, {instrumentStatusText, '5', "集合竞价撮合"},
        {instrumentStatusText, '6', "收盘"}, {instrumentStatusText, '7', ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expect, c.text(c.code)) << c.code;

    // Closing reverses the side: a buy ('0') that opens is long, but a buy that closes, with '1'
    // or '3', acts on a short position. An unknown direction gives empty text.
    const struct {
        int direction, offset;
        const char* expect;
    } sides[] = {{'0', '0', "多"}, {'0', '1', "空"}, {'0', '3', "空"}, {'1', '0', "空"},
                 {'1', '1', "多"}, {'1', '3', "多"}, {'2', '0', ""},  {0, '0', ""}};
    for (const auto& s : sides) EXPECT_EQ(s.expect, positionSideText(s.direction, s.offset)) << s.direction << s.offset;

    // The message is appended only for the abnormal status. It stays set through the later checks,
    // which shows that other statuses ignore it.
    CFtTaskDetail task;
    task.m_strMsg = "资金不足";
    task.m_eStatus = TASK_ABNORMAL;
    EXPECT_EQ("异常终止资金不足", getTaskStatusText(task));
    task.m_eStatus = TASK_REJECTED;
    EXPECT_EQ("", getTaskStatusText(task));
    task.m_eStatus = TASK_RUNNING;
    EXPECT_EQ("执行中", getTaskStatusText(task));
}

TEST(OrderRules, OperationPredicates) {
    // direction, today first, close offset, long, open for -1 to 15.
    const struct {
        int type;
        char direction;
        bool todayFirst;
        // -1 means no single close offset applies. That covers opening types and also 6 to 9,
        // which may close both today's and yesterday's position and so cannot name one flag.
        int closeOffset;
        bool isLong, isOpen;
    } rows[] = {
        {-1, '0', false, -1, false, false}, {0, '0', false, -1, true, true},   {1, '1', false, '1', true, false},
        {2, '1', false, '3', true, false},  {3, '1', false, -1, false, true},  {4, '0', false, '1', false, false},
        {5, '0', false, '3', false, false}, {6, '1', true, -1, true, false},   {7, '1', false, -1, true, false},
        {8, '0', true, -1, false, false},   {9, '0', false, -1, false, false}, {10, '1', true, -1, false, true},
        {11, '1', false, -1, false, true},  {12, '0', true, -1, true, true},   {13, '0', false, -1, true, true},
        {14, '0', false, -1, true, false},  {15, '0', false, -1, false, false},
    };
    // The five predicates are checked on the same row because they must agree on a type: type 2
    // sells with offset '3' and is long but not open.
    for (const auto& r : rows) {
        EXPECT_EQ(r.direction, directionOfOperation(r.type)) << r.type;
        EXPECT_EQ(r.todayFirst, isTodayFirst(r.type)) << r.type;
        EXPECT_EQ(r.closeOffset, closeOffsetFlagOfOperation(r.type)) << r.type;
        EXPECT_EQ(r.isLong, isLongOperation(r.type)) << r.type;
        EXPECT_EQ(r.isOpen, isOpenOperation(r.type)) << r.type;
    }
    EXPECT_EQ('1', oppositeDirection('0'));
    EXPECT_EQ('0', oppositeDirection('1'));
    EXPECT_EQ(-1, oppositeDirection('2'));
}

TEST(OrderRules, TolerantComparisons) {
    EXPECT_FALSE(isGreater(0.0000005, 0));
    EXPECT_TRUE(isGreater(0.0000015, 0));
    EXPECT_FALSE(isLess(-0.0000005, 0));
    EXPECT_TRUE(isLess(-0.0000015, 0));
    EXPECT_TRUE(isGreaterOrEqual(-0.0000005, 0));
    EXPECT_TRUE(isLessOrEqual(0.0000005, 0));
    EXPECT_FALSE(isLessOrEqual(0.0000015, 0));
    EXPECT_TRUE(isNearZero(-0.000001));
    EXPECT_FALSE(isNearZero(0.0000011));
    // Only the positive marker counts as unset. Its negative and a merely huge value such as 1e308
    // are ordinary numbers.
    EXPECT_TRUE(isUnsetDouble(kUnset));
    EXPECT_FALSE(isUnsetDouble(-kUnset));
    EXPECT_FALSE(isUnsetDouble(1e308));
}

TEST(OrderRules, FinishedOrders) {
    // Status x submit status: finished when no longer queueing, or the insert was rejected.
    const char statuses[] = {'0', '1', '2', '3', '4', '5', 'a', 'b', 'c'};
    const char submits[] = {'0', '1', '2', '3', '4', '5', '6'};
    for (char status : statuses) {
        for (char submit : submits) {
            // Status alone ends an order in these four cases; in the other five only submit status
            // '4' does.
            const bool gone = status == '0' || status == '2' || status == '4' || status == '5';
            EXPECT_EQ(gone || submit == '4', isOrderFinished(status, submit)) << status << submit;
        }
    }
    EXPECT_TRUE(isOrderFinished('1', '4'));
    EXPECT_FALSE(isOrderFinished('1', '3'));
    // A queueing order whose cancel or modification was rejected is still live.
    EXPECT_FALSE(isOrderFinished('3', '5'));
    EXPECT_FALSE(isOrderFinished('3', '6'));
}

TEST(OrderRules, OrderPrice) {
    // Limits default to unset, which means no clamping on that side, so only rows about limits
    // need to pass them.
    auto quote = [](double last, double bid, double ask, double upper = kUnset, double lower = kUnset) {
        auto q = std::make_shared<CFtPriceData>();
        q->LastPrice = last;
        q->BidPrice1 = bid;
        q->AskPrice1 = ask;
        q->UpperLimitPrice = upper;
        q->LowerLimitPrice = lower;
        return PriceSnapshot(q);
    };
    // Buying takes the ask as opposite and the bid as own best, and selling does the reverse. The
    // offset moves the price up for a buy and down for a sell before clamping: bid 3499 less 5 is
    // 3494, raised to the lower limit 3496. The fixed type skips both steps.
    const struct {
        const char* name;
        int priceType, operation;
        double fixed, offset;
        PriceSnapshot quote;
        double expect;
    } cases[] = {
        {"buy opposite, ask unset: last", 0, 0, 0, 0, quote(3500, 3499, kUnset), 3500},
        {"buy opposite with offset", 0, 0, 0, 2, quote(3500, 3499, kUnset), 3502},
        {"clamped to the upper limit", 0, 0, 0, 2, quote(3500, 3499, kUnset, 3501), 3501},
        {"buy own best", 1, 0, 0, 0, quote(3500, 3499, 3501), 3499},
        {"sell own best with offset", 1, 3, 0, 2, quote(3510, 3499, 3500), 3498},
        {"sell opposite", 0, 1, 0, 0, quote(3510, 3499, 3500), 3499},
        {"clamped to the lower limit", 0, 1, 0, 5, quote(3510, 3499, 3500, kUnset, 3496), 3496},
        {"last", 2, 3, 0, 0, quote(3510, 3499, 3500), 3510},
        {"unset offset", 2, 0, 0, kUnset, quote(3510, 3499, 3500), 3510},
        {"fixed above the limit unchanged", 3, 0, 3700, 2, quote(3500, 3499, 3501, 3600), 3700},
        {"fixed without a quote", 3, 0, 3700, 0, nullptr, 3700},
        {"last unset stays unset", 2, 0, 0, 2, quote(kUnset, 3499, 3501, 3600), kUnset},
        {"no quote", 0, 0, 3500, 0, nullptr, kUnset},
        {"unknown price type keeps the fixed price", 7, 0, 3450, 1, quote(3500, 3499, 3501), 3451},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expect, computeOrderPrice(c.priceType, c.operation, c.fixed, c.offset, c.quote)) << c.name;

    // The task's single float serves as the offset here: opening short sells at the bid, 3499 - 1
    // = 3498.
    CFtPlaceOrderParam param;
    param.m_ePriceType = PRICE_OPPOSITE_BEST;
    param.m_eOperationType = OPT_OPEN_SHORT;
    param.m_dPrice = 0;
    param.m_dSingleFloat = 1;
    EXPECT_EQ(3498, calcTaskOrderPrice(param, quote(3510, 3499, 3500)));
}
