// Orders, insert and cancel errors, tasks, the identity change and the trading-day clear of an
// instrument book, and how its account book reports them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BookFixture.h"
#include "FakeQuoter.h"
#include "NetTestUtil.h"
#include "books/TradeRuler.h"

namespace booktest {
namespace {

using ::testing::ElementsAre;

// Uses an instrument book of the sub-account, so that records and messages can be checked for the
// id s1, which the main account would leave empty.
class OrderBookTest : public BookTest {
protected:
    void SetUp() override {
        BookTest::SetUp();
        ref = addInstrumentBook(account);
    }
    std::shared_ptr<CTraderInstrumentRef> ref;
};

// An unknown id gives an empty pointer and leaves no entry behind, so the map still has the single
// book from SetUp.
TEST_F(OrderBookTest, InstrumentBooksComeFromTheClientsInstruments) {
    EXPECT_FALSE(account->getInstrumentRef("XX9999"));
    EXPECT_EQ(account->getInstrumentRef(kInstrument), ref);
    EXPECT_EQ(TraderTestAccess::instrumentRefs(*account).size(), 1u);
    EXPECT_EQ(ref->getInstrument(), client->getInstrument(kInstrument));
    EXPECT_EQ(ref->getOwner(), account);
    EXPECT_TRUE(TraderTestAccess::quoteHandle(*ref)) << "subscribed when made";

    // Without a detail there is no market to subscribe in: nothing is subscribed.
    auto bare = std::make_shared<CTraderInstrumentRef>("XX9999", std::make_shared<CTraderInstrument>("XX9999"),
                                                       client, account);
    // The instrument has an id but no detail, and the exchange comes from the detail, so the call
    // has to return without taking a handle.
    bare->subscribeQuote();
    EXPECT_FALSE(TraderTestAccess::quoteHandle(*bare));
}

// Stands outside the fixture because it needs a scripted quoter on a known platform, and so it
// must also release its client itself.
TEST(InstrumentBookQuoteTest, ANewBookSubscribesItsInstrumentOnItsExchangeAtTheMainPlatformsQuoter) {
    constexpr int kPlatform = 299;
    // The quoters have to be in place before the client exists, as an instrument book subscribes
    // the moment it is made.
    auto quoters = fakes::useFakeQuoters({kPlatform});
    auto client = initClient("", CTraderClientTimings(), kPlatform);
    std::shared_ptr<CTraderInstrumentRef> ref;
    {
        // The subscription is served asynchronously, so the books are touched under the client's
        // lock here. The wait below runs after the lock is let go.
        std::lock_guard lock(client->clientLock());
        ref = TraderTestAccess::books(client).at("")->getInstrumentRef(kInstrument);
    }
    ASSERT_TRUE(ref);
    fakes::FakeQuoter& quoter = *quoters.at(kPlatform);
    // The request reaches the quoter some time after getInstrumentRef returns, so it is waited for
    // and not checked at once.
    ASSERT_TRUE(nettest::waitUntil([&] { return quoter.subscription(kInstrument).has_value(); }));
    std::string market;
    EXPECT_TRUE(utils::readField(quoter.subscription(kInstrument)->params, "market", market));
    EXPECT_EQ(market, "CFFEX");

    // Dropping the handle ends the subscription (and lets go of the book's quote callback).
    {
        std::lock_guard lock(client->clientLock());
        // The handle owns the subscription: resetting it is enough to send the unsubscribe, with
        // no separate call.
        TraderTestAccess::quoteHandle(*ref).reset();
    }
    EXPECT_TRUE(quoter.waitFor("unsubscribe", 1));
    // The test's own reference goes first, so it does not keep the book alive through the client's
    // shutdown.
    ref.reset();
    releaseClient(client);
}

// Pushes are matched by the order's key, so later ones change the record that callers already
// hold. Partly traded with status '3' is still live; status '0' takes the order out of the live
// set and frees its margin, but it stays in the list of orders.
TEST_F(OrderBookTest, PushCreatesThenUpdatesTheSameRecordAndLeavesTheLiveSetWhenFinished) {
    // An opening buy of 2 at 4000 freezes long margin 2 x 4000 x 10 x 0.1 while it lives.
    const auto first = ref->onOrder(brokerOrder(1, '0', "0", 2));
    ASSERT_TRUE(first);
    EXPECT_EQ(ref->getOrders().size(), 1u);
    EXPECT_EQ(first->m_accountInfo.m_strSubAccount, "s1");
    EXPECT_EQ(TraderTestAccess::liveOrders(*ref).count(first), 1u);
    EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dFrozenMargin, 8000);

