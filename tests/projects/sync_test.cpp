/*
 * Checks how a group's status, message, times and counts follow the reports of its tasks. The
 * ProjectGroupStatus tests call updateGroupStatus straight on hand-built groups. The
 * ProjectSyncTest tests take the whole path: groups are seeded in the store, a project is
 * configured over them, and a client's signals bring reports, restores and trading-day changes.
 * Signals queue work on the project's strand, so a test drains it after signalling and then
 * compares the live groups, the stored record and the pushes the session collected. Start-up
 * pushes are cleared first where a test counts its own.
 */
#include <thread>

#include <boost/asio/io_context.hpp>

#include "ProjectFixture.h"

using namespace projecttest;

namespace {

// The operator is fixed because the rows vary just the id, which says whether a task's operation
// is as recent as the group's, and the user who may become the terminator.
CFtTaskOpRecord opRecord(int id, const std::string& user) {
    CFtTaskOpRecord r;
    r.m_nOpId = id;
    r.m_eOperator = TASK_OP_CANCEL;
    r.m_strUser = user;
    return r;
}

// A task of the row: status, message, and the id and user of its last operation (0: none).
struct TaskRow {
    // Lets a row write {TASK_RUNNING, "a"} for a task without operations; lastOp then stays 0 and
    // the task gets no record.
    TaskRow(ETaskStatus s, std::string m, int op = 0, std::string user = std::string())
        : status(s), msg(std::move(m)), lastOp(op), opUser(std::move(user)) {}
    ETaskStatus status;
    std::string msg;
    int lastOp;
    std::string opUser;
};

struct StatusRow {
    const char* name;
    ETaskStatus groupStatus;
    int groupLastOp;  // 0: the group has no operation records
    std::vector<TaskRow> tasks;
    // From here on the fields are expectations for the group after the call; ended says whether
    // its end time must be set.
    ETaskStatus status;
    std::string msg;
    std::string terminator;
    bool ended;
};

}  // namespace

