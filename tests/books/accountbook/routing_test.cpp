// Which orders and trades of the shared broker connection an account book takes as its own: the
// trade keys, the foreign-order alarm, the lists of a login after a restart, forced closes,
// position adjustments and the reconciliation with the broker's positions.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "AccountFixture.h"
#include "records/FieldIO.h"
#include "utils/KeySeparator.h"

namespace accountbook {
namespace {

using Strings = std::vector<std::string>;

std::string keyOf(const DealDetail& deal) { return makeKey(deal); }

TEST_F(AccountTest, TradesAreBookedOnceAndOnlyByTheAccountThatSentTheOrder) {
    sub->addOrderTag(sentTag(1));
    const DealDetail own = trade("t1", kBuy, '0', 2, 1);
    const DealDetail foreign = trade("t2", kBuy, '0', 3, 7);
    // The broker acknowledged order 1: its tag now carries the exchange's order id.
    sub->onOrder(brokerOrder(1, kBuy, 100));

    struct Case {
        const char* name;
        std::shared_ptr<CTraderSubAccount> book;
        DealDetail deal;
        bool booked;
    };
    const std::vector<Case> cases = {
        {"main books every trade", main, foreign, true},
        {"main: the same trade again", main, foreign, false},
        {"sub: a trade of its own order", sub, own, true},
        {"sub: its own trade again", sub, own, false},
        {"sub: a trade of an order it did not send", sub, foreign, false},
        {"sub: that trade pushed again", sub, foreign, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.book->onDeal(c.deal), c.booked);
    }
    EXPECT_EQ(dealKeys(*main), Strings{"t2"});
    EXPECT_EQ(dealKeys(*sub), Strings{"t1"});
    EXPECT_EQ(dealsOut, (Strings{"10086 t2", "s1 t1"}));
    // The booked trade is in the store with its key in both sets.
    std::vector<std::string> self, received;
    ASSERT_TRUE(utils::readField(stored(*sub), "selfDealTags", self));
    ASSERT_TRUE(utils::readField(stored(*sub), "receivedDealTags", received));
    EXPECT_EQ(self, Strings{keyOf(own)});
    EXPECT_EQ(received, Strings{keyOf(own)});
}

TEST_F(AccountTest, OrdersOfASubAccountAreItsOwnByTag) {
    sub->addOrderTag(sentTag(1));
    sub->onOrder(brokerOrder(1, kBuy, 100));
    sub->onOrder(brokerOrder(2, kBuy, 100));
    main->onOrder(brokerOrder(2, kBuy, 100));
    ASSERT_EQ(sub->getOrders().size(), 1u);
    EXPECT_EQ(sub->getOrders()[0]->m_strOrderSysID, "sys1");
    EXPECT_EQ(main->getOrders().size(), 1u);
    // The stored tag took the broker's request id and order id.
    const auto& tags = TraderTestAccess::orderTags(*sub);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags.begin()->requestId, 1);
    EXPECT_EQ(tags.begin()->orderSysId, "sys1");
}

// A trade is the sub-account's once one of its tags holds the trade's exchange order id: not
// before the order's answer gives the tag that id, and not after the roll-over forgets the tags.
TEST_F(AccountTest, TradesFollowTheExchangeIdsTheTagsLearn) {
    sub->addOrderTag(sentTag(1));
    sub->addOrderTag(sentTag(2));
    EXPECT_FALSE(sub->onDeal(trade("t1", kBuy, '0', 1, 1))) << "the tag has no exchange id yet";
    sub->onOrder(brokerOrder(1, kBuy, 100));
    EXPECT_TRUE(sub->onDeal(trade("t2", kBuy, '0', 1, 1)));
    EXPECT_FALSE(sub->onDeal(trade("t3", kBuy, '0', 1, 3))) << "no tag holds sys3";
    sub->initOrders({brokerOrder(1, kBuy, 100), brokerOrder(2, kBuy, 100)});
    EXPECT_TRUE(sub->onDeal(trade("t4", kBuy, '0', 1, 2)));
    EXPECT_TRUE(sub->onDeal(trade("t5", kBuy, '0', 1, 1)));

    TraderTestAccess::setInitDone(client, false);
    sub->systemClear();
    EXPECT_FALSE(sub->onDeal(trade("t6", kBuy, '0', 1, 1))) << "the tags went with the day";
}

TEST_F(AccountTest, TheOrdersOfALoginGoToTheBookThatSentThem) {
    sub->addOrderTag(sentTag(1));
    main->getInstrumentRef("rb2405");
    const std::vector<OrderDetail> orders = {brokerOrder(1, kBuy, 100), brokerOrder(2, kSell, 101)};
    sub->initOrders(orders);
    main->initOrders(orders);
    ASSERT_EQ(sub->getOrders().size(), 1u);
    EXPECT_EQ(sub->getOrders()[0]->m_strOrderSysID, "sys1");
    EXPECT_EQ(TraderTestAccess::orderTags(*sub).begin()->orderSysId, "sys1");
    EXPECT_EQ(main->getOrders().size(), 2u);
    // A book whose instrument has no order left is emptied.
    main->initOrders({});
    EXPECT_TRUE(main->getOrders().empty());
}

TEST_F(AccountTest, ForeignOrdersAlarmOncePerBookUntilTheRollOver) {
    const OrderDetail foreign = brokerOrder(5, kBuy, 100, "other");
    OrderDetail noInstrument = brokerOrder(6, kBuy, 100, "manual");
    noInstrument.InstrumentID.clear();
    OrderDetail unacknowledged = brokerOrder(7, kBuy, 100, "manual");
    unacknowledged.OrderSysID.clear();

    for (const auto& book : {main, sub}) {
        book->onOrder(foreign);
        book->onOrder(foreign);
        book->onOrder(brokerOrder(8, kBuy, 100));  // placed by this system
        book->onOrder(unacknowledged);
        book->onOrder(noInstrument);
    }
    EXPECT_EQ(messages, (Strings{
                            "10086: [异常] 账号10086, 接收到非Korvane委托, 委托号: sys5, 来源: other！",
                            "10086: [异常] 账号10086, 接收到非Korvane委托, 委托号: sys6, 来源: manual！",
                            "s1: [异常] 账号s1, 接收到非Korvane委托, 委托号: sys5, 来源: other！",
                            "s1: [异常] 账号s1, 接收到非Korvane委托, 委托号: sys6, 来源: manual！",
                        }));
    // The order without an instrument is not booked.
    EXPECT_EQ(main->getOrders().size(), 3u);

    messages.clear();
    TraderTestAccess::setInitDone(client, false);
    main->systemClear();
    main->onOrder(foreign);
    EXPECT_EQ(messages, Strings{"10086: [异常] 账号10086, 接收到非Korvane委托, 委托号: sys5, 来源: other！"});
}

TEST_F(AccountTest, AfterARestartASubAccountRebuildsTheDayByItsStoredKeys) {
    const DealDetail both = trade("t1", kBuy, '0', 1, 1);
    const DealDetail receivedOnly = trade("t2", kBuy, '0', 1, 2);
    const DealDetail neitherOwn = trade("t3", kBuy, '0', 1, 3);
    const DealDetail neitherForeign = trade("t4", kBuy, '0', 1, 4);
    const DealDetail pushed = trade("t5", kBuy, '0', 1, 3);
    sub->addOrderTag(sentTag(3));
    TraderTestAccess::orderTags(*sub).clear();
    OrderTag three = sentTag(3);
    three.orderSysId = "sys3";
    TraderTestAccess::orderTags(*sub).insert(three);
    TraderTestAccess::receivedDealTags(*sub) = {keyOf(both), keyOf(receivedOnly)};
    TraderTestAccess::selfDealTags(*sub) = {keyOf(both)};
    sub->save();

    // A new process: the client and its books come back from the store.
    release(client);
    dealsOut.clear();
    client = makeClient();
    main = TraderTestAccess::books(client).at("");
    sub = addSub(client);

    const std::vector<DealDetail> day = {both, receivedOnly, neitherOwn, neitherForeign};
    sub->initDeals({pushed}, day);
    main->initDeals({pushed}, day);
    EXPECT_EQ(dealKeys(*sub), (Strings{"t1", "t3", "t5"}));
    // Only the trades new to the book went through the push path (and its signal).
    EXPECT_EQ(dealsOut, (Strings{"s1 t3", "s1 t5", "10086 t5"}));
    EXPECT_EQ(dealKeys(*main), (Strings{"t1", "t2", "t3", "t4", "t5"}));
    EXPECT_EQ(TraderTestAccess::receivedDealTags(*sub).size(), 5u);
}

TEST_F(AccountTest, TheMainBookOfALoginHoldsTheListsDealsAndTakesAMissingOneWhenPushed) {
    // Booked before a reconnect; the broker's lists of the next login do not hold it (a broker
    // restarted from an older state), and it pushes it later.
    const DealDetail earlier = trade("t1", kBuy, '0', 1, 1);
    const DealDetail day = trade("t2", kBuy, '0', 1, 2);
    ASSERT_TRUE(main->onDeal(earlier));
    main->initDeals({}, {day});
    EXPECT_EQ(dealKeys(*main), Strings{"t2"});
    EXPECT_TRUE(main->onDeal(earlier));
    EXPECT_FALSE(main->onDeal(day));
    EXPECT_EQ(dealKeys(*main), (Strings{"t1", "t2"}));
}

TEST_F(AccountTest, ReconciliationStopsAtTheFirstDifferenceAndRebuildsFromTheBroker) {
    const std::vector<PositionDetail> mine = {heldPosition("p1", kBuy, 2), heldPosition("p2", kSell, 3)};
    main->initPositions(mine);
    EXPECT_TRUE(main->reconcilePositions(mine));

    std::vector<PositionDetail> broker = mine;
    broker.push_back(heldPosition("p3", kBuy, 4));
    EXPECT_FALSE(main->reconcilePositions(broker));
    EXPECT_EQ(TraderTestAccess::initPositions(*main).size(), 3u);
    EXPECT_EQ(main->getPositions().size(), 3u);
    EXPECT_TRUE(main->reconcilePositions(broker));

    std::vector<PositionDetail> fewer = {broker[0], broker[1]};
    fewer[1].Volume = 1;
    EXPECT_FALSE(main->reconcilePositions(fewer));
    EXPECT_EQ(main->getPositions().size(), 2u);
}

TEST_F(AccountTest, AForcedCloseOfASubAccountIsStoredBeforeItReturns) {
    sub->getAccountDetail()->m_dPreBalance = 1000000;  // no risk alarm
    sub->initPositions({heldPosition("p1", kBuy, 5)});
    DealDetail forced = trade("f1", kSell, '2', 3, 9);

    EXPECT_EQ(main->onForceCloseDeal(forced), 0);  // no instrument book there
    EXPECT_EQ(sub->onForceCloseDeal(forced), 3);
    EXPECT_EQ(messages, Strings{"s1: [强平]　账号s1,强平多3手！"});

    std::vector<PositionDetail> positions;
    ASSERT_TRUE(utils::readField(stored(*sub), "initPositions", positions));
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].Volume, 2);
    std::vector<std::string> self;
    ASSERT_TRUE(utils::readField(stored(*sub), "selfDealTags", self));
    EXPECT_EQ(self, Strings{keyOf(forced)});

    // Nothing left on the other side: nothing closed, no message.
    messages.clear();
    EXPECT_EQ(sub->onForceCloseDeal(trade("f2", kBuy, '2', 1, 9)), 0);
    EXPECT_TRUE(messages.empty());
}

TEST_F(AccountTest, PositionAdjustmentsCreateABookOnlyToAdd) {
    CFtPositionAdjust take;
    take.m_strInstrumentID = kInstrument;
    take.m_nDirection = kBuy;
    take.m_nHedgeFlag = kHedge;
    take.m_bIsToday = false;
    take.m_nVolume = -1;
    EXPECT_EQ(sub->adjustPosition(take, {}), 0);
    EXPECT_TRUE(sub->getInstrumentRefs().empty());

    main->initPositions({heldPosition("p1", kBuy, 5)});
    CFtPositionAdjust add = take;
    add.m_nVolume = 2;
    EXPECT_EQ(sub->adjustPosition(add, main->getPositions()), 2);
    std::vector<PositionDetail> positions;
    ASSERT_TRUE(utils::readField(stored(*sub), "initPositions", positions));
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].Volume, 2);
    EXPECT_EQ(sub->adjustPosition(take, {}), 1);
}

}  // namespace
}  // namespace accountbook
