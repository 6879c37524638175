// The service trade records: their keys, types and order as clients and stored books hold them,
// the constructor values, the stored account-book forms, the position key order, and the helpers
// defined with the records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "RecordKit.h"
#include "records/Numeric.h"
#include "records/TradeRecords.h"

using namespace zaduviriv;
using bson::BSONObj;
using recordkit::fromDoc;
using recordkit::sampleDoc;
using recordkit::setMembers;
using recordkit::signature;
using recordkit::toDoc;

namespace {

// Both texts open the signature of the records that carry an account. CFtPositionAdjust and
// CFtPriceData have no such head, so their rows below spell out their keys without it.
constexpr const char* kHead = "m_accountInfo:o m_strTagKey:s ";

template <class R>
struct Form {
    static BSONObj fresh() { return toDoc(R()); }
};

// One row per record type. Both expectations are texts, so a renamed key, a changed type or a
// moved member shows up as a readable difference in the failure message.
struct RecordCase {
    const char* name;
    BSONObj (*fresh)();
    // Key and type letter in written order: s text, i int, d double, b boolean, o object. A
    // std::string rather than a literal, because most rows join kHead to their own part.
    std::string keys;     // signature of a fresh record
    // Written as name=value in key order and parted by blanks. Empty when the constructor leaves
    // the members at the unset value, as for CFtDealStatics.
    std::string setByCtor;  // members whose constructor value is not the unset one
};

// The spellings are part of the stored form: m_dComssion, m_dTaskFrozenMaergin, m_dClostFloat and
// m_bStoped have to stay as they are, or documents holding those keys would no longer match the
// members. A new member needs its key at the same place in the row as in the written document, and
// an entry in the second text if its constructor value is not the unset one.
const RecordCase kRecords[] = {
    {"CFtOrderDetail", &Form<CFtOrderDetail>::fresh,
     std::string(kHead) +
         "m_strInstrumentID:s m_strOrderRef:s m_strAccountID:s m_nOrderPriceType:i m_nDirection:i "
         "m_strCombOffsetFlag:s m_strCombHedgeFlag:s m_dLimitPrice:d m_nVolumeTotalOriginal:i "
         "m_nTimeCondition:i m_strGTDDate:s m_nVolumeCondition:i m_nMinVolume:i m_nContingentCondition:i "
         "m_dStopPrice:d m_nForceCloseReason:i m_nIsAutoSuspend:i m_strBusinessUnit:s m_nRequestID:i "
         "m_strOrderLocalID:s m_strExchangeID:s m_strParticipantID:s m_strClientID:s m_strExchangeInstID:s "
         "m_strTraderID:s m_nInstallID:i m_nOrderSubmitStatus:i m_nNotifySequence:i m_strTradingDay:s "
         "m_nSettlementID:i m_strOrderSysID:s m_nOrderSource:i m_nOrderStatus:i m_eOrderType:i "
         "m_nVolumeTraded:i m_nVolumeTotal:i m_strInsertDate:s m_strInsertTime:s m_strActiveTime:s "
         "m_strSuspendTime:s m_strUpdateTime:s m_strCancelTime:s m_strActiveTraderID:s "
         "m_strClearingPartID:s m_nSequenceNo:i m_nFrontID:i m_nSessionID:i m_strUserProductInfo:s "
         "m_strStatusMsg:s m_nUserForceClose:i m_strActiveUserID:s m_nBrokerOrderSeq:i "
         "m_strRelativeOrderSysID:s m_nErrorID:i m_strErrorMsg:s m_nTaskId:i",
     "m_nTaskId=-1"},
    {"CFtDealDetail", &Form<CFtDealDetail>::fresh,
     std::string(kHead) +
         "m_strBrokerID:s m_strInstrumentID:s m_strOrderRef:s m_strAccountID:s m_strExchangeID:s "
         "m_strTradeID:s m_nDirection:i m_strOrderSysID:s m_strParticipantID:s m_strClientID:s "
         "m_nTradingRole:i m_strExchangeInstID:s m_nOffsetFlag:i m_nHedgeFlag:i m_dPrice:d m_nVolume:i "
         "m_strTradeDate:s m_strTradeTime:s m_nTradeType:i m_nPriceSource:i m_strTraderID:s "
         "m_strOrderLocalID:s m_strClearingPartID:s m_strBusinessUnit:s m_nSequenceNo:i m_strTradingDay:s "
         "m_nSettlementID:i m_nBrokerOrderSeq:i m_nTradeSource:i m_dComssion:d m_dTradeAmount:d "
         "m_dCloseProfit:d m_nTaskId:i",
     "m_dComssion=0 m_dTradeAmount=0 m_dCloseProfit=0 m_nTaskId=-1"},
    {"CFtPositionDetail", &Form<CFtPositionDetail>::fresh,
     std::string(kHead) +
         "m_strInstrumentID:s m_strBrokerID:s m_nHedgeFlag:i m_nDirection:i m_strOpenDate:s "
         "m_strTradeID:s m_nVolume:i m_dOpenPrice:d m_strTradingDay:s m_nSettlementID:i m_nTradeType:i "
         "m_strCombInstrumentID:s m_strExchangeID:s m_dCloseProfitByDate:d m_dCloseProfitByTrade:d "
         "m_dPositionProfitByDate:d m_dPositionProfitByTrade:d m_dMargin:d m_dExchMargin:d "
         "m_dMarginRateByMoney:d m_dMarginRateByVolume:d m_dLastSettlementPrice:d m_dSettlementPrice:d "
         "m_nCloseVolume:i m_dCloseAmount:d m_dPositionProfit:d m_dFloatProfit:d m_dCloseProfit:d "
         "m_dOpenCost:d m_dPositionCost:d m_dInstrumentValue:d",
     "m_dInstrumentValue=0"},
    {"CFtAccountDetail", &Form<CFtAccountDetail>::fresh,
     std::string(kHead) +
         "m_dPreMortgage:d m_dPreCredit:d m_dPreDeposit:d m_dPreBalance:d m_dPreMargin:d "
         "m_dInterestBase:d m_dInterest:d m_dDeposit:d m_dWithdraw:d m_dFrozenMargin:d m_dFrozenCash:d "
         "m_dFrozenCommission:d m_dCurrMargin:d m_dCashIn:d m_dCommission:d m_dCloseProfit:d "
         "m_dPositionProfit:d m_dBalance:d m_dAvailable:d m_dWithdrawQuota:d m_dReserve:d "
         "m_strTradingDay:s m_nSettlementID:i m_dCredit:d m_dMortgage:d m_dExchangeMargin:d "
         "m_dDeliveryMargin:d m_dExchangeDeliveryMargin:d m_dTaskFrozenMaergin:d "
         "m_dTaskFrozenCommission:d m_dRisk:d m_dNav:d m_dInitBalance:d m_strStatus:s m_bStoped:b "
         "m_dMaxMarginRate:d m_dInstrumentValue:d",
     "m_dNav=0 m_dInitBalance=0 m_bStoped=true m_dInstrumentValue=0"},
    {"CFtDealStatics", &Form<CFtDealStatics>::fresh,
     std::string(kHead) +
         "m_strInstrumentID:s m_strExchangeID:s m_nDirection:i m_nOffsetFlag:i m_nHedgeFlag:i m_dPrice:d "
         "m_nVolume:i m_dFee:d m_nTimes:i",
     ""},
    {"CFtPositionStatics", &Form<CFtPositionStatics>::fresh,
     std::string(kHead) +
         "m_strInstrumentID:s m_nDirection:i m_nHedgeFlag:i m_nTodayPosition:i m_nTodayTaskOpenFrozen:i "
         "m_nTodayTaskCloseFrozen:i m_nTodayCloseFrozen:i m_dTodayOpenCost:d m_dTodayPositionCost:d "
         "m_dTodayAvgPrice:d m_dTodayPositionProfit:d m_dTodayFloatProfit:d m_dTodayOpenPrice:d "
         "m_nHistoryPosition:i m_nHistoryTaskCloseFrozen:i m_nHistoryCloseFrozen:i m_dHistoryOpenCost:d "
         "m_dHistoryPositionCost:d m_dHistoryAvgPrice:d m_dHistoryPositionProfit:d "
         "m_dHistoryFloatProfit:d m_dHistoryOpenPrice:d m_dMargin:d m_dClostFloat:d m_nOpenTimes:i "
         "m_nOpenVolume:i m_nCancelTimes:i m_dTodayValue:d m_dHistoryValue:d",
     "m_nTodayPosition=0 m_nTodayTaskOpenFrozen=0 m_nTodayTaskCloseFrozen=0 m_nTodayCloseFrozen=0 "
     "m_dTodayOpenCost=0 m_dTodayPositionCost=0 m_dTodayPositionProfit=0 m_dTodayFloatProfit=0 "
     "m_nHistoryPosition=0 m_nHistoryTaskCloseFrozen=0 m_nHistoryCloseFrozen=0 m_dHistoryPositionCost=0 "
     "m_dHistoryPositionProfit=0 m_dHistoryFloatProfit=0 m_dMargin=0 m_dClostFloat=0 m_nOpenTimes=0 "
     "m_nOpenVolume=0 m_nCancelTimes=0 m_dTodayValue=0 m_dHistoryValue=0"},
    {"CFtPositionAdjust", &Form<CFtPositionAdjust>::fresh,
     "m_strInstrumentID:s m_nDirection:i m_nHedgeFlag:i m_bIsToday:b m_nVolume:i", ""},
    {"CFtPriceData", &Form<CFtPriceData>::fresh,
     "TradingDay:s InstrumentID:s ExchangeID:s ExchangeInstID:s LastPrice:d PreSettlementPrice:d "
     "PreClosePrice:d PreOpenInterest:d OpenPrice:d HighestPrice:d LowestPrice:d Volume:i Turnover:d "
     "OpenInterest:d ClosePrice:d SettlementPrice:d UpperLimitPrice:d LowerLimitPrice:d PreDelta:d "
     "CurrDelta:d UpdateTime:s UpdateMillisec:i BidPrice1:d BidVolume1:i AskPrice1:d AskVolume1:i "
     "BidPrice2:d BidVolume2:i AskPrice2:d AskVolume2:i BidPrice3:d BidVolume3:i AskPrice3:d "
     "AskVolume3:i BidPrice4:d BidVolume4:i AskPrice4:d AskVolume4:i BidPrice5:d BidVolume5:i "
     "AskPrice5:d AskVolume5:i AveragePrice:d",
     ""},
};

// Tells at compile time whether a record has an m_accountInfo member. This general form answers
// no, and the specialization after it takes over when the member exists.
template <class R, class = void>
struct HasAccount : std::false_type {};
// The address of the member is only well formed when R has it. Otherwise the substitution fails
// without an error and the general form is used.
template <class R>
struct HasAccount<R, std::void_t<decltype(&R::m_accountInfo)>> : std::true_type {};

// A sample of every key read into a fresh record and written back gives the same bytes, with the
// account's password only in the form that keeps secrets.
template <class R>
void expectRoundTrip() {
    // The sample is built from the record's own field table, so a member added to the table is
    // covered here without touching the test.
    const BSONObj sample = sampleDoc(R::fieldTable(), 1);
    const R r = fromDoc<R>(sample);
    // Secrets have to be kept for this comparison: the blanked form writes an empty password and
    // could not equal the sample.
    EXPECT_TRUE(toDoc(r, utils::Secrets::Keep) == sample) << R::fieldTable().recordName();
    // Copying and comparing the copy also exercises the record's operator==, which the
    // account-book test relies on.
    const R copy = r;
    EXPECT_TRUE(copy == r);
    // A compile-time branch is needed, since an ordinary if would still compile r.m_accountInfo
    // for the records that have no such member.
    if constexpr (HasAccount<R>::value) {
        // An empty password would make the two checks below worthless: the blank would prove
        // nothing, and a search for an empty text succeeds at position 0. A failed ASSERT leaves
        // only this function, so the other record types are still checked.
        ASSERT_FALSE(r.m_accountInfo.m_strPassword.empty());
        const BSONObj shared = toDoc(r, utils::Secrets::Blank);
        EXPECT_EQ(shared["m_accountInfo"].Obj()["m_strPassword"].String(), "") << R::fieldTable().recordName();
        // Searching the whole text also catches a password that reaches the document under some
        // other key.
        EXPECT_EQ(shared.jsonString().find(r.m_accountInfo.m_strPassword), std::string::npos);
    }
}

}  // namespace

