/*
 * Drives groups and tasks through operations of users and of the system, and checks status,
 * message, operation records and ids, saves, pushes and the texts sent back to the user. Groups
 * are seeded and a project is configured over them; operations then run on its strand, so each
 * call is followed by a drain before anything is read. Tasks placed in the books of A's client are
 * scripted ones that log their calls, which shows what a group handed on. Results are read from a
 * copy of the live group, from the store and from the recording session.
 */
#include <algorithm>
#include <utility>

#include "ProjectFixture.h"

using namespace projecttest;

namespace {

const std::string kSystem = CFtProject::kSystemUser;

// A task of the project on the test's instrument.
CFtTaskDetail onInstrument(CFtTaskDetail t) {
    t.m_param.m_strStockCode = kInstrument;
    return t;
}

// (operator, user) of each record.
std::vector<std::pair<int, std::string>> opsOf(const std::vector<CFtTaskOpRecord>& records) {
    // Order is kept, so comparing the pairs also checks which record was appended first.
    std::vector<std::pair<int, std::string>> ops;
    for (const auto& r : records) ops.emplace_back(r.m_eOperator, r.m_strUser);
    return ops;
}

}  // namespace

// A project over sub-accounts s1 and s2 of account A, whose client's books make scripted tasks,
// and account B, which has no client (its tasks are the project's copies only).
class ProjectUpdateTest : public ProjectTest {
protected:
    void SetUp() override {
        ProjectTest::SetUp();
        // The product centre is a singleton, so its instrument list is set anew for each test
        // before any task is placed.
        CFtExchangeProductCenter::instance()->getOrCreatePlatformProduct(platform)->setInstrumentList({instrumentDetail()});
        s1 = account(platform, "A", "s1");
        s2 = account(platform, "A", "s2");
        b = account(platform, "B", "b1");
        client = addClient(s1, {"s1", "s2"});
        // From here on the client's books build tasks that record their calls; the factory has to
        // be in place before the first task is.
        TraderTestAccess::setTaskFactory(client, factory.factory());
    }

    // B is configured as well although it has no client. Pushes made while the project loads are
    // cleared, so they are not taken for results of the test.
    std::shared_ptr<CFtProject> start(const std::vector<CFtTaskGroupDetail>& groups) {
        seed(groups);
        auto p = configure({s1, s2, b});
        session.clear();
        return p;
    }

    // A group waiting for the user's decision, with one task on B.
    CFtTaskGroupDetail waitingFor(int id, const std::string& user) {
        // Task ids derive from the group's: group 4 gets task 41. A test adding tasks by hand can
        // use id * 10 + 2 without a clash.
        CFtTaskGroupDetail g = group(id, {task(id, id * 10 + 1, b, TASK_WAITING)}, TASK_WAITING);
        g.m_strNextUser = user;
        g.m_strSponsor = user;
        // A marker no operation writes, so finding it again proves that the message was left
        // alone.
        g.m_strMsg = "before";
        return g;
    }

    // The task in its sub-account's book, as a restart brings it back.
    std::shared_ptr<fakes::ScriptedTask> place(const CFtTaskDetail& t) {
        placeTask(client, t);
        // Looks the task up in this fixture's factory; tasks built for a client that was given
        // another factory have to be asked for there.
        return factory.task(t.m_nTaskId);
    }

    // Returns a copy, so later operations do not change what a test holds. A missing group is
    // reported as a failure, and the empty detail lets the test run on to its other checks.
    CFtTaskGroupDetail copyOf(CFtProject& p, int id) {
        for (const auto& g : p.getTaskGroups())
            if (g->m_nGroupId == id) return *g;
        ADD_FAILURE() << "no group " << id;
        return CFtTaskGroupDetail();
    }

    // The operation runs on the strand; without the drain the group would be read before it was
    // applied.
    void operate(CFtProject& p, int id, int op, const std::string& user, const std::string& reason = "") {
        p.updateTaskGroup(id, op, user, reason);
        ProjectTestAccess::drain(p);
    }

    bool online(const std::string& sub) { return userOnline(client, sub, owner); }

    fakes::ScriptedTaskFactory factory;
    CAccountInfo s1, s2, b;
    std::shared_ptr<CTraderClient> client;
};

