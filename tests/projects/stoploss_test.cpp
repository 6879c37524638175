/*
 * Checks what projects do when a trader client signals a stop loss, either for an account, which
 * makes a new group in each project holding it, or for a single task, which cancels that task. The
 * tests fire the client's signals themselves; the slots post to each project's strand, so the
 * projects are drained before their groups are read. Scripted tasks take the place of real ones
 * and keep the calls and records they are given, while their progress is reported by hand. The
 * last test leaves the signals out and calls the hand-over step directly on stored groups.
 */
#include "ProjectFixture.h"

using namespace projecttest;

namespace {

const std::string kStopLossSystem = CFtProject::kSystemUser;

CFtPlaceOrderParam stopOrder(EOperationType operation = OPT_OPEN_LONG) {
    CFtPlaceOrderParam p = fixedPriceOrder(1, operation);
    // Flag and source are set together: the flag stays on each task's parameters, and the source
    // text is what the created group shows as its own.
    p.m_bIsStopLoss = true;
    p.m_strSource = "止损";
    return p;
}

}  // namespace

// Projects over sub-account s1 of an account on the quoted platform, whose ready client passes
// the orders' checks and makes scripted tasks.
class ProjectStopLossTest : public ProjectTest {
protected:
    static void SetUpTestSuite() { quoteInstruments(); }

    void SetUp() override {
        ProjectTest::SetUp();
        s1 = quotedAccount("s1");
        client = addClient(s1, {"", "s1"});
        openBooks(client, {"", "s1"});
        // The factory is set before a test configures its project, so the tasks made later are
        // scripted ones.
        TraderTestAccess::setTaskFactory(client, factory.factory());
    }

    // The request as the account's book fires it; the slots post, then the creation runs.
    void stopLoss(const std::vector<CFtPlaceOrderParam>& orders, bool runAtOnce,
                  const std::vector<std::shared_ptr<CFtProject>>& projects) {
        // Returns once the slots have posted their work. Just the projects passed in are drained,
        // so a test must name each one whose groups it reads.
        client->emitStopLoss(s1, orders, runAtOnce);
        for (const auto& p : projects) ProjectTestAccess::drain(*p);
    }

    // Null if configure() has not made a project of that name; the callers assert on it.
    std::shared_ptr<CFtProject> project(const std::string& name) {
        return CFtProjectRegistry::instance()->findProject(owner, name);
    }

    fakes::ScriptedTaskFactory factory;
    CAccountInfo s1;
    std::shared_ptr<CTraderClient> client;
};

TEST_F(ProjectStopLossTest, AStopLossRequestBecomesOneRunningGroupOfTheSystemUser) {
    const auto p = configure({s1});
    ASSERT_TRUE(p);
    // The closer also gives orders: told once all the same.
    editConfig([this](CFtProjectConfig& c) { c.m_strOwner = owner; });
    // Drops what the configuration itself sent, since the messages are compared as a whole below.
    session.clear();
    stopLoss({stopOrder(), stopOrder(OPT_OPEN_SHORT), stopOrder()}, true, {p});

    const auto groups = p->getTaskGroups();
    ASSERT_EQ(groups.size(), 1u);
    const CFtTaskGroupDetail& g = *groups[0];
    EXPECT_EQ(g.m_strSource, "止损");
    EXPECT_EQ(g.m_strSponsor, kStopLossSystem);
    EXPECT_EQ(g.m_eStatus, TASK_RUNNING);
    ASSERT_FALSE(g.m_vOpRecords.empty());
    EXPECT_EQ(g.m_vOpRecords.back().m_eOperator, TASK_OP_RUN);
    EXPECT_EQ(g.m_vOpRecords.back().m_strUser, kStopLossSystem);
    EXPECT_EQ(g.m_vOpRecords.back().m_strReason, "止损");
    ASSERT_EQ(g.m_vTasks.size(), 3u);
    // Three orders give three tasks in one group, and comparing the whole call list shows that
    // each task was operated once and not again.
    for (const auto& t : g.m_vTasks) {
        EXPECT_TRUE(t.m_param.m_bIsStopLoss);
        ASSERT_TRUE(factory.task(t.m_nTaskId));
        EXPECT_EQ(factory.task(t.m_nTaskId)->calls, std::vector<std::string>{"operate(2)"});
    }
    EXPECT_EQ(storedGroups(*p).at(g.m_nGroupId).m_eStatus, TASK_RUNNING);
    const std::string text = "账号s1在项目P1中触发止损, 产生止损任务" + std::to_string(g.m_nGroupId) + "！";
    // A single message, though the user now appears in the project in two roles. It is filed under
    // the account's key, not under the project.
    EXPECT_EQ(session.messages(), std::vector<std::string>{s1.toKey() + "|" + text});
}