// The rows fix an order of precedence: a running task keeps the group open; otherwise abnormal
// beats cancelled and cancelled beats finished, and a group already cancelling ends cancelled even
// if its tasks all finished. A message shared by the tasks becomes the group's, while differing
// ones are replaced by the status text.
TEST(ProjectGroupStatus, FollowsItsTasks) {
    const std::string finished = taskStatusText(TASK_FINISHED);
    // The terminator rows compare operation ids. With group operation 2, task operations 3 and 2
    // both name u1, so u1 is taken; 3 by u1 and 4 by u2 disagree, so nobody is. With group
    // operation 5 the task's operation 3 is older and names nobody.
    const std::vector<StatusRow> rows = {
        {"one task still running", TASK_RUNNING, 0, {{TASK_FINISHED, "a"}, {TASK_CANCELLED, "a"}, {TASK_RUNNING, "a"}},
         TASK_RUNNING, "", "", false},
        {"a cancelled task among finished ones", TASK_RUNNING, 0,
         {{TASK_FINISHED, "a"}, {TASK_CANCELLED, "a"}, {TASK_FINISHED, "a"}}, TASK_CANCELLED, "a", "", true},
        {"a cancelling group whose tasks finished", TASK_CANCELLING, 0, {{TASK_FINISHED, "a"}, {TASK_FINISHED, "a"}},
         TASK_CANCELLED, "a", "", true},
        {"an abnormal task wins", TASK_RUNNING, 0, {{TASK_ABNORMAL, "a"}, {TASK_CANCELLED, "a"}}, TASK_ABNORMAL, "a", "", true},
        {"two messages give the status text", TASK_RUNNING, 0, {{TASK_FINISHED, "x"}, {TASK_FINISHED, "y"}},
         TASK_FINISHED, finished, "", true},
        {"the common last user ends a cancelled group", TASK_RUNNING, 2,
         {{TASK_CANCELLED, "a", 3, "u1"}, {TASK_FINISHED, "a", 2, "u1"}}, TASK_CANCELLED, "a", "u1", true},
        {"last users that differ end it without terminator", TASK_RUNNING, 2,
         {{TASK_CANCELLED, "a", 3, "u1"}, {TASK_FINISHED, "a", 4, "u2"}}, TASK_CANCELLED, "a", "", true},
        {"an older task operation names nobody", TASK_RUNNING, 5, {{TASK_CANCELLED, "a", 3, "u1"}, {TASK_CANCELLED, "a"}},
         TASK_CANCELLED, "a", "", true},
        {"a final group only sums", TASK_FINISHED, 0, {{TASK_RUNNING, "a"}, {TASK_RUNNING, "a"}}, TASK_FINISHED, "", "",
         false},
    };
    // Needed to construct the project but never run here: updateGroupStatus does its work on the
    // calling thread.
    boost::asio::io_context unused;
    CFtProject p("status-owner", kProject, unused);
    const CAccountInfo a = account(1, "A", "s1");
    for (const StatusRow& row : rows) {
        CFtTaskGroupDetail g = group(1, {}, row.groupStatus);
        // Two records, so the group's latest operation stands at the back of the list; its user
        // "g" must not turn up as terminator in any row.
        if (row.groupLastOp) g.m_vOpRecords = {opRecord(1, "g"), opRecord(row.groupLastOp, "g")};
        int id = 10;
        for (const TaskRow& t : row.tasks) {
            CFtTaskDetail detail = task(1, ++id, a, t.status);
            detail.m_strMsg = t.msg;
            // The id doubles as the count, which gives each task a different share: two tasks make
            // 11 + 12 = 23, three make 36.
            detail.m_nBusinessNum = id;
            if (t.lastOp) detail.m_vOpRecords = {opRecord(t.lastOp, t.opUser)};
            g.m_vTasks.push_back(detail);
        }
        p.updateGroupStatus(g);
        EXPECT_EQ(row.status, g.m_eStatus) << row.name;
        EXPECT_EQ(row.msg, g.m_strMsg) << row.name;
        EXPECT_EQ(row.terminator, g.m_strTerminator) << row.name;
        EXPECT_EQ(row.ended, !utils::isUnset(g.m_endTime)) << row.name;
        // The sum is checked in every row, also for the group that was already final, where the
        // count is the one thing still expected to move.
        int sum = 0;
        for (const auto& t : g.m_vTasks) sum += t.m_nBusinessNum;
        EXPECT_EQ(sum, g.m_nBusinessNum) << row.name;
    }
}

// With a single task the group takes over its message, times and count. The four numbers all
// differ, so a value copied into the wrong field shows up.
TEST(ProjectGroupStatus, ASingleTaskGroupTakesTheTaskOnceItIsAhead) {
    boost::asio::io_context unused;
    CFtProject p("status-owner", kProject, unused);
    CFtTaskDetail t = task(1, 11, account(1, "A", "s1"), TASK_FINISHED);
    t.m_strMsg = "done";
    t.m_startTime = 100;
    t.m_endTime = 200;
    t.m_cencelTime = 150;
    t.m_nBusinessNum = 4;
    CFtTaskGroupDetail g = group(1, {t}, TASK_RUNNING);
    p.updateGroupStatus(g);
    EXPECT_EQ(TASK_FINISHED, g.m_eStatus);
    EXPECT_EQ("done", g.m_strMsg);
    EXPECT_EQ((std::vector<int>{100, 200, 150, 4}),
              (std::vector<int>{g.m_startTime, g.m_endTime, g.m_cencelTime, g.m_nBusinessNum}));

    // Both waiting: nothing is copied.
    t.m_eStatus = TASK_WAITING;
    // The task still carries "done" and a count of 4, so the empty message and the 0 below prove
    // that nothing was taken from it.
    CFtTaskGroupDetail waiting = group(2, {t}, TASK_WAITING);
    p.updateGroupStatus(waiting);
    EXPECT_EQ("", waiting.m_strMsg);
    EXPECT_EQ(0, waiting.m_nBusinessNum);
}

