/*
 * Brings task books and a project's stored groups out of step, then checks what the project passes
 * between them. Each test seeds or configures the project first and then places scripted tasks in
 * client books. It goes on to raise the client's start signal, change presence or upload a smaller
 * account list. Project work runs on a strand, so tests drain it before reading scripted calls,
 * books, the store or the recording session.
 */
#include "ProjectFixture.h"

using namespace projecttest;

namespace {

CFtTaskOpRecord opRecord(int id, ETaskOperator op) {
    CFtTaskOpRecord r;
    r.m_nOpId = id;
    r.m_eOperator = op;
    r.m_strUser = "u1";
    return r;
}

}  // namespace

// A project over sub-accounts s1 and s2 of account A whose books hold scripted tasks.
class ProjectClientTest : public ProjectTest {
protected:
    void SetUp() override {
        ProjectTest::SetUp();
        // The platform number is new for each test, so its instrument list has to be filled before
        // tasks on kInstrument are placed.
        CFtExchangeProductCenter::instance()->getOrCreatePlatformProduct(platform)->setInstrumentList({instrumentDetail()});
        s1 = account(platform, "A", "s1");
        s2 = account(platform, "A", "s2");
        client = withTasks(addClient(s1, {"s1", "s2"}));
    }

    std::shared_ptr<CTraderClient> withTasks(const std::shared_ptr<CTraderClient>& c) {
        // Must come before any place() on this client, because place() looks its task up in this
        // same factory.
        TraderTestAccess::setTaskFactory(c, factory.factory());
        return c;
    }

    // Seeds the store with the groups, then configures the project over the accounts.
    std::shared_ptr<CFtProject> start(const std::vector<CFtTaskGroupDetail>& groups, const std::vector<CAccountInfo>& accounts) {
        // The record has to be in the store before configure() starts the project, which takes its
        // groups from there.
        seed(groups);
        return configure(accounts);
    }

    // A task of the project on the test's instrument.
    static CFtTaskDetail onInstrument(CFtTaskDetail t) {
        t.m_param.m_strStockCode = kInstrument;
        return t;
    }

    // The task in the book of its sub-account of the client, as a restart brings it back.
    std::shared_ptr<fakes::ScriptedTask> place(const std::shared_ptr<CTraderClient>& c, const CFtTaskDetail& t) {
        // The book builds the task through the scripted factory, so the object returned is the one
        // the project will operate on, and its calls list shows what was asked of it.
        placeTask(c, t);
        return factory.task(t.m_nTaskId);
    }

    std::vector<int> bookTaskIds(const std::shared_ptr<CTraderClient>& c, const std::string& sub) {
        std::vector<int> ids;
        for (const auto& t : c->getTasks(sub)) ids.push_back(t->m_nTaskId);
        return ids;
    }

    bool online(const std::string& sub) { return userOnline(client, sub, owner); }

    fakes::ScriptedTaskFactory factory;
    CAccountInfo s1, s2;
    std::shared_ptr<CTraderClient> client;
};

TEST_F(ProjectClientTest, ARestoredTaskCatchesUpWithItsGroup) {
    CFtTaskDetail behind = onInstrument(task(1, 11, s1));
    // The task has seen operations up to id 3. Of the group's ids 2, 4 and 5, the 2 is already
    // behind it, so just 4 and 5 are replayed, in that order.
    behind.m_vOpRecords = {opRecord(3, TASK_OP_RUN)};
    const CFtTaskDetail approving = onInstrument(task(2, 21, s2, TASK_WAITING));
    CFtTaskGroupDetail running = group(1, {behind});
    running.m_vOpRecords = {opRecord(2, TASK_OP_RUN), opRecord(4, TASK_OP_PAUSE), opRecord(5, TASK_OP_RESUME)};
    CFtTaskGroupDetail waiting = group(2, {approving}, TASK_WAITING);
    waiting.m_strMsg = "任务审批中, 当前处理者: u2";
    waiting.m_strNextUser = "u2";
    const auto p = start({running, waiting}, {s1, s2});
    ASSERT_TRUE(p);

    // Group 9 is not among the seeded groups, so the project has nothing to attach this task to
    // and takes it out of the book.
    const CFtTaskDetail vanished = onInstrument(task(9, 31, s1));
    // Shares group id 1 with a real group but belongs to P2. Matching by group id alone would
    // wrongly replay operations on it.
    CFtTaskDetail foreign = onInstrument(task(1, 41, s1));
    foreign.m_strProjectName = "P2";
    const auto t11 = place(client, behind);
    const auto t41 = place(client, foreign);
    place(client, approving);
    place(client, vanished);
    ProjectTestAccess::drain(*p);
    // The signal is raised by hand here, and the handling lands on the strand, hence the second
    // drain before the checks.
    for (const CFtTaskDetail& t : {behind, approving, vanished, foreign}) client->sigTaskStarted(t);
    ProjectTestAccess::drain(*p);

    EXPECT_EQ((std::vector<std::string>{"operate(4)", "operate(5)"}), t11->calls);
    EXPECT_TRUE(t41->calls.empty());
    EXPECT_EQ((std::vector<int>{11, 41}), bookTaskIds(client, "s1"));
    const auto handed = client->getTasks("s2");
    ASSERT_EQ(1u, handed.size());
    EXPECT_EQ(TASK_WAITING, handed[0]->m_eStatus);
    // The placed copy carried no message, so this text comes from the group, as does the next
    // user, which the task holds as its last operating user.
    EXPECT_EQ("任务审批中, 当前处理者: u2", handed[0]->m_strMsg);
    EXPECT_EQ("u2", handed[0]->m_strLastOpUser);
}