    const auto again = ref->onOrder(brokerOrder(1, '0', "0", 2, 1));
    EXPECT_EQ(again, first);
    EXPECT_EQ(first->m_nVolumeTraded, 1);

    ref->onOrder(brokerOrder(1, '0', "0", 2, 2, '0'));
    EXPECT_EQ(ref->getOrders().size(), 1u);
    EXPECT_TRUE(TraderTestAccess::liveOrders(*ref).empty());
    EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dFrozenMargin, 0);
    // The account's sum has to follow the book's back to zero, since the push also updates the
    // account.
    EXPECT_DOUBLE_EQ(account->getAccountDetail()->m_dFrozenMargin, 0);
}

// Receivers see the order before the funds it changed, and each push posts its own account copy.
// The last copy carries both freezes: 8000 + 4800 = 12800.
TEST_F(OrderBookTest, EachPushEmitsTheOrderThenPostsTheAccount) {
    ref->onOrder(brokerOrder(1, '0', "0", 2));
    ref->onOrder(brokerOrder(2, '1', "0", 1));
    EXPECT_THAT(events, ElementsAre("order sys1", "account", "order sys2", "account"));
    ASSERT_EQ(accounts.size(), 2u);
    // The account's funds carry the books' freezes: 8000 long and 1 x 4000 x 10 x 0.12 short.
    EXPECT_DOUBLE_EQ(accounts.back()->m_dFrozenMargin, 8000 + 4800);
}

TEST_F(OrderBookTest, TheFirstUnfinishedTaskThatClaimsTheOrderStampsItsId) {
    // Every task is scripted to accept any order, so the result depends only on which tasks are
    // asked and in what order.
    tasks.onCreate = [](fakes::ScriptedTask& t) { t.claimOrder = [](const auto&) { return true; }; };
    ref->createTask(taskRecord(1, OPT_OPEN_LONG, 2, TASK_FINISHED));
    ref->createTask(taskRecord(2, OPT_OPEN_LONG, 2));
    ref->createTask(taskRecord(3, OPT_OPEN_LONG, 2));

    const auto order = ref->onOrder(brokerOrder(7, '0', "0", 2));
    EXPECT_EQ(order->m_nTaskId, 2);
    // The finished task is passed over without a call, and asking stops at the first claim, so
    // task 3 hears nothing either.
    EXPECT_TRUE(tasks.task(1)->calls.empty());
    EXPECT_THAT(tasks.task(2)->calls, ElementsAre("onOrder"));
    EXPECT_TRUE(tasks.task(3)->calls.empty());
    // The task's own freeze covers the order.
    EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dFrozenMargin, 0);
}