// A project over two sub-accounts of account A, connected to A's client.
class ProjectSyncTest : public ProjectTest {
protected:
    // One client serves both sub-accounts, so reports for s1 and s2 come through the same signals.
    void SetUp() override {
        ProjectTest::SetUp();
        s1 = account(platform, "A", "s1");
        s2 = account(platform, "A", "s2");
        client = addClient(s1, {"s1", "s2"});
    }

    // Seeding has to come before configuring, since the project takes its groups from the store.
    // The clear drops what start-up pushed, so a test counts its own pushes from zero.
    std::shared_ptr<CFtProject> start(const std::vector<CFtTaskGroupDetail>& groups) {
        seed(groups);
        auto p = configure({s1, s2});
        session.clear();
        return p;
    }

    // Each call wraps a fresh copy, so a test may go on changing its detail while an earlier
    // report is still queued.
    void signalTask(const CFtTaskDetail& t) {
        client->sigTaskDetail(std::make_shared<CFtTaskDetail>(t));
    }

    CAccountInfo s1, s2;
    std::shared_ptr<CTraderClient> client;
};

// The first report changes the count alone and leaves the stored 0 as it was. The second changes
// the status, and its save also brings the count of 5 into the record. The group stays running
// because task 22 still is.
TEST_F(ProjectSyncTest, ProgressIsPushedButOnlyAStatusChangeIsSaved) {
    const auto p = start({group(2, {task(2, 21, s1), task(2, 22, s2)})});
    ASSERT_TRUE(p);
    CFtTaskDetail update = task(2, 21, s1);
    update.m_nBusinessNum = 5;
    signalTask(update);
    // Without the drain the check below could pass merely because the report had not been handled
    // yet.
    ProjectTestAccess::drain(*p);
    EXPECT_EQ(0, storedGroups(*p).at(2).m_vTasks[0].m_nBusinessNum);

    update.m_eStatus = TASK_FINISHED;
    signalTask(update);
    ProjectTestAccess::drain(*p);
    const CFtTaskGroupDetail saved = storedGroups(*p).at(2);
    EXPECT_EQ(TASK_FINISHED, saved.m_vTasks[0].m_eStatus);
    EXPECT_EQ(TASK_RUNNING, saved.m_eStatus);
    EXPECT_EQ(5, saved.m_nBusinessNum);

    const auto pushed = session.groups();
    ASSERT_EQ(2u, pushed.size());
    // A push carries the reported task without its sibling 22, while the count beside it is the
    // group's own.
    for (const auto& g : pushed) EXPECT_EQ(std::vector<int>{21}, taskIds(g));
    EXPECT_EQ(5, pushed[0].m_nBusinessNum);
}

// Reports queued behind other work share a save: each push follows a save of its state or a later
// one, and the pushes keep the reports' order.
TEST_F(ProjectSyncTest, ABurstOfReportsIsPushedInOrderEachAfterItsStateIsSaved) {
    const auto p = start({group(2, {task(2, 21, s1), task(2, 22, s2)})});
    ASSERT_TRUE(p);
    // One entry per push: the status the push showed for its task, and the status the record held
    // for that task at the same moment.
    struct Seen {
        int task;
        ETaskStatus pushed, stored;
    };
    std::vector<Seen> seen;
    // Runs inside the push, which is what makes the comparison with the record meaningful. A
    // failed assertion leaves just this callback, so the size check after the drain has to catch a
    // missing entry.
    session.onGroup = [&](const CFtTaskGroupDetail& g) {
        ASSERT_EQ(1u, g.m_vTasks.size());
        const CFtTaskDetail& t = g.m_vTasks[0];
        const std::map<int, CFtTaskGroupDetail> saved = storedGroups(*p);
        for (const CFtTaskDetail& s : saved.at(2).m_vTasks)
            if (s.m_nTaskId == t.m_nTaskId) seen.push_back({t.m_nTaskId, t.m_eStatus, s.m_eStatus});
    };
    // The strand is blocked until release is set, so all three reports are waiting when it goes
    // on. Unblocked, each might be handled and saved alone and the shared save would go untested.
    std::promise<void> release;
    ProjectTestAccess::holdStrand(*p, release.get_future().share());
    CFtTaskDetail first = task(2, 21, s1), second = task(2, 22, s2);
    first.m_eStatus = TASK_FINISHED;
    signalTask(first);
    second.m_nBusinessNum = 5;
    signalTask(second);
    second.m_eStatus = TASK_FINISHED;
    signalTask(second);
    release.set_value();
    ProjectTestAccess::drain(*p);
    // The callback refers to locals of this test, so it must not outlive them.
    session.onGroup = nullptr;

    ASSERT_EQ(3u, seen.size());
    const std::vector<std::pair<int, ETaskStatus>> order{{21, TASK_FINISHED}, {22, TASK_RUNNING}, {22, TASK_FINISHED}};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(order[i], std::make_pair(seen[i].task, seen[i].pushed)) << i;
        // The record may be ahead of the push: task 22 is pushed as running when the shared save
        // may already hold it as finished. The comparison needs TASK_RUNNING to rank below
        // TASK_FINISHED.
        EXPECT_GE(seen[i].stored, seen[i].pushed) << i;
    }
    EXPECT_EQ(TASK_FINISHED, storedGroups(*p).at(2).m_eStatus);
}

