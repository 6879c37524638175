/*
 * Checks how projects are kept per user and name, and how a project saves, loads and pushes its
 * task groups. The registry tests run projects on a two-thread registry of their own; the later
 * ones go through configure() and the process's registry, or build a project directly on an
 * io_context that is never run, which is enough for the direct calls they make. Projects of the
 * same owner and name share one stored record, so a test can save through one object, or write the
 * record itself, and load it through the next. The last test needs no project and checks the
 * helpers that read a configuration.
 */
#include <chrono>
#include <future>

#include <boost/asio/io_context.hpp>

#include "LogCapture.h"
#include "ProjectFixture.h"

using namespace projecttest;

namespace {

// A registry of the test's own; destroying it joins its threads.
class TestRegistry : public CFtProjectRegistry {
public:
    // Two threads are the least that AHeldProjectHoldsUpNoOther can do with: one is blocked by the
    // held project, the other must serve its neighbour.
    TestRegistry() : CFtProjectRegistry(2) {}
};

// A session that hears the user's messages and a registry of two threads.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { directory.setSession(kUser, &session); }
    // The user's project of that name, created when missing.
    std::shared_ptr<CFtProject> project(const std::string& user, const std::string& name) {
        // The project is looked up again after its creation, so the result is null if the registry
        // did not keep it.
        registry.getOrCreateProject(user, name);
        return registry.findProject(user, name);
    }

    static constexpr const char* kUser = "reg-a";
    Directory directory;
    RecordingSession session;
    // Declared last and so destroyed first: its threads are joined while the session and the
    // directory still exist.
    TestRegistry registry;
};

}  // namespace

TEST_F(RegistryTest, ProjectsAreKeptPerUserAndRemovedOnesTurnInactive) {
    {
        const auto a = project("reg-a", "X");
        const auto b = project("reg-b", "X");
        ASSERT_TRUE(a && b);
        EXPECT_NE(a, b);
        EXPECT_FALSE(registry.findProject("reg-a", "Y"));

        // Removing a user who has no projects must leave those of the others in place.
        registry.removeUserProjects("nobody");
        EXPECT_EQ(a, registry.findProject("reg-a", "X"));

        registry.removeUserProjects("reg-a");
        EXPECT_FALSE(registry.findProject("reg-a", "X"));
        EXPECT_FALSE(a->isActive());
        EXPECT_TRUE(b->isActive());
        // A held project lives on, refusing its entries.
        int result = 0;
        a->createTaskGroup({}, 0, "reg-a", "", [&](int r) { result = r; });
        // The result is read right after the call, without a drain: a refused creation answers
        // before createTaskGroup() returns.
        EXPECT_EQ(-1, result);
        // The call returns true although there is no group 5; the user learns of it from the
        // message.
        EXPECT_TRUE(a->updateTaskGroup(5, TASK_OP_CANCEL, "reg-a", ""));
        EXPECT_EQ(std::vector<std::string>{"X|未找到对应的任务！"}, session.messages());
    }
}

// Projects run on threads of their own while there are threads to spare: one project held up
// (a long store pause) holds up no other.
TEST_F(RegistryTest, AHeldProjectHoldsUpNoOther) {
    const auto x = project(kUser, "X");
    const auto y = project(kUser, "Y");
    ASSERT_TRUE(x && y);
    std::promise<void> release;
    // Blocks the strand of X, and with it one of the two threads, until release is set.
    ProjectTestAccess::holdStrand(*x, release.get_future().share());
    auto other = std::async(std::launch::async, [&] { ProjectTestAccess::onStrand(*y, [] {}); });
    // This must not be an ASSERT: leaving the test here would destroy the future, whose destructor
    // waits for its task, while X is still held.
    EXPECT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(20)));
    release.set_value();
    other.wait();
    ProjectTestAccess::drain(*x);
}

// The web configuration's update goes through the process's registry: one project per user and
// name, started again by each update, each start pushing every unfinished group.
TEST_F(ProjectTest, EachUpdateFindsTheSameProjectAndStartsItAgain) {
    const CAccountInfo a = account(platform, "A", "s1");
    {
        boost::asio::io_context unused;
        // Used just to fill the store; it is gone before configure() makes the project that loads
        // these groups.
        CFtProject seed(owner, kProject, unused);
        ProjectTestAccess::addGroup(seed, group(1, {task(1, 11, a)}, TASK_RUNNING));
        ProjectTestAccess::addGroup(seed, group(2, {task(2, 21, a, TASK_FINISHED)}, TASK_FINISHED));
        seed.saveTaskGroups();
    }
    const auto first = configure({a});
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isActive());
    CFtProjectRegistry::instance()->getOrCreateProject(owner, kProject);
    ProjectTestAccess::drain(*first);
    EXPECT_EQ(first, configure({a}));

    std::vector<int> pushed;
    for (const auto& g : session.groups()) pushed.push_back(g.m_nGroupId);
    // Three starts, by configure(), getOrCreateProject() and configure() again, push the running
    // group 1 once each. The finished group 2 is never pushed.
    EXPECT_EQ((std::vector<int>{1, 1, 1}), pushed);
}

