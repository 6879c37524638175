// The order loop of a running task: child-order volumes by order type, the waits between orders,
// the checks before an order with their texts, and whole runs against the fake broker host.

#include <gtest/gtest.h>

#include <functional>

#include "TaskFixture.h"

namespace tasktest {
namespace {

// Fills every "order" the host received so far, once: the finished order push and its trade.
class LoopTest : public TaskTest {
protected:
    void fillSent(size_t& filled, int tradedPart = -1) {
        const auto orders = sent("order");
        for (; filled < orders.size(); ++filled) {
            const CFtTaskRequest r = requestOf(orders[filled]);
            const int traded = tradedPart < 0 ? r.m_num : tradedPart;
            onClient([&] {
                push(pushDoc(1, brokerOrder(r, traded, traded == r.m_num ? '0' : '5')));
                if (traded > 0) push(pushDoc(2, brokerTrade(r, traded, "t" + std::to_string(r.m_tag.orderRef))));
            });
        }
    }
};

struct VolumeCase {
    const char* name;
    EFutureOrderType type;
    double total, single, firstRate;
    std::vector<int> volumes;
};

class VolumeTest : public LoopTest, public ::testing::WithParamInterface<VolumeCase> {};

// Orders go out while earlier ones work (remaining volume counts them) until all is sent.
TEST_P(VolumeTest, SplitsTheTotal) {
    const VolumeCase& c = GetParam();
    CFtPlaceOrderParam p = param(c.type, c.total, c.single);
    p.m_dFirstRate = c.firstRate;
    p.m_dOrderInterval = 0.01;
    auto task = running(p);
    price(task, 100);
    ASSERT_TRUE(waitSent("order", c.volumes.size()));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sentVolumes(), c.volumes);
    EXPECT_EQ(detail(task).m_requests.size(), c.volumes.size());
    EXPECT_EQ(detail(task).m_strMsg, "单已全下");
}

INSTANTIATE_TEST_SUITE_P(
    Table, VolumeTest,
    ::testing::Values(VolumeCase{"FirstShare", ORDER_FIRST_SHARE, 10, 4, 0.3, {3, 4, 3}},
                      VolumeCase{"FirstShareZero", ORDER_FIRST_SHARE, 10, 4, 0, {4, 4, 2}},
                      VolumeCase{"FirstShareUnset", ORDER_FIRST_SHARE, 10, 4, utils::kUnsetDouble, {4, 4, 2}},
                      VolumeCase{"SingleLots", ORDER_SINGLE_LOTS, 5, 2, 0, {2, 2, 1}},
                      VolumeCase{"SingleUnset", ORDER_SINGLE_LOTS, 3, utils::kUnsetDouble, 0, {3}},
                      VolumeCase{"WholeRepeat", ORDER_WHOLE_REPEAT, 7, 1, 0, {7}}),
    [](const auto& info) { return std::string(info.param.name); });

// Type 2 sends what remains at once, waits its cancel interval, and sends the cancelled part again.
TEST_F(LoopTest, WholeRepeatSendsTheRestAfterTheCancel) {
    CFtPlaceOrderParam p = param(ORDER_WHOLE_REPEAT, 10);
    p.m_dCancelInterval = 0.2;
    auto task = running(p);
    price(task, 100);
    ASSERT_TRUE(waitSent("order", 1));
    pushOnClient(pushDoc(1, brokerOrder(requestOf(sent("order")[0]))));
    ASSERT_TRUE(waitSent("cancel", 1));
    size_t filled = 0;
    fillSent(filled, 4);
    ASSERT_TRUE(waitSent("order", 2));
    EXPECT_EQ(sentVolumes(), (std::vector<int>{10, 6}));
    const auto orders = sent("order");
    EXPECT_GE(orders[1].time - orders[0].time, 200ms);
}

// Type 3 sends the whole volume once, never what was cancelled, and ends once nothing works.
TEST_F(LoopTest, WholeOnceNeverResendsCancelledVolume) {
    auto task = running(param(ORDER_WHOLE_ONCE, 5));
    price(task, 100);
    ASSERT_TRUE(waitSent("order", 1));
    size_t filled = 0;
    fillSent(filled, 2);
    price(task, 100);
    const CFtTaskDetail d = detail(task);
    EXPECT_EQ(d.m_eStatus, TASK_ABNORMAL);
    EXPECT_EQ(d.m_nBusinessNum, 2);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sentVolumes(), std::vector<int>{5});
}