// Each row is one operation on its own group, all groups living in one project. X is neither the
// next user nor the system: X's accept and reject are refused, yet X may run a waiting group. A
// reject or a cancel sets the terminator; a pause, a resume or an abandon leaves it empty.
TEST_F(ProjectUpdateTest, GroupOperationsFollowTheStateTable) {
    struct Row {
        const char* name;
        ETaskStatus from;
        int op;
        std::string user;
        std::string reason;
        ETaskStatus to;
        std::string msg;  // "before": unchanged
        std::string terminator;
        // Expect an end time and a cancel time respectively. A cancel sets the latter but not the
        // former, because the group is still cancelling and has not ended.
        bool ends;
        bool cancelTime;
        // The records appended, with their ids counted from the group's counter.
        std::vector<std::pair<int, std::string>> records;
        // The counter starts at 10. An accept draws id 11, the run it causes draws 12, and the run
        // is appended first, which gives {12, 11} and a counter of 12.
        std::vector<int> recordIds;
        // The live counter. A refused operation has drawn its id too, so those rows expect 11
        // without any record.
        int counter;
    };
    // The message depends on who acts: a cancel builds the reason into its text, a pause by the
    // system shows a fixed text in place of the reason, and a pause without a user shows the bare
    // reason.
    const std::vector<Row> rows = {
        {"accept by someone else", TASK_WAITING, TASK_OP_ACCEPT, "X", "", TASK_WAITING, "before", "", false, false, {}, {}, 11},
        // The nested run stands before the accept that caused it.
        {"accept by the next user", TASK_WAITING, TASK_OP_ACCEPT, "U", "", TASK_RUNNING, "执行中", "", false, false,
         {{TASK_OP_RUN, kSystem}, {TASK_OP_ACCEPT, "U"}}, {12, 11}, 12},
        {"accept by the system", TASK_WAITING, TASK_OP_ACCEPT, kSystem, "", TASK_RUNNING, "执行中", "", false, false,
         {{TASK_OP_RUN, kSystem}, {TASK_OP_ACCEPT, kSystem}}, {12, 11}, 12},
        {"accept of a running group", TASK_RUNNING, TASK_OP_ACCEPT, "U", "", TASK_RUNNING, "before", "", false, false, {}, {}, 11},
        {"reject without reason", TASK_WAITING, TASK_OP_REJECT, "U", "", TASK_REJECTED, "任务被U驳回", "U", true, false,
         {{TASK_OP_REJECT, "U"}}, {11}, 11},
        {"reject with reason", TASK_WAITING, TASK_OP_REJECT, "U", "R", TASK_REJECTED, "R", "U", true, false,
         {{TASK_OP_REJECT, "U"}}, {11}, 11},
        // The system user decides for the next user, who stays the terminator.
        {"reject by the system", TASK_WAITING, TASK_OP_REJECT, kSystem, "R", TASK_REJECTED, "R", "U", true, false,
         {{TASK_OP_REJECT, kSystem}}, {11}, 11},
        {"reject by someone else", TASK_WAITING, TASK_OP_REJECT, "X", "", TASK_WAITING, "before", "", false, false, {}, {}, 11},
        {"run below 3", TASK_WAITING, TASK_OP_RUN, "X", "", TASK_RUNNING, "执行中", "", false, false, {{TASK_OP_RUN, "X"}}, {11}, 11},
        {"run of a running group", TASK_RUNNING, TASK_OP_RUN, "X", "", TASK_RUNNING, "before", "", false, false, {}, {}, 11},
        {"cancel with reason", TASK_RUNNING, TASK_OP_CANCEL, "U", "R", TASK_CANCELLING, "任务撤销, 原因:R", "U", false, true,
         {{TASK_OP_CANCEL, "U"}}, {11}, 11},
        {"cancel without reason", TASK_RUNNING, TASK_OP_CANCEL, "U", "", TASK_CANCELLING, "任务被U撤销", "U", false, true,
         {{TASK_OP_CANCEL, "U"}}, {11}, 11},
        {"cancel without user or reason", TASK_PAUSED, TASK_OP_CANCEL, "", "", TASK_CANCELLING, "撤销中", "", false, true,
         {{TASK_OP_CANCEL, ""}}, {11}, 11},
        {"cancel of a cancelling group", TASK_CANCELLING, TASK_OP_CANCEL, "U", "R", TASK_CANCELLING, "before", "", false, false, {}, {}, 11},
        {"pause by the system with reason", TASK_RUNNING, TASK_OP_PAUSE, kSystem, "R", TASK_PAUSED, "任务被系统暂停", "", false,
         false, {{TASK_OP_PAUSE, kSystem}}, {11}, 11},
        {"pause without user", TASK_RUNNING, TASK_OP_PAUSE, "", "R", TASK_PAUSED, "R", "", false, false, {{TASK_OP_PAUSE, ""}}, {11}, 11},
        {"pause of a waiting group", TASK_WAITING, TASK_OP_PAUSE, "U", "", TASK_WAITING, "before", "", false, false, {}, {}, 11},
        {"resume of a paused group", TASK_PAUSED, TASK_OP_RESUME, "U", "", TASK_RUNNING, "执行中", "", false, false,
         {{TASK_OP_RESUME, "U"}}, {11}, 11},
        {"resume of a running group", TASK_RUNNING, TASK_OP_RESUME, "U", "", TASK_RUNNING, "before", "", false, false, {}, {}, 11},
        {"abandon of a cancelling group", TASK_CANCELLING, TASK_OP_ABANDON, "U", "", TASK_CANCELLED, "任务被U放弃", "", true, false,
         {{TASK_OP_ABANDON, "U"}}, {11}, 11},
        {"abandon of a running group", TASK_RUNNING, TASK_OP_ABANDON, "U", "", TASK_RUNNING, "before", "", false, false, {}, {}, 11},
        {"operator 9", TASK_RUNNING, 9, "U", "", TASK_RUNNING, "before", "", false, false, {}, {}, 11},
    };
    std::vector<CFtTaskGroupDetail> groups;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        CFtTaskGroupDetail g = waitingFor(static_cast<int>(i + 1), "U");
        g.m_eStatus = rows[i].from;
        // A start other than 0 shows that ids continue from the group's own counter.
        g.m_nOpIdCounter = 10;
        groups.push_back(g);
    }
    const auto p = start(groups);
    ASSERT_TRUE(p);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const int id = static_cast<int>(i + 1);
        // Emptied for each row, so a push found below belongs to this row's operation.
        session.clear();
        operate(*p, id, row.op, row.user, row.reason);
        const CFtTaskGroupDetail g = copyOf(*p, id);
        EXPECT_EQ(g.m_eStatus, row.to);
        EXPECT_EQ(g.m_strMsg, row.msg);
        EXPECT_EQ(g.m_strTerminator, row.terminator);
        EXPECT_EQ(!utils::isUnset(g.m_endTime), row.ends);
        EXPECT_EQ(!utils::isUnset(g.m_cencelTime), row.cancelTime);
        EXPECT_EQ(opsOf(g.m_vOpRecords), row.records);
        std::vector<int> ids;
        for (const auto& r : g.m_vOpRecords) ids.push_back(r.m_nOpId);
        EXPECT_EQ(ids, row.recordIds);
        EXPECT_EQ(g.m_nOpIdCounter, row.counter);
        // An applied operation is saved and pushed; a refused one leaves both alone.
        const bool applied = !row.records.empty();
        const CFtTaskGroupDetail saved = storedGroups(*p).at(id);
        // For a refused operation the live counter says 11 while the record keeps 10, since
        // nothing was saved.
        EXPECT_EQ(saved.m_nOpIdCounter, applied ? row.counter : 10);
        EXPECT_EQ(saved.m_eStatus, row.to);
        const auto pushed = session.groups();
        // Looks for this group among the pushes instead of counting them, so an operation that
        // pushes more than once passes too.
        EXPECT_EQ(applied, std::any_of(pushed.begin(), pushed.end(),
                                       [&](const CFtTaskGroupDetail& x) { return x.m_nGroupId == id; }));
    }
    // Only the user who asked hears of a missing group.
    session.clear();
    // The rows use group ids 1 to 22, so 99 does not exist. The owner asks because the texts sent
    // to the owner arrive in this session.
    operate(*p, 99, TASK_OP_RUN, owner);
    EXPECT_EQ(session.texts(), std::vector<std::string>{"未找到对应的任务！"});
}

