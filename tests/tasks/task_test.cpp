// Order tasks: operations and their transitions, the end of a task, order errors, restoring, the
// child orders' cancel timers and the leak-free close.

#include <gtest/gtest.h>

#include <functional>

#include "TaskFixture.h"

namespace tasktest {
namespace {

// ---------------------------------------------------------------- operations

struct OperationCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores, and
    // must be unique in its table.
    const char* name;
    ETaskStatus from;
    ETaskOperator what;
    std::string user, reason;
    ETaskStatus to;
    std::string msg;      // "" : not compared
    // Unlike msg this is compared in each row, so "" here means that no closer may be recorded.
    std::string closer;
};

class OperationTest : public TaskTest, public ::testing::WithParamInterface<OperationCase> {};

// Tasks that never ran: nothing is at the exchange, so no operation here sends anything.
TEST_P(OperationTest, MovesAsTheTransitionTableSays) {
    const OperationCase& c = GetParam();
    auto task = create(param());
    onClient([&] {
        // The status is forced without going through a transition. Changing the detail directly
        // means marking the task by hand, because saving relies on the marks to find what changed.
        task->getTaskDetail()->m_eStatus = c.from;
        sub()->markTaskChanged(task->getTaskDetail().get());
    });
    // The result is true even for rows where nothing moves, such as AcceptDoesNothing: it says
    // that the operation was taken, not that the status changed.
    const bool applied = onClient([&] { return task->operate(op(c.what, c.user, c.reason)); });
    EXPECT_TRUE(applied);
    const CFtTaskDetail d = detail(task);
    EXPECT_EQ(d.m_eStatus, c.to);
    if (!c.msg.empty()) {
        EXPECT_EQ(d.m_strMsg, c.msg);
    }
    EXPECT_EQ(d.m_strCloser, c.closer);
    // An operation without effect is recorded too, so every row expects exactly one entry,
    // including the unknown code 9.
    ASSERT_EQ(d.m_vOpRecords.size(), 1u);
    EXPECT_EQ(d.m_vOpRecords[0].m_eOperator, c.what);
    EXPECT_TRUE(sent("order").empty());
    EXPECT_TRUE(sent("cancel").empty());
}

// Rows where from equals to pin operations that must have no effect in that state: abandoning is
// ignored while running but ends a cancelling task. Cancel and abandon record the user as closer;
// a reject names the user in the message only. An empty user gives the plain text without a name.
INSTANTIATE_TEST_SUITE_P(
    Table, OperationTest,
    ::testing::Values(
        OperationCase{"PauseWaiting", TASK_WAITING, TASK_OP_PAUSE, "U", "", TASK_WAITING, "", ""},
        OperationCase{"RunSubmitting", TASK_SUBMITTING, TASK_OP_RUN, "U", "", TASK_SUBMITTING, "", ""},
        OperationCase{"RunCancelling", TASK_CANCELLING, TASK_OP_RUN, "U", "", TASK_CANCELLING, "", ""},
        OperationCase{"CancelWaitingByUser", TASK_WAITING, TASK_OP_CANCEL, "U", "", TASK_CANCELLED, "任务被U撤销", "U"},
        OperationCase{"CancelWaitingNoUser", TASK_WAITING, TASK_OP_CANCEL, "", "", TASK_CANCELLED, "已撤销", ""},
        OperationCase{"AbandonRunning", TASK_RUNNING, TASK_OP_ABANDON, "U", "", TASK_RUNNING, "", ""},
        OperationCase{"AbandonCancelling", TASK_CANCELLING, TASK_OP_ABANDON, "U", "", TASK_CANCELLED, "任务被U放弃", "U"},
        OperationCase{"RejectDone", TASK_FINISHED, TASK_OP_REJECT, "U", "", TASK_REJECTED, "任务被U驳回", ""},
        OperationCase{"RejectWithReason", TASK_WAITING, TASK_OP_REJECT, "U", "R", TASK_REJECTED, "任务被U驳回, R", ""},
        OperationCase{"AcceptDoesNothing", TASK_WAITING, TASK_OP_ACCEPT, "U", "", TASK_WAITING, "", ""},
        OperationCase{"UnknownCodeDoesNothing", TASK_PAUSED, static_cast<ETaskOperator>(9), "U", "", TASK_PAUSED, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A running task with one queueing order at the exchange (sys id known).
class RunningTaskTest : public TaskTest {
protected:
    // Pairs each request with a matching broker order, so that restoring keeps them all as working
    // orders instead of dropping them as unknown.
    std::shared_ptr<Task> withOrders(std::vector<CFtTaskRequest> requests) {
        std::vector<OrderDetail> orders;
        for (const auto& r : requests) orders.push_back(brokerOrder(r));
        return restored(param(ORDER_SINGLE_LOTS, 10), TASK_RUNNING, requests, orders);
    }
};

// Cancelling has two stages: the operation only moves the task to cancelling and sends the cancel,
// and the broker's push about the order is what ends the task.
TEST_F(RunningTaskTest, CancelSendsTheCancelAndEndsOnTheFinishedPush) {
    const CFtTaskRequest r = sentRequest(11);
    auto task = withOrders({r});
    onClient([&] { task->operate(op(TASK_OP_CANCEL, "U")); });
    EXPECT_EQ(detail(task).m_eStatus, TASK_CANCELLING);
    EXPECT_EQ(detail(task).m_strMsg, "任务被U撤销");
    ASSERT_TRUE(waitSent("cancel", 1));
    EXPECT_EQ(sent("cancel")[0].content["OrderSysID"].str(), "sys11");

    // Status '5' with nothing traded reports the order as cancelled. It was the last working
    // order, so the task ends within this push.
    pushOnClient(pushDoc(1, brokerOrder(r, 0, '5')));
    const CFtTaskDetail d = detail(task);
    EXPECT_EQ(d.m_eStatus, TASK_CANCELLED);
    // The message set by the operation survives the end; the push does not replace it.
    EXPECT_EQ(d.m_strMsg, "任务被U撤销");
    EXPECT_EQ(d.m_strCloser, "U");
    EXPECT_EQ(working(task), 0u);
}

TEST_F(RunningTaskTest, PauseKeepsOrdersResumeRestartsThem) {
    // The 0.3 s cancel interval is short enough for the timer to fire within the test once the
    // order is restarted.
    auto task = withOrders({sentRequest(11, 1, 0.3)});
    onClient([&] { task->operate(op(TASK_OP_PAUSE, "U", "R")); });
    EXPECT_EQ(detail(task).m_eStatus, TASK_PAUSED);
    EXPECT_EQ(detail(task).m_strMsg, "任务暂停, R");
    // The second pause carries no reason. Had it been applied, the message would have lost its ",
    // R", which the next line would catch.
    onClient([&] { task->operate(op(TASK_OP_PAUSE, "U")); });  // only from running
    EXPECT_EQ(detail(task).m_strMsg, "任务暂停, R");
    // Pausing leaves the order at the exchange and in the working list; resuming depends on
    // finding it there.
    EXPECT_EQ(working(task), 1u);

    onClient([&] { task->operate(op(TASK_OP_RESUME, "U")); });
    EXPECT_EQ(detail(task).m_eStatus, TASK_RUNNING);
    EXPECT_EQ(detail(task).m_strLastOpUser, "U");
    // The restarted order's cancel timer runs out its interval.
    EXPECT_TRUE(waitSent("cancel", 1));
}

TEST_F(RunningTaskTest, AbandonWhileCancellingSendsNoFurtherCancel) {
    auto task = withOrders({sentRequest(11)});
    onClient([&] { task->operate(op(TASK_OP_CANCEL, "U")); });
    ASSERT_TRUE(waitSent("cancel", 1));
    // A different user abandons, so that message and closer show whose operation ended the task: V
    // replaces U.
    onClient([&] { task->operate(op(TASK_OP_ABANDON, "V")); });
    const CFtTaskDetail d = detail(task);
    EXPECT_EQ(d.m_eStatus, TASK_CANCELLED);
    EXPECT_EQ(d.m_strMsg, "任务被V放弃");
    EXPECT_EQ(d.m_strCloser, "V");
    EXPECT_EQ(working(task), 0u);
    // Absence can only be shown by waiting. Three retry intervals would give a timer that was
    // still alive time to send a second cancel.
    std::this_thread::sleep_for(3 * kRetry);
    EXPECT_EQ(sent("cancel").size(), 1u);
}

// A rejected running task leaves an order with a cancel interval to its timer, and cancels the one
// that has none (nothing else would ever take it back).
TEST_F(RunningTaskTest, RejectCancelsOnlyOrdersWithoutCancelInterval) {
    // Order 11 has an interval of an hour, so its own timer cannot fire during the test, and any
    // cancel for it would have to come from the reject. Order 12 has no interval.
    auto task = withOrders({sentRequest(11, 1, 3600), sentRequest(12)});
    onClient([&] { task->operate(op(TASK_OP_REJECT, "U")); });
    EXPECT_EQ(detail(task).m_eStatus, TASK_REJECTED);
    ASSERT_TRUE(waitSent("cancel", 1));
    std::this_thread::sleep_for(3 * kRetry);
    // One cancel after three retry intervals, and it names sys12, so order 11 was left alone.
    ASSERT_EQ(sent("cancel").size(), 1u);
    EXPECT_EQ(sent("cancel")[0].content["OrderSysID"].str(), "sys12");
    // Nothing more goes out for a final task.
    price(task, 100);
    EXPECT_TRUE(sent("order").empty());
}

// ---------------------------------------------------------------- finish

struct FinishCase {
    const char* name;
    int traded;
    // Stands in for the reason left by an earlier failure; empty when the task has none.
    std::string stopReason;
    ETaskStatus to;
    std::string msg;
};

class FinishTest : public TaskTest, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(FinishTest, EndsByTradedVolume) {
    const FinishCase& c = GetParam();
    const CFtTaskRequest r = sentRequest(11, 4);
    // The order is for 4 lots, the whole task, so c.traded alone decides between a full and a
    // partial end.
    auto task = restored(param(ORDER_SINGLE_LOTS, 4, 4), TASK_RUNNING, {r}, {brokerOrder(r, c.traded, '0')});
    onClient([&] {
        // The reason has to be in place before finish(), which builds the final message from it.
        task->getTaskDetail()->m_strStopReason = c.stopReason;
        task->finish();
    });
    const CFtTaskDetail d = detail(task);
    EXPECT_EQ(d.m_eStatus, c.to);
    EXPECT_EQ(d.m_strMsg, c.msg);
    EXPECT_EQ(d.m_nBusinessNum, c.traded);
}

// 4 of 4 lots traded is a normal end. 2 of 4 is an abnormal one, with the stop reason appended
// when there is one and a fixed text when there is none.
INSTANTIATE_TEST_SUITE_P(Table, FinishTest,
                         ::testing::Values(FinishCase{"AllTraded", 4, "", TASK_FINISHED, "已完成"},
                                           FinishCase{"PartWithReason", 2, "R", TASK_ABNORMAL, "任务终止, R"},
                                           FinishCase{"PartNoReason", 2, "", TASK_ABNORMAL, "异常终止"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- order errors

struct ErrorCase {
    const char* name;
    bool insert;                 // insert error, else cancel error
    int errorId;
    EOperationType operation;
    EFutureOrderType orderType;
    // Repeats matter because one error id is tolerated a limited number of times before the task
    // is cancelled.
    int times;                   // errors in a row, each on its own working order
    bool cancels;
};

class OrderErrorTest : public TaskTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(OrderErrorTest, GoesOnOrCancelsByErrorId) {
    const ErrorCase& c = GetParam();
    CFtPlaceOrderParam p = param(c.orderType, 10);
    p.m_eOperationType = c.operation;
    std::vector<CFtTaskRequest> requests;
    std::vector<OrderDetail> orders;
    // One order more than there are errors: with times 3 the references are 20 to 23 and 23 gets
    // no error. It keeps the task from running out of orders, which would turn cancelling into
    // cancelled before the status is checked.
    for (int i = 0; i <= c.times; ++i) {
        requests.push_back(sentRequest(20 + i));
        orders.push_back(brokerOrder(requests.back()));
    }
    auto task = restored(p, TASK_RUNNING, requests, orders);
    for (int i = 0; i < c.times; ++i) {
        const bool claimed = onClient([&] {
            // The request's tag tells the task which of its orders the error belongs to. The
            // result says whether the task claimed it, and that is true for ignored ids as well.
            return c.insert ? task->onOrderInsertError(requests[i].m_tag, c.errorId, "E")
                            : task->onOrderActionError(requests[i].m_tag, c.errorId, "E");
        });
        EXPECT_TRUE(claimed);
    }
    const CFtTaskDetail d = detail(task);
    if (c.cancels) {
        EXPECT_EQ(d.m_eStatus, TASK_CANCELLING);
        EXPECT_EQ(d.m_strMsg, "异常撤销中, E");
        // The error text is also kept as the stop reason, apart from the message, so that it is
        // still there when the task ends.
        EXPECT_EQ(d.m_strStopReason, "E");
    } else {
        EXPECT_EQ(d.m_eStatus, TASK_RUNNING);
    }
}

// Error 30 depends on the operation: a plain open cancels on the first, while the
// close-today-first one goes on after two and cancels on the third. The order type counts too: id
// 0 is ignored for single lots but cancels a whole-once task.
INSTANTIATE_TEST_SUITE_P(
    Table, OrderErrorTest,
    ::testing::Values(ErrorCase{"Ignored0", true, 0, OPT_OPEN_LONG, ORDER_SINGLE_LOTS, 1, false},
                      ErrorCase{"Ignored24", true, 24, OPT_OPEN_LONG, ORDER_SINGLE_LOTS, 1, false},
                      ErrorCase{"Ignored25", true, 25, OPT_OPEN_LONG, ORDER_SINGLE_LOTS, 1, false},
                      ErrorCase{"Ignored26", true, 26, OPT_OPEN_LONG, ORDER_SINGLE_LOTS, 1, false},
                      ErrorCase{"Ignored39", true, 39, OPT_OPEN_LONG, ORDER_SINGLE_LOTS, 1, false},
                      ErrorCase{"Ignored41", true, 41, OPT_OPEN_LONG, ORDER_SINGLE_LOTS, 1, false},
                      ErrorCase{"CloseFirstTwice30", true, 30, OPT_OPEN_SHORT_CLOSE_TODAY_FIRST, ORDER_SINGLE_LOTS, 2, false},
                      ErrorCase{"CloseFirstThird30", true, 30, OPT_OPEN_SHORT_CLOSE_TODAY_FIRST, ORDER_SINGLE_LOTS, 3, true},
                      ErrorCase{"Open30", true, 30, OPT_OPEN_LONG, ORDER_SINGLE_LOTS, 1, true},
                      ErrorCase{"WholeOnceAnyId", true, 0, OPT_OPEN_LONG, ORDER_WHOLE_ONCE, 1, true},
                      ErrorCase{"CancelError5", false, 5, OPT_OPEN_LONG, ORDER_SINGLE_LOTS, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the failed order is the only one, so the task passes through cancelling and is cancelled
// within the same call. The table above keeps a spare order to stop before this.
TEST_F(RunningTaskTest, CancelErrorDropsTheOrderAndEndsTheTask) {
    const CFtTaskRequest r = sentRequest(11);
    auto task = withOrders({r});
    onClient([&] { task->onOrderActionError(r.m_tag, 5, "E"); });
    const CFtTaskDetail d = detail(task);
    EXPECT_EQ(working(task), 0u);
    EXPECT_EQ(d.m_eStatus, TASK_CANCELLED);
    EXPECT_EQ(d.m_strMsg, "任务撤销, E");
}

TEST_F(RunningTaskTest, RejectedCancelIsTriedAgainAfterTheRetryInterval) {
    const CFtTaskRequest r = sentRequest(11);
    auto task = withOrders({r});
    onClient([&] { task->operate(op(TASK_OP_CANCEL, "U")); });
    ASSERT_TRUE(waitSent("cancel", 1));
    // Error id 0 on a cancel is treated as temporary: the order stays in the working list and the
    // cancel is repeated. Id 5 in the test above drops the order instead.
    onClient([&] { EXPECT_TRUE(task->onOrderActionError(r.m_tag, 0, "busy")); });
    EXPECT_EQ(working(task), 1u);
    EXPECT_TRUE(waitSent("cancel", 2));
    const auto cancels = sent("cancel");
    // The repeat must not come earlier than the retry interval, or a busy broker would be flooded.
    // Only the lower bound is checked, as a slow machine may delay it.
    EXPECT_GE(cancels[1].time - cancels[0].time, kRetry);
}

// ---------------------------------------------------------------- restore

TEST_F(TaskTest, RestoreKeepsUnfinishedOrdersAndTradedVolume) {
    // Order 11 is fully traded, 2 of 2, and needs no more care; order 12 has 1 of 2 traded and
    // must be watched again.
    const CFtTaskRequest done = sentRequest(11, 2), live = sentRequest(12, 2);
    std::vector<CFtTaskDetail> started;
    // Connected before restoring, because the signal is raised while the task starts.
    client->sigTaskStarted.connect([&](const CFtTaskDetail& d) { started.push_back(d); });
    auto task = restored(param(ORDER_SINGLE_LOTS, 10, 2), TASK_RUNNING, {done, live},
                         {brokerOrder(done, 2, '0'), brokerOrder(live, 1, '1')},
                         {brokerTrade(done, 2, "t1"), brokerTrade(live, 1, "t2")});
    onClient([&] {
        const auto& orders = Access::workingOrders(*task);
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(orders.front()->getRequest().m_tag.orderRef, 12);
        EXPECT_TRUE(orders.front()->getOrderRecord());
        // 2 lots from the finished order and 1 from the live one make 3, which leaves 7 of the
        // task's 10.
        EXPECT_DOUBLE_EQ(task->getTradedVolume(), 3);
        EXPECT_DOUBLE_EQ(task->getUnfinishedVolume(), 7);
        // The broker's ids went back into the requests.
        EXPECT_EQ(task->getTaskDetail()->m_requests[0].m_tag.orderSysId, "sys11");
    });
    EXPECT_EQ(detail(task).m_nBusinessNum, 3);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].m_nTaskId, detail(task).m_nTaskId);
}

// A request stored just before the service went down, whose order never reached the broker, is
// not among the orders of the login: it is dropped with a message for the user, and the loop sends
// its volume again under a new reference; the lost reference never goes out.
TEST_F(TaskTest, ARestoredRequestTheBrokerNeverGotIsTakenAsNeverSent) {
    // The task wants 4 lots: 2 are traded by order 11 and 2 belong to the lost request, so exactly
    // 2 remain to be sent again.
    const CFtTaskRequest done = sentRequest(11, 2), lost = sentRequest(13, 2);
    std::vector<std::string> messages;
    client->sigMessage.connect([&](const CAccountInfo&, const std::string& text) { messages.push_back(text); });
    auto task = restored(param(ORDER_SINGLE_LOTS, 4, 2), TASK_RUNNING, {done, lost}, {brokerOrder(done, 2, '0')},
                         {brokerTrade(done, 2, "t1")});
    EXPECT_EQ(working(task), 0u);
    const CFtTaskDetail d = detail(task);
    // The lost request also leaves the task's stored detail, so a further restart would not find
    // it again.
    ASSERT_EQ(d.m_requests.size(), 1u);
    EXPECT_EQ(d.m_requests[0].m_tag.orderRef, 11);
    EXPECT_EQ(d.m_eStatus, TASK_RUNNING);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(std::to_string(d.m_nTaskId)), std::string::npos) << messages[0];

    price(task, 100);
    ASSERT_TRUE(waitSent("order", 1));
    const auto orders = sent("order");
    EXPECT_NE(orders[0].content["OrderRef"].numberInt(), 13);
    // One order of 2 lots: had the lost request still counted as pending, nothing would go out,
    // and without the traded volume it would be more than 2.
    EXPECT_EQ(sentVolumes(), std::vector<int>{2});
}

TEST_F(TaskTest, RestoredCancellingTaskWithNothingLeftEndsCancelled) {
    const CFtTaskRequest done = sentRequest(11, 2);
    // Order 11 ended cancelled with 1 of 2 traded, so no push can come that would end the task.
    // Restoring has to end it by itself.
    auto task = restored(param(ORDER_SINGLE_LOTS, 10, 2), TASK_CANCELLING, {done}, {brokerOrder(done, 1, '5')});
    EXPECT_EQ(detail(task).m_eStatus, TASK_CANCELLED);
}

TEST_F(TaskTest, RestoredFinishedTaskOnlyTellsItsGroup) {
    int started = 0;
    client->sigTaskStarted.connect([&](const CFtTaskDetail&) { ++started; });
    // The detail is filled in by hand to look like a stored task that was already final, then
    // started in the same client call.
    auto task = onClient([&] {
        auto d = std::make_shared<CFtTaskDetail>();
        d->m_param = param(ORDER_SINGLE_LOTS, 2, 2);
        d->m_accountInfo = sub()->getAccountInfo();
        d->m_nTaskId = 77;
        d->m_eStatus = TASK_FINISHED;
        d->m_nBusinessNum = 2;
        d->m_requests = {sentRequest(11, 2)};
        auto t = ref()->createTask(d);
        t->start();
        return t;
    });
    // The stored request is not turned into a working order, since a final task has nothing left
    // to watch.
    EXPECT_EQ(working(task), 0u);
    // Its group hears of it: it may have missed the end before a restart.
    EXPECT_EQ(started, 1);
    EXPECT_EQ(detail(task).m_eStatus, TASK_FINISHED);
}

// ---------------------------------------------------------------- child orders

TEST_F(TaskTest, UnsetCancelIntervalArmsNoCancelTimer) {
    auto task = restored(param(), TASK_RUNNING, {sentRequest(11)}, {brokerOrder(sentRequest(11))});
    // Without an interval no timer may send a cancel; three retry intervals are waited to show
    // that none does.
    std::this_thread::sleep_for(3 * kRetry);
    EXPECT_TRUE(sent("cancel").empty());
    EXPECT_EQ(working(task), 1u);
}

// Restored 1-2 s into a 2.5 s interval (start times are whole seconds): cancelled when the rest
// has passed; one 5 s past a 1 s interval at once, so before the other.
TEST_F(TaskTest, RestoredOrderIsCancelledWhenTheRestOfItsIntervalHasPassed) {
    const int now = static_cast<int>(utils::nowSeconds());
    // The start time is cut to whole seconds, so up to a further second may have passed: of the
    // 2.5 s between 0.5 and 1.5 s remain. The other order is 4 s overdue.
    const CFtTaskRequest inside = sentRequest(11, 1, 2.5, now - 1), past = sentRequest(12, 1, 1, now - 5);
    const auto restoredAt = std::chrono::steady_clock::now();
    restored(param(ORDER_SINGLE_LOTS, 10), TASK_RUNNING, {inside, past}, {brokerOrder(inside), brokerOrder(past)});
    ASSERT_TRUE(waitSent("cancel", 2));
    const auto cancels = sent("cancel");
    EXPECT_EQ(cancels[0].content["OrderSysID"].str(), "sys12");
    EXPECT_EQ(cancels[1].content["OrderSysID"].str(), "sys11");
    // Only lower bounds: a loaded machine delays the at-once cancel as well.
    EXPECT_LE(cancels[0].time, cancels[1].time);
    // At least 0.5 s should remain for order 11, so 300 ms leaves a margin and still fails if its
    // cancel went out at once.
    EXPECT_GE(cancels[1].time - restoredAt, 300ms);
}

// The cancel waits for the exchange's id and goes out within one retry interval of the push
// that brings it.
TEST_F(TaskTest, CancelWaitsForTheOrderSysId) {
    const CFtTaskRequest r = sentRequest(11);
    // The broker knows the order but gives no sys id yet, and a cancel cannot name the order
    // without one.
    auto task = restored(param(ORDER_SINGLE_LOTS, 10), TASK_RUNNING, {r}, {brokerOrder(r, 0, '3', false)});
    onClient([&] { task->operate(op(TASK_OP_CANCEL, "U")); });
    std::this_thread::sleep_for(3 * kRetry);
    EXPECT_TRUE(sent("cancel").empty());
    // Taken before the push, so the measured time includes handling it; the 200 ms in the bound
    // below allow for that and for scheduling.
    const auto pushedAt = std::chrono::steady_clock::now();
    pushOnClient(pushDoc(1, brokerOrder(r)));
    ASSERT_TRUE(waitSent("cancel", 1));
    EXPECT_EQ(sent("cancel")[0].content["OrderSysID"].str(), "sys11");
    EXPECT_LT(sent("cancel")[0].time - pushedAt, kRetry + 200ms);
}

// An order the broker never reported is given up after a day, but only while logged in.
TEST_F(TaskTest, NeverReportedOrderIsGivenUpOnlyWhileLoggedIn) {
    // A day is 86400 s; one second more puts the order just past the limit.
    const int dayAgo = static_cast<int>(utils::nowSeconds()) - 86401;
    // The same order is tried in both login states, with references 11 and 12, so the login is the
    // only thing that differs in the outcome.
    for (const bool logined : {false, true}) {
        SCOPED_TRACE(logined);
        Access::setLogined(client, logined);
        // Sent in this run (a restored one the broker does not know is dropped at once).
        auto task = restored(param(ORDER_SINGLE_LOTS, 10), TASK_RUNNING, {});
        onClient([&] {
            // Built and added to the working list by hand, because the normal ways in would either
            // send it or drop it. cancel() then starts the wait that notices its age.
            auto order = std::make_shared<Order>(sentRequest(logined ? 12 : 11, 1, 1, dayAgo), client, task);
            Access::workingOrders(*task).push_back(order);
            order->cancel();
        });
        // While logged out the broker's silence proves nothing, so the order is kept; once logged
        // in it is given up.
        EXPECT_EQ(working(task), logined ? 0u : 1u);
    }
    // Giving up is local: without a sys id there is nothing to send in either round.
    EXPECT_TRUE(sent("cancel").empty());
}

TEST_F(TaskTest, OrderReplyErrorTakesTheOrderOffTheTask) {
    // Must be scripted before the task runs, as it decides the reply to the next order request.
    host.script("order", brokertest::Script::fail(bson::BSONObj::fromJson(R"({"ErrorID": 22, "ErrorMsg": "no"})")));
    CFtPlaceOrderParam p = param(ORDER_SINGLE_LOTS, 5);
    p.m_dOrderInterval = 60;  // one order in this test
    auto task = running(p);
    price(task, 100);
    ASSERT_TRUE(waitSent("order", 1));
    // The request being seen does not mean that its reply was handled, so the removal is waited
    // for.
    EXPECT_TRUE(nettest::waitUntil([&] { return working(task) == 0; }));
    // A failed reply costs the task this one order; the task itself goes on.
    EXPECT_EQ(detail(task).m_eStatus, TASK_RUNNING);
}

// ---------------------------------------------------------------- close

TEST_F(TaskTest, ClosedTaskLivesNoLonger) {
    // The one-hour interval keeps a cancel timer pending at removal, so the test also shows that
    // such a timer does not hold the order or its task.
    const CFtTaskRequest r = sentRequest(11, 1, 3600);
    // Only weak pointers are kept. A shared one held by the test would keep the task alive and
    // hide a leak.
    std::weak_ptr<Task> weak = restored(param(ORDER_SINGLE_LOTS, 10), TASK_RUNNING, {r}, {brokerOrder(r)});
    std::weak_ptr<Order> order = onClient([&] { return Access::workingOrders(*weak.lock()).front(); });
    onClient([&] { sub()->removeTask(weak.lock()->getTaskDetail()->m_nTaskId); });
    // Work already queued may hold a last reference for a moment, so the expiry is waited for
    // instead of checked at once.
    EXPECT_TRUE(nettest::waitUntil([&] { return weak.expired() && order.expired(); }));
    // A closed task has no client: it refuses and sends nothing.
    onClient([&] {
        auto d = std::make_shared<CFtTaskDetail>();
        d->m_param = param();
        auto t = std::make_shared<Task>(client, d, ref());
        t->close();
        std::string msg;
        EXPECT_FALSE(t->checkBeforeOrder(msg));
        EXPECT_EQ(msg, "账号不存在！");
        EXPECT_FALSE(t->operate(op(TASK_OP_RUN, "U")));
        // A closed task refuses before recording. This differs from an operation without effect on
        // a live task, which leaves a record.
        EXPECT_TRUE(t->getTaskDetail()->m_vOpRecords.empty());
    });
}

// ---------------------------------------------------------------- the day's task record

// The account saves only the tasks a step marked; after each step of two tasks (one of them
// left alone, one changed without a save of its own) the stored record is the whole day's
// tasks encoded, whether the save followed the marks alone or walked the whole day. Builds with
// assertions also stop at any change a step left unmarked.
TEST_F(RunningTaskTest, MarkedTaskSavesEqualTheWholeEncoding) {
    const CFtTaskRequest r = sentRequest(11);
    // Task a has an order at the broker and goes through the active states; b never ran, so its
    // changes come from operations alone.
    auto a = withOrders({r});
    auto b = create(param());
    const struct {
        const char* step;
        std::function<void()> apply;
    } steps[] = {
        {"b paused while waiting: an operation record, no save of its own",
         [&] { b->operate(op(TASK_OP_PAUSE, "U")); }},
        {"a paused", [&] { a->operate(op(TASK_OP_PAUSE, "U", "R")); }},
        {"a resumed", [&] { a->operate(op(TASK_OP_RESUME, "U")); }},
        {"a cancelling", [&] { a->operate(op(TASK_OP_CANCEL, "U")); }},
        {"a's order cancelled at the broker", [&] { push(pushDoc(1, brokerOrder(r, 0, '5'))); }},
        {"b rejected", [&] { b->operate(op(TASK_OP_REJECT, "U", "no")); }},
        {"nothing", [] {}},
        {"c added after them", [&] { ASSERT_TRUE(client->createOrderTask(param(), "s1")); }},
        {"b dropped from its book without a mark (the count finds it gone)",
         [&] { ref()->removeTask(b->getTaskDetail()->m_nTaskId); }},
        {"nothing after the drop", [] {}},
    };
    for (const auto& s : steps) {
        // Step, save and comparison run in one call on the client, so that no timer or push can
        // change a task between the save and the encoding it is compared with.
        const bool same = onClient([&] {
            s.apply();
            sub()->saveTasks();
            // The expected record is built from scratch out of all the tasks the account holds,
            // ignoring the marks, so a change that the save missed shows up as a difference.
            bson::BSONObjBuilder whole;
            bson::BSONArrayBuilder tasks(whole.subarrayStart("tasks"));
            for (const auto& task : sub()->getTasks()) {
                bson::BSONObjBuilder one;
                task->toBson(one);
                tasks.append(one.obj());
            }
            // The array has to be closed before the enclosing object is finished by obj() below.
            tasks.done();
            // A binary comparison also catches a different order of tasks or fields, not just
            // different values.
            return CPersistService::instance()->get(sub()->getTaskKey(), STORE_TRADE_DATA).binaryEqual(whole.obj());
        });
        EXPECT_TRUE(same) << s.step;
    }
    EXPECT_EQ(detail(a).m_eStatus, TASK_CANCELLED);
    // b has left its book by now, but the shared pointer held here keeps it readable, and the
    // removal did not change its status.
    EXPECT_EQ(detail(b).m_eStatus, TASK_REJECTED);
}

}  // namespace
}  // namespace tasktest
