// The trader client's account operations on an inert client after its init: the trading-state
// checks in their order, new order tasks, the answers and log lines when the book is missing,
// the investor before and after the initialisation, the opposite-order question over every book,
// and the broker status line.

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeScriptedTask.h"
#include "InstrumentTestKit.h"
#include "LogCapture.h"
#include "books/TraderSubAccount.h"
#include "utils/KeySeparator.h"

namespace {

using namespace instrumentkit;
using zaduviriv::CFtAccountConfig;
using zaduviriv::CFtPlaceOrderParam;
using zaduviriv::CFtTaskDetail;
using zaduviriv::CFtTaskOpRecord;
using zaduviriv::CTraderSubAccount;

// The one instrument SetUp feeds to the platform. Any other code, such as xx9999, is unknown to
// the client and gets no task.
constexpr const char* kInstrument = "rb2405";

// A scripted task that answers the crossing question as told and counts how often it was asked.
class CrossingTask : public fakes::ScriptedTask {
public:
    using ScriptedTask::ScriptedTask;
    // Set from outside between questions. hasCrossingOrder ignores its arguments, so the answer
    // depends on this flag alone and not on price or hedge flag.
    bool crossing = false;
    // Zero after a question proves that the search ended before it reached this task's book. A
    // test that asks again must reset it first.
    int asked = 0;
    bool hasCrossingOrder(int, double) override {
        ++asked;
        return crossing;
    }
};

// A valid order for the known instrument. Tests copy it and change one member to get a failing
// case, as the xx9999 check does.
CFtPlaceOrderParam orderParam() {
    CFtPlaceOrderParam p;
    p.m_eOperationType = zaduviriv::EOperationType(0);
    p.m_strStockCode = kInstrument;
    p.m_dPrice = 100;
    p.m_nHedgeFlag = '1';
    p.m_dTotalNum = 2;
    return p;
}

// An inert client with a main book under the empty name and a sub-account book s1. Tests put the
// client into a state through Access, call the public method, then read the result from the book
// or from the scripted task that the factory left in tasks.
class AccountOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        logtest::folder();
        platform = newPlatform();
        feedCenter(platform, {instrument(kInstrument, "rb")});
        client = makeClient(platform);
        // The log lines name the client by this user name, so the missing-book test looks for
        // "trader9" in them.
        zaduviriv::LoginParam param;
        param.userName = "trader9";
        Access::setLoginParam(client, param);
        // Must be set before the first createOrderTask, or the client would build its own tasks.
        // The lambda holds the fixture's this, so the client may not create tasks once the fixture
        // is gone.
        Access::setTaskFactory(client, [this](const std::shared_ptr<CTraderClient>&,
                                              const std::shared_ptr<CFtTaskDetail>& detail,
                                              const std::shared_ptr<zaduviriv::CTraderInstrumentRef>&) {
            auto task = std::make_shared<CrossingTask>(detail);
            // The map and the book share one object: what a test sets here the client sees, and
            // the calls the client makes can be read here.
            tasks[detail->m_nTaskId] = task;
            return std::static_pointer_cast<zaduviriv::Task>(task);
        });
        sub = addSub("s1");
    }
    void TearDown() override { finish(client); }

    // Makes a further book beside the main one. SetUp adds s1 this way, and a test that needs s2
    // calls it again.
    std::shared_ptr<CTraderSubAccount> addSub(const std::string& id) {
        CFtAccountConfig config;
        config.m_strSubAccountID = id;
        config.m_strAlias = "alias-" + id;
        return Access::makeBook(client, config);
    }
    // Uses at(), so a wrong name throws. The index operator would quietly insert a null book and
    // change what the client iterates over.
    std::shared_ptr<CTraderSubAccount> book(const std::string& name) { return Access::books(client).at(name); }
    // Writes the flag straight into the book's config, so canTrade can be tested without going
    // through a client call that switches accounts.
    static void setEnabled(CTraderSubAccount& b, bool enabled) { Access::config(b).m_bEnable = enabled; }

    int platform = 0;
    ClientPtr client;
    std::shared_ptr<CTraderSubAccount> sub;
    std::map<int, std::shared_ptr<CrossingTask>> tasks;
};