// Group operations must reach tasks on both sub-accounts, each in its own book.
TEST_F(ProjectUpdateTest, OperationsOfAGroupReachItsTasksInTheirBooks) {
    CFtTaskGroupDetail g = waitingFor(1, owner);
    g.m_vTasks = {onInstrument(task(1, 11, s1, TASK_WAITING)), onInstrument(task(1, 12, s2, TASK_WAITING))};
    const auto p = start({g});
    ASSERT_TRUE(p);
    const auto t11 = place(g.m_vTasks[0]);
    const auto t12 = place(g.m_vTasks[1]);
    // Lets the project deal with whatever placing the tasks set off before the first operation is
    // sent.
    ProjectTestAccess::drain(*p);
    operate(*p, 1, TASK_OP_ACCEPT, owner);
    operate(*p, 1, TASK_OP_PAUSE, owner, "R");
    // The run the accept caused comes first. (The group's copies of the tasks learn of it only
    // from the tasks' reports, which scripted tasks never send, so each later hand-over gives
    // them every record again; a task repeats a run harmlessly, and an accept means nothing to it.)
    for (const auto& t : {t11, t12}) {
        ASSERT_TRUE(t);
        ASSERT_FALSE(t->calls.empty());
        // The number in a logged call is the operator: 2 is the run, 4 the pause.
        EXPECT_EQ(t->calls.front(), "operate(2)");
        EXPECT_EQ(t->calls.back(), "operate(4)");
        const auto& records = t->getTaskDetail()->m_vOpRecords;
        EXPECT_EQ(records.front().m_strUser, kSystem);
        EXPECT_EQ(records.back().m_strReason, "R");
        // Marks a record that came from an operation on the group; one sent to a single task has
        // the flag off.
        EXPECT_TRUE(records.back().m_bIsGroup);
    }
}