TEST_F(LoopTest, MessageAlternatesBetweenSentAndWaiting) {
    CFtPlaceOrderParam p = param(ORDER_SINGLE_LOTS, 3);
    p.m_dOrderInterval = 0.3;
    auto task = running(p);
    std::vector<std::string> shown;
    // The task goes on after the checks: the slot goes with the list it writes to.
    boost::signals2::scoped_connection watch =
        client->sigTaskDetail.connect([&](std::shared_ptr<CFtTaskDetail> d) { shown.push_back(d->m_strMsg); });
    price(task, 100);
    EXPECT_EQ(detail(task).m_strMsg, "执行中");
    price(task, 100);
    EXPECT_EQ(detail(task).m_strMsg, "等待下单");
    ASSERT_TRUE(waitSent("order", 2));
    onClient([&] {
        ASSERT_GE(shown.size(), 3u);
        EXPECT_EQ(shown[0], "执行中");
        EXPECT_EQ(shown[1], "等待下单");
        EXPECT_EQ(shown[2], "执行中");
    });
}

// The order leaves from a later turn of the client's thread, once the flush carrying the task
// record with its request is done: the thread that placed it goes on without waiting for the
// disk, and the request counts against the remaining volume meanwhile. A task dropped before
// that turn sends nothing.
TEST_F(LoopTest, OrderLeavesAfterItsRecordIsFlushedAndNotOnceItsTaskIsGone) {
    auto kept = running(param(ORDER_SINGLE_LOTS, 1));
    auto dropped = running(param(ORDER_SINGLE_LOTS, 1));
    onClient([&] {
        kept->onPrice(quote(100));
        EXPECT_EQ(kept->getTaskDetail()->m_requests.size(), 1u);
        EXPECT_EQ(Access::workingOrders(*kept).size(), 1u);
        EXPECT_TRUE(sent("order").empty());
        dropped->onPrice(quote(100));
        ASSERT_TRUE(sub()->removeTask(dropped->getTaskDetail()->m_nTaskId));
    });
    ASSERT_TRUE(waitSent("order", 1));
    std::this_thread::sleep_for(100ms);
    const auto orders = sent("order");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].content["OrderRef"].numberInt(), detail(kept).m_requests[0].m_tag.orderRef);
}

TEST_F(LoopTest, FilledTaskIsDone) {
    auto task = running(param(ORDER_SINGLE_LOTS, 2));
    price(task, 100);
    ASSERT_TRUE(waitSent("order", 2));
    size_t filled = 0;
    fillSent(filled);
    const CFtTaskDetail d = detail(task);
    EXPECT_EQ(d.m_eStatus, TASK_FINISHED);
    EXPECT_EQ(d.m_strMsg, "已完成");
    EXPECT_EQ(d.m_nBusinessNum, 2);
    EXPECT_EQ(working(task), 0u);
    EXPECT_FALSE(onClient([&] { return Access::orderTimerArmed(*task); }) && detail(task).m_eStatus == TASK_RUNNING);
}

// ---------------------------------------------------------------- checks before an order

struct CheckCase {
    const char* name;
    // Breaks one check of a running task (called on the client's thread).
    std::function<void(TaskTest&, Task&)> breakIt;
    std::string msg;
    bool reachesTaskMsg;
};