// A task restored at a login reports while its book still drops task changes: its group takes the
// state it reached while the service was down from the restore, and a restore with nothing new
// neither saves nor pushes.
TEST_F(ProjectSyncTest, ARestoredTaskBringsItsStateIntoItsGroup) {
    const auto p = start({group(3, {task(3, 31, s1, TASK_WAITING)}), group(4, {task(4, 41, s1), task(4, 42, s2)})});
    ASSERT_TRUE(p);
    CFtTaskDetail single = task(3, 31, s1, TASK_FINISHED);
    single.m_nBusinessNum = 1;
    single.m_strMsg = "已完成";
    CFtTaskDetail half = task(4, 42, s2);
    half.m_nBusinessNum = 2;
    // Restores arrive through sigTaskStarted, not sigTaskDetail. The first brings a status change
    // for group 3, the second a mere count for group 4.
    client->sigTaskStarted(single);
    client->sigTaskStarted(half);
    ProjectTestAccess::drain(*p);

    const auto saved = storedGroups(*p);
    EXPECT_EQ(TASK_FINISHED, saved.at(3).m_eStatus);
    EXPECT_EQ(1, saved.at(3).m_nBusinessNum);
    EXPECT_EQ(TASK_FINISHED, saved.at(3).m_vTasks[0].m_eStatus);
    // Progress is pushed, and saved here only with the next status change, as in the running system.
    const auto pushed = session.groups();
    ASSERT_EQ(2u, pushed.size());
    EXPECT_EQ(TASK_FINISHED, pushed[0].m_eStatus);
    EXPECT_EQ(2, pushed[1].m_nBusinessNum);

    session.clear();
    client->sigTaskStarted(single);
    ProjectTestAccess::drain(*p);
    EXPECT_TRUE(session.groups().empty());
}

// The terminator comes from the task's closer here, with no operation record involved, and it must
// reach both the record and the push.
TEST_F(ProjectSyncTest, ASingleTaskGroupEndsWithItsTaskAndItsCloser) {
    const auto p = start({group(1, {task(1, 11, s1)})});
    ASSERT_TRUE(p);
    CFtTaskDetail update = task(1, 11, s1, TASK_CANCELLED);
    update.m_strCloser = "closer1";
    update.m_strMsg = "cancelled by closer1";
    signalTask(update);
    ProjectTestAccess::drain(*p);
    const CFtTaskGroupDetail saved = storedGroups(*p).at(1);
    EXPECT_EQ(TASK_CANCELLED, saved.m_eStatus);
    EXPECT_EQ("cancelled by closer1", saved.m_strMsg);
    EXPECT_EQ("closer1", saved.m_strTerminator);
    ASSERT_EQ(1u, session.groups().size());
    EXPECT_EQ("closer1", session.groups()[0].m_strTerminator);

    // The ended task's repeated report changes nothing: no second push; a changed one is pushed.
    signalTask(update);
    ProjectTestAccess::drain(*p);
    EXPECT_EQ(1u, session.groups().size());
    // The status is the same as before; a different message is enough to make the report count as
    // a change.
    update.m_strMsg = "cancelled again";
    signalTask(update);
    ProjectTestAccess::drain(*p);
    ASSERT_EQ(2u, session.groups().size());
    EXPECT_EQ("cancelled again", session.groups()[1].m_vTasks[0].m_strMsg);
}

