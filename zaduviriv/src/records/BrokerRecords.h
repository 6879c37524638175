// Public header of records.
// The records of the broker protocol, with the CTP field names as keys. CTP single-character
// codes (direction, offset flag, price type, order status, ...) are ints holding the character's
// code and travel as 32-bit integers; "CombOffsetFlag" and "CombHedgeFlag" are texts.
#pragma once

#include <string>
#include <vector>

#include "records/Record.h"

namespace zaduviriv {

// The fields of the "login" request, appended flat into its content. The password travels here
// on purpose: this is the one form whose point is to carry it.
#define KR_FIELDS_LoginParam(FIELD)            \
    FIELD(int, platformId)                     \
    FIELD(int, brokerId)                       \
    FIELD(int, accountType)                    \
    FIELD(std::string, userName)               \
    FIELD(std::string, password)               \
    FIELD(std::vector<std::string>, addresses) \
    FIELD(std::string, extra_info)

// The fields share the request's content with whatever else is put there, so a new name must not
// collide with another key. brokerId is a number here, while the BrokerID of the answer is a text,
// so comparing the two needs a conversion.
struct LoginParam {
    // The field list is the single place where members are named, and those names are also the
    // keys that travel; renaming a member therefore changes the protocol, not just the code.
    KR_RECORD(LoginParam, KR_FIELDS_LoginParam)
};

// The broker's answer to a login: trading day, session and the highest order reference.
#define KR_FIELDS_LoginResponse(FIELD) \
    FIELD(std::string, TradingDay)     \
    FIELD(std::string, LoginTime)      \
    FIELD(std::string, BrokerID)       \
    FIELD(std::string, UserID)         \
    FIELD(std::string, SystemName)     \
    FIELD(int, FrontID)                \
    FIELD(int, SessionID)              \
    FIELD(std::string, MaxOrderRef)    \
    FIELD(std::string, SHFETime)       \
    FIELD(std::string, DCETime)        \
    FIELD(std::string, CZCETime)       \
    FIELD(std::string, FFEXTime)

// FrontID and SessionID belong to this one login and mark the orders sent through it. MaxOrderRef
// is a text and must be turned into a number before counting on: after "41" the next free
// reference is 42. The four exchange times are separate because the exchanges' clocks can differ.
struct LoginResponse {
    KR_RECORD(LoginResponse, KR_FIELDS_LoginResponse)
};

// An order as the trading back end reports it (queryOrder items, order pushes).
#define KR_FIELDS_OrderDetail(FIELD)    \
    FIELD(std::string, BrokerID)        \
    FIELD(std::string, InstrumentID)    \
    FIELD(std::string, OrderRef)        \
    FIELD(std::string, AccountID)       \
    FIELD(int, OrderPriceType)          \
    FIELD(int, Direction)               \
    FIELD(std::string, CombOffsetFlag)  \
    FIELD(std::string, CombHedgeFlag)   \
    FIELD(double, LimitPrice)           \
    FIELD(int, VolumeTotalOriginal)     \
    FIELD(int, TimeCondition)           \
    FIELD(std::string, GTDDate)         \
    FIELD(int, VolumeCondition)         \
    FIELD(int, MinVolume)               \
    FIELD(double, StopPrice)            \
    FIELD(int, ForceCloseReason)        \
    FIELD(int, IsAutoSuspend)           \
    FIELD(std::string, BusinessUnit)    \
    FIELD(int, RequestID)               \
    FIELD(std::string, OrderLocalID)    \
    FIELD(std::string, ExchangeID)      \
    FIELD(std::string, ParticipantID)   \
    FIELD(std::string, ClientID)        \
    FIELD(std::string, ExchangeInstID)  \
    FIELD(std::string, TraderID)        \
    FIELD(int, InstallID)               \
    FIELD(int, OrderSubmitStatus)       \
    FIELD(int, NotifySequence)          \
    FIELD(std::string, TradingDay)      \
    FIELD(int, SettlementID)            \
    FIELD(std::string, OrderSysID)      \
    FIELD(int, OrderSource)             \
    FIELD(int, OrderStatus)             \
    FIELD(int, OrderType)               \
    FIELD(int, VolumeTraded)            \
    FIELD(int, VolumeTotal)             \
    FIELD(std::string, InsertDate)      \
    FIELD(std::string, InsertTime)      \
    FIELD(std::string, ActiveTime)      \
    FIELD(std::string, SuspendTime)     \
    FIELD(std::string, UpdateTime)      \
    FIELD(std::string, CancelTime)      \
    FIELD(std::string, ActiveTraderID)  \
    FIELD(std::string, ClearingPartID)  \
    FIELD(int, SequenceNo)              \
    FIELD(int, FrontID)                 \
    FIELD(int, SessionID)               \
    FIELD(std::string, UserProductInfo) \
    FIELD(std::string, StatusMsg)       \
    FIELD(int, UserForceClose)          \
    FIELD(std::string, ActiveUserID)    \
    FIELD(int, BrokerOrderSeq)          \
    FIELD(int, ErrorID)                 \
    FIELD(std::string, ErrorMsg)

// VolumeTotal is, in CTP's usage, what is still open and not the size of the order: 10 lots
// ordered with 4 traded give VolumeTotalOriginal 10, VolumeTraded 4 and VolumeTotal 6. Direction
// holds a character code, so a buy, '0', arrives as 48 and not as 0. FrontID, SessionID and
// OrderRef identify the order from the moment it is sent, whereas OrderSysID is there only once
// the exchange has assigned it.
struct OrderDetail {
    KR_RECORD(OrderDetail, KR_FIELDS_OrderDetail)
};

// The funds of an account (queryAccount).
#define KR_FIELDS_AccountDetail(FIELD)    \
    FIELD(double, PreMortgage)            \
    FIELD(double, PreCredit)              \
    FIELD(double, PreDeposit)             \
    FIELD(double, PreBalance)             \
    FIELD(double, PreMargin)              \
    FIELD(double, InterestBase)           \
    FIELD(double, Interest)               \
    FIELD(double, Deposit)                \
    FIELD(double, Withdraw)               \
    FIELD(double, FrozenMargin)           \
    FIELD(double, FrozenCash)             \
    FIELD(double, FrozenCommission)       \
    FIELD(double, CurrMargin)             \
    FIELD(double, CashIn)                 \
    FIELD(double, Commission)             \
    FIELD(double, CloseProfit)            \
    FIELD(double, PositionProfit)         \
    FIELD(double, Balance)                \
    FIELD(double, Available)              \
    FIELD(double, WithdrawQuota)          \
    FIELD(double, Reserve)                \
    FIELD(std::string, TradingDay)        \
    FIELD(int, SettlementID)              \
    FIELD(double, Credit)                 \
    FIELD(double, Mortgage)               \
    FIELD(double, ExchangeMargin)         \
    FIELD(double, DeliveryMargin)         \
    FIELD(double, ExchangeDeliveryMargin)

// Balance already contains the day's movements, so adding them again would count them twice. With
// PreBalance 100000, Deposit 5000, Withdraw 2000, CloseProfit 300, PositionProfit -100, Commission
// 50 and the credit and mortgage items at zero, CTP's Balance is 103150. Available is a separate
// figure, since margin and frozen amounts cannot be used for new orders.
struct AccountDetail {
    KR_RECORD(AccountDetail, KR_FIELDS_AccountDetail)
};

// A trade (queryBusiness items, trade pushes).
#define KR_FIELDS_DealDetail(FIELD)   \
    FIELD(std::string, BrokerID)      \
    FIELD(std::string, InstrumentID)  \
    FIELD(std::string, OrderRef)      \
    FIELD(std::string, AccountID)     \
    FIELD(std::string, ExchangeID)    \
    FIELD(std::string, TradeID)       \
    FIELD(int, Direction)             \
    FIELD(std::string, OrderSysID)    \
    FIELD(std::string, ParticipantID) \
    FIELD(std::string, ClientID)      \
    FIELD(int, TradingRole)           \
    FIELD(int, OffsetFlag)            \
    FIELD(int, HedgeFlag)             \
    FIELD(double, Price)              \
    FIELD(int, Volume)                \
    FIELD(std::string, TradeDate)     \
    FIELD(std::string, TradeTime)     \
    FIELD(int, TradeType)             \
    FIELD(int, PriceSource)           \
    FIELD(std::string, TraderID)      \
    FIELD(std::string, OrderLocalID)  \
    FIELD(std::string, BusinessUnit)  \
    FIELD(int, SequenceNo)            \
    FIELD(std::string, TradingDay)    \
    FIELD(int, SettlementID)          \
    FIELD(int, BrokerOrderSeq)        \
    FIELD(int, TradeSource)

// A trade carries no FrontID or SessionID, so OrderRef alone does not tie it to an order across
// sessions; ExchangeID with OrderSysID does. OffsetFlag and HedgeFlag are single codes held as
// ints here, while an order has them as the texts CombOffsetFlag and CombHedgeFlag, so the two
// forms cannot be compared directly.
struct DealDetail {
    KR_RECORD(DealDetail, KR_FIELDS_DealDetail)
};

// A position detail (queryPositionDetail items; also the stored "initPositions").
#define KR_FIELDS_PositionDetail(FIELD)  \
    FIELD(std::string, InstrumentID)     \
    FIELD(std::string, BrokerID)         \
    FIELD(int, HedgeFlag)                \
    FIELD(int, Direction)                \
    FIELD(std::string, OpenDate)         \
    FIELD(std::string, TradeID)          \
    FIELD(int, Volume)                   \
    FIELD(double, OpenPrice)             \
    FIELD(std::string, TradingDay)       \
    FIELD(int, SettlementID)             \
    FIELD(int, TradeType)                \
    FIELD(std::string, CombInstrumentID) \
    FIELD(std::string, ExchangeID)       \
    FIELD(double, CloseProfitByDate)     \
    FIELD(double, CloseProfitByTrade)    \
    FIELD(double, PositionProfitByDate)  \
    FIELD(double, PositionProfitByTrade) \
    FIELD(double, Margin)                \
    FIELD(double, ExchMargin)            \
    FIELD(double, MarginRateByMoney)     \
    FIELD(double, MarginRateByVolume)    \
    FIELD(double, LastSettlementPrice)   \
    FIELD(double, SettlementPrice)       \
    FIELD(int, CloseVolume)              \
    FIELD(double, CloseAmount)           \
    FIELD(double, PositionProfit)        \
    FIELD(double, FloatProfit)           \
    FIELD(double, CloseProfit)           \
    FIELD(double, OpenCost)              \
    FIELD(double, PositionCost)

// The ByDate and ByTrade profits differ in their starting price. For a long position held
// overnight with OpenPrice 3000, LastSettlementPrice 3050 and SettlementPrice 3080, the gain per
// unit is 30 by date and 80 by trade. PositionProfit, FloatProfit, CloseProfit, OpenCost and
// PositionCost come on top of CTP's own detail fields. Since this form is also stored, renaming a
// key affects saved positions as well as live answers.
struct PositionDetail {
    KR_RECORD(PositionDetail, KR_FIELDS_PositionDetail)
};

// The margin rates of an instrument.
#define KR_FIELDS_MarginRateDetail(FIELD)   \
    FIELD(std::string, InstrumentID)        \
    FIELD(int, HedgeFlag)                   \
    FIELD(double, LongMarginRatioByMoney)   \
    FIELD(double, LongMarginRatioByVolume)  \
    FIELD(double, ShortMarginRatioByMoney)  \
    FIELD(double, ShortMarginRatioByVolume) \
    FIELD(int, IsRelative)                  \
    FIELD(std::string, TradeDate)

// The ByMoney rate applies to the contract value and the ByVolume rate to the number of lots, and
// the two parts are added. Two lots at 4000 with a multiplier of 10 and rates of 0.1 and 0 need
// 8000. The multiplier is not in this record and has to come from elsewhere.
struct MarginRateDetail {
    KR_RECORD(MarginRateDetail, KR_FIELDS_MarginRateDetail)
};

// The commission rates of an instrument.
#define KR_FIELDS_CommissionRateDetail(FIELD) \
    FIELD(std::string, InstrumentID)          \
    FIELD(double, OpenRatioByMoney)           \
    FIELD(double, OpenRatioByVolume)          \
    FIELD(double, CloseRatioByMoney)          \
    FIELD(double, CloseRatioByVolume)         \
    FIELD(double, CloseTodayRatioByMoney)     \
    FIELD(double, CloseTodayRatioByVolume)    \
    FIELD(std::string, TradeDate)

// Fees add up the same way as margins: opening two lots worth 80000 at 0.0001 by money and 1.5 by
// volume costs 8 + 3 = 11. Closing a position opened the same day takes the CloseToday pair
// instead of the Close pair, so the open date must be known first.
struct CommissionRateDetail {
    KR_RECORD(CommissionRateDetail, KR_FIELDS_CommissionRateDetail)
};

// A bank that the account can transfer with.
#define KR_FIELDS_BankDetail(FIELD)  \
    FIELD(std::string, BankID)       \
    FIELD(std::string, BankBranchID) \
    FIELD(std::string, BankName)

// Both ids are texts, which keeps leading zeros; turning them into numbers would lose part of the
// code.
struct BankDetail {
    KR_RECORD(BankDetail, KR_FIELDS_BankDetail)
};

// The balance of a bank account.
#define KR_FIELDS_BankAmountDetail(FIELD) \
    FIELD(std::string, BankAccount)       \
    FIELD(double, UseAmount)              \
    FIELD(double, FetchAmount)

// UseAmount is what can be used and FetchAmount what can be withdrawn, so they may differ. The
// record names no bank, only the bank account, so whoever asks must remember which bank was meant.
struct BankAmountDetail {
    KR_RECORD(BankAmountDetail, KR_FIELDS_BankAmountDetail)
};

// The outcome of a bank transfer (push). "bankBrchID" and "bankBranchID" are two members.
#define KR_FIELDS_BankTransferResult(FIELD) \
    FIELD(bool, success, false)             \
    FIELD(std::string, bankID)              \
    FIELD(std::string, bankBrchID)          \
    FIELD(std::string, bankAccount)         \
    FIELD(std::string, bankBranchID)        \
    FIELD(int, transDirect)                 \
    FIELD(std::string, directDesp)          \
    FIELD(double, tradeAmount)              \
    FIELD(double, custFee)                  \
    FIELD(int, errorID)

// The keys begin with a lower-case letter, so the error code is errorID here but ErrorID in
// ErrorResponse, and a lookup has to use the right spelling.
struct BankTransferResult {
    KR_RECORD(BankTransferResult, KR_FIELDS_BankTransferResult)
};

// One piece of a settlement statement.
#define KR_FIELDS_SettlementDetail(FIELD) \
    FIELD(std::string, TradingDay)        \
    FIELD(int, SettlementID)              \
    FIELD(std::string, BrokerID)          \
    FIELD(std::string, InvestorID)        \
    FIELD(int, SequenceNo)                \
    FIELD(std::string, Content)

// A statement can be longer than one piece. Its text is the Content of the pieces with the same
// TradingDay and SettlementID, joined by rising SequenceNo.
struct SettlementDetail {
    KR_RECORD(SettlementDetail, KR_FIELDS_SettlementDetail)
};

// The investor behind an account (queryInvestor); the name is the one peers use.
#define KR_FIELDS_InverstorDetail(FIELD) \
    FIELD(std::string, InvestorID)       \
    FIELD(std::string, BrokerID)         \
    FIELD(std::string, InvestorGroupID)  \
    FIELD(std::string, InvestorName)     \
    FIELD(std::string, IdentifiedCardNo) \
    FIELD(int, IsActive)                 \
    FIELD(std::string, Telephone)        \
    FIELD(std::string, Address)          \
    FIELD(std::string, OpenDate)         \
    FIELD(std::string, Mobile)           \
    FIELD(std::string, sCommModelID)

// The card and telephone numbers are texts, since they may hold leading zeros or letters. The odd
// spelling of sCommModelID has to stay, because it is the key.
struct InverstorDetail {
    KR_RECORD(InverstorDetail, KR_FIELDS_InverstorDetail)
};

// The answer to a password change.
#define KR_FIELDS_ErrorResponse(FIELD) \
    FIELD(int, ErrorID)                \
    FIELD(std::string, ErrorMsg)

// An ErrorID of 0 means success in CTP, so test the number and not whether ErrorMsg is empty.
struct ErrorResponse {
    KR_RECORD(ErrorResponse, KR_FIELDS_ErrorResponse)
};

// A change of an instrument's trading status (push).
#define KR_FIELDS_InstrumentStatusDetail(FIELD) \
    FIELD(std::string, ExchangeID)              \
    FIELD(std::string, ExchangeInstID)          \
    FIELD(std::string, SettlementGroupID)       \
    FIELD(std::string, InstrumentID)            \
    FIELD(int, InstrumentStatus)                \
    FIELD(int, TradingSegmentSN)                \
    FIELD(std::string, EnterTime)               \
    FIELD(int, EnterReason)

// InstrumentStatus and EnterReason hold character codes, so continuous trading, '2', arrives as
// 50; TradingSegmentSN is a plain number.
struct InstrumentStatusDetail {
    KR_RECORD(InstrumentStatusDetail, KR_FIELDS_InstrumentStatusDetail)
};

// A notice from the broker (push).
#define KR_FIELDS_TradingNoticeDetail(FIELD) \
    FIELD(std::string, BrokerID)             \
    FIELD(std::string, InvestorID)           \
    FIELD(std::string, SendTime)             \
    FIELD(std::string, FieldContent)         \
    FIELD(int, SequenceSeries)               \
    FIELD(int, SequenceNo)

// SequenceNo counts within its SequenceSeries, so comparing two notices by SequenceNo alone is
// meaningful only inside one series.
struct TradingNoticeDetail {
    KR_RECORD(TradingNoticeDetail, KR_FIELDS_TradingNoticeDetail)
};

// The service's identity of one of its orders; unlike OrderDetail its order reference is a number.
#define KR_FIELDS_OrderTag(FIELD)  \
    FIELD(int, frontId)            \
    FIELD(int, sessionId)          \
    FIELD(int, orderRef)           \
    FIELD(int, requestId)          \
    FIELD(std::string, orderSysId)

// To match an OrderDetail, convert its OrderRef text to a number first, as CTP may pad it with
// blanks, and compare the front and session too, because references repeat between sessions.
struct OrderTag {
    KR_RECORD(OrderTag, KR_FIELDS_OrderTag)
};

}  // namespace zaduviriv
