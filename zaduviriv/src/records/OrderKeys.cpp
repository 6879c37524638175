/*
 * Copies broker orders, deals, positions and account amounts into the service's records and builds
 * the text keys that identify them. The macro lists name the members once, and small per-member
 * macros expand them into assignments in either direction or into zeroing. A conversion copies the
 * members first, then the account, and last joins the account key with makeKey of the filled
 * record, so the tag key depends on that order. Order tags are built separately, with the order
 * reference parsed to a number.
 */
#include "records/OrderKeys.h"

#include <climits>

// The members that the conversions carry, as (type letter of the service member, broker field
// name): the service member is "m_", the letter and the name.
#define KR_ORDER_MEMBERS(X)                                                                        \
    X(str, InstrumentID) X(str, OrderRef) X(str, AccountID) X(n, OrderPriceType) X(n, Direction)   \
    X(str, CombOffsetFlag) X(str, CombHedgeFlag) X(d, LimitPrice) X(n, VolumeTotalOriginal)        \
    X(n, TimeCondition) X(str, GTDDate) X(n, VolumeCondition) X(n, MinVolume) X(d, StopPrice)      \
    X(n, ForceCloseReason) X(n, IsAutoSuspend) X(str, BusinessUnit) X(n, RequestID)                \
    X(str, OrderLocalID) X(str, ExchangeID) X(str, ParticipantID) X(str, ClientID)                 \
    X(str, ExchangeInstID) X(str, TraderID) X(n, InstallID) X(n, OrderSubmitStatus)                \
    X(n, NotifySequence) X(str, TradingDay) X(n, SettlementID) X(str, OrderSysID)                  \
    X(n, OrderSource) X(n, OrderStatus) X(e, OrderType) X(n, VolumeTraded) X(n, VolumeTotal)       \
    X(str, InsertDate) X(str, InsertTime) X(str, ActiveTime) X(str, SuspendTime)                   \
    X(str, UpdateTime) X(str, CancelTime) X(str, ActiveTraderID) X(str, ClearingPartID)            \
    X(n, SequenceNo) X(n, FrontID) X(n, SessionID) X(str, UserProductInfo) X(str, StatusMsg)       \
    X(n, UserForceClose) X(str, ActiveUserID) X(n, BrokerOrderSeq) X(n, ErrorID)                   \
    X(str, ErrorMsg)

// Unlike the order list, this one carries BrokerID. A name added here must exist on both sides, as
// the bare name and with its prefix.
#define KR_DEAL_MEMBERS(X)                                                                         \
    X(str, BrokerID) X(str, InstrumentID) X(str, OrderRef) X(str, AccountID) X(str, ExchangeID)    \
    X(str, TradeID) X(n, Direction) X(str, OrderSysID) X(str, ParticipantID) X(str, ClientID)      \
    X(n, TradingRole) X(n, OffsetFlag) X(n, HedgeFlag) X(d, Price) X(n, Volume)                    \
    X(str, TradeDate) X(str, TradeTime) X(n, TradeType) X(n, PriceSource) X(str, TraderID)         \
    X(str, OrderLocalID) X(str, BusinessUnit) X(n, SequenceNo) X(str, TradingDay)                  \
    X(n, SettlementID) X(n, BrokerOrderSeq) X(n, TradeSource)

// Expanded in both directions, by convertPositionDetail and toPositionDetail, so each pair of
// members must be assignable both ways.
#define KR_POSITION_MEMBERS(X)                                                                     \
    X(str, InstrumentID) X(str, BrokerID) X(n, HedgeFlag) X(n, Direction) X(str, OpenDate)         \
    X(str, TradeID) X(n, Volume) X(d, OpenPrice) X(str, TradingDay) X(n, SettlementID)             \
    X(n, TradeType) X(str, CombInstrumentID) X(str, ExchangeID) X(d, CloseProfitByDate)            \
    X(d, CloseProfitByTrade) X(d, PositionProfitByDate) X(d, PositionProfitByTrade) X(d, Margin)   \
    X(d, ExchMargin) X(d, MarginRateByMoney) X(d, MarginRateByVolume) X(d, LastSettlementPrice)    \
    X(d, SettlementPrice) X(n, CloseVolume) X(d, CloseAmount) X(d, PositionProfit)                 \
    X(d, FloatProfit) X(d, CloseProfit) X(d, OpenCost) X(d, PositionCost)

