/*
 * Checks how the history tables' column descriptions produce select lists and turn one result row
 * into an order, deal, position or account record, using rows held in memory. rowOf() lays out a
 * row in a table's own column order, readHistoryRow() fills a record from it, and read() joins the
 * two for rows that must convert. The tests set only the columns they care about, so the rest go
 * through the NULL path. They share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "MemoryRows.h"
#include "settlement/HistoryColumns.h"

using namespace zaduviriv;
using settlementtest::Cell;
using settlementtest::MemoryRows;

namespace {

// The history statements select exactly these columns in this order: positions in the result
// set are what fills each member.
TEST(HistoryColumns, SelectListsAreTheTablesColumnsInOrder) {
    // The expected lists are written out by hand and not derived from the tables, so adding,
    // dropping or moving a column in a table has to be repeated here. Adjacent literals join into
    // one string: each piece but the last must keep its trailing comma, or two column names fuse
    // and the comparison fails.
    const struct {
        std::string table, generated, expectedTable, expected;
    } cases[] = {
        {orderHistoryTable().name, orderHistoryTable().selectList, "details_cftorderdetail",
         "m_nPlatformID,m_nBrokerID,m_nAccountType,m_strPassword,m_strAccountName,m_strSubAccount,"
         "m_strTagKey,m_strInstrumentID,m_strOrderRef,m_strAccountID,m_nOrderPriceType,"
         "m_nDirection,m_strCombOffsetFlag,m_strCombHedgeFlag,m_dLimitPrice,"
         "m_nVolumeTotalOriginal,m_nTimeCondition,m_strGTDDate,m_nVolumeCondition,m_nMinVolume,"
         "m_nContingentCondition,m_dStopPrice,m_nForceCloseReason,m_nIsAutoSuspend,"
         "m_strBusinessUnit,m_nRequestID,m_strOrderLocalID,m_strExchangeID,m_strParticipantID,"
         "m_strClientID,m_strExchangeInstID,m_strTraderID,m_nInstallID,m_nOrderSubmitStatus,"
         "m_nNotifySequence,m_strTradingDay,m_nSettlementID,m_strOrderSysID,m_nOrderSource,"
         "m_nOrderStatus,m_eOrderType,m_nVolumeTraded,m_nVolumeTotal,m_strInsertDate,"
         "m_strInsertTime,m_strActiveTime,m_strSuspendTime,m_strUpdateTime,m_strCancelTime,"
         "m_strActiveTraderID,m_strClearingPartID,m_nSequenceNo,m_nFrontID,m_nSessionID,"
         "m_strUserProductInfo,m_strStatusMsg,m_nUserForceClose,m_strActiveUserID,"
         "m_nBrokerOrderSeq,m_strRelativeOrderSysID,m_nErrorID,m_strErrorMsg"},
        {dealHistoryTable().name, dealHistoryTable().selectList, "details_cftdealdetail",
         "m_nPlatformID,m_nBrokerID,m_nAccountType,m_strPassword,m_strAccountName,m_strSubAccount,"
         "m_strTagKey,m_strBrokerID,m_strInstrumentID,m_strOrderRef,m_strAccountID,"
         "m_strExchangeID,m_strTradeID,m_nDirection,m_strOrderSysID,m_strParticipantID,"
         "m_strClientID,m_nTradingRole,m_strExchangeInstID,m_nOffsetFlag,m_nHedgeFlag,m_dPrice,"
         "m_nVolume,m_strTradeDate,m_strTradeTime,m_nTradeType,m_nPriceSource,m_strTraderID,"
         "m_strOrderLocalID,m_strClearingPartID,m_strBusinessUnit,m_nSequenceNo,m_strTradingDay,"
         "m_nSettlementID,m_nBrokerOrderSeq,m_nTradeSource,m_dComssion,m_dTradeAmount,"
         "m_dCloseProfit"},
        {positionHistoryTable().name, positionHistoryTable().selectList, "details_cftpositiondetail",
         "m_nPlatformID,m_nBrokerID,m_nAccountType,m_strAccountID,m_strPassword,m_strAccountName,"
         "m_strSubAccount,m_strTagKey,m_strInstrumentID,m_strBrokerID,m_nHedgeFlag,m_nDirection,"
         "m_strOpenDate,m_strTradeID,m_nVolume,m_dOpenPrice,m_strTradingDay,m_nSettlementID,"
         "m_nTradeType,m_strCombInstrumentID,m_strExchangeID,m_dCloseProfitByDate,"
         "m_dCloseProfitByTrade,m_dPositionProfitByDate,m_dPositionProfitByTrade,m_dMargin,"
         "m_dExchMargin,m_dMarginRateByMoney,m_dMarginRateByVolume,m_dLastSettlementPrice,"
         "m_dSettlementPrice,m_nCloseVolume,m_dCloseAmount,m_dPositionProfit,m_dFloatProfit,"
         "m_dCloseProfit,m_dOpenCost,m_dPositionCost"},
        {accountHistoryTable().name, accountHistoryTable().selectList, "details_cftaccountdetail",
         "m_nPlatformID,m_nBrokerID,m_nAccountType,m_strAccountID,m_strPassword,m_strAccountName,"
         "m_strSubAccount,m_strTagKey,m_dPreMortgage,m_dPreCredit,m_dPreDeposit,m_dPreBalance,"
         "m_dPreMargin,m_dInterestBase,m_dInterest,m_dDeposit,m_dWithdraw,m_dFrozenMargin,"
         "m_dFrozenCash,m_dFrozenCommission,m_dCurrMargin,m_dCashIn,m_dCommission,m_dCloseProfit,"
         "m_dPositionProfit,m_dBalance,m_dAvailable,m_dWithdrawQuota,m_dReserve,m_strTradingDay,"
         "m_nSettlementID,m_dCredit,m_dMortgage,m_dExchangeMargin,m_dDeliveryMargin,"
         "m_dExchangeDeliveryMargin,m_dTaskFrozenMaergin,m_dTaskFrozenCommission,m_dRisk,m_dNav"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expectedTable, c.table);
        // The table name is printed on a mismatch because all four tables go through this one
        // loop.
        EXPECT_EQ(c.expected, c.generated) << c.table;
    }
}

// One row with the named columns set and every other column NULL.
template <class R>
MemoryRows rowOf(const HistoryTable<R>& table, const std::map<std::string, std::string>& values) {
    // Cells follow table.columns, the order the select list is checked for above, so a cell's
    // position matches its column. The loop looks up table columns in the map, not the other way
    // round: a misspelt name in a test's map is silently ignored and its column stays NULL.
    std::vector<Cell> row;
    for (const auto& column : table.columns) {
        auto it = values.find(column.name);
        // A default Cell is NULL, which differs from a Cell holding an empty text: for an integer
        // column NULL reads as INT_MAX, while "" reads as 0.
        row.push_back(it == values.end() ? Cell() : Cell(it->second));
    }
    MemoryRows rows({row});
    // Steps onto the single row before returning, since callers pass the result straight to
    // readHistoryRow() without advancing it.
    rows.next();
    return rows;
}

// For rows that must convert. A failed conversion is reported but the record is still returned,
// because gtest's fatal ASSERT macros cannot be used in a function that returns a value. Tests
// that expect failure call readHistoryRow() themselves.
template <class R>
R read(const HistoryTable<R>& table, const std::map<std::string, std::string>& values) {
    R record;
    EXPECT_TRUE(readHistoryRow(table, rowOf(table, values), record));
    return record;
}

TEST(HistoryColumns, NullGivesTheUnsetValueEvenWhereTheRecordStartsElsewhere) {
    // The empty map leaves every column NULL.
    const CFtOrderDetail order = read(orderHistoryTable(), {});
    EXPECT_EQ(INT_MAX, order.m_nVolumeTraded);
    EXPECT_EQ(utils::kUnsetDouble, order.m_dLimitPrice);
    EXPECT_EQ("", order.m_strStatusMsg);
    // Deals start their commission and close profit at 0; a NULL column still reads as unset.
    const CFtDealDetail deal = read(dealHistoryTable(), {});
    EXPECT_EQ(utils::kUnsetDouble, deal.m_dComssion);
    EXPECT_EQ(utils::kUnsetDouble, deal.m_dCloseProfit);
    const CFtAccountDetail account = read(accountHistoryTable(), {});
    EXPECT_EQ(utils::kUnsetDouble, account.m_dNav);
}

TEST(HistoryColumns, IntegersReadLikeAtoiButSaturate) {
    // As with atoi, leading blanks are skipped and reading stops at the first non-digit, so " 12x"
    // gives 12 and "abc" gives 0. Out-of-range values clamp to the nearer int limit: 9999999999
    // gives INT_MAX. The longest text exceeds 64 bits as well, so clamping after a plain 64-bit
    // parse would not be enough. A stored 2147483647 cannot be told from NULL, as both read as
    // INT_MAX.
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"42", 42},          {"-7", -7},           {" 12x", 12},         {"", 0},
        {"abc", 0},          {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
        {"9999999999", INT_MAX}, {"-9999999999", INT_MIN}, {"99999999999999999999999", INT_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, read(orderHistoryTable(), {{"m_nVolumeTotal", c.text}}).m_nVolumeTotal) << c.text;
    }
    // 3512.25 has an exact binary form, so comparing doubles for equality holds here.
    EXPECT_EQ(3512.25, read(orderHistoryTable(), {{"m_dLimitPrice", "3512.25"}}).m_dLimitPrice);
}

// Orders and deals keep the account id in their own member and leave the identity's empty;
// positions and accounts put it into the identity. The password never reaches the record.
TEST(HistoryColumns, IdentityColumns) {
    // One map serves all four tables, so the differing results below come from the tables' column
    // descriptions and not from the input.
    const std::map<std::string, std::string> identity = {
        {"m_nPlatformID", "71"}, {"m_nBrokerID", "8"},         {"m_nAccountType", "1"},
        {"m_strAccountID", "8800123"}, {"m_strPassword", "pw"}, {"m_strSubAccount", "subB"}};
    const CFtOrderDetail order = read(orderHistoryTable(), identity);
    const CFtDealDetail deal = read(dealHistoryTable(), identity);
    for (const CAccountInfo* info : {&order.m_accountInfo, &deal.m_accountInfo}) {
        EXPECT_EQ(71, info->m_nPlatformID);
        EXPECT_EQ(8, info->m_nBrokerID);
        EXPECT_EQ(1, info->m_nAccountType);
        EXPECT_EQ("subB", info->m_strSubAccount);
        EXPECT_EQ("", info->m_strAccountID);
        EXPECT_EQ("", info->m_strPassword);
    }
    EXPECT_EQ("8800123", order.m_strAccountID);
    EXPECT_EQ("8800123", deal.m_strAccountID);

    const CFtPositionDetail position = read(positionHistoryTable(), identity);
    const CFtAccountDetail account = read(accountHistoryTable(), identity);
    for (const CAccountInfo* info : {&position.m_accountInfo, &account.m_accountInfo}) {
        EXPECT_EQ("8800123", info->m_strAccountID);
        EXPECT_EQ("subB", info->m_strSubAccount);
        EXPECT_EQ("", info->m_strPassword);
    }
}

// The u8 literals are UTF-8, as the columns hold them; the plain literals take the compiler's
// execution character set, which must be GBK for these comparisons to hold. The error message is
// compared with a u8 literal because it is passed through unconverted.
TEST(HistoryColumns, NamesAndOrderStatusTurnGbkOtherTextsStay) {
    const CFtOrderDetail order = read(orderHistoryTable(), {{"m_strAccountName", u8"张三"},
                                                            {"m_strStatusMsg", u8"全部成交"},
                                                            {"m_strErrorMsg", u8"错误"}});
    EXPECT_EQ("张三", order.m_accountInfo.m_strAccountName);
    EXPECT_EQ("全部成交", order.m_strStatusMsg);
    EXPECT_EQ(u8"错误", order.m_strErrorMsg);
    EXPECT_EQ("张三", read(positionHistoryTable(), {{"m_strAccountName", u8"张三"}}).m_accountInfo.m_strAccountName);
}

TEST(HistoryColumns, TextWithoutGbkFormFailsTheRow) {
    // Two ways to fail: the first is valid UTF-8 for a character GBK lacks, the second is not
    // valid UTF-8 at all. Each is tried in a status message and in an account name, both of which
    // are converted.
    const std::string noGbk[] = {u8"한", "\xff\xfe"};
    for (const std::string& text : noGbk) {
        CFtOrderDetail order;
        EXPECT_FALSE(readHistoryRow(orderHistoryTable(), rowOf(orderHistoryTable(), {{"m_strStatusMsg", text}}), order));
        CFtAccountDetail account;
        EXPECT_FALSE(readHistoryRow(accountHistoryTable(), rowOf(accountHistoryTable(), {{"m_strAccountName", text}}), account));
    }
}

}  // namespace
