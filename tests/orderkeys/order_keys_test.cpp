// Order tags and their ordering, the key texts of the books' records, and the conversions of
// broker records into service records.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <vector>

#include "records/OrderKeys.h"

using namespace zaduviriv;

namespace {

// The defaults let the ordering tests name only front, session and reference; request id and
// system id are filled in where a test needs them.
OrderTag tag(int front, int session, int ref, int request = 0, const std::string& sysId = "") {
    OrderTag t;
    t.frontId = front;
    t.sessionId = session;
    t.orderRef = ref;
    t.requestId = request;
    t.orderSysId = sysId;
    return t;
}

}  // namespace

TEST(OrderRef, ReadsAsAtoiAndSaturatesBeyondTheIntRange) {
    struct Case {
        const char* text;
        int value;
    };
    // Reading skips leading white space, takes one sign directly followed by digits, and stops at
    // the first other character: "1 2" gives 1, while " + 5" gives 0 because a space follows the
    // sign. Text without a number gives 0 and not an error.
    const Case cases[] = {
        {"42", 42},
        {"   42", 42},  // broker references are right-aligned with spaces
        {"\t\n\v\f\r42", 42},
        {"+7", 7},
        {"-7", -7},
        {"000012", 12},
        {"12abc", 12},
        {"1 2", 1},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {" + 5", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", INT_MAX},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999", INT_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(parseOrderRef(c.text), c.value) << '"' << c.text << '"';
}

// Each neighbouring pair differs in the field under test: session -3 precedes 2 although its
// reference 9 is larger than -4, and front -1 comes first, which an unsigned comparison would put
// last.
TEST(OrderTagOrder, FrontThenSessionThenReferenceAsSignedInts) {
    // Listed in the expected order; inserted reversed.
    const std::vector<OrderTag> sorted = {
        tag(-1, 5, 5), tag(0, -3, 9), tag(0, 2, -4), tag(0, 2, 0), tag(0, 2, 7), tag(0, 2, INT_MAX),
        tag(0, INT_MAX, 1), tag(1, 0, 0), tag(INT_MAX, 0, 0),
    };
    std::set<OrderTag> tags(sorted.rbegin(), sorted.rend());
    // Equal sizes prove that no two tags compare as equal, and keep the iterator below within the
    // set.
    ASSERT_EQ(tags.size(), sorted.size());
    auto it = tags.begin();
    for (const OrderTag& t : sorted) {
        EXPECT_TRUE(isSameOrder(*it, t)) << t.frontId << "/" << t.sessionId << "/" << t.orderRef;
        ++it;
    }
}

TEST(OrderTagOrder, RequestIdAndOrderSysIdTakeNoPart) {
    std::set<OrderTag> tags;
    EXPECT_TRUE(tags.insert(tag(1, 778, 12, 3, "  100")).second);
    // Same front, session and reference make this a duplicate, whatever the other two fields hold.
    EXPECT_FALSE(tags.insert(tag(1, 778, 12, 4, "  200")).second);
    EXPECT_FALSE(tags.insert(tag(1, 778, 12)).second);
    EXPECT_TRUE(tags.insert(tag(1, 778, 13, 3, "  100")).second);
    EXPECT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags.begin()->requestId, 3);  // the first entry stays
    EXPECT_EQ(tags.count(tag(1, 778, 12, 99, "x")), 1u);
}

TEST(OrderTags, BrokerOrderGivesItsTag) {
    OrderDetail order;
    order.FrontID = 1;
    order.SessionID = -778;
    order.RequestID = 12;
    order.OrderRef = "          42";
    order.OrderSysID = "   9001";
    OrderTag t = getOrderTag(order);
    EXPECT_EQ(t.frontId, 1);
    EXPECT_EQ(t.sessionId, -778);
    EXPECT_EQ(t.orderRef, 42);
    EXPECT_EQ(t.requestId, 12);
    // The system id keeps its padding, unlike the reference, which becomes a number.
    EXPECT_EQ(t.orderSysId, "   9001");

    order.OrderRef = "ABC";
    EXPECT_EQ(getOrderTag(order).orderRef, 0);
    // An order without any of the numbers keeps them unset.
    OrderTag fresh = getOrderTag(OrderDetail());
    // INT_MAX marks an unset number; the reference is parsed from text, so an empty one gives 0
    // instead.
    EXPECT_EQ(fresh.frontId, INT_MAX);
    EXPECT_EQ(fresh.sessionId, INT_MAX);
    EXPECT_EQ(fresh.requestId, INT_MAX);
    EXPECT_EQ(fresh.orderRef, 0);
}

TEST(KeyTexts, BrokerOrdersAndDeals) {
    OrderDetail order;
    order.RequestID = 12;
    order.FrontID = 1;
    order.SessionID = 778;
    EXPECT_EQ(makeKey(order), "12____1____778");
    order.SessionID = -778;
    order.FrontID = 0;
    EXPECT_EQ(makeKey(order), "12____0____-778");
    OrderDetail noRequest;
    noRequest.FrontID = 1;
    noRequest.SessionID = 778;
    // An unset request id is not left out: its INT_MAX goes into the key as digits.
    EXPECT_EQ(makeKey(noRequest), "2147483647____1____778");

    DealDetail deal;
    deal.InstrumentID = " IF2406 ";
    deal.TradeDate = "20240603";
    deal.TradeID = "      1234";
    deal.Direction = '1';
    // Direction is written as its character code, so '1' becomes 49, and the padding of the texts
    // stays part of the key.
    EXPECT_EQ(makeKey(deal), " IF2406 ____20240603____      1234____49");
    deal.Direction = '0';
    EXPECT_EQ(makeKey(deal), " IF2406 ____20240603____      1234____48");
    // Three empty texts still leave their three separators of four underscores, followed by the
    // unset direction.
    EXPECT_EQ(makeKey(DealDetail()), "____________2147483647");
}