// A sell with a real error id counts as refused and freezes nothing; 0 and the unset value both
// mean no error. The status still decides for the rest, so the cancelled buy is not live even
// without an error.
TEST_F(OrderBookTest, InitKeepsTheFirstOfARepeatedKeyAndCountsErrorOrdersLiveOnlyWhenBuying) {
    struct Case {
        int direction;
        int errorId;
        int status;
        bool live;
    };
    const Case cases[] = {
        {'1', 5, '3', false},                 // a sell the broker refused
        {'1', 0, '3', true},                  //
        {'1', utils::kUnsetInt, '3', true},   // no error id
        {'0', 5, '3', true},                  // a buy with an error id still counts
        {'0', 0, '5', false},                 // cancelled
    };
    std::vector<OrderDetail> orders;
    for (size_t i = 0; i < std::size(cases); ++i) {
        OrderDetail o = brokerOrder(int(i) + 1, cases[i].direction, "0", 1, 0, cases[i].status);
        o.ErrorID = cases[i].errorId;
        orders.push_back(o);
    }
    // Has the same key as the first order but another direction, volume and price. The price 4000
    // checked below shows that the repeat is dropped and not merged.
    OrderDetail repeated = brokerOrder(1, '0', "0", 9);
    repeated.LimitPrice = 1;
    orders.push_back(repeated);

    ref->initOrder(orders);
    ASSERT_EQ(ref->getOrders().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Request ids run from 1 in table order, so each key leads back to its row.
        const auto& order = ref->getOrders().at(makeKey(orders[i]));
        EXPECT_EQ(TraderTestAccess::liveOrders(*ref).count(order) == 1, cases[i].live) << "case " << i;
    }
    EXPECT_EQ(ref->getOrders().at(makeKey(repeated))->m_dLimitPrice, 4000);
    EXPECT_TRUE(events.empty()) << "init posts nothing";
}

// An error is reported only if a task claims it and the id is not 0. Both halves are needed: the
// first row has an id but no claim, the second a claim but no id.
TEST_F(OrderBookTest, ErrorAlarmsOnlyWhenATaskClaimsANonZeroId) {
    struct Case {
        bool claimed;
        int errorId;
        bool alarm;
    };
    const Case cases[] = {{false, 31, false}, {true, 0, false}, {true, 31, true}};
    // Insert and cancel errors follow the same rule and differ only in the heading of the text, so
    // one table serves both.
    for (bool insert : {true, false}) {
        for (const Case& c : cases) {
            // The script has to be set before createTask, since it is applied as the task is made.
            // Both claims get the same answer, so the row alone decides the outcome.
            tasks.onCreate = [&](fakes::ScriptedTask& t) {
                t.claimInsertError = [&](const OrderTag&, int, const std::string&) { return c.claimed; };
                t.claimActionError = t.claimInsertError;
            };
            ref->clear();
            ref->createTask(taskRecord(1, OPT_OPEN_LONG, 1));
            // Creating the task already posts the account, so the record is emptied to leave only
            // what the error causes.
            clearEvents();
            const OrderTag tag = tagOf(brokerOrder(1, '0', "0", 1));
            if (insert)
                ref->onOrderInsertError(tag, c.errorId, "text");
            else
                ref->onOrderActionError(tag, c.errorId, "text");
            const std::string id = std::to_string(c.errorId);
            const std::string expected = std::string(insert ? "[报单错误]" : "[撤单错误]") + " 账号s1, 合约IF2412, 错误号: " +
                                         id + ", 错误详情: text！";
            if (c.alarm)
                EXPECT_THAT(messages, ElementsAre(expected));
            else
                EXPECT_TRUE(messages.empty()) << insert << " " << c.claimed << " " << c.errorId;
        }
    }
}

// The held id is found before a task is made: the factory's count stays at 1, and the held task
// keeps its volume 2, not the 9 of the refused record.
TEST_F(OrderBookTest, CreateTaskWithAHeldIdReturnsEmptyAndLeavesTheHeldTask) {
    const auto task = ref->createTask(taskRecord(4, OPT_OPEN_LONG, 2));
    ASSERT_TRUE(task);
    EXPECT_EQ(tasks.made(), 1);
    EXPECT_FALSE(ref->createTask(taskRecord(4, OPT_OPEN_SHORT, 9)));
    EXPECT_EQ(tasks.made(), 1);
    EXPECT_EQ(ref->getTasks().at(4), task);
    EXPECT_EQ(task->getTaskDetail()->m_param.m_dTotalNum, 2);
}