// Compares one text per record, so the order of the keys counts as much as their names and types.
TEST(TradeRecords, KeysTypesAndOrderAsWritten) {
    for (const RecordCase& c : kRecords) EXPECT_EQ(signature(c.fresh()), c.keys) << c.name;
}

// The table covers the members that differ from unset; the single checks after the loop pin down
// what unset looks like in a written document.
TEST(TradeRecords, ConstructorValuesOtherThanUnset) {
    for (const RecordCase& c : kRecords) EXPECT_EQ(setMembers(c.fresh()), c.setByCtor) << c.name;
    // Unset numbers go out as the largest int and double; the empty account head too.
    const BSONObj deal = toDoc(CFtDealDetail());
    // An unset number is still written under its key, so a reader has to compare with kUnsetInt or
    // kUnsetDouble rather than test whether the key is there.
    EXPECT_EQ(deal["m_nVolume"].Int(), utils::kUnsetInt);
    EXPECT_EQ(deal["m_dPrice"].Double(), utils::kUnsetDouble);
    // This member starts at 0, and a whole number must still go out as a double, not as an int.
    EXPECT_EQ(deal["m_dComssion"].type(), bson::NumberDouble);
    EXPECT_EQ(toDoc(CFtOrderDetail())["m_nErrorID"].Int(), utils::kUnsetInt);
    const BSONObj statics = toDoc(CFtPositionStatics());
    // The two open costs start differently: today's at 0, the history one unset. Code that adds to
    // the history cost has to give it a value first, because a small amount added to the largest
    // double disappears in rounding.
    EXPECT_EQ(statics["m_dHistoryOpenCost"].Double(), utils::kUnsetDouble);
    EXPECT_EQ(statics["m_dTodayOpenCost"].Double(), 0.0);
}