TEST_F(ProjectStopLossTest, NothingToCloseOrAPausedProjectCreatesNothing) {
    const auto p = configure({s1});
    ASSERT_TRUE(p);
    session.clear();
    // An empty request is dropped even while the project is running, so this case does not depend
    // on the pause below.
    stopLoss({}, true, {p});
    // The creation itself refuses a paused project, whatever the request asks.
    editConfig([](CFtProjectConfig& c) { c.m_nStatus = 2; });
    stopLoss({stopOrder()}, true, {p});
    stopLoss({stopOrder()}, false, {p});
    EXPECT_TRUE(p->getTaskGroups().empty());
    // The refusal comes before any task is made, not just before the group is kept.
    EXPECT_EQ(factory.made(), 0);
    EXPECT_TRUE(session.messages().empty());
}

TEST_F(ProjectStopLossTest, EveryProjectHoldingTheAccountMakesItsOwnGroup) {
    const auto p1 = configure({s1}, {"P2"});
    const auto p2 = project("P2");
    ASSERT_TRUE(p1);
    ASSERT_TRUE(p2);
    session.clear();
    stopLoss({stopOrder()}, true, {p1, p2});
    for (const auto& p : {p1, p2}) {
        const auto groups = p->getTaskGroups();
        ASSERT_EQ(groups.size(), 1u) << p->getProjectName();
        EXPECT_EQ(groups[0]->m_eStatus, TASK_RUNNING);
        EXPECT_EQ(groups[0]->m_vTasks.front().m_strProjectName, p->getProjectName());
    }
    auto messages = session.texts();
    // The projects run on strands of their own, so their messages can come in either order.
    std::sort(messages.begin(), messages.end());
    // Each project counts its group ids for itself, so both new groups have id 1.
    EXPECT_EQ(messages, (std::vector<std::string>{"账号s1在项目P1中触发止损, 产生止损任务1！",
                                                  "账号s1在项目P2中触发止损, 产生止损任务1！"}));
}