// The order under test is login, initialisation, main book present, main enabled, sub-account
// present, sub-account enabled. The second row fails three checks at once (initialisation, main
// disabled, s1 disabled) and must report only the first. The last row passes with s1 disabled,
// because an empty name asks about the main account alone.
TEST_F(AccountOpsTest, CanTradeAnswersTheFirstFailingCheck) {
    struct Case {
        const char* name;
        bool logined, initDone, mainExists, mainEnabled, subEnabled;
        const char* subAccount;
        bool expect;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"not logged in", false, true, true, true, true, "s1", false, "账号未登录！"},
        // Before the main account's state: even a disabled account is "initialising".
        {"initialising, disabled", true, false, true, false, false, "s1", false, "账号初始化未完成！"},
        {"no main book", true, true, false, true, true, "s1", false, "主账号未找到！"},
        {"sub-account under a disabled main account", true, true, true, false, true, "s1", false, "主账号被停用！"},
        {"unknown sub-account", true, true, true, true, true, "s9", false, "账号未找到！"},
        {"disabled sub-account", true, true, true, true, false, "s1", false, "账号被停用！"},
        {"all pass: message untouched", true, true, true, true, true, "s1", true, "before"},
        {"main account itself", true, true, true, true, false, "", true, "before"},
    };
    // Held here because one row erases the main book from the map; without this reference the book
    // could not be put back for the rows after it.
    const auto main = book("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Access::setLogined(client, c.logined);
        Access::setInitDone(client, c.initDone);
        auto& books = Access::books(client);
        // Both branches are needed: the row after "no main book" must find the book again, since
        // the client is shared by the whole table.
        if (c.mainExists) books[""] = main; else books.erase("");
        setEnabled(*main, c.mainEnabled);
        setEnabled(*sub, c.subEnabled);
        // A fresh marker per row. A passing check must leave it as it is, so "before" coming back
        // shows that nothing was written.
        std::string message = "before";
        EXPECT_EQ(client->canTrade(c.subAccount, message), c.expect);
        EXPECT_EQ(message, c.message);
    }
    // Leaves the books as SetUp made them for TearDown, whichever row happens to stand last in the
    // table.
    Access::books(client)[""] = main;
}

TEST_F(AccountOpsTest, NewOrderTaskIsCreatedInTheBookWithoutStarting) {
    const CFtPlaceOrderParam param = orderParam();
    // Start times have whole seconds, so the test brackets the value between a reading before and
    // one after the call instead of expecting one exact second.
    const auto before = static_cast<int>(std::time(nullptr));
    const auto task = client->createOrderTask(param, "s1");
    ASSERT_TRUE(task);
    const zaduviriv::CAccountInfo account = sub->getAccountInfo();
    EXPECT_EQ(task->m_accountInfo, account);
    EXPECT_EQ(task->m_param, param);
    // The tag key is the account's key, the separator and the task id, so tasks of one account
    // differ only in the last part.
    EXPECT_EQ(task->m_strTagKey, account.toKey() + utils::kKeySeparator + std::to_string(task->m_nTaskId));
    EXPECT_EQ(task->m_eStatus, zaduviriv::TASK_WAITING);
    EXPECT_EQ(task->m_nBusinessNum, 0);
    EXPECT_GE(task->m_startTime, before);
    EXPECT_LE(task->m_startTime, static_cast<int>(std::time(nullptr)));

    // The book holds it, not started, under the record the caller got.
    ASSERT_EQ(tasks.count(task->m_nTaskId), 1u);
    // Compares pointers: the scripted task, the book and the caller share one record, so a change
    // made through one is visible to the others.
    EXPECT_EQ(tasks.at(task->m_nTaskId)->getTaskDetail(), task);
    EXPECT_TRUE(tasks.at(task->m_nTaskId)->calls.empty());
    const auto held = sub->getTasks();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], task);

    // A second task gets a new id; an instrument the client does not know gives no task at all.
    EXPECT_NE(client->createOrderTask(param, "s1")->m_nTaskId, task->m_nTaskId);
    CFtPlaceOrderParam unknown = param;
    unknown.m_strStockCode = "xx9999";
    EXPECT_FALSE(client->createOrderTask(unknown, "s1"));
}

TEST_F(AccountOpsTest, MissingBookLogsItsLineAndAnswersEmpty) {
    struct Case {
        const char* func;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"createOrderTask", [&] { EXPECT_FALSE(client->createOrderTask(orderParam(), "s9")); }},
        {"updateOrderTask", [&] { client->updateOrderTask("s9", CFtTaskDetail()); }},
        {"withdrawlAllTask", [&] { EXPECT_EQ(client->withdrawlAllTask("u1", "why", "s9"), -1); }},
        {"removeTask", [&] { client->removeTask(7, "s9"); }},
        {"updateTask", [&] { EXPECT_FALSE(client->updateTask(7, "s9", CFtTaskOpRecord())); }},
    };
    // Opened before the first call, so that the line a row causes is read in the same pass and
    // matched with that row's function name.
    logtest::Tail log("std.log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.func);
        c.call();
        // Searches within the line and does not compare it whole, so anything the logger puts
        // around the text does not matter.
        EXPECT_NE(log.next().find(std::string("Trade client trader9 func(zaduviriv::CTraderClient::") + c.func +
                                  ") ERROR : sub-account s9 NOT exist."),
                  std::string::npos);
    }
    // The factory fills this map, so an empty one shows that createOrderTask gave up on the
    // missing book before it built a task.
    EXPECT_TRUE(tasks.empty());
}