// The freeze follows what the task still has to do, not its total: 2 lots freeze 2 x 4000 x 10 x
// 0.1 = 8000, and with 1 left it is 4000.
TEST_F(OrderBookTest, TaskUpdateRemoveAndStartRecomputeTheFreezesAndPostTheAccount) {
    ref->createTask(taskRecord(1, OPT_OPEN_LONG, 2));
    const double frozen = 2 * 4000 * kMultiple * kLongMargin;
    EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dTaskFrozenMargin, frozen);

    // Half traded meanwhile: update and start see it.
    tasks.task(1)->unfinishedVolume = 1;
    clearEvents();
    EXPECT_TRUE(ref->updateTask(CFtTaskOpRecord(), 1));
    EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dTaskFrozenMargin, frozen / 2);
    EXPECT_THAT(events, ElementsAre("account"));

    tasks.task(1)->unfinishedVolume = 2;
    EXPECT_TRUE(ref->startTask(1));
    // Read from the account's record, which shows that starting a task also brings the account up
    // to date.
    EXPECT_DOUBLE_EQ(account->getAccountDetail()->m_dTaskFrozenMaergin, frozen);

    EXPECT_TRUE(ref->removeTask(1));
    EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dTaskFrozenMargin, 0);
    EXPECT_DOUBLE_EQ(account->getAccountDetail()->m_dFrozenMargin, 0);
    // The factory still holds the removed task, so its calls can be read. Removal closes it as the
    // last step, and the number is what a default operation record logs.
    EXPECT_THAT(tasks.task(1)->calls, ElementsAre("operate(2147483647)", "start", "close"));
    EXPECT_EQ(events.size(), 3u);

    // The id is gone, so all three calls return false and post nothing; the event count stays at
    // 3.
    EXPECT_FALSE(ref->updateTask(CFtTaskOpRecord(), 1));
    EXPECT_FALSE(ref->startTask(1));
    EXPECT_FALSE(ref->removeTask(1));
    EXPECT_EQ(events.size(), 3u);
}

// The new content is copied into the existing record, so pointers taken earlier stay valid and
// show the change. The freeze follows at once: 3 short lots give 3 x 4000 x 10 x 0.12 = 14400.
TEST_F(OrderBookTest, UpdateOrderTaskReplacesTheWholeRecord) {
    const auto task = ref->createTask(taskRecord(1, OPT_OPEN_LONG, 2));
    const auto held = task->getTaskDetail();
    CFtTaskDetail changed = *taskRecord(1, OPT_OPEN_SHORT, 3);
    changed.m_strMsg = "changed";
    ref->updateOrderTask(changed);
    EXPECT_EQ(task->getTaskDetail(), held) << "the record object stays";
    EXPECT_EQ(*held, changed);
    EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dTaskFrozenMargin, 3 * 4000 * kMultiple * kShortMargin);
}

// The result is the number of tasks cancelled, running and paused alike; the finished one is not
// touched. A second call returns 0 because the first has ended them all.
TEST_F(OrderBookTest, WithdrawCancelsOnlyUnfinishedTasks) {
    EXPECT_EQ(ref->withdrawlAllTask("u", "r"), 0);
    ref->createTask(taskRecord(1, OPT_OPEN_LONG, 1, TASK_FINISHED));
    ref->createTask(taskRecord(2, OPT_OPEN_LONG, 1));
    ref->createTask(taskRecord(3, OPT_OPEN_LONG, 1, TASK_PAUSED));
    EXPECT_EQ(ref->withdrawlAllTask("u", "r"), 2);
    EXPECT_TRUE(tasks.task(1)->calls.empty());
    EXPECT_THAT(tasks.task(2)->calls, ElementsAre("cancel(u, r)"));
    EXPECT_THAT(tasks.task(3)->calls, ElementsAre("cancel(u, r)"));
    EXPECT_EQ(ref->withdrawlAllTask("u", "r"), 0);
}

