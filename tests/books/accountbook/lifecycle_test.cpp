// The account book between logins and trading days: the stored init record and what a new
// process reads back, the roll-over to a new day, disabling, and the task operations routed to
// the instrument books.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AccountFixture.h"
#include "records/FieldIO.h"

namespace accountbook {
namespace {

using Strings = std::vector<std::string>;

// The tests drive a sub-account through its own calls and compare its state with the stored
// record, or with what a second client loads from it. A restart is played by release, makeClient
// and addSub, in that order, so expected values have to be copied out of the old book beforehand.
// The roll-over tests switch the init-done flag off before systemClear and then look at the book
// in memory. The task tests read the calls that each task recorded under its id.
TEST_F(AccountTest, ANewProcessReadsBackWhatTheSubAccountSaved) {
    sub->addOrderTag(sentTag(1));
    sub->addOrderTag(sentTag(2));
    // The broker's answer to order 1 adds its system id to the tag sent before it; the reloaded
    // tag must still carry that "sys1".
    sub->onOrder(brokerOrder(1, kBuy, 100));
    sub->initPositions({heldPosition("p1", kBuy, 4)});
    ASSERT_TRUE(sub->onDeal(trade("t1", kBuy, '0', 2, 1)));
    InverstorDetail investor;
    investor.InvestorName = "Zhang";
    investor.InvestorID = "inv1";
    sub->setInvestor(investor);
    sub->getAccountDetail()->m_dPreBalance = 12345.5;
    sub->save();

    // Key for key what the reader takes, in this order; the password never reaches the store.
    const bson::BSONObj doc = stored(*sub);
    Strings keys;
    for (const bson::BSONElement& e : doc) keys.push_back(e.fieldName());
    EXPECT_EQ(keys, (Strings{"initPositions", "account", "inverstor", "orderTags", "selfDealTags", "receivedDealTags"}));
    EXPECT_EQ(doc.jsonString().find("secret-pw"), std::string::npos);

    // These are copies, not references, so they keep the state at the time of the save whatever
    // happens to the old book afterwards.
    const auto tags = TraderTestAccess::orderTags(*sub);
    const auto self = TraderTestAccess::selfDealTags(*sub);
    const auto received = TraderTestAccess::receivedDealTags(*sub);
    const auto positions = TraderTestAccess::initPositions(*sub);
    const CFtAccountDetail funds = *sub->getAccountDetail();
    const InverstorDetail savedInvestor = sub->getInvestor();
    ASSERT_EQ(positions.size(), 2u);  // the held position and today's opening trade

    // The new client and book share nothing with the old ones but the store and the configuration,
    // so equal tags, trades and funds must have been read back.
    release(client);
    client = makeClient();
    auto again = addSub(client);
    EXPECT_EQ(TraderTestAccess::orderTags(*again).size(), tags.size());
    EXPECT_EQ(TraderTestAccess::orderTags(*again).begin()->orderSysId, "sys1");
    EXPECT_EQ(TraderTestAccess::selfDealTags(*again), self);
    EXPECT_EQ(TraderTestAccess::receivedDealTags(*again), received);
    EXPECT_EQ(TraderTestAccess::initPositions(*again), positions);
    EXPECT_EQ(*again->getAccountDetail(), funds);
    EXPECT_EQ(again->getInvestor(), savedInvestor);
    // The name given above was "Zhang", yet the book keeps its alias as investor name and takes
    // just the id from the caller.
    EXPECT_EQ(savedInvestor.InvestorName, "alias1");
    EXPECT_EQ(savedInvestor.InvestorID, "inv1");
}

// A day of saves (orders sent and answered, trades opening and closing positions) leaves the
// record that one whole save of the book gives, byte for byte, also for a new process.
TEST_F(AccountTest, ADaysSavesLeaveTheWholeRecord) {
    // Builds the expected record from the live book. The comparison is byte for byte, so the keys
    // must be written in the stored order and the tag containers go out as vectors in their own
    // iteration order.
    const auto whole = [](CTraderSubAccount& book) {
        bson::BSONObjBuilder b;
        utils::writeField(b, "initPositions", TraderTestAccess::initPositions(book));
        utils::writeField(b, "account", *book.getAccountDetail());
        utils::writeField(b, "inverstor", book.getInvestor());
        const auto& tags = TraderTestAccess::orderTags(book);
        const auto& self = TraderTestAccess::selfDealTags(book);
        const auto& received = TraderTestAccess::receivedDealTags(book);
        utils::writeField(b, "orderTags", std::vector<OrderTag>(tags.begin(), tags.end()));
        utils::writeField(b, "selfDealTags", Strings(self.begin(), self.end()));
        utils::writeField(b, "receivedDealTags", Strings(received.begin(), received.end()));
        return b.obj();
    };
    sub->initPositions({heldPosition("p1", kBuy, 4)});
    for (int i = 1; i <= 30; ++i) {
        sub->addOrderTag(sentTag(i));
        sub->onOrder(brokerOrder(i, kBuy, 100));
        // Trades 6, 12, 18, 24 and 30 close one contract and the other 25 open one. With 4 held at
        // the start there is always something to close.
        const bool close = i % 6 == 0;
        ASSERT_TRUE(sub->onDeal(trade("t" + std::to_string(i), close ? kSell : kBuy, close ? '1' : '0', 1, i)));
        // Halfway through, a whole save falls between the saves that the order and trade calls
        // make by themselves, so both ways of writing have to fit together in one record.
        if (i == 15) {
            InverstorDetail investor;
            investor.InvestorID = "inv2";
            sub->setInvestor(investor);
            sub->save();
        }
        // No save() is called in the other rounds: the record must already be up to date when
        // addOrderTag, onOrder and onDeal have returned. Checking in every round shows the first
        // order after which the two differ.
        ASSERT_TRUE(stored(*sub).binaryEqual(whole(*sub))) << "after order " << i;
    }
    const bson::BSONObj last = whole(*sub);
    EXPECT_EQ(last["orderTags"].Array().size(), 30u);

    release(client);
    client = makeClient();
    auto again = addSub(client);
    // Loading the record must not alter it: after the restart it still has the bytes of the last
    // round.
    EXPECT_TRUE(stored(*again).binaryEqual(last));
    EXPECT_EQ(TraderTestAccess::orderTags(*again).size(), 30u);
    EXPECT_EQ(TraderTestAccess::receivedDealTags(*again).size(), 30u);
}

TEST_F(AccountTest, OnlyAnInitialisedSubAccountWritesItsRecord) {
    // The main account leaves no record at all. For the sub-account the init-done flag decides:
    // the same save() writes nothing while it is off and writes the record once it is on.
    main->save();
    EXPECT_TRUE(stored(*main).isEmpty());
    TraderTestAccess::setInitDone(client, false);
    sub->save();
    EXPECT_TRUE(stored(*sub).isEmpty());
    TraderTestAccess::setInitDone(client, true);
    sub->save();
    EXPECT_FALSE(stored(*sub).isEmpty());
}

TEST_F(AccountTest, TheRollOverCarriesTheDaysResultIntoThePreBalance) {
    struct Case {
        double commission;
        double preBalance;
    };
    // The new pre-balance is the old one plus close and position profit, less commission: 5000 +
    // 1000 - 200 = 5800, and with a commission of 20 it is 5780.
    for (const Case& c : {Case{0, 5800}, Case{20, 5780}}) {
        SCOPED_TRACE(c.commission);
        // A reference to the live detail, so the checks after systemClear read the rolled values.
        // The second case must set every amount again because the first roll-over has changed
        // them.
        CFtAccountDetail& funds = *sub->getAccountDetail();
        funds.m_dPreBalance = 5000;
        funds.m_dCloseProfit = 1000;
        funds.m_dPositionProfit = -200;
        funds.m_dCommission = c.commission;
        PositionDetail settled = heldPosition("p1", kBuy, 3);
        settled.SettlementPrice = 110;
        settled.CloseVolume = 2;
        PositionDetail unsettled = heldPosition("p2", kBuy, 1);
        unsettled.SettlementPrice = utils::kUnsetDouble;
        // Three kinds of position meet the roll-over: a settled one whose settlement price becomes
        // the last settlement price, an empty one that is dropped, and one without a settlement
        // price that must not pass on the unset marker.
        TraderTestAccess::initPositions(*sub) = {settled, heldPosition("p0", kBuy, 0), unsettled};

        // With this flag off, save() writes no record for the sub-account, so the roll-over is
        // judged by the book alone.
        TraderTestAccess::setInitDone(client, false);
        sub->systemClear();
        EXPECT_DOUBLE_EQ(funds.m_dPreBalance, c.preBalance);
        EXPECT_EQ(funds.m_dCloseProfit, 0);
        EXPECT_EQ(funds.m_dPositionProfit, 0);
        const auto& rolled = TraderTestAccess::initPositions(*sub);
        // The empty position p0 is gone, so p2 moves up from index 2 to index 1.
        ASSERT_EQ(rolled.size(), 2u);
        EXPECT_EQ(rolled[0].LastSettlementPrice, 110);
        EXPECT_EQ(rolled[0].CloseVolume, 0);
        EXPECT_EQ(rolled[1].TradeID, "p2");
        EXPECT_EQ(rolled[1].LastSettlementPrice, 100);
    }
}

TEST_F(AccountTest, TheRollOverWithdrawsTasksAndForgetsTheDaysTags) {
    sub->addOrderTag(sentTag(1));
    // An order from elsewhere raises an alarm once and is then remembered; the last step of the
    // test depends on that memory being wiped.
    sub->onOrder(brokerOrder(1, kBuy, 100, "elsewhere"));
    ASSERT_TRUE(sub->onDeal(trade("t1", kBuy, '0', 1, 1)));
    auto detail = std::make_shared<CFtTaskDetail>();
    detail->m_nTaskId = 41;
    detail->m_eStatus = TASK_RUNNING;
    detail->m_param.m_strStockCode = kInstrument;
    ASSERT_TRUE(sub->createOrderTask(detail));
    // Drops the first alarm, so that the count at the end covers what comes after the roll-over.
    messages.clear();

    TraderTestAccess::setInitDone(client, false);
    sub->systemClear();
    // The test's own map still holds the task after the book has let go of it, so its calls can be
    // read. The order counts: the task is cancelled before it is closed.
    const Strings& calls = tasks.at(41)->calls;
    EXPECT_EQ(calls, (Strings{"cancel(系统, 系统清除！)", "close"}));
    EXPECT_TRUE(sub->getInstrumentRefs().empty());
    EXPECT_TRUE(TraderTestAccess::orderTags(*sub).empty());
    EXPECT_TRUE(TraderTestAccess::selfDealTags(*sub).empty());
    EXPECT_TRUE(TraderTestAccess::receivedDealTags(*sub).empty());
    // The foreign order alarms again on the new day.
    sub->onOrder(brokerOrder(1, kBuy, 100, "elsewhere"));
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(AccountTest, DisablingWithdrawsTheTasksAndLeavesTheStoppedFlag) {
    auto detail = std::make_shared<CFtTaskDetail>();
    detail->m_nTaskId = 42;
    detail->m_eStatus = TASK_RUNNING;
    detail->m_param.m_strStockCode = kInstrument;
    ASSERT_TRUE(sub->createOrderTask(detail));
    int funds = 0;
    // Connected after the task was created, so signals from the setup are not counted.
    client->sigAccountDetail.connect([&](std::shared_ptr<CFtAccountDetail>) { ++funds; });

    EXPECT_TRUE(sub->setEnabled(false));
    EXPECT_FALSE(sub->isEnabled());
    // The cancel is the last call here. Unlike the roll-over, disabling does not close the task
    // afterwards.
    EXPECT_EQ(tasks.at(42)->calls.back(), "cancel(系统, 账号停用！)");
    // Disabling this way is seen through isEnabled; the stopped flag of the detail stays false,
    // whereas updateConfig with m_bEnable false sets it.
    EXPECT_FALSE(sub->getAccountDetail()->m_bStoped);
    EXPECT_EQ(funds, 0);  // the funds are as last signalled: nothing to tell the clients again
    EXPECT_TRUE(sub->setEnabled(true));
    EXPECT_TRUE(sub->isEnabled());
}

TEST_F(AccountTest, NewTasksAreNormalisedAndRoutedToTheirInstrumentBook) {
    auto detail = std::make_shared<CFtTaskDetail>();
    detail->m_nTaskId = 43;
    detail->m_eStatus = TASK_WAITING;
    // A reference into the detail handed to createOrderTask, so the changes made to the parameters
    // there show up in p.
    CFtPlaceOrderParam& p = detail->m_param;
    p.m_strStockCode = kInstrument;
    // For a whole-once order at a fixed price the cancel intervals and the price float do not
    // apply. They come back unset, the order interval drops from 2 to 0.01 and the single float
    // from 1 to 0.
    p.m_eOrderType = ORDER_WHOLE_ONCE;
    p.m_ePriceType = PRICE_FIXED;
    p.m_dCancelInterval = 5;
    p.m_dFirstCancelInterval = 3;
    p.m_dOrderInterval = 2;
    p.m_dFloatPrice = 1;
    p.m_dSingleFloat = 1;

    const auto task = sub->createOrderTask(detail);
    ASSERT_TRUE(task);
    EXPECT_TRUE(tasks.at(43)->calls.empty());  // created, not started
    EXPECT_TRUE(utils::isUnset(p.m_dCancelInterval));
    EXPECT_TRUE(utils::isUnset(p.m_dFirstCancelInterval));
    EXPECT_EQ(p.m_dOrderInterval, 0.01);
    EXPECT_TRUE(utils::isUnset(p.m_dFloatPrice));
    EXPECT_EQ(p.m_dSingleFloat, 0);

    CFtTaskOpRecord pause;
    pause.m_eOperator = TASK_OP_PAUSE;
    EXPECT_TRUE(sub->updateTask(pause, 43));
    // No instrument book holds task 99, so the operation finds no target and reports false.
    EXPECT_FALSE(sub->updateTask(pause, 99));
    // The changed copy is matched by its task id; the task object handed out earlier then shows
    // the new text, so callers may keep their pointer.
    CFtTaskDetail replaced = *detail;
    replaced.m_strMsg = "replaced";
    sub->updateOrderTask(replaced);
    EXPECT_EQ(task->getTaskDetail()->m_strMsg, "replaced");
    // The result is the number of tasks withdrawn. A withdrawn task stays in its book, which is
    // why the first removal after it still succeeds and the second does not.
    EXPECT_EQ(sub->withdrawlAllTask("u1", "why"), 1);
    EXPECT_TRUE(sub->removeTask(43));
    EXPECT_FALSE(sub->removeTask(43));

    // A fresh id rules out a clash with task 43, so the null result comes from the instrument that
    // the client does not know.
    auto unknown = std::make_shared<CFtTaskDetail>(*detail);
    unknown->m_nTaskId = 44;
    unknown->m_param.m_strStockCode = "nosuch";
    EXPECT_FALSE(sub->createOrderTask(unknown));
}

}  // namespace
}  // namespace accountbook
