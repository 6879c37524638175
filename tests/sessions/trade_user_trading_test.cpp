// The trade user's task and task-group functions, the live-book queries and the orderable volume,
// on the stack of the trade-user suite: projects of the process's registry, books of the
// manager's trader client filled by the test.
#include <functional>

#include "BookingKit.h"
#include "FakeQuoter.h"
#include "FakeScriptedTask.h"
#include "ProjectTestAccess.h"
#include "TradeUserFixture.h"
#include "TraderTestAccess.h"
#include "books/TraderInstrumentRef.h"
#include "TraderClient/QuoterClientManager.h"
#include "books/TraderSubAccount.h"
#include "projects/Project.h"
#include "projects/ProjectRegistry.h"
#include "sessions/TradeUserRules.h"

namespace sessiontest {
namespace {

// Keys the filled instrument book and names the instrument in its records, in the quote and in the
// orderable-volume requests, so a query by one of them meets the data set up by another.
constexpr const char* kInstrument = "rb2405";

// Goes through utils::writeField, the writer the larger requests below use too, so a request
// parameter and an expected answer built here have the encoding of the same value written
// elsewhere. That is what lets the tests compare whole BSON objects.
template <class T>
bson::BSONObj field(const char* key, const T& value) {
    bson::BSONObjBuilder b;
    utils::writeField(b, key, value);
    return b.obj();
}

bson::BSONObj accountParam(const CAccountInfo& a) { return field("account", a); }

// Builds a running task whose message is derived from its id: task 7 carries "m7" and task 8 "m8".
// QueryLogLines looks for those messages in the log, so a change of the format must be made there
// as well.
CFtTaskDetail taskOn(const CAccountInfo& a, int groupId, int taskId, const std::string& project) {
    CFtTaskDetail t;
    t.m_accountInfo = a;
    t.m_nGroupId = groupId;
    t.m_nTaskId = taskId;
    t.m_eStatus = TASK_RUNNING;
    t.m_strProjectName = project;
    t.m_strMsg = "m" + std::to_string(taskId);
    return t;
}

// The group id is not copied into the tasks, nor checked against theirs. A caller passes the same
// id to taskOn and here when the two are meant to agree.
CFtTaskGroupDetail groupOf(int groupId, const std::string& project, const std::vector<CFtTaskDetail>& tasks,
                           ETaskStatus status = TASK_RUNNING) {
    CFtTaskGroupDetail g;
    g.m_nGroupId = groupId;
    g.m_strProjectName = project;
    g.m_vTasks = tasks;
    g.m_eStatus = status;
    return g;
}

class TradingTest : public TradeUserTest {
protected:
    // A null book means that fillBook did not get as far as the books, so there is no cycle to
    // break. Otherwise the instrument books are cleared first, and the inner block releases the
    // client's lock before the base TearDown runs.
    void TearDown() override {
        // The books and their instrument books hold each other.
        if (book) {
            std::lock_guard lock(client->clientLock());
            TraderTestAccess::instrumentRefs(*book).clear();
        }
        TradeUserTest::TearDown();
    }

    // Configures the user, logs the client in as (3, user) and finds the main account's client.
    void start(const std::vector<std::pair<std::string, std::vector<CAccountInfo>>>& projects,
               const CAccountInfo& main = CAccountInfo()) {
        // The configuration comes before the login, and the session and the client are looked up
        // after it. A test passes main itself when its main account is not the fixture's usual
        // one, as CanOrderNumWithAQuote does, and then hands the same account to fillBook.
        configure(user, projects);
        c = std::make_unique<Client>(port());
        ASSERT_TRUE(login(*c, 3, user));
        session = center->findUser(ClientInfo{3, user});
        client = traderClient(user, main);
        ASSERT_TRUE(client);
    }

