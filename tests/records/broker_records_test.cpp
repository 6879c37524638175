// The broker-protocol, exchange and instrument records on the wire: exact keys, types and order,
// the spellings peers rely on, CTP codes as numbers, and the replies' arrays.
#include <gtest/gtest.h>

#include "RecordKit.h"
#include "records/AccountInfo.h"
#include "records/BrokerRecords.h"
#include "records/ExchangeRecords.h"

using namespace zaduviriv;
using bson::BSONObj;
using recordkit::fromDoc;
using recordkit::signature;
using recordkit::toDoc;

namespace {

// Gives each record type a plain function of the same signature, so that the table below can hold
// the types side by side as function pointers.
template <class R>
BSONObj freshDoc() {
    return toDoc(R());
}

}  // namespace

TEST(WireForm, EveryRecordWritesItsKeysTypesAndOrder) {
    // The keys text lists each key with a letter for its BSON type, in document order: i for int,
    // d for double, s for text, b for bool and a for array.
    struct Case {
        BSONObj (*fresh)();
        const char* keys;
    };
    // Similar members differ in type between records, and peers depend on it: CombOffsetFlag is
    // text in OrderDetail while OffsetFlag is a number in DealDetail, and OrderRef is text while
    // OrderTag's orderRef is a number. BankTransferResult has both bankBrchID and bankBranchID,
    // two separate fields. Changing a spelling or moving a member in a record changes what is
    // sent, so the row must only follow a change that both sides have agreed on.
    const Case cases[] = {
        {&freshDoc<LoginParam>,
         "platformId:i brokerId:i accountType:i userName:s password:s addresses:a extra_info:s"},
        {&freshDoc<LoginResponse>,
         "TradingDay:s LoginTime:s BrokerID:s UserID:s SystemName:s FrontID:i SessionID:i MaxOrderRef:s "
         "SHFETime:s DCETime:s CZCETime:s FFEXTime:s"},
        {&freshDoc<OrderDetail>,
         "BrokerID:s InstrumentID:s OrderRef:s AccountID:s OrderPriceType:i Direction:i CombOffsetFlag:s "
         "CombHedgeFlag:s LimitPrice:d VolumeTotalOriginal:i TimeCondition:i GTDDate:s VolumeCondition:i "
         "MinVolume:i StopPrice:d ForceCloseReason:i IsAutoSuspend:i BusinessUnit:s RequestID:i "
         "OrderLocalID:s ExchangeID:s ParticipantID:s ClientID:s ExchangeInstID:s TraderID:s InstallID:i "
         "OrderSubmitStatus:i NotifySequence:i TradingDay:s SettlementID:i OrderSysID:s OrderSource:i "
         "OrderStatus:i OrderType:i VolumeTraded:i VolumeTotal:i InsertDate:s InsertTime:s ActiveTime:s "
         "SuspendTime:s UpdateTime:s CancelTime:s ActiveTraderID:s ClearingPartID:s SequenceNo:i FrontID:i "
         "SessionID:i UserProductInfo:s StatusMsg:s UserForceClose:i ActiveUserID:s BrokerOrderSeq:i "
         "ErrorID:i ErrorMsg:s"},
        {&freshDoc<AccountDetail>,
         "PreMortgage:d PreCredit:d PreDeposit:d PreBalance:d PreMargin:d InterestBase:d Interest:d "
         "Deposit:d Withdraw:d FrozenMargin:d FrozenCash:d FrozenCommission:d CurrMargin:d CashIn:d "
         "Commission:d CloseProfit:d PositionProfit:d Balance:d Available:d WithdrawQuota:d Reserve:d "
         "TradingDay:s SettlementID:i Credit:d Mortgage:d ExchangeMargin:d DeliveryMargin:d "
         "ExchangeDeliveryMargin:d"},
        {&freshDoc<DealDetail>,
         "BrokerID:s InstrumentID:s OrderRef:s AccountID:s ExchangeID:s TradeID:s Direction:i OrderSysID:s "
         "ParticipantID:s ClientID:s TradingRole:i OffsetFlag:i HedgeFlag:i Price:d Volume:i TradeDate:s "
         "TradeTime:s TradeType:i PriceSource:i TraderID:s OrderLocalID:s BusinessUnit:s SequenceNo:i "
         "TradingDay:s SettlementID:i BrokerOrderSeq:i TradeSource:i"},
        {&freshDoc<PositionDetail>,
         "InstrumentID:s BrokerID:s HedgeFlag:i Direction:i OpenDate:s TradeID:s Volume:i OpenPrice:d "
         "TradingDay:s SettlementID:i TradeType:i CombInstrumentID:s ExchangeID:s CloseProfitByDate:d "
         "CloseProfitByTrade:d PositionProfitByDate:d PositionProfitByTrade:d Margin:d ExchMargin:d "
         "MarginRateByMoney:d MarginRateByVolume:d LastSettlementPrice:d SettlementPrice:d CloseVolume:i "
         "CloseAmount:d PositionProfit:d FloatProfit:d CloseProfit:d OpenCost:d PositionCost:d"},
        {&freshDoc<MarginRateDetail>,
         "InstrumentID:s HedgeFlag:i LongMarginRatioByMoney:d LongMarginRatioByVolume:d "
         "ShortMarginRatioByMoney:d ShortMarginRatioByVolume:d IsRelative:i TradeDate:s"},
        {&freshDoc<CommissionRateDetail>,
         "InstrumentID:s OpenRatioByMoney:d OpenRatioByVolume:d CloseRatioByMoney:d CloseRatioByVolume:d "
         "CloseTodayRatioByMoney:d CloseTodayRatioByVolume:d TradeDate:s"},
        {&freshDoc<BankDetail>,
         "BankID:s BankBranchID:s BankName:s"},
        {&freshDoc<BankAmountDetail>,
         "BankAccount:s UseAmount:d FetchAmount:d"},
        {&freshDoc<BankTransferResult>,
         "success:b bankID:s bankBrchID:s bankAccount:s bankBranchID:s transDirect:i directDesp:s "
         "tradeAmount:d custFee:d errorID:i"},
        {&freshDoc<SettlementDetail>,
         "TradingDay:s SettlementID:i BrokerID:s InvestorID:s SequenceNo:i Content:s"},
        {&freshDoc<InverstorDetail>,
         "InvestorID:s BrokerID:s InvestorGroupID:s InvestorName:s IdentifiedCardNo:s IsActive:i "
         "Telephone:s Address:s OpenDate:s Mobile:s sCommModelID:s"},
        {&freshDoc<ErrorResponse>,
         "ErrorID:i ErrorMsg:s"},
        {&freshDoc<InstrumentStatusDetail>,
         "ExchangeID:s ExchangeInstID:s SettlementGroupID:s InstrumentID:s InstrumentStatus:i "
         "TradingSegmentSN:i EnterTime:s EnterReason:i"},
        {&freshDoc<TradingNoticeDetail>,
         "BrokerID:s InvestorID:s SendTime:s FieldContent:s SequenceSeries:i SequenceNo:i"},
        {&freshDoc<OrderTag>,
         "frontId:i sessionId:i orderRef:i requestId:i orderSysId:s"},
        {&freshDoc<ExchangeDetail>, "ExchangeID:s ExchangeName:s ExchangeProperty:i"},
        {&freshDoc<InstrumentDetail>,
         "ExchangeID:s ProductID:s InstrumentID:s InstrumentName:s ExchangeInstID:s ProductClass:i "
         "DeliveryYear:i DeliveryMonth:i MaxMarketOrderVolume:i MinMarketOrderVolume:i "
         "MaxLimitOrderVolume:i MinLimitOrderVolume:i VolumeMultiple:i PriceTick:d CreateDate:s "
         "OpenDate:s ExpireDate:s StartDelivDate:s EndDelivDate:s InstLifePhase:i IsTrading:i "
         "PositionType:i PositionDateType:i LongMarginRatio:d ShortMarginRatio:d"},
        {&freshDoc<InstrumentExpireDetail>, "market:s instrument:s remainDate:i expireDate:s"},
        {&freshDoc<CAccountInfo>,
         "m_nPlatformID:i m_nBrokerID:i m_nAccountType:i m_strAccountID:s m_strPassword:s "
         "m_strAccountName:s m_strSubAccount:s"},
    };
    // A default record writes all its members, unset ones included, so a fresh object is enough to
    // see the full layout. One text comparison then catches a renamed, missing, added, moved or
    // retyped key.
    for (const Case& c : cases) EXPECT_EQ(signature(c.fresh()), c.keys);
}