// Instantiates the round trip for each of the eight types in kRecords. A record added to that
// table needs a line here as well.
TEST(TradeRecords, EveryKeyRoundTripsAndStoredFormsCarryNoPassword) {
    expectRoundTrip<CFtOrderDetail>();
    expectRoundTrip<CFtDealDetail>();
    expectRoundTrip<CFtPositionDetail>();
    expectRoundTrip<CFtAccountDetail>();
    expectRoundTrip<CFtDealStatics>();
    expectRoundTrip<CFtPositionStatics>();
    expectRoundTrip<CFtPositionAdjust>();
    expectRoundTrip<CFtPriceData>();
}

TEST(AccountDetail, StoppedFlagStartsTrueAndMustBeABoolean) {
    // Reading a document with only some of the keys changes just those members. The rest keep
    // their constructor values, so the stopped flag stays true and m_dAvailable stays unset.
    CFtAccountDetail fresh;
    // The number types are crossed on purpose: an integer 1000 goes into a double member, and the
    // double 2.0 into an int member. Both are accepted, unlike a number for the boolean.
    fresh.fromBson(BSONObj::fromJson(R"({"m_dBalance": 1000, "m_nSettlementID": 2.0})"));
    EXPECT_TRUE(fresh.m_bStoped);
    EXPECT_EQ(fresh.m_dBalance, 1000.0);
    EXPECT_EQ(fresh.m_nSettlementID, 2);
    EXPECT_EQ(fresh.m_dAvailable, utils::kUnsetDouble);

    CFtAccountDetail stored;
    // readField looks up the object under the given key and reports success, where fromBson above
    // takes the record's own document.
    EXPECT_TRUE(utils::readField(BSONObj::fromJson(R"({"account": {"m_bStoped": false}})"), "account", stored));
    EXPECT_FALSE(stored.m_bStoped);
    // A stopped flag that is no boolean fails the reading; members before it are read already.
    CFtAccountDetail bad;
    // The three keys stand in the record's field order. Reading takes the status, fails at the
    // integer 1 and stops there, so the 0.5 behind it never reaches the member. After a false
    // result the record is partly filled and should not be used as if it were whole.
    EXPECT_FALSE(utils::readField(
        BSONObj::fromJson(R"({"account": {"m_strStatus": "ok", "m_bStoped": 1, "m_dMaxMarginRate": 0.5}})"),
        "account", bad));
    EXPECT_EQ(bad.m_strStatus, "ok");
    EXPECT_EQ(bad.m_dMaxMarginRate, utils::kUnsetDouble);
}