// All three reports say finished, so one slipping through would show as a push or as a finished
// group 1.
TEST_F(ProjectSyncTest, UpdatesOfOtherProjectsGroupsOrAccountsAreIgnored) {
    const auto p = start({group(1, {task(1, 11, s1)})});
    ASSERT_TRUE(p);
    CFtTaskDetail other = task(1, 11, s1, TASK_FINISHED);
    other.m_strProjectName = "P2";
    CFtTaskDetail noGroup = task(8, 11, s1, TASK_FINISHED);
    // Sub-account s3 belongs to account A, whose client the project does listen to, so being
    // connected is not enough: the sub-account itself has to be in the project.
    CFtTaskDetail outside = task(1, 11, account(platform, "A", "s3"), TASK_FINISHED);
    for (const auto& t : {other, noGroup, outside}) signalTask(t);
    ProjectTestAccess::drain(*p);
    EXPECT_TRUE(session.groups().empty());
    EXPECT_EQ(TASK_RUNNING, p->getTaskGroups().at(0)->m_eStatus);
}

TEST_F(ProjectSyncTest, ANewTradingDayDropsTheAccountsTasksAndEmptiedGroups) {
    const auto p = start({group(1, {task(1, 11, s1)}), group(2, {task(2, 21, s1), task(2, 22, s2)})});
    ASSERT_TRUE(p);
    // The signal names s1 alone. Group 1 loses its one task and goes; group 2 keeps task 22 of s2.
    // The record follows, but nothing is pushed.
    client->sigTradeDateChanged(s1, "20240106");
    ProjectTestAccess::drain(*p);
    const auto groups = p->getTaskGroups();
    ASSERT_EQ(1u, groups.size());
    EXPECT_EQ(std::vector<int>{22}, taskIds(*groups[0]));
    const auto saved = storedGroups(*p);
    ASSERT_EQ(1u, saved.size());
    EXPECT_EQ(std::vector<int>{22}, taskIds(saved.at(2)));
    EXPECT_TRUE(session.groups().empty());
}

TEST_F(ProjectSyncTest, RefreshConnectsOncePerTradingAccountAndPushesUnfinishedGroupsEachTime) {
    const auto p = start({group(1, {task(1, 11, s1)}), group(2, {task(2, 21, s2, TASK_FINISHED)}, TASK_FINISHED)});
    ASSERT_TRUE(p);
    // Two sub-accounts but one trading account, hence one connection. A second slot on a signal
    // would have each report handled twice.
    EXPECT_EQ(1u, ProjectTestAccess::connectedAccounts(*p));
    p->refresh();
    p->refresh();
    for (auto* signal : {&client->sigTaskDetail}) EXPECT_EQ(1u, signal->num_slots());
    EXPECT_EQ(1u, client->sigStopLoss.num_slots());
    EXPECT_EQ(1u, client->sigTaskStopLoss.num_slots());
    EXPECT_EQ(1u, client->sigTradeDateChanged.num_slots());
    EXPECT_EQ(1u, client->sigTaskStarted.num_slots());
    std::vector<int> pushed;
    for (const auto& g : session.groups()) pushed.push_back(g.m_nGroupId);
    // Group 1 once per refresh; group 2 is finished and is left out both times.
    EXPECT_EQ((std::vector<int>{1, 1}), pushed);
}

TEST_F(ProjectSyncTest, AnAccountWithoutClientIsTriedAgainAtTheNextRefresh) {
    const CAccountInfo b = account(platform, "B", "s1");
    const auto p = configure({s1, b});
    ASSERT_TRUE(p);
    EXPECT_EQ(1u, ProjectTestAccess::connectedAccounts(*p));
    // The client for B appears after the project was configured, so the refresh has to make up for
    // the connection that failed then.
    const auto clientB = addClient(b, {"s1"});
    p->refresh();
    EXPECT_EQ(2u, ProjectTestAccess::connectedAccounts(*p));
    EXPECT_EQ(1u, clientB->sigTaskDetail.num_slots());
}