// Both ways of handing a group over check the project's status and accounts first. The off-line
// rule applies on the second way: with rule 1 and no session a transmitted group runs, while the
// same rule after onUserOffline leaves it waiting.
TEST_F(ProjectUpdateTest, HandOverChecksTheProjectAndAppliesTheOffLineRule) {
    enum Trigger { Transmit, NextUserOffLine };
    // Connected is a session with addresses, NoConnection a session without any, which counts as
    // off line just like having no session.
    enum Presence { NoSession, Connected, NoConnection };
    struct Row {
        const char* name;
        int status;
        int rule;
        bool accountLeft;
        Presence presence;
        Trigger trigger;
        ETaskStatus to;
        std::string msg;  // %u: the next user
    };
    // Some rows set a rule that would give another result if the check before it were skipped. The
    // user on line has rule 2, which would reject; the project stopped at the hand-over has rule
    // 0, which would run the group.
    const std::vector<Row> rows = {
        {"stopped before the run", 1, 1, false, NoSession, Transmit, TASK_REJECTED, "项目被中止, 取消下单！"},
        {"paused before the run", 2, 1, false, NoSession, Transmit, TASK_REJECTED, "项目被暂停, 取消下单！"},
        {"an account that left", 0, 1, true, NoSession, Transmit, TASK_REJECTED, "项目不包含账号c1, 取消下单！"},
        {"created and handed over", 0, 1, false, NoSession, Transmit, TASK_RUNNING, "执行中"},
        {"next user on line waits", 0, 2, false, Connected, NextUserOffLine, TASK_WAITING, "before"},
        {"a session without connections is off line", 0, 2, false, NoConnection, NextUserOffLine, TASK_REJECTED,
         "用户%u不在线, 任务被驳回！"},
        {"rule 0 runs", 0, 0, false, NoSession, NextUserOffLine, TASK_RUNNING, "执行中"},
        {"rule 1 waits", 0, 1, false, NoSession, NextUserOffLine, TASK_WAITING, "用户%u不在线, 等待其登录！"},
        {"rule 2 rejects", 0, 2, false, NoSession, NextUserOffLine, TASK_REJECTED, "用户%u不在线, 任务被驳回！"},
        {"rule 7 is invalid", 0, 7, false, NoSession, NextUserOffLine, TASK_REJECTED, "不合法的离线策略！"},
        {"stopped at the hand-over", 1, 0, false, NoSession, NextUserOffLine, TASK_REJECTED, "项目被中止, 取消下单！"},
        {"an account that left at the hand-over", 0, 0, true, NoSession, NextUserOffLine, TASK_REJECTED,
         "项目不包含账号c1, 取消下单！"},
    };
    const CAccountInfo left = account(platform, "C", "c1");
    std::vector<CFtTaskGroupDetail> groups;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int id = static_cast<int>(i + 1);
        // Every group waits for a user of its own, so reporting that user off line touches this
        // row's group and no other.
        CFtTaskGroupDetail g = waitingFor(id, "V" + std::to_string(id));
        // Account C is not among those the project is configured with, so this second task stands
        // for an account that has left.
        if (rows[i].accountLeft) g.m_vTasks.push_back(task(id, id * 10 + 2, left, TASK_WAITING));
        groups.push_back(g);
    }
    const auto p = start(groups);
    ASSERT_TRUE(p);
    // The directory is given raw pointers, so the sessions are owned here. Through unique_ptr
    // their addresses stay the same when the vector grows.
    std::vector<std::unique_ptr<RecordingSession>> sessions;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const int id = static_cast<int>(i + 1);
        const std::string next = "V" + std::to_string(id);
        if (row.presence != NoSession) {
            sessions.push_back(std::make_unique<RecordingSession>());
            sessions.back()->addresses = row.presence == Connected;
            directory.setSession(next, sessions.back().get());
        }
        // All rows share one project, so status and rule are edited before the trigger and take
        // effect for this row's hand-over.
        editConfig([row](CFtProjectConfig& c) {
            c.m_nStatus = row.status;
            c.m_nOffLineRule = row.rule;
        });
        if (row.trigger == Transmit)
            p->transmitTask(id);
        else
            p->onUserOffline(next);
        ProjectTestAccess::drain(*p);
        const CFtTaskGroupDetail g = copyOf(*p, id);
        std::string msg = row.msg;
        // Row 8, for example, expects "用户V8不在线, 等待其登录！" after the replacement.
        if (msg.find("%u") != std::string::npos) msg.replace(msg.find("%u"), 2, next);
        EXPECT_EQ(g.m_eStatus, row.to);
        EXPECT_EQ(g.m_strMsg, msg);
        if (row.to == TASK_REJECTED) {
            ASSERT_FALSE(g.m_vOpRecords.empty());
            // The system carries out the rejection and stands in the record, but the user whose
            // decision was awaited is named as terminator.
            EXPECT_EQ(g.m_vOpRecords.back().m_strUser, kSystem);
            EXPECT_EQ(g.m_strTerminator, next);
        }
        directory.setSession(next, nullptr);
    }
}