// Writes funds, positions and investor into one document and reads them back, the way an account
// book is stored. The key "inverstor" is spelled as the stored form has it.
TEST(AccountBooks, StoredDocumentReadsBack) {
    CAccountInfo account;
    account.m_nPlatformID = 1;
    account.m_nBrokerID = 9999;
    account.m_nAccountType = 0;
    account.m_strAccountID = "8001";
    // A recognisable text, so that the search in the written JSON further down can find it if it
    // gets through.
    account.m_strPassword = "secret-pw";
    account.m_strSubAccount = "s1";

    CFtAccountDetail funds;
    funds.m_accountInfo = account;
    funds.m_strTagKey = account.toKey();
    // The amounts here, 1000000.5 and 120.25, are exact in binary, so comparing the records for
    // equality involves no rounding.
    funds.m_dBalance = 1000000.5;
    funds.m_bStoped = false;
    funds.m_dTaskFrozenMaergin = 120.25;
    // The second position gets neither volume nor open price, so values left by the constructor go
    // through the round trip too.
    PositionDetail p1, p2;
    p1.InstrumentID = "cu2501";
    p1.Direction = '0';
    p1.Volume = 3;
    p1.OpenPrice = 71230.0;
    p2.InstrumentID = "rb2505";
    p2.Direction = '1';
    InverstorDetail investor;
    investor.InvestorID = "8001";
    // A name outside ASCII checks that such text comes back unchanged.
    investor.InvestorName = "张三";
    investor.IsActive = 1;

    bson::BSONObjBuilder b;
    // No secrets argument is passed here, yet the password must not appear: the plain call has to
    // write the blanked form.
    utils::writeField(b, "account", funds);
    utils::writeField(b, std::vector<PositionDetail>{p1, p2});  // the fixed key "initPositions"
    utils::writeField(b, "inverstor", investor);
    const BSONObj stored = b.obj();
    EXPECT_EQ(signature(stored), "account:o initPositions:a inverstor:o");
    EXPECT_EQ(stored.jsonString().find("secret-pw"), std::string::npos);
    // The stored element has the same signature as a fresh record, so members that were never
    // assigned are written as well.
    EXPECT_EQ(signature(stored["initPositions"].Array().at(0).Obj()), signature(toDoc(PositionDetail())));
    EXPECT_EQ(signature(stored["inverstor"].Obj()), signature(toDoc(InverstorDetail())));

    CFtAccountDetail funds2;
    std::vector<PositionDetail> positions;
    InverstorDetail investor2;
    ASSERT_TRUE(utils::readField(stored, "account", funds2));
    ASSERT_TRUE(utils::readField(stored, "initPositions", positions));
    ASSERT_TRUE(utils::readField(stored, "inverstor", investor2));
    // The stored form has a blank password, so the expected record must lose its own before the
    // comparison. This has to come after the write; cleared earlier, the search for the password
    // would pass without showing anything.
    funds.m_accountInfo.m_strPassword.clear();
    EXPECT_TRUE(funds2 == funds);
    // The size is asserted, not merely expected, because the next lines index the vector.
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_TRUE(positions[0] == p1);
    EXPECT_TRUE(positions[1] == p2);
    EXPECT_TRUE(investor2 == investor);
}