TEST_F(ProjectSyncTest, AnAccountThatLeftWithoutClientEndsItsUnfinishedTasksHere) {
    const CAccountInfo b = account(platform, "B", "s1");
    const auto clientB = addClient(b, {"s1"});
    seed({group(1, {task(1, 11, s1), task(1, 12, b), task(1, 13, b, TASK_FINISHED)})});
    const auto p = configure({s1, b});
    ASSERT_TRUE(p);
    EXPECT_EQ(2u, ProjectTestAccess::connectedAccounts(*p));
    // Takes the client from the directory while clientB keeps the object alive, so its slots can
    // still be counted after the account has left.
    directory.setClient(owner, b, nullptr);
    session.clear();
    // What a client is shown of the end, a restart finds: the record holds it at the push.
    std::vector<ETaskStatus> storedAtPush;
    session.onGroup = [&](const CFtTaskGroupDetail& g) {
        // Index 1 is task 12, the unfinished one on B. The list must end up with exactly one
        // entry, so group 1 is pushed once.
        if (g.m_nGroupId == 1) storedAtPush.push_back(storedGroups(*p).at(1).m_vTasks[1].m_eStatus);
    };
    configure({s1});
    session.onGroup = nullptr;
    EXPECT_EQ(std::vector<ETaskStatus>{TASK_ABNORMAL}, storedAtPush);

    EXPECT_EQ(1u, ProjectTestAccess::connectedAccounts(*p));
    EXPECT_EQ(0u, clientB->sigTaskDetail.num_slots());
    const CFtTaskGroupDetail saved = storedGroups(*p).at(1);
    // Task 11 on s1 runs on and keeps the group running; task 13 had already finished and keeps
    // that status although its account left too.
    EXPECT_EQ((std::vector<ETaskStatus>{TASK_RUNNING, TASK_ABNORMAL, TASK_FINISHED}),
              (std::vector<ETaskStatus>{saved.m_vTasks[0].m_eStatus, saved.m_vTasks[1].m_eStatus,
                                        saved.m_vTasks[2].m_eStatus}));
    EXPECT_EQ("异常任务, 账号被移出项目", saved.m_vTasks[1].m_strMsg);
    EXPECT_FALSE(utils::isUnset(saved.m_vTasks[1].m_endTime));
    EXPECT_EQ(TASK_RUNNING, saved.m_eStatus);
    ASSERT_FALSE(session.groups().empty());
    EXPECT_EQ(TASK_ABNORMAL, session.groups()[0].m_vTasks[1].m_eStatus);
}

// Readers copy and refreshes run against task signals from another thread.
TEST_F(ProjectSyncTest, CopiesPushesAndRefreshesRaceNoStrandUpdate) {
    const auto p = start({group(2, {task(2, 21, s1), task(2, 22, s2)})});
    ASSERT_TRUE(p);
    constexpr int kUpdates = 200;
    std::thread signals([&] {
        CFtTaskDetail update = task(2, 21, s1);
        for (int i = 1; i <= kUpdates; ++i) {
            update.m_nBusinessNum = i;
            std::lock_guard lock(client->clientLock());
            signalTask(update);
        }
    });
    for (int i = 0; i < 50; ++i) {
        // Each copy must hold both tasks, whatever the strand is doing to the group meanwhile.
        for (const auto& g : p->getTaskGroups()) EXPECT_EQ(2u, g->m_vTasks.size());
        p->refresh();
    }
    // Joining comes before draining: otherwise reports could still be queued after the drain and
    // the last count would not be certain.
    signals.join();
    ProjectTestAccess::drain(*p);
    // Reports are applied in order, so the count of the last one, 200, is what remains.
    EXPECT_EQ(kUpdates, p->getTaskGroups().at(0)->m_nBusinessNum);
}
