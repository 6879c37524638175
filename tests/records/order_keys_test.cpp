// Order tags and their ordering, the key texts of the books' records, and the conversions of
// broker records into service records.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <set>
#include <vector>

#include "RecordKit.h"
#include "records/OrderKeys.h"

using namespace zaduviriv;

namespace {

// Builds a tag from its ordering members first. The request id and system id have defaults because
// many cases here depend on front, session and reference alone.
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

// The result has no separate error value: text without a leading number gives 0, just like a real
// reference of 0, so a caller cannot tell the two apart.
TEST(OrderRef, ReadsAsAtoiAndSaturatesBeyondTheIntRange) {
    struct Case {
        const char* text;
        int value;
    };
    // Reading stops at the first character that is no digit, so "12abc" gives 12 and "1 2" gives
    // 1. A sign must stand directly before a digit, hence 0 for " + 5". One step past either
    // limit, 2147483648 or -2147483649, sticks to that limit and does not wrap.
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
    // The quotes in the message make leading blanks and the empty text visible when a case fails.
    for (const Case& c : cases) EXPECT_EQ(parseOrderRef(c.text), c.value) << '"' << c.text << '"';
}

// Front -1 comes first although its session 5 is above the -3 of the next tag: a later member
// counts only when the earlier ones are equal. Negative values must sort below 0, which an
// unsigned comparison would break.
TEST(OrderTagOrder, FrontThenSessionThenReferenceAsSignedInts) {
    // Listed in the expected order; inserted reversed.
    const std::vector<OrderTag> sorted = {
        tag(-1, 5, 5), tag(0, -3, 9), tag(0, 2, -4), tag(0, 2, 0), tag(0, 2, 7), tag(0, 2, INT_MAX),
        tag(0, INT_MAX, 1), tag(1, 0, 0), tag(INT_MAX, 0, 0),
    };
    std::set<OrderTag> tags(sorted.rbegin(), sorted.rend());
    // A set drops entries that compare equal, so the full size shows that the ordering tells these
    // tags apart before their order is checked.
    ASSERT_EQ(tags.size(), sorted.size());
    auto it = tags.begin();
    for (const OrderTag& t : sorted) {
        EXPECT_TRUE(isSameOrder(*it, t)) << t.frontId << "/" << t.sessionId << "/" << t.orderRef;
        ++it;
    }
}

TEST(OrderTagOrder, RequestIdAndOrderSysIdTakeNoPart) {
    std::set<OrderTag> tags;
    // Inserts into a set keyed by front, session and reference. The next two tags share 1, 778 and
    // 12 and are refused; reference 13 makes a new entry even with the same request and system
    // ids. To update those ids, the stored entry has to be replaced, not inserted again.
    EXPECT_TRUE(tags.insert(tag(1, 778, 12, 3, "  100")).second);
    EXPECT_FALSE(tags.insert(tag(1, 778, 12, 4, "  200")).second);
    EXPECT_FALSE(tags.insert(tag(1, 778, 12)).second);
    EXPECT_TRUE(tags.insert(tag(1, 778, 13, 3, "  100")).second);
    EXPECT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags.begin()->requestId, 3);  // the first entry stays
    // Lookup uses the same ordering, so an order can be found by its three numbers with any
    // request id or system id in the tag.
    EXPECT_EQ(tags.count(tag(1, 778, 12, 99, "x")), 1u);
}