// Deals are matched to the order by its system id, not by their map key, and the match is stamped
// with the task's id as a side effect. Deals of other orders keep -1.
TEST_F(OrderBookTest, FindOrderAndTaskDealsStampTheTaskId) {
    ref->onOrder(brokerOrder(1, '0', "0", 2));
    const auto order = ref->onOrder(brokerOrder(2, '0', "0", 2));
    auto deal = std::make_shared<CFtDealDetail>();
    deal->m_strOrderSysID = "sys2";
    auto other = std::make_shared<CFtDealDetail>();
    other->m_strOrderSysID = "sys1";
    TraderTestAccess::deals(*ref)["a"] = deal;
    TraderTestAccess::deals(*ref)["b"] = other;

    const auto detail = taskRecord(9, OPT_OPEN_LONG, 2);
    EXPECT_EQ(ref->findOrder(tagOf(brokerOrder(2, '0', "0", 2)), detail), order);
    EXPECT_EQ(order->m_nTaskId, 9);
    // A tag without an order gives an empty pointer, and nothing is made for it.
    EXPECT_FALSE(ref->findOrder(tagOf(brokerOrder(5, '0', "0", 2)), detail));
    EXPECT_THAT(ref->getTaskDeals(*order, detail), ElementsAre(deal));
    EXPECT_EQ(deal->m_nTaskId, 9);
    EXPECT_EQ(other->m_nTaskId, -1);
}

// Orders, deals, deal statistics and positions take over the sub-account id alone and keep the
// rest of their identity. Position statistics and tasks are given the whole new identity, the
// changed name included.
TEST_F(OrderBookTest, IdentityChangeWritesTheSubAccountIntoRecordsAndTheWholeIdentityIntoStatisticsAndTasks) {
    const auto order = ref->onOrder(brokerOrder(1, '0', "0", 2));
    auto deal = std::make_shared<CFtDealDetail>();
    auto dealStatics = std::make_shared<CFtDealStatics>();
    auto position = std::make_shared<CFtPositionDetail>();
    TraderTestAccess::deals(*ref)["d"] = deal;
    TraderTestAccess::dealStatics(*ref)["d"] = dealStatics;
    TraderTestAccess::positions(*ref)["p"] = position;
    const auto statics = ref->getPositionStatics('0', '1');
    const auto task = ref->createTask(taskRecord(1, OPT_OPEN_LONG, 1));

    CAccountInfo info = account->getAccountInfo();
    info.m_strSubAccount = "s2";
    info.m_strAccountName = "renamed";
    ref->setAccountInfo(info);

    for (const CAccountInfo* a : {&order->m_accountInfo, &deal->m_accountInfo, &dealStatics->m_accountInfo,
                                  &position->m_accountInfo}) {
        EXPECT_EQ(a->m_strSubAccount, "s2");
        // Guards the difference: copying the whole identity into these records would pass the id
        // check above but fail here.
        EXPECT_NE(a->m_strAccountName, "renamed");
    }
    EXPECT_EQ(statics->m_accountInfo, info);
    EXPECT_EQ(task->getTaskDetail()->m_accountInfo, info);
}

// Finished tasks are closed too, since clear does not look at the status. What describes the
// instrument and not the day survives, so the same book can go on being used after the clear.
TEST_F(OrderBookTest, ClearClosesEveryTaskAndEmptiesTheMapsButKeepsQuoteAndInstrument) {
    ref->onOrder(brokerOrder(1, '0', "0", 2));
    ref->createTask(taskRecord(1, OPT_OPEN_LONG, 1));
    ref->createTask(taskRecord(2, OPT_OPEN_LONG, 1, TASK_FINISHED));
    ref->getPositionStatics('0', '1');
    TraderTestAccess::deals(*ref)["d"] = std::make_shared<CFtDealDetail>();
    const auto quote = std::make_shared<CFtPriceData>();
    // Set by hand, because the fixture's client has no quote of its own and an empty pointer would
    // prove nothing.
    TraderTestAccess::latestQuote(*ref) = quote;
    const auto instrument = ref->getInstrument();

    ref->clear();
    EXPECT_THAT(tasks.task(1)->calls, ElementsAre("close"));
    EXPECT_THAT(tasks.task(2)->calls, ElementsAre("close"));
    EXPECT_TRUE(ref->getOrders().empty());
    EXPECT_TRUE(ref->getDeals().empty());
    EXPECT_TRUE(ref->getTasks().empty());
    EXPECT_TRUE(ref->getPositionStaticsMap().empty());
    EXPECT_TRUE(TraderTestAccess::liveOrders(*ref).empty());
    // The freezes have to be reset with the maps; otherwise the account would go on holding back
    // money for orders and tasks that are gone.
    EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dFrozenMargin, 0);
    EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dTaskFrozenMargin, 0);
    EXPECT_EQ(ref->getLatestQuote(), quote);
    EXPECT_EQ(ref->getInstrument(), instrument);
    EXPECT_EQ(ref->getOwner(), account);
}