// Group 2 waits for V and must keep its message when the owner comes on line.
TEST_F(ProjectUpdateTest, AUserComingOnLineIsHandedTheGroupsWaitingForThem) {
    CFtTaskGroupDetail mine = waitingFor(1, owner);
    CFtTaskGroupDetail other = waitingFor(2, "V");
    const auto p = start({mine, other});
    ASSERT_TRUE(p);
    // Puts the owner off line on s1 first; otherwise finding them on line afterwards would prove
    // nothing.
    client->setUserOnline(owner, false, "s1");
    ASSERT_FALSE(online("s1"));

    p->onUserOnline(owner);
    ProjectTestAccess::drain(*p);
    const CFtTaskGroupDetail handed = copyOf(*p, 1);
    EXPECT_EQ(handed.m_eStatus, TASK_WAITING);  // on line: it waits for the decision
    EXPECT_EQ(handed.m_strMsg, "任务审批中, 当前处理者: " + owner);
    EXPECT_EQ(storedGroups(*p).at(1).m_strMsg, handed.m_strMsg);
    const auto pushed = session.groups();
    ASSERT_FALSE(pushed.empty());
    EXPECT_EQ(pushed.back().m_strMsg, handed.m_strMsg);
    EXPECT_EQ(copyOf(*p, 2).m_strMsg, "before");
    // The login is passed on to the client for both sub-accounts of the project.
    EXPECT_TRUE(online("s1"));
    EXPECT_TRUE(online("s2"));
}