TEST(WireForm, CtpCodesTravelAsNumbers) {
    // Direction "1" (sell) is the number 49; the text "1" is no number and reads as 0.
    EXPECT_EQ(fromDoc<OrderDetail>(BSONObj::fromJson(R"({"Direction": 49})")).Direction, 49);
    // Text in a number field does not throw; the value silently becomes 0. The opposite case, a
    // number in a text field, throws, as the last check of this test shows.
    EXPECT_EQ(fromDoc<OrderDetail>(BSONObj::fromJson(R"({"Direction": "1"})")).Direction, 0);
    OrderDetail o;
    // The member takes the character itself, and '0' has the code 48, so the document must hold
    // the int 48 and neither 0 nor the text "0".
    o.Direction = '0';
    o.CombOffsetFlag = "0";
    BSONObj doc = toDoc(o);
    EXPECT_EQ(doc["Direction"].type(), bson::NumberInt);
    EXPECT_EQ(doc["Direction"].Int(), 48);
    EXPECT_EQ(doc["CombOffsetFlag"].String(), "0");
    // OrderTag's order reference is a number, OrderDetail's a text.
    EXPECT_EQ(fromDoc<OrderTag>(BSONObj::fromJson(R"({"orderRef": 12.0})")).orderRef, 12);
    // Text members are strict: the number 12 is not turned into "12".
    EXPECT_THROW(fromDoc<OrderDetail>(BSONObj::fromJson(R"({"OrderRef": 12})")), bson::BSONException);
}

