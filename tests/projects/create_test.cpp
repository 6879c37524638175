#include <algorithm>
#include <future>

#include "BookingKit.h"
#include "FakeQuoter.h"
#include "FakeScriptedTask.h"
#include "LogCapture.h"
#include "NetTestUtil.h"
#include "OrderKit.h"
#include "ProjectFixture.h"
#include "TraderClient/QuoterClientManager.h"
#include "books/TradeRuler.h"
#include "core/ExchangeProductCenter.h"

using namespace projecttest;

namespace {

// One platform for the whole suite: the process's quote clients take their platforms once.
constexpr int kQuotedPlatform = 690;
// Limit-order volumes 1 to 100; the second instrument has a maximum of 0.
constexpr const char* kCapped = "rb2405";
constexpr const char* kNoMax = "rb2410";

std::vector<std::shared_ptr<CFtQuoteRequest>> s_quotes;

CFtPlaceOrderParam order(const std::string& instrument, double total, EFutureOrderType type = ORDER_FIRST_SHARE) {
    return orderkit::openLong(instrument, total, type);
}

CFtTaskGroupParam leg(const std::vector<CAccountInfo>& accounts, const CFtPlaceOrderParam& p, int mode = 0,
                      const std::vector<int>& weights = {}) {
    CFtTaskGroupParam g;
    g.account = accounts;
    g.positionType = mode;
    g.weights = weights;
    g.param = p;
    return g;
}

}  // namespace