TEST(OrderTags, BrokerOrderGivesItsTag) {
    OrderDetail order;
    order.FrontID = 1;
    order.SessionID = -778;
    order.RequestID = 12;
    order.OrderRef = "          42";
    order.OrderSysID = "   9001";
    // The reference is parsed from its padded text to the int 42, while the system id is copied as
    // text with its leading blanks. Comparing system ids must therefore allow for the padding.
    OrderTag t = getOrderTag(order);
    EXPECT_EQ(t.frontId, 1);
    EXPECT_EQ(t.sessionId, -778);
    EXPECT_EQ(t.orderRef, 42);
    EXPECT_EQ(t.requestId, 12);
    EXPECT_EQ(t.orderSysId, "   9001");

    order.OrderRef = "ABC";
    EXPECT_EQ(getOrderTag(order).orderRef, 0);
    // An order without any of the numbers keeps them unset.
    OrderTag fresh = getOrderTag(OrderDetail());
    // The numbers of an empty order are carried over as the unset value, which equals INT_MAX. The
    // reference below differs: it is parsed from an empty text and so becomes 0, not unset.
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
    // The key joins request, front and session with four underscores. The order reference takes no
    // part, so two orders that differ in it alone would get the same key.
    EXPECT_EQ(makeKey(order), "12____1____778");
    order.SessionID = -778;
    order.FrontID = 0;
    EXPECT_EQ(makeKey(order), "12____0____-778");
    OrderDetail noRequest;
    noRequest.FrontID = 1;
    noRequest.SessionID = 778;
    // An unset request id is written as its number and not left out, so the key keeps its three
    // parts.
    EXPECT_EQ(makeKey(noRequest), "2147483647____1____778");

    DealDetail deal;
    deal.InstrumentID = " IF2406 ";
    deal.TradeDate = "20240603";
    deal.TradeID = "      1234";
    deal.Direction = '1';
    // The direction character stands as its numeric code, '1' as 49 and '0' as 48. Texts enter
    // with their blanks, so a trimmed instrument or trade id would make a different key.
    EXPECT_EQ(makeKey(deal), " IF2406 ____20240603____      1234____49");
    deal.Direction = '0';
    EXPECT_EQ(makeKey(deal), " IF2406 ____20240603____      1234____48");
    // Three empty texts still leave their three separators, which gives the twelve underscores
    // before the unset direction.
    EXPECT_EQ(makeKey(DealDetail()), "____________2147483647");
}

namespace {

// The key parts of this account have different values, so a missing or swapped part shows up in
// the expected keys.
CAccountInfo account() {
    CAccountInfo a;
    a.m_nPlatformID = 1;
    a.m_nBrokerID = 2;
    a.m_nAccountType = 3;
    a.m_strAccountID = "8001";
    a.m_strPassword = "secret";
    a.m_strAccountName = "main";
    a.m_strSubAccount = "s1";
    return a;
}
// Platform, broker, account type, account id and sub-account make the account part of a tag key,
// in this order. The password and the account name stay out of it.
const std::string kAccountKey = "1____2____3____8001____s1";

}  // namespace

TEST(KeyTexts, ServiceRecordsAndTagKeys) {
    OrderDetail order;
    order.RequestID = 12;
    order.FrontID = 1;
    order.SessionID = 778;
    order.OrderRef = "  42";
    order.OrderSysID = " 900";
    CFtOrderDetail svcOrder;
    convertOrderDetail(order, svcOrder, account());
    EXPECT_EQ(makeKey(svcOrder), "12____1____778");
    // A service order's tag key is the account key followed by the order's own key, so the same
    // three numbers under two different accounts give different tag keys.
    EXPECT_EQ(svcOrder.m_strTagKey, kAccountKey + "____12____1____778");
    EXPECT_EQ(getOrderTag(svcOrder), getOrderTag(order));  // all five members, not only the ordering's

    DealDetail deal;
    deal.InstrumentID = "IF2406";
    deal.TradeDate = "20240603";
    deal.TradeID = "  12";
    deal.Direction = '1';
    deal.OffsetFlag = '0';
    CFtDealDetail svcDeal;
    convertDealDetail(deal, svcDeal, account());
    EXPECT_EQ(makeKey(svcDeal), "IF2406____20240603____  12____49");
    EXPECT_EQ(svcDeal.m_strTagKey, kAccountKey + "____IF2406____20240603____  12____49");
    // Instrument, direction and offset flag only: trade id and date are left out, so deals that
    // agree in these three fall under one statistics key.
    EXPECT_EQ(makeDealStaticsKey(svcDeal), "IF2406____49____48");

    PositionDetail position;
    position.InstrumentID = "IF2406";
    position.OpenDate = "20240601";
    position.TradeID = "  77";
    position.Direction = '0';
    CFtPositionDetail svcPosition;
    convertPositionDetail(position, svcPosition, account());
    // A position's key has the shape of a deal's but takes the opening date where the deal takes
    // its trade date.
    EXPECT_EQ(makeKey(svcPosition), "IF2406____20240601____  77____48");
    // The instrument id stands in the tag key twice.
    EXPECT_EQ(svcPosition.m_strTagKey, kAccountKey + "____IF2406____IF2406____20240601____  77____48");

    CFtPositionStatics statics;
    statics.m_strInstrumentID = "IF2406";
    // The int member receives the character '1', which is stored as 49 and appears so in the tag
    // key.
    statics.m_nDirection = '1';
    // Besides building the tag key from account, instrument and direction, this call stores the
    // account in the record. Instrument and direction must be set before it, since the key is made
    // from them.
    initPositionStaticsKey(statics, account());
    EXPECT_EQ(statics.m_strTagKey, kAccountKey + "____IF2406____49");
    EXPECT_EQ(statics.m_accountInfo, account());

    // Unset members stand as 2147483647.
    EXPECT_EQ(makeDealStaticsKey(CFtDealDetail()), "____2147483647____2147483647");
    EXPECT_EQ(makeKey(CFtPositionDetail()), "____________2147483647");
}

