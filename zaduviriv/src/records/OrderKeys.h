// The identities of the account books' records: the order tag and its ordering, the key texts of
// orders, deals and positions, and the conversions of broker records into the service's own.
// Everything here is a pure function of its arguments; the caller holds the lock of the book.
#pragma once

#include <string>
#include <tuple>

#include "records/AccountInfo.h"
#include "records/BrokerRecords.h"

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

// "RequestID____FrontID____SessionID".
std::string makeKey(const OrderDetail& order);
// "InstrumentID____TradeDate____TradeID____Direction" (the direction as its character code).
std::string makeKey(const DealDetail& deal);

}  // namespace zaduviriv