// A checker that answers every order and deal with a text, as the cancel checker does past its
// limit (silent: with none).
class TextChecker : public CFtTradeProductChecker {
public:
    // The silent form leaves the message empty, which stands for a rule with nothing to report.
    TextChecker(const std::shared_ptr<CTraderSubAccount>& owner, bool silent = false)
        : CFtTradeProductChecker("IF", owner), m_silent(silent) {}
    void init() override {}
    // Lets every order through, so the texts seen in the test come from onOrder and onDeal alone.
    bool check(const CFtPlaceOrderParam&, int&, std::string&, int) override { return true; }
    void onOrder(const std::shared_ptr<CFtOrderDetail>& order, std::string& message) override {
        if (!m_silent) message = "rule " + order->m_strOrderSysID;
    }
    void onDeal(const std::shared_ptr<CFtDealDetail>&, std::string& message) override {
        if (!m_silent) message = "rule deal";
    }

private:
    bool m_silent;
};

// Three checkers are asked and two texts go out, both ahead of the order's own signal, so a user
// reads the warning before the record it is about.
TEST_F(OrderBookTest, RulerTextsGoOutAsMessagesBeforeTheRecord) {
    auto& ruler = *TraderTestAccess::ruler(*account);
    ruler.m_productCheckers["IF"].push_back(std::make_shared<TextChecker>(account));
    // Instrument lists come after the product lists; an empty text is not sent.
    ruler.m_instrumentCheckers["IF2412"].push_back(std::make_shared<TextChecker>(account));
    ruler.m_instrumentCheckers["IF2412"].push_back(std::make_shared<TextChecker>(account, true));
    ref->onOrder(brokerOrder(1, '0', "0", 2));
    EXPECT_THAT(events, ElementsAre("message rule sys1", "message rule sys1", "order sys1", "account"));
    EXPECT_THAT(ruler.onDeal(std::make_shared<CFtDealDetail>()), ElementsAre("rule deal", "rule deal"));
    // The checkers here do not answer position statistics, so there is no text to return.
    EXPECT_TRUE(ruler.onPositionStatics(std::make_shared<CFtPositionStatics>()).empty());
}

// The lists run in order of instrument id, not of creation or push: IC2412 comes first although
// IF2412 was made before it, and IF2501 last although its order was pushed first.
TEST_F(OrderBookTest, AccountBookListsRecordsBookAfterBookAndFindsProductBooks) {
    const auto other = addInstrumentBook(account, "IC2412");
    const auto later = addInstrumentBook(account, "IF2501");
    OrderDetail o = brokerOrder(1, '0', "0", 1);
    later->onOrder(o);
    // Each push gets a request id of its own, so the three orders keep different keys while one
    // record is reused.
    o.RequestID = 2;
    o.OrderSysID = "ic";
    other->onOrder(o);
    o.RequestID = 3;
    o.OrderSysID = "if";
    ref->onOrder(o);
    std::vector<std::string> ids;
    for (const auto& order : account->getOrders()) ids.push_back(order->m_strOrderSysID);
    EXPECT_THAT(ids, ElementsAre("ic", "if", "sys1"));
    EXPECT_THAT(account->getProductInstrumentRefs("IF"), ElementsAre(ref, later));
    EXPECT_TRUE(account->getProductInstrumentRefs("AU").empty());

    ref->createTask(taskRecord(5, OPT_OPEN_LONG, 1));
    other->createTask(taskRecord(6, OPT_OPEN_LONG, 1));
    ASSERT_EQ(account->getTasks().size(), 2u);
    // Task 6 belongs to IC2412 and so precedes task 5, which shows that tasks are grouped by book
    // and not sorted by id across the account.
    EXPECT_EQ(account->getTasks()[0]->m_nTaskId, 6);
}

}  // namespace
}  // namespace booktest