    // One record of each kind, and the tasks, in the main account's book of instrument rb2405.
    void fillBook(const std::vector<CFtTaskDetail>& tasks, const CAccountInfo& main = CAccountInfo()) {
        // The records go straight into the client's own containers, so its lock is held for the
        // whole fill. TearDown takes the same lock to clear them.
        std::lock_guard lock(client->clientLock());
        // at() throws if the client has no such book, so the test fails here instead of filling a
        // book the client does not know. Storing the result in the member is also what makes
        // TearDown clear the instrument books.
        book = TraderTestAccess::books(client).at("");
        auto ref = std::make_shared<CTraderInstrumentRef>(kInstrument, bookingkit::tenPercentInstrument(kInstrument),
                                                          client, book);
        TraderTestAccess::instrumentRefs(*book)[kInstrument] = ref;
        auto order = std::make_shared<CFtOrderDetail>();
        // A main account without an id stands for the default of start(), and the record then gets
        // the suite's account(). The funds record below follows the same rule.
        order->m_accountInfo = main.m_strAccountID.empty() ? account() : main;
        order->m_strInstrumentID = kInstrument;
        order->m_strOrderRef = "41";
        TraderTestAccess::orders(*ref)["o41"] = order;
        // An entry with a key but no record. The order map thus has two entries and one order, and
        // LiveBooksAreTheClientsCopies expects exactly one order in the answer.
        TraderTestAccess::orders(*ref)["empty"] = nullptr;
        auto deal = std::make_shared<CFtDealDetail>();
        deal->m_strInstrumentID = kInstrument;
        deal->m_strTradeID = "t1";
        TraderTestAccess::deals(*ref)["t1"] = deal;
        auto dealStatics = std::make_shared<CFtDealStatics>();
        dealStatics->m_strInstrumentID = kInstrument;
        TraderTestAccess::dealStatics(*ref)["s"] = dealStatics;
        auto position = std::make_shared<CFtPositionDetail>();
        position->m_strInstrumentID = kInstrument;
        position->m_strTradeID = "t1";
        TraderTestAccess::positions(*ref)["t1"] = position;
        auto positionStatics = std::make_shared<CFtPositionStatics>();
        positionStatics->m_strInstrumentID = kInstrument;
        positionStatics->m_nTodayPosition = 3;
        TraderTestAccess::positionStatics(*ref)[{0, 0}] = positionStatics;
        auto funds = std::make_shared<CFtAccountDetail>();
        funds->m_accountInfo = main.m_strAccountID.empty() ? account() : main;
        funds->m_dBalance = 1234.5;
        TraderTestAccess::accountDetail(*book) = funds;
        // Tasks are keyed by id, so of two with the same id the later one would replace the
        // earlier. Their group, account and project play no part in the placement: they all land
        // in this one instrument book. Each scripted task gets its own copy of the detail, so the
        // caller's objects stay unchanged.
        for (const CFtTaskDetail& t : tasks)
            TraderTestAccess::tasks(*ref)[t.m_nTaskId] =
                std::make_shared<fakes::ScriptedTask>(std::make_shared<CFtTaskDetail>(t));
    }

    // An empty owner selects the test's own user. Projects are looked up by owner and name
    // together, which is why q1 has to be asked for with the other user's name.
    std::shared_ptr<CFtProject> project(const std::string& name, const std::string& owner = "") {
        return CFtProjectRegistry::instance()->findProject(owner.empty() ? user : owner, name);
    }
    // Drains the project before reading, so that work queued by a preceding call is not missed.
    // The result is a copy, and an unknown id gives a default-constructed group instead of a null
    // pointer, so a caller compares fields without a check.
    CFtTaskGroupDetail storedGroup(const std::shared_ptr<CFtProject>& p, int id) {
        ProjectTestAccess::drain(*p);
        for (const auto& g : p->getTaskGroups())
            if (g->m_nGroupId == id) return *g;
        return CFtTaskGroupDetail();
    }

    // This overload hides the fixture's function of the same name, so the longer form has to be
    // qualified with TradeUserTest, here and in the tests. The client, the id 3 and the user match
    // the login made in start().
    Packet call(const std::string& function, const bson::BSONObj& param, int64_t seq) {
        return TradeUserTest::call(*c, 3, user, function, param, seq);
    }
    // For requests that may stay unanswered: silence comes back as a packet whose seq is -1, which
    // the caller has to check before it looks at status or params.
    Packet callOrSilence(const std::string& function, const bson::BSONObj& param, int64_t seq) {
        return TradeUserTest::callOrSilence(*c, 3, user, function, param, seq);
    }