// A project over sub-accounts s1 to s4 of one inert, ready client whose books make scripted
// tasks; quotes for both instruments from a fake quoter.
class CreateGroupTest : public ProjectTest {
protected:
    static void SetUpTestSuite() {
        InstrumentDetail capped, noMax;
        capped.InstrumentID = kCapped;
        noMax.InstrumentID = kNoMax;
        capped.ProductID = noMax.ProductID = "rb";
        capped.ExchangeID = noMax.ExchangeID = "SHFE";
        capped.ExpireDate = noMax.ExpireDate = "20991231";
        capped.MinLimitOrderVolume = noMax.MinLimitOrderVolume = 1;
        capped.MaxLimitOrderVolume = 100;
        noMax.MaxLimitOrderVolume = 0;
        CFtExchangeProductCenter::instance()->getOrCreatePlatformProduct(kQuotedPlatform)->setInstrumentList(
            {capped, noMax});
        fakes::FakeQuoter& quoter = *fakes::useFakeQuoters({kQuotedPlatform}).at(kQuotedPlatform);
        for (const char* stock : {kCapped, kNoMax}) {
            s_quotes.push_back(CFtQuoteRequest::create(kQuotedPlatform, "SHFE", stock, [](const CFtPriceData&) {}));
            ASSERT_TRUE(quoter.waitFor("subscribeByCount", s_quotes.size()));
            ASSERT_TRUE(quoter.streamQuote(quoter.subscription(stock)->seq, stock,
                                           bson::BSONObj::fromJson(R"({"LastPrice": 3500.0, "AskPrice1": 3501.0,
                                               "BidPrice1": 3499.0, "UpperLimitPrice": 3600.0, "LowerLimitPrice": 3400.0})")));
            ASSERT_TRUE(nettest::waitUntil([&] {
                return CQuoterClientManager::instance()->getLatestPrice(kQuotedPlatform, "SHFE", stock) != nullptr;
            }));
        }
    }
    static void TearDownTestSuite() { s_quotes.clear(); }

    void SetUp() override {
        ProjectTest::SetUp();
        platform = kQuotedPlatform;
        s1 = account(platform, "A", "s1");
        s2 = account(platform, "A", "s2");
        s3 = account(platform, "A", "s3");
        s4 = account(platform, "A", "s4");
        // s3 keeps the default rules: no instrument and no combination allowed.
        client = addClient(s1, {"", "s1", "s2", "s3", "s4"});
        for (const char* sub : {"", "s1", "s2", "s4"})
            TraderTestAccess::config(*TraderTestAccess::books(client).at(sub)).m_compliance.m_bAllowAllInstruments = true;
        for (const char* sub : {"", "s1", "s2", "s3", "s4"}) {
            const auto book = TraderTestAccess::books(client).at(sub);
            TraderTestAccess::ruler(*book)->buildCheckers(TraderTestAccess::config(*book).m_compliance, client, book);
            fund(sub, 0);
        }
        // Both instruments with their rates in the client's instrument group.
        for (const char* id : {kCapped, kNoMax}) {
            auto instrument = bookingkit::tenPercentInstrument(id);
            for (auto& margin : instrument->m_vMargins) margin->InstrumentID = id;
            TraderTestAccess::instruments(*TraderTestAccess::instrumentGroup(client))[id] = instrument;
        }
        TraderTestAccess::setTaskFactory(client, factory.factory());
        // Account B has no client.
        b1 = account(platform, "B", "b1");
        project = configure({s1, s2, s3, s4, b1});
        directory.setSession("stranger", &session);
        ASSERT_TRUE(project);
        session.clear();
    }

    // Funds of the book for that many lots at the ask of 3501 (margin 10%, commission 1/10000 of
    // 10 per lot); 0: as good as unlimited.
    void fund(const std::string& sub, int lots) {
        auto detail = std::make_shared<CFtAccountDetail>();
        detail->m_dAvailable = lots == 0 ? 1e12 : lots * 3504.6;
        detail->m_dPositionProfit = 0;
        TraderTestAccess::accountDetail(*TraderTestAccess::books(client).at(sub)) = detail;
    }

    // The instruction's result, after the strand ran it; the callback must come exactly once.
    int create(const std::vector<CFtTaskGroupParam>& params, int groupType = 0, const std::string& user = "") {
        std::atomic<int> calls{0};
        std::atomic<int> result{-2};
        project->createTaskGroup(params, groupType, user.empty() ? owner : user, "", [&](int id) {
            result = id;
            ++calls;
        });
        ProjectTestAccess::drain(*project);
        EXPECT_EQ(calls, 1);
        return result;
    }

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const std::string& m : session.messages()) out.push_back(m.substr(m.find('|') + 1));
        return out;
    }

    // A copy of the group: the strand keeps changing the group itself as its tasks report.
    std::shared_ptr<CFtTaskGroupDetail> groupCopy(int groupId) {
        for (const auto& g : project->getTaskGroups())
            if (g->m_nGroupId == groupId) return g;
        return nullptr;
    }

    // The volumes and sub-accounts of the group's tasks, in task order.
    std::vector<std::string> tasksOf(int groupId) {
        std::vector<std::string> out;
        const auto g = groupCopy(groupId);
        if (!g) return out;
        for (const CFtTaskDetail& t : g->m_vTasks)
            out.push_back(t.m_accountInfo.m_strSubAccount + ":" + std::to_string(static_cast<int>(t.m_param.m_dTotalNum)));
        return out;
    }

    CAccountInfo s1, s2, s3, s4, b1;
    std::shared_ptr<CTraderClient> client;
    std::shared_ptr<CFtProject> project;
    fakes::ScriptedTaskFactory factory;
};