class CheckTest : public LoopTest, public ::testing::WithParamInterface<CheckCase> {
public:
    // Test access for the table's lambdas.
    using TaskTest::sub;
    using TaskTest::client;
    using TaskTest::push;
};

// Each row passes the checks before its own and refuses with its text; nothing is sent.
TEST_P(CheckTest, RefusesWithItsText) {
    const CheckCase& c = GetParam();
    CFtPlaceOrderParam p = param(ORDER_SINGLE_LOTS, 3);
    p.m_dOrderInterval = 60;
    auto task = running(p);
    onClient([&] {
        task->getTaskDetail()->m_strMsg = "before";
        c.breakIt(*this, *task);
        std::string msg;
        EXPECT_FALSE(task->checkBeforeOrder(msg));
        EXPECT_EQ(msg, c.msg);
        EXPECT_EQ(task->getTaskDetail()->m_strMsg, c.reachesTaskMsg ? c.msg : "before");
    });
}

void withQuote(Task& task, double last) { task.onPrice(quote(last)); }

INSTANTIATE_TEST_SUITE_P(
    Table, CheckTest,
    ::testing::Values(
        CheckCase{"AccountNotReady",
                  [](TaskTest& t, Task&) { Access::setInitDone(static_cast<CheckTest&>(t).client, false); },
                  "账号初始化未完成！", false},
        CheckCase{"QuoterMissing",
                  [](TaskTest&, Task& task) { task.getTaskDetail()->m_accountInfo.m_nPlatformID = 99; },
                  "行情服务未连接", false},
        CheckCase{"NotTrading",
                  [](TaskTest& t, Task&) {
                      InstrumentStatusDetail s;
                      s.InstrumentID = kInstrument;
                      s.ExchangeID = "SHFE";
                      s.InstrumentStatus = '6';
                      static_cast<CheckTest&>(t).push(pushDoc(3, s));
                  },
                  "非交易时段！", false},
        CheckCase{"NoQuote", [](TaskTest&, Task&) {}, "无效的价格！", false},
        CheckCase{"BandWithoutLastPrice",
                  [](TaskTest&, Task& task) {
                      task.getTaskDetail()->m_param.m_ePriceType = PRICE_FIXED;
                      task.getTaskDetail()->m_param.m_dFloatPrice = 2;
                  },
                  "无效的价格！", false},
        CheckCase{"OutOfBand",
                  [](TaskTest&, Task& task) {
                      task.getTaskDetail()->m_param.m_dFloatPrice = 2;
                      task.onPrice(quote(102.5));
                      task.getTaskDetail()->m_strMsg = "before";
                  },
                  "价格不在波动区间内(102.50)", false},
        CheckCase{"NotRunning",
                  [](TaskTest&, Task& task) {
                      task.getTaskDetail()->m_eStatus = TASK_PAUSED;
                      withQuote(task, 100);
                  },
                  "暂停", false},
        CheckCase{"AllSent",
                  [](TaskTest&, Task& task) {
                      task.getTaskDetail()->m_param.m_dTotalNum = 0;
                      withQuote(task, 100);
                      task.getTaskDetail()->m_strMsg = "before";
                  },
                  "单已全下", false},
        CheckCase{"OppositeOrder",
                  [](TaskTest& t, Task& task) {
                      CFtTaskRequest r = sentRequest(90);
                      r.m_nDirection = '1';
                      r.m_price = 99;
                      auto& c = static_cast<CheckTest&>(t);
                      c.sub()->addOrderTag(r.m_tag);
                      c.push(pushDoc(1, brokerOrder(r)));
                      task.getTaskDetail()->m_param.m_dTotalNum = 0;  // no order from the quote below
                      withQuote(task, 100);
                      task.getTaskDetail()->m_param.m_dTotalNum = 3;
                      task.getTaskDetail()->m_strMsg = "before";
                  },
                  "存在反向单！", false},
        CheckCase{"SponsorOffline",
                  [](TaskTest& t, Task& task) {
                      static_cast<CheckTest&>(t).sub()->setUserOnline(kSponsor, false);
                      task.getTaskDetail()->m_param.m_dTotalNum = 0;
                      withQuote(task, 100);
                      task.getTaskDetail()->m_param.m_dTotalNum = 3;
                      task.getTaskDetail()->m_strMsg = "before";
                  },
                  "发起者U未确认, 暂缓下单！", true},
        CheckCase{"NothingOrderable",
                  [](TaskTest&, Task& task) {
                      task.getTaskDetail()->m_param.m_eOperationType = OPT_CLOSE_TODAY_LONG;
                      withQuote(task, 100);
                      task.getTaskDetail()->m_strMsg = "before";
                  },
                  "可下单量为0！", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop-loss task does not wait for its sponsor; the order interval counts from the last order.
TEST_F(LoopTest, StopLossSkipsTheSponsorAndTheIntervalWaits) {
    CFtPlaceOrderParam p = param(ORDER_SINGLE_LOTS, 3);
    p.m_dOrderInterval = 60;
    p.m_bIsStopLoss = true;
    auto task = running(p);
    onClient([&] { sub()->setUserOnline(kSponsor, false); });
    price(task, 100);
    ASSERT_TRUE(waitSent("order", 1));
    onClient([&] {
        std::string msg;
        EXPECT_FALSE(task->checkBeforeOrder(msg));
        EXPECT_EQ(msg, "等待下单");
    });
}

// With a band of 2 around 100, 102 passes and 102.5 does not.
TEST_F(LoopTest, PriceBandIsInclusive) {
    CFtPlaceOrderParam p = param(ORDER_SINGLE_LOTS, 3);
    p.m_dFloatPrice = 2;
    p.m_dOrderInterval = 60;
    auto task = running(p);
    price(task, 102.5);
    EXPECT_EQ(detail(task).m_strMsg, "价格不在波动区间内(102.50)");
    price(task, 102);
    ASSERT_TRUE(waitSent("order", 1));
    EXPECT_DOUBLE_EQ(sent("order")[0].content["Price"].numberDouble(), 102);
}

// A sub-account with nothing to close sends nothing, whatever the base volume.
TEST_F(LoopTest, NothingToCloseSendsNothing) {
    CFtPlaceOrderParam p = param(ORDER_SINGLE_LOTS, 3);
    p.m_eOperationType = OPT_CLOSE_TODAY_LONG;
    auto task = running(p);
    price(task, 100);
    EXPECT_EQ(detail(task).m_strMsg, "可下单量为0！");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sent("order").empty());
}

// The request written for the first child order of a type-0 task takes the first cancel interval,
// the tag of the login and the next order reference, and the book's tag set learns it.
TEST_F(LoopTest, FirstRequestTakesTheFirstCancelInterval) {
    CFtPlaceOrderParam p = param(ORDER_FIRST_SHARE, 10, 4);
    p.m_dFirstRate = 0.5;
    p.m_dFirstCancelInterval = 30;
    p.m_dCancelInterval = 60;
    p.m_dOrderInterval = 0.01;
    auto task = running(p);
    price(task, 100);
    ASSERT_TRUE(waitSent("order", 2));
    const CFtTaskDetail d = detail(task);
    ASSERT_GE(d.m_requests.size(), 2u);
    EXPECT_EQ(d.m_requests[0].m_num, 5);
    EXPECT_DOUBLE_EQ(d.m_requests[0].m_cancelInterval, 30);
    EXPECT_DOUBLE_EQ(d.m_requests[1].m_cancelInterval, 60);
    EXPECT_EQ(d.m_requests[0].m_tag.frontId, kFront);
    EXPECT_EQ(d.m_requests[0].m_tag.sessionId, kSession);
    EXPECT_EQ(d.m_requests[1].m_tag.orderRef, d.m_requests[0].m_tag.orderRef + 1);
    EXPECT_EQ(d.m_requests[0].m_nDirection, '0');
    EXPECT_EQ(d.m_requests[0].m_nOffsetFlag, '0');
    const auto order = sent("order")[0].content;
    EXPECT_EQ(order["OrderPriceType"].numberInt(), '2');
    EXPECT_EQ(order["OrderRef"].numberInt(), d.m_requests[0].m_tag.orderRef);
    onClient([&] { EXPECT_EQ(Access::orderTags(*sub()).count(d.m_requests[0].m_tag), 1u); });
}

}  // namespace
}  // namespace tasktest