// A task stop loss reaches the project whose group holds the task: another project holding the
// account, with a group of the same id, leaves it alone.
TEST_F(ProjectStopLossTest, ATaskStopLossCancelsThatTaskOnlyThroughItsOwnProject) {
    const auto p1 = configure({s1}, {"P2"});
    const auto p2 = project("P2");
    ASSERT_TRUE(p1);
    ASSERT_TRUE(p2);
    for (const auto& p : {p1, p2}) {
        // No answer is awaited: the first group of a new project gets id 1, and the drain covers
        // both calls. It also gives both projects a group 1, so that the id alone cannot tell them
        // apart.
        p->createTaskGroup({onAccount(s1, fixedPriceOrder())}, 0, owner, "", nullptr);
        p->transmitTask(1);
        ProjectTestAccess::drain(*p);
        ASSERT_EQ(p->getTaskGroups().size(), 1u) << ::testing::PrintToString(session.texts());
        ASSERT_EQ(p->getTaskGroups()[0]->m_eStatus, TASK_RUNNING);
    }
    // The task and both counters are copied before the signal, to compare with what it changes.
    const CFtTaskDetail stopped = p1->getTaskGroups()[0]->m_vTasks.front();
    const int counter = p1->getTaskGroups()[0]->m_nOpIdCounter;
    const int otherCounter = p2->getTaskGroups()[0]->m_nOpIdCounter;

    client->emitTaskStopLoss(stopped);
    for (int i = 0; i < 2; ++i)  // the slot posts, the operation posts once more
        for (const auto& p : {p1, p2}) ProjectTestAccess::drain(*p);
    const auto& records = factory.task(stopped.m_nTaskId)->getTaskDetail()->m_vOpRecords;
    ASSERT_EQ(records.size(), 2u);  // its run, then the one cancel
    EXPECT_EQ(records.back().m_eOperator, TASK_OP_CANCEL);
    EXPECT_EQ(records.back().m_strUser, kStopLossSystem);
    EXPECT_EQ(records.back().m_strReason, "止损");
    // The cancel takes the next operation id of the group: with the counter at 1 it gets 2. It is
    // marked as an operation on the task, not on the group.
    EXPECT_EQ(records.back().m_nOpId, counter + 1);
    EXPECT_FALSE(records.back().m_bIsGroup);
    const int otherTask = p2->getTaskGroups()[0]->m_vTasks.front().m_nTaskId;
    EXPECT_EQ(factory.task(otherTask)->getTaskDetail()->m_vOpRecords.size(), 1u);
    // Had the other project taken up the request, its counter would have moved as well.
    EXPECT_EQ(p2->getTaskGroups()[0]->m_nOpIdCounter, otherCounter);

    // The group follows its task's report.
    CFtTaskDetail cancelled = stopped;
    cancelled.m_eStatus = TASK_CANCELLED;
    cancelled.m_strCloser = kStopLossSystem;
    // Sent by hand from the earlier copy, with the new status and closer filled in. Group 1 of p2
    // keeps running, so the shared group id does not mislead it.
    client->sigTaskDetail(std::make_shared<CFtTaskDetail>(cancelled));
    ProjectTestAccess::drain(*p1);
    EXPECT_EQ(p1->getTaskGroups().at(0)->m_eStatus, TASK_CANCELLED);
    EXPECT_EQ(p2->getTaskGroups().at(0)->m_eStatus, TASK_RUNNING);
}

TEST_F(ProjectStopLossTest, AGroupRunAtOnceBypassesTheHandOverChecks) {
    CFtTaskGroupDetail waiting = group(1, {task(1, 11, s1, TASK_WAITING)}, TASK_WAITING);
    CFtTaskGroupDetail other = waiting;
    other.m_nGroupId = 2;
    // The task carries its group's id as well, so both have to change in the copy.
    other.m_vTasks[0].m_nGroupId = 2;
    // Stored before configure(), so that the project finds both groups waiting when it loads.
    seed({waiting, other});
    const auto p = configure({s1});
    ASSERT_TRUE(p);
    // Paused after the start, so the groups are already loaded when the checks meet the paused
    // status.
    editConfig([](CFtProjectConfig& c) { c.m_nStatus = 2; });
    // The flag says whether to run at once. Without it group 1 goes through the normal checks and
    // is rejected for the pause; with it group 2 runs all the same. The id -1 names no group, and
    // that call changes nothing.
    ProjectTestAccess::createStopLossTask(*p, false, 1, s1);
    ProjectTestAccess::createStopLossTask(*p, true, 2, s1);
    ProjectTestAccess::createStopLossTask(*p, true, -1, s1);
    const auto groups = p->getTaskGroups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0]->m_eStatus, TASK_REJECTED);
    EXPECT_EQ(groups[0]->m_strMsg, "项目被暂停, 取消下单！");
    EXPECT_EQ(groups[0]->m_vOpRecords.back().m_strUser, kStopLossSystem);
    EXPECT_EQ(groups[1]->m_eStatus, TASK_RUNNING);
    EXPECT_EQ(groups[1]->m_vOpRecords.back().m_strReason, "止损");
}