// The broker's amounts of an account (all doubles): the 21 from "PreMortgage" to "Reserve" and
// the 5 from "Credit" to "ExchangeDeliveryMargin".
#define KR_ACCOUNT_AMOUNTS(X)                                                                      \
    X(d, PreMortgage) X(d, PreCredit) X(d, PreDeposit) X(d, PreBalance) X(d, PreMargin)            \
    X(d, InterestBase) X(d, Interest) X(d, Deposit) X(d, Withdraw) X(d, FrozenMargin)              \
    X(d, FrozenCash) X(d, FrozenCommission) X(d, CurrMargin) X(d, CashIn) X(d, Commission)         \
    X(d, CloseProfit) X(d, PositionProfit) X(d, Balance) X(d, Available) X(d, WithdrawQuota)       \
    X(d, Reserve) X(d, Credit) X(d, Mortgage) X(d, ExchangeMargin) X(d, DeliveryMargin)            \
    X(d, ExchangeDeliveryMargin)

// These three work only where the locals are called to and from. For example, (str, OrderRef)
// becomes to.m_strOrderRef = from.OrderRef here.
#define KR_TO_SERVICE(P, NAME) to.m_##P##NAME = from.NAME;
#define KR_TO_BROKER(P, NAME) to.NAME = from.m_##P##NAME;
#define KR_TO_ZERO(P, NAME) to.m_##P##NAME = 0;

namespace zaduviriv {

namespace {

// The white space that atoi skips (that of the C locale, whatever the process's locale is).
bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The overloads let joinKey mix text and numbers; a number is written in plain decimal, so an
// unset int appears as 2147483647.
void appendPart(std::string& out, const std::string& text) { out += text; }
void appendPart(std::string& out, int number) { out += std::to_string(number); }

// The parts joined by the key separator.
template <class First, class... Rest>
std::string joinKey(const First& first, const Rest&... rest) {
    // The first part goes in without a separator and each later one is preceded by it, so an empty
    // part still keeps its place between two separators.
    std::string out;
    appendPart(out, first);
    ((out += kKeySeparator, appendPart(out, rest)), ...);
    return out;
}

OrderTag makeTag(int frontId, int sessionId, const std::string& orderRef, int requestId,
                 const std::string& orderSysId) {
    OrderTag tag;
    tag.frontId = frontId;
    tag.sessionId = sessionId;
    // The reference is kept as a number, so padding does not matter: "  12" and "0012" give the
    // same tag value.
    tag.orderRef = parseOrderRef(orderRef);
    tag.requestId = requestId;
    tag.orderSysId = orderSysId;
    return tag;
}

}  // namespace

// Reads like atoi but saturates at the int range. Parsing stops at the first character that is not
// a digit, so " -12x" gives -12, while empty text or a lone sign gives 0.
int parseOrderRef(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    bool negative = false;
    // The index moves past either sign, but only one is taken: in "--5" the second minus ends the
    // number and the result is 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulated as a negative number so that INT_MIN itself is reached without overflow.
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 - (text[i] - '0');
        // Leaving as soon as the range is passed keeps value small enough that the next
        // multiplication cannot overflow, however long the digits run.
        if (value < INT_MIN) return negative ? INT_MIN : INT_MAX;
    }
    if (negative) return static_cast<int>(value);
    // "2147483648" reaches exactly INT_MIN, which passes the check in the loop but has no positive
    // int counterpart, so it is capped here to INT_MAX.
    return value < -INT_MAX ? INT_MAX : static_cast<int>(-value);
}

OrderTag getOrderTag(const OrderDetail& order) {
    return makeTag(order.FrontID, order.SessionID, order.OrderRef, order.RequestID, order.OrderSysID);
}

OrderTag getOrderTag(const CFtOrderDetail& order) {
    return makeTag(order.m_nFrontID, order.m_nSessionID, order.m_strOrderRef, order.m_nRequestID,
                   order.m_strOrderSysID);
}

// OrderSysID and OrderRef are not part of the key, so a change in either leaves it the same. The
// overload for the service record must use the same three parts in the same order for both forms
// to match.
std::string makeKey(const OrderDetail& order) { return joinKey(order.RequestID, order.FrontID, order.SessionID); }

std::string makeKey(const CFtOrderDetail& order) {
    return joinKey(order.m_nRequestID, order.m_nFrontID, order.m_nSessionID);
}

// Direction is a part of its own, so two deals that share instrument, date and trade id but differ
// in direction get different keys.
std::string makeKey(const DealDetail& deal) {
    return joinKey(deal.InstrumentID, deal.TradeDate, deal.TradeID, deal.Direction);
}

std::string makeKey(const CFtDealDetail& deal) {
    return joinKey(deal.m_strInstrumentID, deal.m_strTradeDate, deal.m_strTradeID, deal.m_nDirection);
}