TEST_F(AccountOpsTest, TaskOperationsReachTheNamedBook) {
    const auto first = client->createOrderTask(orderParam(), "s1");
    const auto second = client->createOrderTask(orderParam(), "s1");
    ASSERT_TRUE(first && second);

    CFtTaskOpRecord op;
    op.m_eOperator = zaduviriv::ETaskOperator(1);
    EXPECT_TRUE(client->updateTask(first->m_nTaskId, "s1", op));
    // The id exists, but only in s1. An operation looks in the named book and does not search the
    // others.
    EXPECT_FALSE(client->updateTask(first->m_nTaskId, "", op)) << "the main book does not hold it";
    EXPECT_EQ(tasks.at(first->m_nTaskId)->calls, (std::vector<std::string>{"operate(1)"}));

    client->removeTask(second->m_nTaskId, "s1");
    EXPECT_EQ(sub->getTasks().size(), 1u);
    // One of the two tasks was removed above, so the answer is 1. A missing book answers -1
    // instead, which keeps the two cases apart.
    EXPECT_EQ(client->withdrawlAllTask("u1", "停用", "s1"), 1);
    // Looks at the last call only, because "operate(1)" from the update is still in the list
    // before it.
    EXPECT_EQ(tasks.at(first->m_nTaskId)->calls.back(), "cancel(u1, 停用)");
}

// The expected counts rest on the books being asked in name order, with the empty main name first.
// In the second row the main book says no, s1 says yes, and s2 keeps a count of 0 although it
// would have crossed as well.
TEST_F(AccountOpsTest, OppositeOrderStopsAtTheFirstBookThatAnswersTrue) {
    addSub("s2");
    struct Case {
        const char* name;
        std::map<std::string, bool> crossing;  // per book
        bool expect;
        std::map<std::string, int> asked;
    };
    const std::vector<Case> cases = {
        {"none crosses: every book asked, the main one included", {{"", false}, {"s1", false}, {"s2", false}}, false,
         {{"", 1}, {"s1", 1}, {"s2", 1}}},
        {"s1 crosses: s2 not asked", {{"", false}, {"s1", true}, {"s2", true}}, true, {{"", 1}, {"s1", 1}, {"s2", 0}}},
        {"the main book crosses", {{"", true}, {"s1", true}, {"s2", false}}, true, {{"", 1}, {"s1", 0}, {"s2", 0}}},
    };
    std::map<std::string, std::shared_ptr<CrossingTask>> byBook;
    for (const char* name : {"", "s1", "s2"}) {
        // One task per book, so a task's count stands for its book's count.
        const auto task = client->createOrderTask(orderParam(), name);
        ASSERT_TRUE(task);
        byBook[name] = tasks.at(task->m_nTaskId);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& [name, task] : byBook) {
            task->crossing = c.crossing.at(name);
            // The tasks live through the whole table, so the count of the previous row has to go
            // before the next question.
            task->asked = 0;
        }
        EXPECT_EQ(client->hasOppositeOrder(kInstrument, '1', 100.0), c.expect);
        for (auto& [name, task] : byBook) EXPECT_EQ(task->asked, c.asked.at(name)) << "book '" << name << "'";
    }
}

TEST_F(AccountOpsTest, InvestorOnlyOnceInitialised) {
    zaduviriv::InverstorDetail stored;
    stored.InvestorName = "Li";
    // Placed in the book by hand, so the data is there while the initialisation still counts as
    // unfinished. The refusal below therefore comes from the state and not from missing data.
    Access::investor(*sub) = stored;

    zaduviriv::InverstorDetail out;
    Access::setLogined(client, true);
    Access::setInitDone(client, false);
    EXPECT_FALSE(client->getInvestor("s1", out));
    EXPECT_EQ(out.InvestorName, "");

    Access::setInitDone(client, true);
    EXPECT_TRUE(client->getInvestor("s1", out));
    EXPECT_EQ(out.InvestorName, "Li");
    // A finished initialisation does not help an unknown account: the book must exist too.
    EXPECT_FALSE(client->getInvestor("s9", out));
}

TEST_F(AccountOpsTest, UserOnlineFlagReachesTheNamedBookOnly) {
    std::string text;
    client->setUserOnline("alice", true, "s9");  // no book: nothing
    client->setUserOnline("alice", true, "s1");
    EXPECT_TRUE(sub->isUserOnline("alice", text));
    // The flag is kept per book, so a user online at s1 is still offline at the main account.
    EXPECT_FALSE(book("")->isUserOnline("alice", text));
    client->setUserOnline("alice", false, "s1");
    EXPECT_FALSE(sub->isUserOnline("alice", text));
    // A combination question for an account without a book is answered with no.
    EXPECT_FALSE(client->isCombinationAllowed(kInstrument, 0, "rb2410", 1, 0, "s9"));
}

}  // namespace