// The user's connections came before the project (its configuration follows the login, or a
// restart rebuilt the project): the project hands over as if the user logged in now.
TEST_F(ProjectUpdateTest, AProjectMadeWhileItsUserIsOnLineHandsThemTheirWaitingGroups) {
    client->setUserOnline(owner, false, "s1");
    client->setUserOnline(owner, false, "s2");
    session.idle = true;  // no request for a while: on line all the same
    // Start-up itself has to do the hand-over. Its pushes are cleared by start, so the live copy
    // and the record are what is compared.
    const auto p = start({waitingFor(1, owner), waitingFor(2, "V")});
    ASSERT_TRUE(p);
    EXPECT_EQ(copyOf(*p, 1).m_eStatus, TASK_WAITING);
    EXPECT_EQ(copyOf(*p, 1).m_strMsg, "任务审批中, 当前处理者: " + owner);
    EXPECT_EQ(storedGroups(*p).at(1).m_strMsg, copyOf(*p, 1).m_strMsg);
    EXPECT_EQ(copyOf(*p, 2).m_strMsg, "before");  // V has no session
    EXPECT_TRUE(online("s1"));
    EXPECT_TRUE(online("s2"));

    // Without a connection the user is off line: nothing is handed over.
    CFtProjectRegistry::instance()->removeUserProjects(owner);
    // The old project's remaining work has to be done before the store is seeded again, or it
    // could still write over the new group.
    ProjectTestAccess::drain(*p);
    session.addresses = false;
    const auto again = start({waitingFor(1, owner)});
    ASSERT_TRUE(again);
    // The old project is still held by p, so its address cannot have been reused and a different
    // pointer does mean a new project.
    ASSERT_NE(again, p);
    EXPECT_EQ(copyOf(*again, 1).m_strMsg, "before");
}

// The sponsor going off line is not enough to pause a group; the cases below differ in the
// sponsor's part in the project and in the group's tasks.
TEST_F(ProjectUpdateTest, TheCloserOrFirstOrderGiverGoingOffLinePausesTheirRunningGroups) {
    const auto running = [&](int id, const std::string& sponsor, bool stopLoss = false) {
        CFtTaskGroupDetail g = group(id, {task(id, id * 10 + 1, b)});
        g.m_strSponsor = sponsor;
        // Group 3 differs from group 1 in this flag alone, and it is not among the paused ones.
        g.m_vTasks[0].m_param.m_bIsStopLoss = stopLoss;
        return g;
    };
    // A running group without tasks, sponsored by the owner; it must not be paused either.
    CFtTaskGroupDetail emptyGroup = running(6, owner);
    emptyGroup.m_vTasks.clear();
    const auto p = start({running(1, owner), running(2, "C"), running(3, owner, true), running(4, kSystem),
                          running(5, "V"), emptyGroup, waitingFor(11, owner), waitingFor(12, "C"), waitingFor(13, "V")});
    ASSERT_TRUE(p);
    // C takes a part whose absence pauses groups, while V is merely listed as a user. That is why
    // group 5 keeps running although V is its sponsor.
    editConfig([](CFtProjectConfig& c) {
        c.m_strOwner = "C";
        c.m_vUsers.push_back("V");
    });
    // Puts the owner off line while the session stays registered; C and V have no session at all.
    session.addresses = false;
    struct Row {
        std::string user;
        std::vector<int> paused;
        int waiting;
    };
    for (const Row& row : std::vector<Row>{{owner, {1}, 11}, {"C", {2}, 12}, {"V", {}, 13}}) {
        SCOPED_TRACE(row.user);
        p->onUserOffline(row.user);
        // The pauses are posted behind the worker.
        ProjectTestAccess::drain(*p);
        ProjectTestAccess::drain(*p);
        std::vector<int> paused;
        for (const auto& g : p->getTaskGroups()) {
            if (g->m_eStatus != TASK_PAUSED) continue;
            paused.push_back(g->m_nGroupId);
            EXPECT_EQ(g->m_strMsg, "任务被系统暂停");
            EXPECT_EQ(g->m_vOpRecords.back().m_strReason, "发起者" + row.user + "未确认, 暂缓下单！");
            // Resumed at once, so the next user's row starts with no group paused by an earlier
            // one.
            operate(*p, g->m_nGroupId, TASK_OP_RESUME, kSystem);
        }
        EXPECT_EQ(paused, row.paused);
        // Rule 1 of the configuration: the group waits for its user.
        EXPECT_EQ(copyOf(*p, row.waiting).m_strMsg, "用户" + row.user + "不在线, 等待其登录！");
    }
    EXPECT_FALSE(online("s1"));
}