TEST(Replies, OrderArrayMissingKeysStayUnset) {
    // The second order leaves out most keys on purpose, and the price of the first is a JSON
    // integer that has to land in a double member.
    BSONObj reply = BSONObj::fromJson(
        R"({"content": [{"OrderRef": "1", "ErrorID": 0, "LimitPrice": 3000}, {"OrderRef": "2"}]})");
    std::vector<OrderDetail> orders;
    utils::readElement(reply["content"], orders);
    // Stops the test when the size is wrong, since the checks below index into the vector.
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].ErrorID, 0);
    EXPECT_EQ(orders[0].LimitPrice, 3000.0);
    EXPECT_EQ(orders[1].OrderRef, "2");
    // A missing ErrorID reads as the unset mark and not as 0, so a caller can tell "no error" from
    // "nothing was sent". Code that tests only for a value other than 0 would take the unset mark
    // for an error.
    EXPECT_EQ(orders[1].ErrorID, utils::kUnsetInt);
    // Equality holds here, so the unset double is an ordinary number and not NaN, which never
    // equals itself. Callers may compare against it directly.
    EXPECT_EQ(orders[1].LimitPrice, utils::kUnsetDouble);
    // Text has no unset mark: a missing key and an empty text look the same after reading.
    EXPECT_EQ(orders[1].StatusMsg, "");
}

TEST(Replies, BankTransferSuccessStartsFalse) {
    // Unlike the numbers, this flag starts at a real value, so a reply that lacks the key counts
    // as a failed transfer.
    EXPECT_FALSE(BankTransferResult().success);
    // Gives the two similar keys different values, so a reader that mixed them up would be
    // noticed.
    BankTransferResult r = fromDoc<BankTransferResult>(
        BSONObj::fromJson(R"({"bankBrchID": "b1", "bankBranchID": "b2", "tradeAmount": 5})"));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.bankBrchID, "b1");
    EXPECT_EQ(r.bankBranchID, "b2");
    EXPECT_EQ(r.tradeAmount, 5.0);
    EXPECT_TRUE(fromDoc<BankTransferResult>(BSONObj::fromJson(R"({"success": true})")).success);
    // Bool members take only a BSON bool. A peer that sends 1 for true causes an exception,
    // although number members accept both ints and doubles.
    EXPECT_THROW(fromDoc<BankTransferResult>(BSONObj::fromJson(R"({"success": 1})")), bson::BSONException);
}