// Here the caller names the key, in contrast to the position overload in the account-book test,
// which takes no key.
TEST(Replies, VectorsUnderTheCallersKey) {
    CFtOrderDetail o;
    o.m_strInstrumentID = "cu2501";
    o.m_nTaskId = 7;
    bson::BSONObjBuilder b;
    // A default order follows the filled one, so the array shows 7 and then the constructor's -1.
    // This also fixes the order of the elements.
    utils::writeField(b, "orders", std::vector<CFtOrderDetail>{o, CFtOrderDetail()});
    // An empty vector must still produce its key with an empty array, so a reader can tell no
    // entries from a missing answer.
    utils::writeField(b, "content", std::vector<CFtDealDetail>{});
    const BSONObj doc = b.obj();
    ASSERT_EQ(doc["orders"].Array().size(), 2u);
    EXPECT_EQ(doc["orders"].Array()[0].Obj()["m_nTaskId"].Int(), 7);
    EXPECT_EQ(doc["orders"].Array()[1].Obj()["m_nTaskId"].Int(), -1);
    EXPECT_EQ(doc["content"].type(), bson::Array);
    EXPECT_TRUE(doc["content"].Obj().isEmpty());
}

// The order compares four members in turn, and a later one counts only when the earlier ones are
// equal.
TEST(PositionKey, OrdersByInstrumentTradeDayThenDirection) {
    // Goes through a CFtPositionDetail, so the key's constructor, which picks the members from the
    // record, is covered along with the comparison.
    auto key = [](const char* instrument, const char* trade, const char* day, int direction) {
        CFtPositionDetail p;
        p.m_strInstrumentID = instrument;
        p.m_strTradeID = trade;
        p.m_strTradingDay = day;
        p.m_nDirection = direction;
        return CFtPositionKey(p);
    };
    struct Case {
        CFtPositionKey less, more;
    };
    // In the first three rows the members after the deciding one point the other way. In the
    // first, "al2501" comes before "cu2501" although its trade id, day and direction are all
    // larger, so comparing in a wrong order fails. In the last row "10" precedes "9" because the
    // character '1' precedes '9'.
    const Case cases[] = {
        {key("al2501", "9", "20240103", 49), key("cu2501", "1", "20240101", 48)},  // instrument first
        {key("cu2501", "1", "20240103", 49), key("cu2501", "2", "20240101", 48)},  // then trade id
        {key("cu2501", "1", "20240101", 49), key("cu2501", "1", "20240102", 48)},  // then trading day
        {key("cu2501", "1", "20240101", 48), key("cu2501", "1", "20240101", 49)},  // then direction
        {key("cu2501", "1", "20240101", -1), key("cu2501", "1", "20240101", 48)},  // signed
        {key("cu2501", "10", "x", 48), key("cu2501", "9", "x", 48)},                // texts, not numbers
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.less < c.more) << c.less.m_strInstrumentID << c.less.m_strTradeID;
        // An ordered container needs a strict order, so the reverse comparison has to be false.
        EXPECT_FALSE(c.more < c.less);
    }
    const CFtPositionKey a = key("cu2501", "1", "20240101", 48), b = key("cu2501", "1", "20240101", 48);
    // Equal keys are less in neither direction, which is how an ordered map or set recognises them
    // as the same entry.
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_EQ(CFtPositionKey().m_nDirection, utils::kUnsetInt);
}