// Uses the open date where the deal key uses the trade date, with the other parts in the same
// order.
std::string makeKey(const CFtPositionDetail& position) {
    return joinKey(position.m_strInstrumentID, position.m_strOpenDate, position.m_strTradeID, position.m_nDirection);
}

// Leaves out trade id, date and account, so all deals with the same instrument, direction and
// offset flag share one key; a caller that mixes accounts must separate them itself.
std::string makeDealStaticsKey(const CFtDealDetail& deal) {
    return joinKey(deal.m_strInstrumentID, deal.m_nDirection, deal.m_nOffsetFlag);
}

// The instrument id and direction must already be set in statics, because the key is read from
// them. No trade or date enters it, so there is one key per account, instrument and direction.
void initPositionStaticsKey(CFtPositionStatics& statics, const CAccountInfo& account) {
    statics.m_accountInfo = account;
    statics.m_strTagKey = joinKey(account.toKey(), statics.m_strInstrumentID, statics.m_nDirection);
}

void convertOrderDetail(const OrderDetail& from, CFtOrderDetail& to, const CAccountInfo& account) {
    KR_ORDER_MEMBERS(KR_TO_SERVICE)
    to.m_accountInfo = account;
    // Must follow the member copy: makeKey(to) reads the request, front and session just written,
    // and earlier it would give the key of the record's previous content.
    to.m_strTagKey = joinKey(account.toKey(), makeKey(to));
}

void convertDealDetail(const DealDetail& from, CFtDealDetail& to, const CAccountInfo& account) {
    KR_DEAL_MEMBERS(KR_TO_SERVICE)
    to.m_accountInfo = account;
    to.m_strTagKey = joinKey(account.toKey(), makeKey(to));
}

void convertPositionDetail(const PositionDetail& from, CFtPositionDetail& to, const CAccountInfo& account) {
    KR_POSITION_MEMBERS(KR_TO_SERVICE)
    to.m_accountInfo = account;
    // makeKey(to) starts with the instrument id too, so it stands twice in this key; code that
    // rebuilds the key elsewhere has to repeat it.
    to.m_strTagKey = joinKey(account.toKey(), from.InstrumentID, makeKey(to));
}

// Overwrites the listed amounts, trading day, settlement id and account, and leaves anything else
// in the record alone; no tag key is built here.
void setAccountDetailAmounts(CFtAccountDetail& to, const AccountDetail& from, const CAccountInfo& info) {
    KR_ACCOUNT_AMOUNTS(KR_TO_SERVICE)
    to.m_strTradingDay = from.TradingDay;
    to.m_nSettlementID = from.SettlementID;
    to.m_accountInfo = info;
}

// The account and the tag key are not in the member list, so they are lost on the way back. Unset
// values are copied as they stand.
PositionDetail toPositionDetail(const CFtPositionDetail& from) {
    PositionDetail to;
    KR_POSITION_MEMBERS(KR_TO_BROKER)
    return to;
}

// Sets 0 and not the unset value, so the amounts can be added to at once. Trading day and account
// stay.
void clearAmounts(CFtAccountDetail& to) {
    KR_ACCOUNT_AMOUNTS(KR_TO_ZERO)
    to.m_nSettlementID = 0;
}

// The account, instrument, direction and tag key stay, so the record keeps its identity while its
// figures restart from 0. The members are named one by one, so a new figure needs its own line to
// be reset.
void clearAmounts(CFtPositionStatics& statics) {
    statics.m_nTodayPosition = 0;
    statics.m_nTodayTaskCloseFrozen = 0;
    statics.m_nTodayCloseFrozen = 0;
    statics.m_dTodayOpenCost = 0;
    statics.m_dTodayPositionCost = 0;
    statics.m_dTodayAvgPrice = 0;
    statics.m_dTodayPositionProfit = 0;
    statics.m_dTodayFloatProfit = 0;
    statics.m_dTodayOpenPrice = 0;
    statics.m_nHistoryPosition = 0;
    statics.m_nHistoryTaskCloseFrozen = 0;
    statics.m_nHistoryCloseFrozen = 0;
    statics.m_dHistoryOpenCost = 0;
    statics.m_dHistoryPositionCost = 0;
    statics.m_dHistoryAvgPrice = 0;
    statics.m_dHistoryPositionProfit = 0;
    statics.m_dHistoryFloatProfit = 0;
    statics.m_dHistoryOpenPrice = 0;
    statics.m_dMargin = 0;
    statics.m_dClostFloat = 0;
    statics.m_nOpenTimes = 0;
    statics.m_nOpenVolume = 0;
    statics.m_nCancelTimes = 0;
}

}  // namespace zaduviriv