TEST_F(ProjectTest, GroupIdsStartAtOneAndContinueAfterTheStoredLastId) {
    boost::asio::io_context unused;
    const CAccountInfo a = account(platform, "A", "s1");
    CFtTaskGroupDetail g = group(1, {task(1, 11, a), task(1, 12, a, TASK_PAUSED)}, TASK_PAUSED);
    g.m_strMsg = "paused";
    g.m_vUsers = {owner};
    g.m_vUserIdentities = {"Korvane用户"};
    g.m_strNextUser = owner;
    CFtTaskOpRecord op;
    op.m_nOpId = 1;
    op.m_eOperator = TASK_OP_PAUSE;
    op.m_strUser = owner;
    // Records, users and counter are filled in so that the comparison after loading covers them
    // too.
    g.m_vOpRecords = {op};
    g.m_nOpIdCounter = 1;
    {
        CFtProject p(owner, kProject, unused);
        EXPECT_TRUE(p.getTaskGroups().empty());
        EXPECT_EQ(1, p.nextGroupId());
        ProjectTestAccess::addGroup(p, g);
        p.saveTaskGroups();
        const bson::BSONObj doc = stored(p);
        EXPECT_EQ(bson::NumberLong, doc["maxId"].type());
        EXPECT_EQ(1, doc["maxId"].numberLong());
        // Each group as the record's own writer puts it.
        bson::BSONObjBuilder b;
        g.toBson(b);
        EXPECT_EQ(b.obj(), doc["taskGroup"].Array().at(0).Obj());
        // Each call uses up an id even if no group is made with it. The save after 2 and 3 stores
        // 3 as the last id, so the next project starts at 4 although its one group has id 1.
        EXPECT_EQ(2, p.nextGroupId());
        EXPECT_EQ(3, p.nextGroupId());
        p.saveTaskGroups();
    }
    CFtProject again(owner, kProject, unused);
    const auto groups = again.getTaskGroups();
    ASSERT_EQ(1u, groups.size());
    EXPECT_EQ(g, *groups[0]);
    EXPECT_EQ(4, again.nextGroupId());
}

TEST_F(ProjectTest, AStoredGroupThatDoesNotReadIsSkipped) {
    // Opened before the project is built, since the error is logged while the project loads.
    logtest::Tail log("std.log");
    boost::asio::io_context unused;
    bson::BSONObjBuilder good;
    group(4, {}, TASK_WAITING).toBson(good);
    // Three entries: an object whose message is a number, a bare 7 and the readable group 4. A bad
    // entry costs itself, not the ones after it.
    const bson::BSONObj record = bson::BSONObj::fromJson(
        "{\"taskGroup\": [{\"m_nGroupId\": 2, \"m_strMsg\": 5}, 7, " + good.obj().jsonString() +
        "], \"maxId\": {\"$numberLong\": \"9\"}}");
    // The key has to be the one the project builds from its own name and owner, or it would find
    // nothing to load.
    CPersistService::instance()->put("taskGroup_" + std::string(kProject) + "____" + owner, STORE_TRADE_DATA, record);

    CFtProject p(owner, kProject, unused);
    const auto groups = p.getTaskGroups();
    ASSERT_EQ(1u, groups.size());
    EXPECT_EQ(4, groups[0]->m_nGroupId);
    // The next id follows the stored last id 9, not the highest loaded group id 4.
    EXPECT_EQ(10, p.nextGroupId());
    const std::string lines = log.next();
    EXPECT_NE(std::string::npos, lines.find("ERROR|Project P1 of " + owner + " : skip a stored task group that does not read"))
        << lines;
}

TEST_F(ProjectTest, PushesCarryTheChangedTaskOrAllOfThemAndNeverReachAUserWithoutSession) {
    const auto p = configure({});
    ASSERT_TRUE(p);
    session.clear();
    const CAccountInfo a = account(platform, "A", "s1");
    CFtTaskGroupDetail g = group(3, {task(3, 31, a), task(3, 32, a)}, TASK_RUNNING);
    // A task id narrows the push to that task, here 32; -1 sends the group with all its tasks.
    p->pushTaskGroup(32, g);
    p->pushTaskGroup(-1, g);
    g.m_strMsg = "own text";
    p->pushTaskGroup(-1, g);
    // Without a session the fourth push goes nowhere, which leaves three to count.
    directory.setSession(owner, nullptr);
    p->pushTaskGroup(-1, g);

    const auto pushed = session.groups();
    ASSERT_EQ(3u, pushed.size());
    EXPECT_EQ(std::vector<int>{32}, taskIds(pushed[0]));
    EXPECT_EQ((std::vector<int>{31, 32}), taskIds(pushed[1]));
    EXPECT_EQ(taskStatusText(TASK_RUNNING), pushed[0].m_strMsg);
    EXPECT_EQ(taskStatusText(TASK_RUNNING), pushed[1].m_strMsg);
    EXPECT_EQ("own text", pushed[2].m_strMsg);
    EXPECT_TRUE(p->getTaskGroups().empty());  // pushing keeps nothing
}

TEST(ProjectConfig, StatusNamesAndAccountMembership) {
    // Values outside 0 to 2, here 3 and -1, give an empty name.
    for (const auto& [status, name] : std::vector<std::pair<int, std::string>>{
             {0, "进行中"}, {1, "被中止"}, {2, "被暂停"}, {3, ""}, {-1, ""}}) {
        CFtProjectConfig config;
        config.m_nStatus = status;
        EXPECT_EQ(name, projectStatusName(config)) << status;
    }

    CFtProjectConfig config;
    config.m_accounts = {account(1, "A", "s1"), account(1, "B", "")};
    CAccountInfo asked = account(1, "A", "s1");
    // Password and account name do not count in the match. The refusals below each change one
    // thing that does: the sub-account, its absence, or the platform.
    asked.m_strPassword.clear();
    asked.m_strAccountName = "other";
    EXPECT_TRUE(projectHasAccount(config, asked));
    EXPECT_TRUE(projectHasAccount(config, account(1, "B", "")));
    asked.m_strSubAccount = "s2";
    EXPECT_FALSE(projectHasAccount(config, asked));
    EXPECT_FALSE(projectHasAccount(config, account(1, "A", "")));
    EXPECT_FALSE(projectHasAccount(config, account(2, "A", "s1")));
}