TEST(Helpers, JoinMessagesSkipsEmptySides) {
    struct Case {
        const char *a, *b, *joined;
    };
    // The comma appears only between two non-empty texts, so two empty ones give an empty text and
    // not a lone comma.
    const Case cases[] = {{"x", "", "x"}, {"", "y", "y"}, {"x", "y", "x,y"}, {"", "", ""}};
    for (const Case& c : cases) EXPECT_EQ(joinMessages(c.a, c.b), c.joined) << c.a << "|" << c.b;
    // A joined result can be passed in again, which lets a caller collect messages one by one.
    EXPECT_EQ(joinMessages(joinMessages("a", "b"), "c"), "a,b,c");
}

// The first value must exceed the second by more than 0.000001: a lead of 0.0000005 is not
// greater, a lead of 0.000002 is.
TEST(Helpers, ComparisonsUseTheOneMillionthTolerance) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(isGreater(1.0000005, 1.0));
    EXPECT_TRUE(isGreater(1.000002, 1.0));
    EXPECT_FALSE(isGreater(1.0, 1.000002));
    // A NaN on either side gives false, so a false result does not imply that the reverse holds.
    EXPECT_FALSE(isGreater(nan, 0.0));
    EXPECT_FALSE(isGreater(0.0, nan));
    // Exactly the tolerance does not count as positive; the limit itself is excluded.
    EXPECT_FALSE(isPositive(0.000001));
    EXPECT_TRUE(isPositive(0.000002));
    EXPECT_FALSE(isPositive(-5.0));
    EXPECT_FALSE(isPositive(nan));
}

// The test is for one exact value, without a tolerance: the very next smaller double is already an
// ordinary number. Infinity is not unset either, so unset has to be tested before calculating.
// Twice the largest double overflows to infinity and would no longer be recognised.
TEST(Helpers, OnlyTheLargestDoubleIsUnset) {
    const double maxD = std::numeric_limits<double>::max();
    EXPECT_TRUE(isUnsetDouble(maxD));
    EXPECT_FALSE(isUnsetDouble(-maxD));
    EXPECT_FALSE(isUnsetDouble(std::nextafter(maxD, 0.0)));
    EXPECT_FALSE(isUnsetDouble(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(isUnsetDouble(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(isUnsetDouble(0.0));
}