namespace tasktest {
namespace {

// ---------------------------------------------------------------- end to end

// The host's pushes reach the task through the client's "subscribe" stream.
class EndToEndTest : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        Access::subscribe(client);
        ASSERT_TRUE(host.waitForSubscriptions(1));
    }

    // Fills the n-th "order" the host received, in full, with its order push and its trade.
    void fillAtHost(size_t n) {
        ASSERT_TRUE(waitSent("order", n + 1));
        const CFtTaskRequest r = requestOf(sent("order")[n]);
        bson::BSONObjBuilder o, d;
        brokerOrder(r, r.m_num, '0').toBson(o);
        brokerTrade(r, r.m_num, "t" + std::to_string(r.m_tag.orderRef)).toBson(d);
        host.push(1, o.obj());
        host.push(2, d.obj());
    }
};

TEST_F(EndToEndTest, RunningTaskFillsAtTheHostToDone) {
    auto task = running(param(ORDER_SINGLE_LOTS, 3));
    price(task, 100);
    for (size_t n = 0; n < 3; ++n) fillAtHost(n);
    EXPECT_TRUE(nettest::waitUntil([&] { return detail(task).m_eStatus == TASK_FINISHED; }));
    const CFtTaskDetail d = detail(task);
    EXPECT_EQ(d.m_strMsg, "已完成");
    EXPECT_EQ(d.m_nBusinessNum, 3);
    EXPECT_EQ(sentVolumes(), (std::vector<int>{1, 1, 1}));
}