TEST_F(CreateGroupTest, RefusedInstructionsTellTheUserAndGiveMinusOne) {
    const auto ok = order(kCapped, 10);
    struct Row {
        const char* name;
        std::string user;
        std::vector<CFtTaskGroupParam> params;
        int groupType;
        std::vector<std::string> messages;
    };
    const std::string noRight = "[合规] 您没有下单权限, 只有投资经理或者平仓员可发起下单指令！";
    const std::vector<Row> rows = {
        {"outsider, empty list", "stranger", {}, 0, {noRight, "[合规] 您未填写下单参数！"}},
        {"outsider, good list", "stranger", {leg({s1}, ok)}, 0, {noRight}},
        {"forbidden combination", "", {leg({s2, s3}, ok), leg({s2, s3}, order(kNoMax, 10))}, 1,
         {"[合规] 账号: s2, 组合 [rb2405,rb2410] 被限制交易"}},
        // Only accounts with a client are tested for the pair; b1's order then finds no client.
        {"combination without client", "", {leg({b1}, ok), leg({b1}, order(kNoMax, 10))}, 1,
         {"[合规]　账号b1未找到"}},
        {"instrument not allowed", "", {leg({s3}, ok)}, 0, {"[合规]　账号s3, 合约 [rb2405] 被限制交易"}},
        {"whole-once above the maximum", "", {leg({s1}, order(kCapped, 250, ORDER_WHOLE_ONCE))}, 0,
         {"[合规]　账号s1, 交易总量超过限价单最大下单量100！"}},
        {"no account", "", {leg({}, ok), leg({}, ok)}, 0, {"[合规] 未选择账号！"}},
        {"combination with one leg", "", {leg({s1}, ok)}, 1, {"[合规] 您未填写下单参数！"}},
        {"unknown instrument", "", {leg({s1}, order("zz9999", 1))}, 0, {"[合规] 合约 [zz9999]无效的合约代码zz9999！"}},
        {"weights shorter than accounts", "", {leg({s1, s2}, ok, 2, {1})}, 0, {"账号数量与权重数量不匹配"}},
        {"split mode 5", "", {leg({s1, s2}, ok, 5)}, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        session.clear();
        EXPECT_EQ(create(row.params, row.groupType, row.user), -1);
        EXPECT_EQ(texts(), row.messages);
        EXPECT_EQ(factory.made(), 0);
    }
    EXPECT_TRUE(project->getTaskGroups().empty());
}

// The project's own state is checked before the user and the parameters: a stranger with an empty
// list hears only about the project.
TEST_F(CreateGroupTest, AProjectNotRunningOrNotConfiguredRefusesEveryInstruction) {
    struct Row {
        int status;
        std::vector<std::string> messages;
    };
    for (const Row& row : std::vector<Row>{{1, {"[合规] 项目已过期！"}}, {2, {"[合规] 项目已暂停！"}}, {3, {}}}) {
        SCOPED_TRACE(row.status);
        WebConfigTestAccess::setProjectStatus(owner, kProject, row.status);
        session.clear();
        EXPECT_EQ(create({}, 0, "stranger"), -1);
        EXPECT_EQ(texts(), row.messages);
    }
    // The owner's configuration no longer holds the project, which stays in the registry.
    CServiceWebConfig::instance()->update(owner, {}, {}, {}, {}, nullptr);
    session.clear();
    EXPECT_EQ(create({leg({s1}, order(kCapped, 1))}), -1);
    EXPECT_EQ(texts(), std::vector<std::string>{"[合规] 项目未找到！"});
    EXPECT_EQ(factory.made(), 0);
}

TEST_F(CreateGroupTest, AnAccountsCheckThatCutsTheVolumeWarnsAndCreatesTheCutVolume) {
    fund("s1", 3);
    const int id = create({leg({s1}, order(kCapped, 10))});
    ASSERT_GT(id, 0);
    EXPECT_EQ(tasksOf(id), std::vector<std::string>{"s1:3"});
    EXPECT_EQ(texts(), std::vector<std::string>{"[合规]　账号s1, 根据当前资金量, 将合约rb2405下单量调整为3！"});
}

// A task the client cannot create stops the account's remaining chunks; the chunks made before
// stay with the instruction.
TEST_F(CreateGroupTest, ATaskTheClientCannotCreateEndsTheAccountsChunksWithAnUnknownError) {
    logtest::Tail log("std.log");
    int attempts = 0;
    TraderTestAccess::setTaskFactory(
        client, [&attempts, inner = factory.factory()](const auto& c, const auto& detail, const auto& book)
                    -> std::shared_ptr<Task> { return ++attempts == 2 ? nullptr : inner(c, detail, book); });
    const int id = create({leg({s1}, order(kCapped, 250, ORDER_WHOLE_ONCE))}, 3);
    ASSERT_GT(id, 0);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(tasksOf(id), std::vector<std::string>{"s1:100"});
    EXPECT_EQ(texts(), std::vector<std::string>{"[合规]　账号s1, 未知错误"});
    const std::string lines = log.next();
    EXPECT_NE(lines.find("ERROR|Project P1 of " + owner + " : no task created on " + s1.toKey() + " for rb2405."),
              std::string::npos)
        << lines;

    // Without any task the instruction fails.
    session.clear();
    TraderTestAccess::setTaskFactory(client, [](const auto&, const auto&, const auto&) -> std::shared_ptr<Task> {
        return nullptr;
    });
    EXPECT_EQ(create({leg({s1}, order(kCapped, 5))}), -1);
    EXPECT_EQ(texts(), std::vector<std::string>{"[合规]　账号s1, 未知错误"});
    EXPECT_EQ(client->getTasks("s1").size(), 1u);
}

TEST_F(CreateGroupTest, VolumesAreSplitByWeights) {
    struct Row {
        const char* name;
        std::vector<CAccountInfo> accounts;
        int mode;
        std::vector<int> weights;
        double total;
        std::vector<int> lots;  // funds of s1, s2, s4 in lots; 0 unlimited
        std::vector<std::string> tasks;
        std::vector<std::string> messages;
    };
    const std::vector<Row> rows = {
        // The remainder goes to the largest spare volume, then in input order.
        {"spares 2, 0, 2", {s1, s2, s4}, 0, {}, 10, {5, 3, 5}, {"s1:4", "s4:3", "s2:3"}, {}},
        {"equal spares", {s1, s2, s4}, 0, {}, 10, {0, 0, 0}, {"s1:4", "s2:3", "s4:3"}, {}},
        {"no spare", {s1, s2, s4}, 0, {}, 10, {3, 3, 3}, {"s1:3", "s2:3", "s4:3"},
         {"根据实际可下单量, 将下单总量调整为9"}},
        // A refused account's share is not made up elsewhere.
        {"refused account", {s1, s2, s3}, 0, {}, 10, {0, 0, 0}, {"s1:4", "s2:3"},
         {"[合规]　账号s3, 合约 [rb2405] 被限制交易", "根据实际可下单量, 将下单总量调整为7"}},
        {"weights 0, 0 as 1, 1", {s1, s2}, 2, {0, 0}, 10, {0, 0, 0}, {"s1:5", "s2:5"}, {}},
        {"weights 2, 1, one lot", {s1, s2}, 2, {2, 1}, 1, {2, 5, 0}, {"s2:1"}, {}},
        // A negative weight counts as 0: nobody gets more than the whole instruction.
        {"weights 3, -1", {s1, s2}, 2, {3, -1}, 10, {0, 0, 0}, {"s2:1", "s1:9"}, {}},
        {"each account the whole", {s1, s2}, 1, {}, 4, {0, 0, 0}, {"s1:4", "s2:4"}, {}},
        {"one account is never split", {s2}, 2, {}, 7, {0, 0, 0}, {"s2:7"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        session.clear();
        fund("s1", row.lots[0]);
        fund("s2", row.lots[1]);
        fund("s4", row.lots[2]);
        const int id = create({leg(row.accounts, order(kCapped, row.total), row.mode, row.weights)});
        ASSERT_GT(id, 0);
        EXPECT_EQ(tasksOf(id), row.tasks);
        EXPECT_EQ(texts(), row.messages);
    }
}

TEST_F(CreateGroupTest, WholeOnceOrdersAreCutIntoChunksOfTheMaximumUnderGroupType3) {
    const int id = create({leg({s1}, order(kCapped, 250, ORDER_WHOLE_ONCE))}, 3);
    EXPECT_EQ(tasksOf(id), (std::vector<std::string>{"s1:100", "s1:100", "s1:50"}));
    // Without a usable maximum the order stays whole.
    const int whole = create({leg({s1}, order(kNoMax, 250, ORDER_WHOLE_ONCE))}, 3);
    EXPECT_EQ(tasksOf(whole), (std::vector<std::string>{"s1:250"}));
}

TEST_F(CreateGroupTest, AFailedParameterWithdrawsTheInstructionsTasksUnlessGroupType3) {
    const std::vector<CFtTaskGroupParam> params = {leg({s1, s2}, order(kCapped, 2)), leg({s1, s2}, order(kCapped, 2), 5)};
    EXPECT_EQ(create(params, 0), -1);
    EXPECT_EQ(factory.made(), 2);
    auto held = [&] { return client->getTasks("s1").size() + client->getTasks("s2").size(); };
    EXPECT_EQ(held(), 0u);

    const int id = create(params, 3);
    ASSERT_GT(id, 0);
    EXPECT_EQ(tasksOf(id), (std::vector<std::string>{"s1:1", "s2:1"}));
    EXPECT_EQ(held(), 2u);
}

TEST_F(CreateGroupTest, ACreatedGroupIsRegisteredStoredHandedToItsTasksAndPushed) {
    const int id = create({leg({s1, s2}, order(kCapped, 4))});
    ASSERT_EQ(id, 1);
    const auto g = groupCopy(id);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->m_eStatus, TASK_WAITING);
    EXPECT_EQ(g->m_strSponsor, owner);
    EXPECT_EQ(g->m_strUser, owner);
    EXPECT_EQ(g->m_strNextUser, owner);
    EXPECT_EQ(g->m_strSource, owner);
    EXPECT_EQ(g->m_vUsers, std::vector<std::string>{owner});
    EXPECT_EQ(g->m_vUserIdentities, std::vector<std::string>{"Korvane用户"});
    ASSERT_EQ(g->m_vTasks.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const CFtTaskDetail& t = g->m_vTasks[i];
        EXPECT_EQ(t.m_nTaskIndex, static_cast<int>(i + 1));
        EXPECT_EQ(t.m_nGroupId, id);
        EXPECT_EQ(t.m_strProjectName, kProject);
        EXPECT_EQ(t.m_strSponsor, owner);
        // The task in its sub-account follows the group.
        const auto held = client->getTasks(t.m_accountInfo.m_strSubAccount);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held.front()->m_nTaskId, t.m_nTaskId);
        EXPECT_EQ(held.front()->m_nGroupId, id);
        EXPECT_EQ(held.front()->m_strProjectName, kProject);
        EXPECT_EQ(held.front()->m_eStatus, TASK_WAITING);
    }
    EXPECT_EQ(storedGroups(*project).count(id), 1u);
    // The whole group is pushed (the tasks' own updates may push single tasks besides).
    const auto pushed = session.groups();
    EXPECT_TRUE(std::any_of(pushed.begin(), pushed.end(), [&](const CFtTaskGroupDetail& g) {
        return g.m_nGroupId == id && g.m_vTasks.size() == 2u;
    }));
    // Nothing is traded until the tasks report: the group goes out with its traded volume unset.
    const auto first =
        std::find_if(pushed.begin(), pushed.end(), [&](const CFtTaskGroupDetail& g) { return g.m_nGroupId == id; });
    ASSERT_NE(first, pushed.end());
    EXPECT_TRUE(utils::isUnset(first->m_nBusinessNum)) << first->m_nBusinessNum;

    // The system user may always order; it hears nothing.
    session.clear();
    const int bySystem = create({leg({s1}, order(kCapped, 1))}, 0, CFtProject::kSystemUser);
    ASSERT_EQ(bySystem, 2);
    EXPECT_EQ(groupCopy(bySystem)->m_strSource, CFtProject::kSystemUser);
    EXPECT_TRUE(texts().empty());
}
