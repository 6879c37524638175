#include "records/OrderKeys.h"

#include <climits>

namespace zaduviriv {

namespace {

// The white space that atoi skips (that of the C locale, whatever the process's locale is).
bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void appendPart(std::string& out, const std::string& text) { out += text; }
void appendPart(std::string& out, int number) { out += std::to_string(number); }

// The parts joined by the key separator; numbers in plain decimal, texts as they stand.
template <class First, class... Rest>
std::string joinKey(const First& first, const Rest&... rest) {
    std::string out;
    appendPart(out, first);
    ((out += kKeySeparator, appendPart(out, rest)), ...);
    return out;
}

}  // namespace

int parseOrderRef(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulated as a negative number so that INT_MIN itself is reached without overflow.
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 - (text[i] - '0');
        if (value < INT_MIN) return negative ? INT_MIN : INT_MAX;
    }
    if (negative) return static_cast<int>(value);
    return value < -INT_MAX ? INT_MAX : static_cast<int>(-value);
}

OrderTag getOrderTag(const OrderDetail& order) {
    OrderTag tag;
    tag.frontId = order.FrontID;
    tag.sessionId = order.SessionID;
    tag.orderRef = parseOrderRef(order.OrderRef);
    tag.requestId = order.RequestID;
    tag.orderSysId = order.OrderSysID;
    return tag;
}

std::string makeKey(const OrderDetail& order) { return joinKey(order.RequestID, order.FrontID, order.SessionID); }

std::string makeKey(const DealDetail& deal) {
    return joinKey(deal.InstrumentID, deal.TradeDate, deal.TradeID, deal.Direction);
}

}  // namespace zaduviriv