// A task operation has to match group, task id and account before it is handed on. It draws its id
// from the group's counter, but the record goes to the task alone.
TEST_F(ProjectUpdateTest, TaskOperationsReachOnlyATaskOfThatGroupAndAccount) {
    const CFtTaskDetail t11 = onInstrument(task(1, 11, s1));
    const CFtTaskDetail t12 = onInstrument(task(1, 12, s2));
    const CFtTaskDetail t21 = onInstrument(task(2, 21, s1));
    const CFtTaskDetail t31 = onInstrument(task(3, 31, s1, TASK_CANCELLED));
    CFtTaskGroupDetail g1 = group(1, {t11, t12});
    // With the counter at 4, the pause sent to task 11 must carry id 5.
    g1.m_nOpIdCounter = 4;
    const auto p = start({g1, group(2, {t21}), group(3, {t31}, TASK_CANCELLED), group(4, {task(4, 41, b)})});
    ASSERT_TRUE(p);
    std::map<int, std::shared_ptr<fakes::ScriptedTask>> tasks;
    for (const auto& t : {t11, t12, t21, t31}) tasks[t.m_nTaskId] = place(t);
    ProjectTestAccess::drain(*p);
    // Returns the list by value, so each check sees the calls made up to that moment.
    const auto callsOf = [&](int id) { return tasks.at(id)->calls; };

    p->updateTask(t11, TASK_OP_PAUSE, owner, "R");
    ProjectTestAccess::drain(*p);
    EXPECT_EQ(callsOf(11), std::vector<std::string>{"operate(4)"});
    const auto& records = tasks.at(11)->getTaskDetail()->m_vOpRecords;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].m_nOpId, 5);
    EXPECT_FALSE(records[0].m_bIsGroup);
    EXPECT_EQ(copyOf(*p, 1).m_nOpIdCounter, 5);
    EXPECT_TRUE(copyOf(*p, 1).m_vOpRecords.empty());
    // Saved with the counter: a restart does not hand the id out again.
    EXPECT_EQ(storedGroups(*p).at(1).m_nOpIdCounter, 5);

    // Each detail has one field changed: task 21 claims group 1, task 11 claims the account of
    // task 12, and task 11 claims a group 99.
    CFtTaskDetail otherGroup = t21;
    otherGroup.m_nGroupId = 1;
    CFtTaskDetail otherAccount = t11;
    otherAccount.m_accountInfo = t12.m_accountInfo;
    CFtTaskDetail otherProject = t11;
    otherProject.m_nGroupId = 99;
    struct Row {
        const char* name;
        CFtTaskDetail task;
        std::string text;
    };
    // The last row is a task the project really has, so it gets the text about the account instead
    // of the one about a missing task.
    for (const Row& row : std::vector<Row>{{"a task of another group", otherGroup, "未找到对应的任务！"},
                                           {"the id on another account", otherAccount, "未找到对应的任务！"},
                                           {"a group this project does not have", otherProject, "未找到对应的任务！"},
                                           {"an account without client", task(4, 41, b), "未找到对应的账号信息！"}}) {
        SCOPED_TRACE(row.name);
        session.clear();
        p->updateTask(row.task, TASK_OP_CANCEL, owner, "");
        ProjectTestAccess::drain(*p);
        EXPECT_EQ(session.texts(), std::vector<std::string>{row.text});
        for (const int id : {12, 21}) EXPECT_TRUE(callsOf(id).empty()) << id;
        EXPECT_EQ(callsOf(11).size(), 1u);
        // These operations draw no id, unlike a refused group operation, which moves the live
        // counter.
        EXPECT_EQ(copyOf(*p, 1).m_nOpIdCounter, 5);
    }

    // Every task on s1 of an unfinished group; nobody is told anything.
    session.clear();
    // Task 11 gets the cancel, operator 3, after its earlier pause, and task 21 is reached in
    // another group. Task 12 is on s2 and task 31 belongs to a cancelled group, so neither is
    // called.
    p->cancelAll(s1, owner, "R");
    ProjectTestAccess::drain(*p);
    EXPECT_EQ(callsOf(11), (std::vector<std::string>{"operate(4)", "operate(3)"}));
    EXPECT_EQ(callsOf(21), std::vector<std::string>{"operate(3)"});
    EXPECT_TRUE(callsOf(12).empty());
    EXPECT_TRUE(callsOf(31).empty());
    EXPECT_TRUE(session.texts().empty());
}