TEST(Replies, LoginParamCarriesItsPasswordAndAnEmptyAddressList) {
    LoginParam p;
    p.platformId = 1;
    p.userName = "8001";
    p.password = "pw";
    // Blank mode has no effect on this record, whereas it empties the password of CAccountInfo. A
    // login needs the password at the other end, so whoever logs or stores this document has to
    // remove it separately.
    BSONObj doc = toDoc(p, utils::Secrets::Blank);
    EXPECT_EQ(doc["password"].String(), "pw");
    // An empty list is written as an empty array and its key is not left out, so the layout stays
    // the same with or without addresses.
    EXPECT_EQ(doc["addresses"].type(), bson::Array);
    EXPECT_TRUE(doc["addresses"].Obj().isEmpty());
    p.addresses = {"tcp://127.0.0.1:1", "tcp://127.0.0.1:2"};
    // The addresses come back in the same order, since vectors compare element by element.
    EXPECT_EQ(fromDoc<LoginParam>(toDoc(p)).addresses, p.addresses);
}

TEST(Instruments, OnlyInstrumentIdGivenOthersUnset) {
    // Only one key is present; the others must neither throw nor turn into zeros.
    InstrumentDetail d = fromDoc<InstrumentDetail>(BSONObj::fromJson(R"({"InstrumentID": "cu2501"})"));
    EXPECT_EQ(d.InstrumentID, "cu2501");
    EXPECT_EQ(d.ExchangeID, "");
    // A multiplier that was not sent is the unset mark, so it must be checked before it is used in
    // a calculation.
    EXPECT_EQ(d.VolumeMultiple, utils::kUnsetInt);
    EXPECT_EQ(d.PriceTick, utils::kUnsetDouble);
    // Copying keeps the unset marks as they are, and the copy still equals its source because both
    // marks compare equal to themselves.
    InstrumentDetail copy = d;
    EXPECT_TRUE(copy == d);
    EXPECT_EQ(copy.LongMarginRatio, utils::kUnsetDouble);

    // Ints also read from doubles, as every record does.
    std::vector<InstrumentDetail> list;
    // Reads across the number types in both directions: 10.0 goes into an int member as 10, and
    // the integer 1 into a double member as 1.0. The assertion ends the test if the key was not
    // read, before list[0] is touched.
    ASSERT_TRUE(utils::readField(BSONObj::fromJson(R"({"l": [{"VolumeMultiple": 10.0, "PriceTick": 1}]})"), "l", list));
    EXPECT_EQ(list[0].VolumeMultiple, 10);
    EXPECT_EQ(list[0].PriceTick, 1.0);
    std::vector<ExchangeDetail> exchanges;
    ASSERT_TRUE(utils::readField(BSONObj::fromJson(R"({"l": [{"ExchangeID": "SHFE", "ExchangeProperty": 1}]})"), "l", exchanges));
    EXPECT_EQ(exchanges[0].ExchangeProperty, 1);
}

TEST(Reference, ProductAndExchangeStateStartValues) {
    CFtProductInfo p;
    // The product class starts at the general unset mark, while the exchange status below has
    // start values of its own. A check against kUnsetInt therefore works for the one and not for
    // the other.
    EXPECT_EQ(p.m_nProductClass, utils::kUnsetInt);
    EXPECT_EQ(p.m_strProductID, "");
    CFtExchangeStatus s;
    // Here -1 stands for a status not yet set, and the trading flag starts at 0, so a new exchange
    // counts as not trading.
    EXPECT_EQ(s.m_nStatus, -1);
    EXPECT_EQ(s.m_nIsTrading, 0);
    s.m_strExchangeID = "DCE";
    // Copies after a member was changed, so the check shows that the copy takes the current value
    // and not the start value.
    CFtExchangeStatus copy(s);
    EXPECT_EQ(copy.m_strExchangeID, "DCE");
}