    std::unique_ptr<Client> c;
    CFtTradeUser* session = nullptr;
    std::shared_ptr<CTraderClient> client;
    // Set by fillBook and read by TearDown; a test that needs no records leaves it null.
    std::shared_ptr<CTraderSubAccount> book;
};

// ---- Tasks and groups

TEST_F(TradingTest, CancelFindsTheTaskAndItsProject) {
    start({{"p1", {account()}}});
    // Both tasks are in the account's book, but no project "gone" is configured. Task 8 therefore
    // gets past the task lookup and fails at the project lookup, while id 99 below already fails
    // at the first.
    fillBook({taskOn(account(), 1, 7, "p1"), taskOn(account(), 1, 8, "gone")});
    bson::BSONObjBuilder withTask;
    utils::writeField(withTask, "account", account());
    withTask.append("task_id", 7);
    const bson::BSONObj cancel7 = withTask.obj();

    // p1 has been given no group here, so the success shows that the task and its project were
    // found, not that a stored group changed.
    Packet r = call("cancel", cancel7, 1);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(json(R"({"success": true})"), r.params);

    struct Case {
        const char* name;
        CAccountInfo account;
        int taskId;
        int status;          // -1: no answer
        const char* error;
    } cases[] = {
        {"task the account lacks", account(), 99, -1, ""},
        {"task of a project the registry lacks", account(), 8, 1, "找不到对应的项目"},
        {"account without client", account("", "Z9"), 7, 1, "找不到交易账号 Z9"},
        {"sub-account (no client of its own)", account("s1"), 7, 1, "找不到交易账号 s1"},
    };
    // Incremented before use, so the four cases send 11 to 14, clear of the 1 used above. Distinct
    // numbers keep a late answer from being taken for that of the next case.
    int64_t seq = 10;
    for (const Case& k : cases) {
        bson::BSONObjBuilder p;
        utils::writeField(p, "account", k.account);
        p.append("task_id", k.taskId);
        const Packet reply = callOrSilence("cancel", p.obj(), ++seq);
        if (k.status == -1) {
            EXPECT_EQ(-1, reply.seq) << k.name;
            continue;
        }
        EXPECT_EQ(k.status, reply.status) << k.name;
        bson::BSONObjBuilder e;
        e.append("error", k.error);
        EXPECT_EQ(e.obj(), reply.params) << k.name;
    }
}

// An account in no project answers false; in two projects both cancel its tasks, always under
// the session's own name.
TEST_F(TradingTest, CancelAllReachesEveryProjectOfTheAccount) {
    start({{"p1", {account()}}, {"p2", {account()}}});
    // Each task is put both in the live book and in a group of its project. The two groups can
    // share id 1 because they belong to different projects.
    fillBook({taskOn(account(), 1, 7, "p1"), taskOn(account(), 1, 8, "p2")});
    ProjectTestAccess::addGroup(*project("p1"), groupOf(1, "p1", {taskOn(account(), 1, 7, "p1")}));
    ProjectTestAccess::addGroup(*project("p2"), groupOf(1, "p2", {taskOn(account(), 1, 8, "p2")}));
    logtest::Tail log("std.log");

    bson::BSONObjBuilder none;
    utils::writeField(none, "account", account("", "Z9"));
    none.append("user", user);
    EXPECT_EQ(json(R"({"success": false})"), call("cancelAll", none.obj(), 1).params);

    bson::BSONObjBuilder both;
    utils::writeField(both, "account", account());
    // The request names another operator on purpose. The log check at the end expects the
    // session's user in the lines of tasks 7 and 8, and no line by the name given here.
    both.append("user", "系统");
    EXPECT_EQ(json(R"({"success": true})"), call("cancelAll", both.obj(), 2).params);
    // Both projects are drained before the log is read; otherwise the success answer could be here
    // before the lines of the cancelled tasks are.
    ProjectTestAccess::drain(*project("p1"));
    ProjectTestAccess::drain(*project("p2"));
    const std::string lines = log.next();
    for (int id : {7, 8})
        EXPECT_NE(std::string::npos, lines.find("Trader user update task (" + std::to_string(id) +
                                                ") : operator(3) by user " + user + " reason ."))
            << id;
    EXPECT_EQ(std::string::npos, lines.find("by user 系统"));
}

// Whatever the request names as "user", the session's own name operates; a differing one is
// logged at level 4.
TEST_F(TradingTest, OperatorIsAlwaysTheSessionsUser) {
    // The other user's project has to exist in the registry for the last part of the test: its
    // refusal must come from the ownership, not from an unknown name.
    configure(other, {{"q1", {account("", "B1")}}});
    start({{"p1", {account()}}});
    const auto p1 = project("p1");
    // The names of the two users are known only at run time, so the table holds placeholders: an
    // empty string is replaced by the session's user and "*other" by the other one. A null pointer
    // leaves the field out of the request.
    struct Row {
        const char* name;
        const char* user;  // nullptr: absent
        bool logged;
    } rows[] = {
        {"absent", nullptr, false},
        {"equal", "", false},  // filled with the session's name below
        {"another user", "*other", true},
        {"system", "系统", true},
    };
    int groupId = 0;
    int64_t seq = 0;
    for (const char* function : {"cancelAllByTaskGroup", "updateTaskGroup"}) {
        for (const Row& row : rows) {
            std::string named = row.user ? row.user : "";
            if (row.user && named.empty()) named = user;
            if (named == "*other") named = other;
            // Each round adds a fresh running group, since the one before has already been moved
            // to TASK_CANCELLING. Two functions with four rows give the ids 1 to 8.
            ProjectTestAccess::addGroup(*p1, groupOf(++groupId, "p1", {}, TASK_RUNNING));
            // Opened anew for each row, so that a line logged for an earlier row cannot satisfy
            // the check of this one.
            logtest::Tail log("std.log");
            bson::BSONObjBuilder p;
            // This function takes the whole project and gets no group id, whereas updateTaskGroup
            // names its group and the operation. The checks after the call are the same for both
            // and look at the group just added.
            if (std::string(function) == "cancelAllByTaskGroup") {
                p.append("project", "p1");
            } else {
                p.append("project_name", "p1").append("taskGroupId", groupId);
                p.append("op", static_cast<int>(TASK_OP_CANCEL));
            }
            if (row.user) p.append("user", named);
            const std::string what = std::string(function) + " / " + row.name;
            EXPECT_EQ(json(R"({"success": true})"), call(function, p.obj(), ++seq).params) << what;
            // The operator is checked in two stored places, the terminator and the message text,
            // and both must hold the session's user whatever the row named.
            const CFtTaskGroupDetail g = storedGroup(p1, groupId);
            EXPECT_EQ(TASK_CANCELLING, g.m_eStatus) << what;
            EXPECT_EQ(user, g.m_strTerminator) << what;
            EXPECT_EQ("任务被" + user + "撤销", g.m_strMsg) << what;
            const std::string lines = log.next();
            // The comparison runs in both directions: the line must be there for a differing name
            // and must be missing otherwise. For the absent row the name is empty, so the text
            // searched for has nothing between "operator" and "of the request".
            EXPECT_EQ(row.logged, lines.find("ERROR|Trader user " + user + " do func \"zaduviriv::CFtTradeUser::" +
                                             function + "\" : operator " + named +
                                             " of the request is not used.") != std::string::npos)
                << what;
        }
    }
    // Another user's project is out of reach: refused, its groups untouched.
    const auto q1 = project("q1", other);
    ASSERT_TRUE(q1);
    ProjectTestAccess::addGroup(*q1, groupOf(1, "q1", {}, TASK_RUNNING));
    EXPECT_EQ(json(R"({"success": false})"),
              call("cancelAllByTaskGroup", json(R"({"project": "q1", "user": ")" + other + "\"}"), ++seq).params);
    bson::BSONObjBuilder upd;
    upd.append("project_name", "q1").append("taskGroupId", 1);
    upd.append("op", static_cast<int>(TASK_OP_CANCEL));
    upd.append("user", other);
    EXPECT_EQ(json(R"({"success": false})"), call("updateTaskGroup", upd.obj(), ++seq).params);
    EXPECT_EQ(TASK_RUNNING, storedGroup(q1, 1).m_eStatus);
}

// A task of a project the registry holds goes to that project, operated by the session's user.
TEST_F(TradingTest, UpdateTaskNeedsItsProject) {
    start({{"p1", {account()}}});
    fillBook({taskOn(account(), 1, 7, "p1")});
    ProjectTestAccess::addGroup(*project("p1"), groupOf(1, "p1", {taskOn(account(), 1, 7, "p1")}));
    logtest::Tail log("std.log");
    int64_t seq = 0;
    // The two requests differ in the project name alone, so the account, the ids and the operation
    // cannot be the reason for the refusal of "nope".
    for (const char* name : {"nope", "p1"}) {
        bson::BSONObjBuilder p;
        utils::writeField(p, "task", taskOn(account(), 1, 7, name));
        p.append("op", static_cast<int>(TASK_OP_PAUSE));
        EXPECT_EQ(std::string(name) == "p1" ? json(R"({"success": true})") : json(R"({"success": false})"),
                  call("updateTask", p.obj(), ++seq).params)
            << name;
    }
    // The log line is looked for after the drain, because the answer alone does not show that the
    // project has dealt with the task.
    ProjectTestAccess::drain(*project("p1"));
    EXPECT_NE(std::string::npos, log.next().find("Trader user update task (7) : operator(4) by user " + user + " reason ."));
}

TEST_F(TradingTest, QueryTaskGroupKeepsTheProjectsTasks) {
    start({{"p1", {account()}}});
    const auto p1 = project("p1");
    // Three groups for three outcomes. Group 1 mixes projects and must lose task 1 but keep task
    // 2; group 2 holds nothing but a task of p2 and must vanish; group 3 passes unchanged. The
    // answer is therefore groups 1 and 3, with one task in the first.
    ProjectTestAccess::addGroup(*p1, groupOf(1, "p1", {taskOn(account(), 1, 1, "p2"), taskOn(account(), 1, 2, "p1")}));
    ProjectTestAccess::addGroup(*p1, groupOf(2, "p1", {taskOn(account(), 2, 3, "p2")}));
    ProjectTestAccess::addGroup(*p1, groupOf(3, "p1", {taskOn(account(), 3, 4, "p1")}));
    const Packet r = call("queryTaskGroup", json(R"({"project_name": "p1"})"), 1);
    const auto groups = r.params["content"].Array();
    ASSERT_EQ(2u, groups.size());
    EXPECT_EQ(1, groups[0].Obj()["m_nGroupId"].numberInt());
    ASSERT_EQ(1u, groups[0].Obj()["m_vTasks"].Array().size());
    EXPECT_EQ(2, groups[0].Obj()["m_vTasks"].Array()[0].Obj()["m_nTaskId"].numberInt());
    EXPECT_EQ(3, groups[1].Obj()["m_nGroupId"].numberInt());
    EXPECT_EQ(json(R"({"content": []})"), call("queryTaskGroup", json(R"({"project_name": "nope"})"), 2).params);
}

// Unknown and foreign projects answer at once; a project answers when it completes, -1 included.
TEST_F(TradingTest, CreateTaskGroupAnswersWhenTheProjectCompletes) {
    configure(other, {{"q1", {account("", "B1")}}});
    start({{"p1", {account()}}});
    // One expected answer serves the four cases: a refusal at once and a creation that completes
    // with -1 look the same to the client.
    const bson::BSONObj refused = json(R"({"success": false, "groupId": -1})");
    struct Case {
        const char* name;
        std::string project;
    } cases[] = {
        {"unknown project", "nope"},
        {"another user's project", "q1"},
        {"1 MiB name", std::string(1 << 20, 'p')},
        {"own project, instruction without parameters", "p1"},
    };
    int64_t seq = 0;
    for (const Case& k : cases) {
        bson::BSONObjBuilder p;
        p.append("project_name", k.project);
        // The empty parameter list is what makes the last case fail although p1 belongs to the
        // user. The first three are refused on account of the project, among them a name of 1 <<
        // 20 = 1048576 characters.
        utils::writeField(p, "params", std::vector<CFtTaskGroupParam>());
        p.append("groupType", static_cast<int>(TASK_GROUP_PLAIN));
        const Packet r = call("createTaskGroup", p.obj(), ++seq);
        EXPECT_EQ(0, r.status) << k.name;
        EXPECT_EQ(refused, r.params) << k.name;
    }
    // A failed creation must not leave an empty group behind in the project.
    EXPECT_TRUE(project("p1")->getTaskGroups().empty());
}

// The completion answers with the id and then starts the hand-over of that group; -1 answers
// false and starts nothing.
TEST_F(TradingTest, CreationResultRepliesThenHandsOver) {
    start({{"p1", {account()}}});
    const auto p1 = project("p1");
    // The group is stored as waiting, so its status tells whether the hand-over ran: still waiting
    // after the result -1, running after the result 5.
    ProjectTestAccess::addGroup(*p1, groupOf(5, "p1", {}, TASK_WAITING));
    // The completion function is static and is given the connection to answer on, so the test
    // looks up the server's end of its client by address and calls the function directly, without
    // a request. The numbers 70 and 71 tell the two replies apart.
    const net::NetConnectionPtr conn = center->proxy().getClientConnection(c->address());
    ASSERT_TRUE(conn);

    CFtTradeUser::onCreateTaskGroupResult(-1, p1, 70, conn);
    Packet r = replyTo(*c, 70);
    EXPECT_EQ(json(R"({"success": false, "groupId": -1})"), r.params);
    EXPECT_EQ(TASK_WAITING, storedGroup(p1, 5).m_eStatus);

    CFtTradeUser::onCreateTaskGroupResult(5, p1, 71, conn);
    r = replyTo(*c, 71);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(json(R"({"success": true, "groupId": 5})"), r.params);
    // The hand-over found nobody left to ask: the system runs the group.
    EXPECT_EQ(TASK_RUNNING, storedGroup(p1, 5).m_eStatus);
}

// ---- Live books

// Each query answers the client's copies of the main account's book; an account without client
// answers empty lists or an unset record.
TEST_F(TradingTest, LiveBooksAreTheClientsCopies) {
    start({{"p1", {account()}}});
    fillBook({taskOn(account(), 1, 7, "p1"), taskOn(account(), 1, 8, "p1")});
    // Turns a list of pointers into a list of values, leaving out null entries. front() stands
    // inside decltype and is not evaluated, so an empty list is fine here. The result has the same
    // vector type as the empty answers in the table.
    const auto copies = [](const auto& records) {
        std::vector<std::decay_t<decltype(*records.front())>> out;
        for (const auto& r : records)
            if (r) out.push_back(*r);
        return out;
    };
    struct Case {
        const char* function;
        // A function and not a value, so the client is asked when the case runs, shortly before
        // the request it is compared with.
        std::function<bson::BSONObj()> own;
        bson::BSONObj none;
    } cases[] = {
        {"queryOrder", [&] { return field("content", copies(client->getOrders(""))); },
         field("content", std::vector<CFtOrderDetail>())},
        {"queryDeal", [&] { return field("content", copies(client->getDeals(""))); },
         field("content", std::vector<CFtDealDetail>())},
        {"queryPositionDetail", [&] { return field("content", copies(client->getPositions(""))); },
         field("content", std::vector<CFtPositionDetail>())},
        {"queryDealStatics", [&] { return field("content", copies(client->getDealStatics(""))); },
         field("content", std::vector<CFtDealStatics>())},
        {"queryPositionStatics", [&] { return field("content", copies(client->getPositionStatics(""))); },
         field("content", std::vector<CFtPositionStatics>())},
        {"queryTask", [&] { return field("content", copies(client->getTasks(""))); },
         field("content", std::vector<CFtTaskDetail>())},
        {"queryAccount", [&] { return field("content", *client->getAccountDetail("")); },
         field("content", CFtAccountDetail())},
    };
    int64_t seq = 0;
    for (const Case& k : cases) {
        const bson::BSONObj expected = k.own();
        // Not a comparison of two empty lists.
        ASSERT_FALSE(expected["content"].isABSONObj() && expected["content"].Obj().isEmpty()) << k.function;
        Packet r = call(k.function, accountParam(account()), ++seq);
        EXPECT_EQ(0, r.status) << k.function;
        EXPECT_EQ(expected, r.params) << k.function;
        r = call(k.function, accountParam(account("", "Z9")), ++seq);
        EXPECT_EQ(k.none, r.params) << k.function;
    }
    // The order map holds "o41" and the null entry "empty", and one order is answered. This count
    // is fixed independently of the client's own copies, which the loop above uses as its
    // expectation.
    EXPECT_EQ(1u, call("queryOrder", accountParam(account()), ++seq).params["content"].Array().size());
}

TEST_F(TradingTest, QueryLogLines) {
    start({{"p1", {account()}}});
    fillBook({taskOn(account(), 1, 7, "p1"), taskOn(account(), 1, 8, "p1")});
    // Both logs are followed from before the first call, so the lines of the three requests are
    // covered and those of the set-up are not.
    logtest::Tail std("std.log"), console("console.log");
    call("queryTask", accountParam(account()), 1);
    call("queryTask", accountParam(account("", "Z9")), 2);
    call("queryPositionStatics", accountParam(account()), 3);
    const std::string lines = std.next();
    EXPECT_NE(std::string::npos,
              lines.find("INFO|Trade user reponse to queryTask : (tid=7,status=3,msg=m7  tid=8,status=3,msg=m8  )\n"));
    // Without a client there is nothing to report.
    EXPECT_EQ(1u, [&] {
        size_t n = 0;
        // Counts the occurrences by searching on from one position after the last hit. queryTask
        // was called twice, once for an account without client, and one line is expected.
        for (size_t at = lines.find("reponse to queryTask"); at != std::string::npos;
             at = lines.find("reponse to queryTask", at + 1))
            ++n;
        return n;
    }());
    const std::string con = console.next();
    // The end line is searched for from the position of the begin line, so the check also covers
    // their order.
    const size_t begin = con.find("DO func queryPositionStatics\n");
    ASSERT_NE(std::string::npos, begin);
    EXPECT_NE(std::string::npos, con.find("DO func queryPositionStatics end.", begin));
}

// ---- Orderable volume and instruments

TEST_F(TradingTest, CanOrderNumWithoutQuoteOrClient) {
    start({{"p1", {account()}}});
    // The first account has a client but no quote of the instrument, the second has no client;
    // both must give an empty list and not an error.
    for (const CAccountInfo& a : {account(), account("", "Z9")}) {
        bson::BSONObjBuilder p;
        utils::writeField(p, "account", a);
        // The hedge flag travels as the integer code of the character: '1' is sent as 49. The
        // direct call to the client in the next test passes the character itself.
        p.append("market", "SHFE").append("instrument", kInstrument).append("hedgeFlag", static_cast<int>('1'));
        p.append("priceType", static_cast<int>(PRICE_FIXED));
        p.append("floatPrice", 0.0);
        EXPECT_EQ(json(R"({"nums": []})"), call("getCanOrderNum", p.obj(), 1).params) << a.m_strAccountID;
    }
    // Without any client too.
    EXPECT_EQ(json(R"({"success": true})"),
              TradeUserTest::call(*c, 3, user, "selectStock", json(R"({"instrument": "rb2405"})"), 2).params);
}

// With a quote of the instrument, one count for each of the 16 operation types.
TEST_F(TradingTest, CanOrderNumWithAQuote) {
    // The binary's one fake-quoter platform: the first useFakeQuoters call fixes the set, and the
    // configuration suites of this binary use 81 too.
    constexpr int kQuoted = 81;
    fakes::FakeQuoter& quoter = *fakes::useFakeQuoters({kQuoted}).at(kQuoted);
    // The platform's address is set before start(), which configures the project and looks up the
    // client that needs it.
    CTraderClientManager::instance()->setBrokerAddress(kQuoted, host.address());
    CAccountInfo quotedMain = account("", "Q" + user);
    quotedMain.m_nPlatformID = kQuoted;
    // The same account is both the project's account and the main account, so the client found is
    // the one on the quoted platform.
    start({{"p1", {quotedMain}}}, quotedMain);
    fillBook({}, quotedMain);
    const auto quoted = [] { return CQuoterClientManager::instance()->getLatestPrice(kQuoted, "SHFE", kInstrument); };
    std::shared_ptr<CFtQuoteRequest> request;
    // The quoter manager is shared by the whole process, so a price may already be there from an
    // earlier test, and then no quote is requested. The request is declared outside this block so
    // that it lives until the end of the test.
    if (!quoted()) {
        request = CFtQuoteRequest::create(kQuoted, "SHFE", kInstrument, [](const CFtPriceData&) {});
        // The subscription reaches the fake quoter asynchronously, and the quote must be streamed
        // under that subscription's seq, hence the first wait. The second one covers the way of
        // the price back to the manager; without it the volume request could find no quote.
        ASSERT_TRUE(waitUntil([&] { return quoter.subscription(kInstrument).has_value(); }));
        ASSERT_TRUE(quoter.streamQuote(quoter.subscription(kInstrument)->seq, kInstrument,
                                       json(R"({"LastPrice": 3500.0, "AskPrice1": 3501.0, "BidPrice1": 3499.0,
                                                "UpperLimitPrice": 3600.0, "LowerLimitPrice": 3400.0})")));
        ASSERT_TRUE(waitUntil([&] { return quoted() != nullptr; }));
    }
    bson::BSONObjBuilder p;
    utils::writeField(p, "account", quotedMain);
    p.append("market", "SHFE").append("instrument", kInstrument).append("hedgeFlag", static_cast<int>('1'));
    p.append("priceType", static_cast<int>(PRICE_FIXED));
    p.append("floatPrice", 0.0);
    const Packet r = call("getCanOrderNum", p.obj(), 1);
    ASSERT_TRUE(r.params["nums"].isABSONObj());
    const auto nums = r.params["nums"].Array();
    ASSERT_EQ(16u, nums.size());
    // The client's own answers at each operation's price.
    const std::vector<int> expected = canOrderNums(quoted(), PRICE_FIXED, 0.0, [&](int op, double price, int& volume) {
        return client->getCanOrderNum(op, kInstrument, '1', volume, "", price);
    });
    std::vector<int> got;
    for (const auto& n : nums) got.push_back(n.numberInt());
    EXPECT_EQ(expected, got);
}

// ---- Hostile input

TEST_F(TradingTest, WrongTypesAreRefusedAndChangeNothing) {
    start({{"p1", {account()}}});
    fillBook({taskOn(account(), 1, 7, "p1")});
    // Each row puts a wrong type in one place: a number, string or array for an object, a number
    // for an account id or a time, a string for a list. They must share one answer, whatever the
    // function and the depth of the bad field.
    struct Case {
        const char* function;
        const char* param;
    } cases[] = {
        {"queryOrder", R"({"account": 5})"},
        {"cancel", R"({"account": "A1", "task_id": 7})"},
        {"cancel", R"({"account": {"m_strAccountID": 5}, "task_id": 7})"},
        {"cancelAll", R"({"account": [], "user": "x"})"},
        {"bankTransfer", R"({"account": {}, "param": "x"})"},
        {"queryHistoryOrder", R"({"account": {}, "startTime": 7, "endTime": "20240301"})"},
        {"createTaskGroup", R"({"project_name": "p1", "params": "x", "groupType": 0})"},
    };
    int64_t seq = 0;
    for (const Case& k : cases) {
        const Packet r = call(k.function, json(k.param), ++seq);
        EXPECT_EQ(1, r.status) << k.function << " " << k.param;
        EXPECT_EQ(json(R"({"error": "unknown"})"), r.params) << k.function << " " << k.param;
    }
    // The refused requests include cancels and a group creation, so the state is checked
    // afterwards: the one task put in by fillBook is still there and p1 has gained no group.
    EXPECT_EQ(1u, client->getTasks("").size());
    EXPECT_TRUE(project("p1")->getTaskGroups().empty());
}

}  // namespace
}  // namespace sessiontest