// Group 4 waits for V, yet the owner's cancel reaches it: cancelling all does not ask who is to
// decide next.
TEST_F(ProjectUpdateTest, CancellingAllGroupsSkipsThoseCancellingOrEnded) {
    const auto p = start({group(1, {task(1, 11, b)}), group(2, {task(2, 21, b)}, TASK_CANCELLING),
                          group(3, {task(3, 31, b)}, TASK_FINISHED), waitingFor(4, "V")});
    ASSERT_TRUE(p);
    p->cancelAllByTaskGroup(owner);
    ProjectTestAccess::drain(*p);
    std::vector<std::pair<int, std::string>> seen;
    for (const auto& g : p->getTaskGroups()) seen.emplace_back(g->m_eStatus, g->m_strMsg);
    const std::string byOwner = "任务被" + owner + "撤销";
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{
                        {TASK_CANCELLING, byOwner}, {TASK_CANCELLING, ""}, {TASK_FINISHED, ""}, {TASK_CANCELLING, byOwner}}));
    // Still 0, so the cancelling group was passed over before an id was drawn. A single cancel
    // sent to such a group would have moved the counter.
    EXPECT_EQ(copyOf(*p, 2).m_nOpIdCounter, 0);
}

// After a restart the project and the tasks come back from the store: an operation on an
// existing group reaches its restored tasks with an id the group never handed out before.
TEST_F(ProjectUpdateTest, AfterARestartOperationsReachTheRestoredTasks) {
    CFtTaskGroupDetail g = group(1, {onInstrument(task(1, 11, s1)), onInstrument(task(1, 12, s2))});
    const auto before = start({g});
    ASSERT_TRUE(before);
    for (const auto& t : g.m_vTasks) place(t);
    operate(*before, 1, TASK_OP_PAUSE, owner);
    // This id is drawn for a task, not for the group, so it has to be saved with the group's
    // counter to be known after the restart.
    before->updateTask(g.m_vTasks[0], TASK_OP_RESUME, owner, "");
    ProjectTestAccess::drain(*before);
    ASSERT_EQ(factory.task(11)->getTaskDetail()->m_vOpRecords.size(), 2u);

    // The service restarts: new project, new client, the tasks restored from what they stored.
    CFtProjectRegistry::instance()->removeUserProjects(owner);
    ProjectTestAccess::drain(*before);
    std::vector<CFtTaskDetail> restored;
    // Copies the details while the old tasks can still be reached; these copies play the part of
    // what the tasks stored.
    for (const int id : {11, 12}) restored.push_back(*factory.task(id)->getTaskDetail());
    release(client);
    clients.clear();
    // A factory of its own for the new client: a task found in it was made after the restart and
    // cannot be a leftover.
    fakes::ScriptedTaskFactory restart;
    client = addClient(s1, {"s1", "s2"});
    TraderTestAccess::setTaskFactory(client, restart.factory());
    // Nothing is seeded here, on purpose: the project has to come back from what the earlier one
    // saved, counter included.
    const auto after = configure({s1, s2, b});
    ASSERT_TRUE(after);
    ASSERT_NE(after, before);
    for (const auto& t : restored) placeTask(client, t);
    ProjectTestAccess::drain(*after);

    operate(*after, 1, TASK_OP_CANCEL, owner);
    for (const int id : {11, 12}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(restart.task(id));
        const auto& records = restart.task(id)->getTaskDetail()->m_vOpRecords;
        ASSERT_FALSE(records.empty());
        // The cancel stands last, behind the operations the task brought back with it.
        EXPECT_EQ(records.back().m_eOperator, TASK_OP_CANCEL);
        // Pause 1 and the task's resume 2 were handed out before the restart.
        EXPECT_EQ(records.back().m_nOpId, 3);
    }
}