TEST_F(ProjectClientTest, ARestoredTaskWhoseAccountLeftEndsAbnormallyAndLeavesItsBook) {
    // Task 12 is in the stored group, but its sub-account s2 is left out of the configured
    // accounts.
    const auto p = start({group(1, {task(1, 11, s1), task(1, 12, s2)})}, {s1});
    ASSERT_TRUE(p);
    place(client, onInstrument(task(1, 12, s2)));
    ProjectTestAccess::drain(*p);
    // Drops the pushes made so far, so that the count of one below covers the start signal alone.
    session.clear();
    client->sigTaskStarted(onInstrument(task(1, 12, s2)));
    ProjectTestAccess::drain(*p);

    EXPECT_TRUE(bookTaskIds(client, "s2").empty());
    const CFtTaskGroupDetail saved = storedGroups(*p).at(1);
    EXPECT_EQ(TASK_ABNORMAL, saved.m_vTasks[1].m_eStatus);
    EXPECT_EQ("异常任务, 账号被移出项目", saved.m_vTasks[1].m_strMsg);
    const auto pushed = session.groups();
    // The push carries just the changed task, not the whole group with task 11.
    ASSERT_EQ(1u, pushed.size());
    EXPECT_EQ(std::vector<int>{12}, taskIds(pushed[0]));
}

TEST_F(ProjectClientTest, PresenceOfSessionsReachesTheSubAccounts) {
    const auto p = configure({s1, s2});  // the start copies the presence in
    ASSERT_TRUE(p);
    EXPECT_TRUE(online("s1"));
    EXPECT_TRUE(online("s2"));

    // session.idle is still false here, so the books going offline shows that the flag passed in
    // decides, not the session's own state.
    p->onUserLogin(owner, true);
    ProjectTestAccess::drain(*p);
    EXPECT_FALSE(online("s1"));
    EXPECT_FALSE(online("s2"));

    session.idle = false;
    // Takes effect before it returns, so no drain is needed, and it touches the given sub-account
    // alone: s1 stays offline.
    p->syncUserOnlineFlags(s2);
    EXPECT_FALSE(online("s1"));
    EXPECT_TRUE(online("s2"));

    // Without a session the sub-account keeps what it had.
    directory.setSession(owner, nullptr);
    // Puts both books back online through the flag although no session is found; the sync that
    // follows must then leave s1 as it is.
    p->onUserLogin(owner, false);
    ProjectTestAccess::drain(*p);
    p->syncUserOnlineFlags(s1);
    EXPECT_TRUE(online("s1"));
}

TEST_F(ProjectClientTest, ARemovedAccountsTasksOfThisProjectAloneAreCancelledOneByOne) {
    // The sub-account name is s1 on both accounts, so the main account id is what tells the
    // removed account's tasks from those that stay.
    const CAccountInfo b = account(platform, "B", "s1");
    const auto clientB = withTasks(addClient(b, {"s1"}));
    CFtTaskGroupDetail g = group(1, {task(1, 11, s1), task(1, 12, b), task(1, 13, b, TASK_FINISHED)});
    g.m_nOpIdCounter = 3;
    const auto p = start({g}, {s1, b});
    ASSERT_TRUE(p);
    CFtTaskDetail foreign = onInstrument(task(7, 42, b));
    foreign.m_strProjectName = "P2";
    const auto t12 = place(clientB, onInstrument(task(1, 12, b)));
    const auto t42 = place(clientB, foreign);
    ProjectTestAccess::drain(*p);

    // The second upload drops account B while the project is running, and configure() drains the
    // strand before returning.
    configure({s1});
    // The cancel takes the group's counter value 3 as its operation id and moves the counter on to
    // 4.
    EXPECT_EQ((std::vector<std::string>{"operate(3)"}), t12->calls);
    EXPECT_TRUE(t42->calls.empty());
    // The scripted task stays in the book after its cancel, unlike a restored task whose account
    // has already left.
    EXPECT_EQ((std::vector<int>{12, 42}), bookTaskIds(clientB, "s1"));
    const CFtTaskGroupDetail saved = storedGroups(*p).at(1);
    EXPECT_EQ(4, saved.m_nOpIdCounter);
    EXPECT_EQ(TASK_ABNORMAL, saved.m_vTasks[1].m_eStatus);
    EXPECT_EQ(TASK_FINISHED, saved.m_vTasks[2].m_eStatus);
    // The cancel goes to single tasks, so the group keeps no operation record of it even though
    // its counter advanced.
    EXPECT_TRUE(saved.m_vOpRecords.empty());
}