namespace {

// The element's type and value as JSON text, whatever its name.
std::string docOf(const bson::BSONElement& e) {
    // Appending under the common name "v" lets two elements with different names be compared by
    // type and value, for example a service member with the broker field it came from.
    bson::BSONObjBuilder b;
    b.appendAs(e, "v");
    return b.obj().jsonString();
}

// The broker field that a service member carries by the naming rule ("m_", type letters, the
// field name), or "" when the name is the service's own.
std::string brokerName(std::string_view serviceKey, const utils::RecordTable& broker) {
    // "m_strOrderRef" loses "m_" and then the lower-case letters "str", which leaves "OrderRef", a
    // broker field. "m_nTaskId" leaves "TaskId", which the order's broker table lacks, so the
    // result is "".
    if (serviceKey.substr(0, 2) != "m_") return "";
    std::string_view rest = serviceKey.substr(2);
    while (!rest.empty() && std::islower(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    // The name is copied into a string of its own, because rest is just a view into the caller's
    // key.
    return broker.find(rest) == utils::RecordTable::npos ? "" : std::string(rest);
}

// Checks a record converted from `broker` into one that held `before`: every member named by
// the rule holds the broker's value, the account and tag key are checked apart, all other
// members keep their values. Returns the names of the members left alone.
std::set<std::string> checkConversion(const bson::BSONObj& broker, const utils::RecordTable& brokerTable,
                                      const bson::BSONObj& before, const bson::BSONObj& after,
                                      const utils::RecordTable& serviceTable, const std::set<std::string>& apart,
                                      std::size_t expectedCopies) {
    std::set<std::string> untouched;
    std::size_t copies = 0;
    for (const utils::FieldInfo& f : serviceTable) {
        std::string key(f.key);
        // Names set apart count neither as copied nor as untouched; the calling test has to check
        // them itself.
        if (apart.count(key)) continue;
        std::string from = brokerName(key, brokerTable);
        if (!from.empty()) {
            ++copies;
            EXPECT_EQ(docOf(after[key]), docOf(broker[from])) << key << " from " << from;
        } else {
            untouched.insert(key);
            EXPECT_EQ(docOf(after[key]), docOf(before[key])) << key << " changed";
        }
    }
    // The count guards against a renamed broker field: its service member would no longer match
    // the rule, would be treated as untouched, and the number of copies would fall.
    EXPECT_EQ(copies, expectedCopies) << serviceTable.recordName();
    return untouched;
}

// Keeps the documents from both sides of a conversion next to the converted record, so that a
// check can compare each member with its source and with its former value.
template <class Broker, class Service>
struct Converted {
    bson::BSONObj broker, before, after;
    Service record;
};

// The target is filled with sample values before converting, not left fresh. That is what makes a
// wrongly overwritten member visible when the documents before and after are compared.
template <class Broker, class Service, class Convert>
Converted<Broker, Service> convertSamples(Convert convert) {
    Converted<Broker, Service> c;
    c.broker = recordkit::sampleDoc(Broker::fieldTable(), 1);
    c.before = recordkit::sampleDoc(Service::fieldTable(), 7);
    c.record = recordkit::fromDoc<Service>(c.before);
    convert(recordkit::fromDoc<Broker>(c.broker), c.record);
    c.after = recordkit::toDoc(c.record);
    return c;
}

}  // namespace

TEST(Conversions, OrderCopiesItsFiftyThreeMembers) {
    // The lambda supplies the account, since convertSamples passes just the source and the target.
    // The rule accounts for 52 members, and m_eOrderType, set apart and checked on its own below,
    // makes 53.
    auto c = convertSamples<OrderDetail, CFtOrderDetail>(
        [](const OrderDetail& b, CFtOrderDetail& s) { convertOrderDetail(b, s, account()); });
    auto untouched = checkConversion(c.broker, OrderDetail::fieldTable(), c.before, c.after,
                                     CFtOrderDetail::fieldTable(), {"m_accountInfo", "m_strTagKey", "m_eOrderType"}, 52);
    // These members are the service's own and keep whatever the target held. When a record is
    // reused for another order, its old task id stays until the caller sets a new one.
    EXPECT_EQ(untouched, (std::set<std::string>{"m_nContingentCondition", "m_strRelativeOrderSysID", "m_nTaskId"}));
    EXPECT_EQ(docOf(c.after["m_eOrderType"]), docOf(c.broker["OrderType"]));
    EXPECT_EQ(c.record.m_accountInfo, account());
    EXPECT_EQ(c.record.m_strTagKey, kAccountKey + "____" + makeKey(recordkit::fromDoc<OrderDetail>(c.broker)));
}

TEST(Conversions, DealCopiesItsTwentySevenMembers) {
    auto c = convertSamples<DealDetail, CFtDealDetail>(
        [](const DealDetail& b, CFtDealDetail& s) { convertDealDetail(b, s, account()); });
    auto untouched = checkConversion(c.broker, DealDetail::fieldTable(), c.before, c.after,
                                     CFtDealDetail::fieldTable(), {"m_accountInfo", "m_strTagKey"}, 27);
    // The conversion fills in neither commission, trade amount nor close profit, so these have to
    // be set by other code after it.
    EXPECT_EQ(untouched, (std::set<std::string>{"m_strExchangeInstID", "m_strClearingPartID", "m_dComssion",
                                                "m_dTradeAmount", "m_dCloseProfit", "m_nTaskId"}));
    EXPECT_EQ(c.record.m_accountInfo, account());
    const std::string tagKey = kAccountKey + "____" + makeKey(recordkit::fromDoc<DealDetail>(c.broker));
    EXPECT_EQ(c.record.m_strTagKey, tagKey);
    // The same trade converted into a fresh record gives the same tag key.
    CFtDealDetail fresh;
    // A fresh target and one full of sample values must give the same tag key, which shows that it
    // depends on the deal and the account, not on earlier contents.
    convertDealDetail(recordkit::fromDoc<DealDetail>(c.broker), fresh, account());
    EXPECT_EQ(fresh.m_strTagKey, tagKey);
}

TEST(Conversions, PositionCopiesItsThirtyMembersAndConvertsBack) {
    auto c = convertSamples<PositionDetail, CFtPositionDetail>(
        [](const PositionDetail& b, CFtPositionDetail& s) { convertPositionDetail(b, s, account()); });
    auto untouched = checkConversion(c.broker, PositionDetail::fieldTable(), c.before, c.after,
                                     CFtPositionDetail::fieldTable(), {"m_accountInfo", "m_strTagKey"}, 30);
    EXPECT_EQ(untouched, (std::set<std::string>{"m_dInstrumentValue"}));
    PositionDetail broker = recordkit::fromDoc<PositionDetail>(c.broker);
    // The instrument id is inserted between the account key and the position's own key, which
    // already begins with it; this order is part of the stored key and cannot change without
    // changing lookups.
    EXPECT_EQ(c.record.m_strTagKey, kAccountKey + "____" + broker.InstrumentID + "____" + makeKey(c.record));

    // Converting back restores the broker record in full: the one member left untouched,
    // m_dInstrumentValue, has no counterpart there, so nothing is lost.
    EXPECT_EQ(toPositionDetail(c.record), broker);
    // Unset members come back unset, and a partly filled position comes back as it was.
    PositionDetail partial;
    partial.InstrumentID = "IF2406";
    partial.Volume = 3;
    partial.OpenPrice = 3500.2;
    // An entirely unset position and one with three members filled show that unset values pass
    // both ways unchanged and do not turn into zeros.
    for (const PositionDetail& p : {PositionDetail(), partial}) {
        CFtPositionDetail svc;
        convertPositionDetail(p, svc, account());
        EXPECT_EQ(recordkit::toDoc(toPositionDetail(svc)), recordkit::toDoc(p));
    }
}

TEST(Conversions, AccountAmountsLeaveTheServicesOwnMembers) {
    // The target comes first in this call and the source second, the reverse of the convert
    // functions.
    auto c = convertSamples<AccountDetail, CFtAccountDetail>(
        [](const AccountDetail& b, CFtAccountDetail& s) { setAccountDetailAmounts(s, b, account()); });
    auto untouched = checkConversion(c.broker, AccountDetail::fieldTable(), c.before, c.after,
                                     CFtAccountDetail::fieldTable(), {"m_accountInfo"}, 28);
    // The tag key is among the untouched members: this call stores the account but builds no key,
    // so a caller that needs one has to set it separately.
    EXPECT_EQ(untouched, (std::set<std::string>{"m_strTagKey", "m_dTaskFrozenMaergin", "m_dTaskFrozenCommission",
                                                "m_dRisk", "m_dNav", "m_dInitBalance", "m_strStatus", "m_bStoped",
                                                "m_dMaxMarginRate", "m_dInstrumentValue"}));
    EXPECT_EQ(c.record.m_accountInfo, account());
}

namespace {

// Clears a sample record and checks that exactly `zeroed` became 0 and the rest kept its value.
template <class R>
void checkClear(const std::set<std::string>& zeroed) {
    // Starts from a filled sample record, so that a member cleared without being listed differs
    // from its former value and fails the check.
    bson::BSONObj before = recordkit::sampleDoc(R::fieldTable(), 3);
    R record = recordkit::fromDoc<R>(before);
    clearAmounts(record);
    bson::BSONObj after = recordkit::toDoc(record);
    std::size_t found = 0;
    for (const utils::FieldInfo& f : R::fieldTable()) {
        std::string key(f.key);
        if (zeroed.count(key)) {
            ++found;
            EXPECT_EQ(after[key].numberDouble(), 0.0) << key;
            // The value is compared as a double for ints and doubles alike, so the type is checked
            // as well: a cleared count must still be written as an integer.
            EXPECT_EQ(after[key].type(), before[key].type()) << key;
        } else {
            EXPECT_EQ(docOf(after[key]), docOf(before[key])) << key << " changed";
        }
    }
    // A misspelt name in the list would match no member and go unchecked; comparing the counts
    // turns that into a failure.
    EXPECT_EQ(found, zeroed.size()) << "a listed member is not in " << R::fieldTable().recordName();
}

}  // namespace

TEST(Clearing, AccountAmountsAndSettlementIdOnly) {
    // Cleared members become 0, not the unset value. Members outside the list, such as m_dRisk,
    // m_dNav and m_dInitBalance, must keep theirs, so a change to what the function clears has to
    // be made in this list too.
    checkClear<CFtAccountDetail>({"m_dPreMortgage", "m_dPreCredit", "m_dPreDeposit", "m_dPreBalance",
                                  "m_dPreMargin", "m_dInterestBase", "m_dInterest", "m_dDeposit", "m_dWithdraw",
                                  "m_dFrozenMargin", "m_dFrozenCash", "m_dFrozenCommission", "m_dCurrMargin",
                                  "m_dCashIn", "m_dCommission", "m_dCloseProfit", "m_dPositionProfit", "m_dBalance",
                                  "m_dAvailable", "m_dWithdrawQuota", "m_dReserve", "m_nSettlementID", "m_dCredit",
                                  "m_dMortgage", "m_dExchangeMargin", "m_dDeliveryMargin",
                                  "m_dExchangeDeliveryMargin"});
}

TEST(Clearing, PositionStaticsKeepTheTaskOpenFreezeAndValues) {
    // Today's and history's positions, close freezes, costs and profits go to 0 together with the
    // open and cancel counts. A member missing from this list is expected to survive, so it still
    // holds its old value when totals are built up again.
    checkClear<CFtPositionStatics>(
        {"m_nTodayPosition", "m_nTodayTaskCloseFrozen", "m_nTodayCloseFrozen", "m_dTodayOpenCost",
         "m_dTodayPositionCost", "m_dTodayAvgPrice", "m_dTodayPositionProfit", "m_dTodayFloatProfit",
         "m_dTodayOpenPrice", "m_nHistoryPosition", "m_nHistoryTaskCloseFrozen", "m_nHistoryCloseFrozen",
         "m_dHistoryOpenCost", "m_dHistoryPositionCost", "m_dHistoryAvgPrice", "m_dHistoryPositionProfit",
         "m_dHistoryFloatProfit", "m_dHistoryOpenPrice", "m_dMargin", "m_dClostFloat", "m_nOpenTimes",
         "m_nOpenVolume", "m_nCancelTimes"});
}