// A part-filled task of a group is restored by a new client on the same store (the book's init
// after a login starts it) and sends only what is left.
TEST_F(EndToEndTest, PartFilledTaskIsRestoredByANewClientAndSendsTheRest) {
    CFtPlaceOrderParam p = param(ORDER_FIRST_SHARE, 4, 2);
    p.m_dFirstRate = 0.5;
    p.m_dOrderInterval = 60;
    auto task = create(p);
    const int taskId = detail(task).m_nTaskId;
    onClient([&] {
        task->getTaskDetail()->m_nGroupId = 5;
        sub()->updateTask(op(TASK_OP_RUN, kSponsor), taskId);
    });
    price(task, 100);
    fillAtHost(0);
    ASSERT_TRUE(nettest::waitUntil([&] { return detail(task).m_nBusinessNum == 2; }));
    const CFtTaskRequest first = requestOf(sent("order")[0]);
    const std::string accountId = client->getAccountInfo().m_strAccountID;
    task.reset();
    release(client);
    host.clearRequests();

    client = makeClient(accountId);
    onClient([&] {
        auto initData = std::make_shared<CTraderInitData>();
        initData->m_strTradingDay = kDay;
        initData->addOrder(brokerOrder(first, 2, '0'));
        initData->addDeal(brokerTrade(first, 2, "t1"));
        sub()->init(initData);
    });
    auto restoredTask = onClient([&] { return ref()->getTasks().at(taskId); });
    EXPECT_EQ(detail(restoredTask).m_nBusinessNum, 2);
    price(restoredTask, 100);
    ASSERT_TRUE(waitSent("order", 1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sentVolumes(), std::vector<int>{2});
    EXPECT_EQ(detail(restoredTask).m_requests.size(), 2u);
}

}  // namespace
}  // namespace tasktest
