// Public header of records.
// The identities of the account books' records: the order tag and its ordering, the key texts of
// orders, deals, positions and statistics, and the conversions between the broker's
// records and the service's own. All are pure functions of their arguments; the caller holds the
// lock of the book the records belong to.
//
// Keys join their parts with "____"; numbers stand in plain decimal (an unset int as 2147483647,
// a CTP code as its character's code: buy 48, sell 49); texts stand as they are, blanks included.
#pragma once

#include <string>
#include <tuple>

#include "records/AccountInfo.h"
#include "records/BrokerRecords.h"
#include "records/TaskRecords.h"
#include "records/TradeRecords.h"

namespace zaduviriv {

// Tags are one order when front, session and order reference agree; the request id and the
// exchange's order id take no part, so a std::set<OrderTag> holds each order once.
inline bool operator<(const OrderTag& a, const OrderTag& b) {
    return std::tie(a.frontId, a.sessionId, a.orderRef) < std::tie(b.frontId, b.sessionId, b.orderRef);
}

// Front, session and order reference agree (the ordering's equivalence, unlike OrderTag::==).
inline bool isSameOrder(const OrderTag& a, const OrderTag& b) { return !(a < b) && !(b < a); }

// The decimal value of an order reference ("OrderRef", "MaxOrderRef"), read as atoi reads it:
// leading white space skipped, an optional sign, the digits up to the first other character, 0
// without digits. A number beyond the int range saturates to INT_MAX or INT_MIN.
int parseOrderRef(const std::string& text);

OrderTag getOrderTag(const OrderDetail& order);
OrderTag getOrderTag(const CFtOrderDetail& order);

// Orders: request id, front id, session id.
std::string makeKey(const OrderDetail& order);
std::string makeKey(const CFtOrderDetail& order);
// Deals: instrument id, trade date, trade id, direction.
std::string makeKey(const DealDetail& deal);
std::string makeKey(const CFtDealDetail& deal);
// Positions: instrument id, open date, trade id, direction.
std::string makeKey(const CFtPositionDetail& position);
// Deal statistics: instrument id, direction, offset flag (no account).
std::string makeDealStaticsKey(const CFtDealDetail& deal);

// Sets the account and the tag key: account key, instrument id, direction.
void initPositionStaticsKey(CFtPositionStatics& statics, const CAccountInfo& account);

// The conversions copy each member of the broker record into the service member of the same
// name and kind ("LimitPrice" into m_dLimitPrice, "OrderType" into m_eOrderType), then set the
// account and the tag key (account key and the record's key). Members they do not name keep
// their values: of orders "BrokerID" is not copied and m_nContingentCondition,
// m_strRelativeOrderSysID and m_nTaskId stay; of deals m_strExchangeInstID, m_strClearingPartID,
// m_dComssion, m_dTradeAmount, m_dCloseProfit and m_nTaskId stay; of positions
// m_dInstrumentValue stays, and the tag key holds the instrument id twice (account key,
// instrument id, position key).
void convertOrderDetail(const OrderDetail& order, CFtOrderDetail& out, const CAccountInfo& account);
void convertDealDetail(const DealDetail& deal, CFtDealDetail& out, const CAccountInfo& account);
void convertPositionDetail(const PositionDetail& position, CFtPositionDetail& out, const CAccountInfo& account);

// Copies the broker's amounts, trading day and settlement id and sets the account; the tag key
// and the service's own members (task frozen amounts, risk, net value, ...) stay.
void setAccountDetailAmounts(CFtAccountDetail& out, const AccountDetail& account, const CAccountInfo& info);

// The broker form of a position (the books' stored initial positions): the members that
// convertPositionDetail fills, copied back; the rest of a fresh PositionDetail stays unset.
PositionDetail toPositionDetail(const CFtPositionDetail& position);

// The broker's amounts and the settlement id to 0; the trading day and the service's own members
// stay.
void clearAmounts(CFtAccountDetail& account);
// Position and cost figures of both blocks, margin, close float and the open and cancel counts
// to 0; the task open freeze, today's and the history value and the identity stay.
void clearAmounts(CFtPositionStatics& statics);

}  // namespace zaduviriv
