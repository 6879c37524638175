// The trade user's session: dispatch and activity, connections and the release of the shared
// trader clients and projects, the binding of clients, and the login and status functions.
#include <cstdio>
#include <future>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ChildProcess.h"
#include "ProjectTestAccess.h"

#include "TradeUserFixture.h"
#include "core/ServiceConfig.h"
#include "projects/Project.h"
#include "projects/ProjectRegistry.h"
#include "store/PersistService.h"

namespace sessiontest {
namespace {

// ---- Dispatch

TEST_F(TradeUserTest, DispatchAnswersInOrderAndSurvivesErrors) {
    Client c(port());
    ASSERT_TRUE(login(c, 3, user));

    Packet r = call(c, 3, user, "noSuchFunction", bson::BSONObj(), 10);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(json(R"({"error": "can not find function in user."})"), r.params);

    // A parameter of the wrong type throws in the stub: answered as unknown, the thread goes on.
    r = call(c, 3, user, "queryServerMsg", json(R"({"projectName": 7})"), 11);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(json(R"({"error": "unknown"})"), r.params);

    for (int64_t seq = 20; seq < 40; ++seq)
        c.send("future_trade", trade(3, user, seq % 2 ? "qxKeepAlive" : "getTradingDate", json(R"({"platformId": 1})")), seq);
    for (int64_t seq = 20; seq < 40; ++seq) {
        const Packet p = replyTo(c, seq);
        ASSERT_EQ(seq, p.seq);
        EXPECT_EQ(0, p.status);
        EXPECT_EQ(seq % 2 ? json(R"({"success": true})") : json(R"({"tradeDate": ""})"), p.params) << seq;
    }
}

// A thrown document is answered as it stands (logged); the next function still runs.
TEST(TradeUserDispatch, ThrownDocumentIsLoggedAndTheThreadGoesOn) {
    class Thrower : public CFtTradeUser {
    public:
        Thrower() : CFtTradeUser(ClientInfo{3, "thrower"}, nullptr, nullptr, nullptr) {}
        bool qxKeepAlive(bool&, int64_t, const net::NetConnectionPtr&) override {
            throw json(R"({"ErrorID": 5, "ErrorMsg": "boom"})");
        }
    };
    logtest::Tail log("std.log");
    Thrower user;
    user.startThread();
    user.postFunc("qxKeepAlive", bson::BSONObj(), 1, nullptr);
    user.postFunc("queryQuoterStatus", bson::BSONObj(), 2, nullptr);
    std::string lines;
    ASSERT_TRUE(waitUntil([&] {
        lines += log.next();
        return lines.find("Trader user thrower func queryQuoterStatus return result") != std::string::npos;
    }));
    EXPECT_NE(std::string::npos, lines.find("Trader user thrower func return BSON ERROR : '" +
                                            utils::bsonToJson(json(R"({"ErrorID": 5, "ErrorMsg": "boom"})")) + "'"));
}

class ActivityTest : public TradeUserTest {
protected:
    void SetUp() override {
        timings.userActivity = std::chrono::milliseconds(250);
        TradeUserTest::SetUp();
    }
};

// The first request after a quiet spell tells each running project once that the user is active;
// the idle timer tells them once that it is idle, and not again while it stays idle.
TEST_F(ActivityTest, ProjectsHearOfActivityOncePerChange) {
    configure(user, {{"p1", {account("s1")}}, {"p2", {account("s2")}}});
    Client c(port());
    ASSERT_TRUE(login(c, 3, user));
    CFtTradeUser* session = center->findUser(ClientInfo{3, user});
    ASSERT_NE(nullptr, session);
    ASSERT_EQ(2u, session->getProjects().size());
    // Settle: the login's refreshes.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(session->isIdle());

    // Every project change reaches the accounts' clients through the finder: count its calls.
    std::mutex mutex;
    std::vector<std::string> asked;
    setProjectClientFinder([&](const std::string& name, const CAccountInfo& a) {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back(name + "/" + a.m_strSubAccount);
        return CTraderClientManager::instance()->findClient(name, a);
    });
    const auto askedNow = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return asked;
    };
    for (int64_t seq = 1; seq <= 5; ++seq) call(c, 3, user, "qxKeepAlive", bson::BSONObj(), seq);
    EXPECT_FALSE(session->isIdle());
    ASSERT_TRUE(waitUntil([&] { return askedNow().size() >= 2; }));
    // The projects run on strands of their own: in either order.
    auto first = askedNow();
    std::sort(first.begin(), first.end());
    EXPECT_EQ((std::vector<std::string>{user + "/s1", user + "/s2"}), first);

    ASSERT_TRUE(waitUntil([&] { return session->isIdle(); }));
    ASSERT_TRUE(waitUntil([&] { return askedNow().size() >= 4; }));
    // Three more intervals of silence: no more reports.
    std::this_thread::sleep_for(std::chrono::milliseconds(750));
    EXPECT_EQ(4u, askedNow().size());
    setProjectClientFinder(nullptr);
}

// A group asked for and not yet made keeps its user active: the group's task checks next that
// its sponsor is on line, and an idle sponsor would hold it until the user's next request.
TEST_F(ActivityTest, AUserWithAGroupStillBeingMadeIsNotIdle) {
    configure(user, {{"p1", {account("s1")}}});
    Client c(port());
    ASSERT_TRUE(login(c, 3, user));
    CFtTradeUser* session = center->findUser(ClientInfo{3, user});
    ASSERT_NE(nullptr, session);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(session->isIdle());
    const auto p1 = CFtProjectRegistry::instance()->findProject(user, "p1");
    ASSERT_TRUE(p1);

    std::promise<void> release;
    ProjectTestAccess::holdStrand(*p1, release.get_future().share());
    c.send("future_trade",
           trade(3, user, "createTaskGroup", json(R"({"project_name": "p1", "params": [], "groupType": 0})")), 7);
    ASSERT_TRUE(waitUntil([&] { return !session->isIdle(); }));
    // Three idle periods while the project is held: still active.
    std::this_thread::sleep_for(std::chrono::milliseconds(750));
    EXPECT_FALSE(session->isIdle());

    release.set_value();
    EXPECT_EQ(7, replyTo(c, 7).seq);
    // Idle again one period after the answer.
    ASSERT_TRUE(waitUntil([&] { return session->isIdle(); }));
}

// ---- Connections and release

TEST(TradeUserAddresses, SetOfConnections) {
    CFtTradeUser user(ClientInfo{3, "addr-user"}, nullptr, nullptr, nullptr);
    user.startThread();
    struct Step {
        const char* what;
        bool add;
        const char* address;
        bool connected;
    } steps[] = {
        {"first", true, "127.0.0.1:1", true},
        {"same again", true, "127.0.0.1:1", true},
        {"second", true, "127.0.0.1:2", true},
        {"unknown one", false, "127.0.0.1:9", true},
        {"second goes", false, "127.0.0.1:2", true},
        // Added twice, kept once: one delete empties the set.
        {"first goes", false, "127.0.0.1:1", false},
        {"again while empty", false, "127.0.0.1:1", false},
    };
    for (const Step& s : steps) {
        if (s.add) user.addAddress(s.address);
        else user.deleteAddress(s.address);
        EXPECT_EQ(s.connected, user.hasAddresses()) << s.what;
    }
}

// The clients and projects of a user name are shared by its sessions: the first session to close
// leaves them to the second, which still gets every push; the last one shuts the clients down
// and takes the projects out.
TEST_F(TradeUserTest, LastSessionOfTheNameReleasesClientsAndProjects) {
    configure(user, {{"p1", {account("s1")}}});
    auto first = std::make_unique<Client>(port());
    Client second(port());
    ASSERT_TRUE(login(*first, 3, user));
    ASSERT_TRUE(login(second, 5, user));
    const auto client = traderClient(user);
    ASSERT_TRUE(client);
    loginAccount(second, 5, user, 2, account());
    ASSERT_TRUE(waitUntil([&] { return host.connections() == 1; })) << host.connections();
    ASSERT_TRUE(CFtProjectRegistry::instance()->findProject(user, "p1"));

    CFtTradeUser* firstUser = center->findUser(ClientInfo{3, user});
    first.reset();
    ASSERT_TRUE(waitUntil([&] { return !firstUser->hasAddresses(); }));
    ASSERT_TRUE(waitUntil([&] { return firstUser->boundClients().empty(); }));
    EXPECT_EQ(1u, host.connections());
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(CFtProjectRegistry::instance()->findProject(user, "p1"));
    EXPECT_EQ(client, traderClient(user));

    emitOrder(client, account("s1"), 1);
    EXPECT_EQ(1u, pushes(second, "pushOrder", 1).size());

    const size_t open = host.connections();
    second.peer.socket().close();
    EXPECT_TRUE(waitUntil([&] { return host.connections() < open; }));
    EXPECT_TRUE(waitUntil([&] { return !CFtProjectRegistry::instance()->findProject(user, "p1"); }));
    EXPECT_TRUE(waitUntil([&] { return !traderClient(user); }));
    // Shut down: no reconnect.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(client->isConnected());
    EXPECT_GT(open, host.connections());
}

// A user whose accounts have no client (no broker address) keeps its projects when it goes.
TEST_F(TradeUserTest, UserWithoutClientsKeepsItsProjects) {
    CAccountInfo elsewhere = account();
    elsewhere.m_nPlatformID = storetest::uniquePlatform(500);
    configure(user, {{"p1", {elsewhere}}});
    auto c = std::make_unique<Client>(port());
    ASSERT_TRUE(login(*c, 3, user));
    CFtTradeUser* session = center->findUser(ClientInfo{3, user});
    EXPECT_TRUE(session->boundClients().empty());
    c.reset();
    ASSERT_TRUE(waitUntil([&] { return !session->hasAddresses(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(CFtProjectRegistry::instance()->findProject(user, "p1"));
}

// ---- Binding

// An account in two projects, and a main account serving two configured sub-accounts, make one
// bound client; after three reloads each order still reaches each connection once.
TEST_F(TradeUserTest, EachClientIsBoundOnce) {
    configure(user, {{"p1", {account("s1"), account("s2")}}, {"p2", {account("s1")}}});
    Client a(port()), b(port());
    ASSERT_TRUE(login(a, 3, user));
    ASSERT_TRUE(login(b, 3, user));
    for (int i = 0; i < 3; ++i) {
        Client again(port());
        ASSERT_TRUE(login(again, 3, user));
    }
    CFtTradeUser* session = center->findUser(ClientInfo{3, user});
    ASSERT_EQ(1u, session->boundClients().size());

    const auto client = traderClient(user);
    emitOrder(client, account("s1"), 1);
    emitOrder(client, account("s2"), 2);
    for (Client* c : {&a, &b}) {
        const auto orders = pushes(*c, "pushOrder", 2);
        ASSERT_EQ(2u, orders.size());
        EXPECT_EQ("1", orders[0]["order"].Obj()["m_strOrderRef"].str());
        EXPECT_EQ("2", orders[1]["order"].Obj()["m_strOrderRef"].str());
        // No copy follows (the reloads' own book pushes may).
        const auto rest = methodsUntilQuiet(*c);
        EXPECT_EQ(0, std::count(rest.begin(), rest.end(), "pushOrder"));
    }
}

// getTraderClient matches the main account exactly: a sub-account finds nothing; hasAccount
// compares base keys.
TEST_F(TradeUserTest, LookUpsOfAccounts) {
    configure(user, {{"p1", {account("s1")}}});
    Client c(port());
    ASSERT_TRUE(login(c, 3, user));
    CFtTradeUser* session = center->findUser(ClientInfo{3, user});
    EXPECT_TRUE(session->getTraderClient(account()));
    EXPECT_FALSE(session->getTraderClient(account("s1")));
    EXPECT_TRUE(session->isOwnAccount(account("s1")));
    EXPECT_FALSE(session->isOwnAccount(account()));
    EXPECT_TRUE(session->hasAccount(account()));
    EXPECT_FALSE(session->hasAccount(account("", "B1")));
}

// ---- Login and status functions

TEST_F(TradeUserTest, LoginAndStatusFunctions) {
    configure(user, {{"p1", {account("s1")}}});
    CAccountInfo unknown = account("", "Z9");
    Client c(port());
    ASSERT_TRUE(login(c, 3, user));

    bson::BSONObjBuilder unknownParam;
    utils::writeField(unknownParam, "account", unknown);
    const bson::BSONObj unknownLogin = unknownParam.obj();
    Packet r = call(c, 3, user, "login", unknownLogin, 1);
    EXPECT_EQ(0, r.status);
    EXPECT_FALSE(r.params["success"].Bool());
    EXPECT_EQ(-1, r.params["nStatus"].numberInt());
    EXPECT_EQ("没有找到trade client", r.params["ErrorMsg"].str());
    EXPECT_TRUE(r.params["response"].isABSONObj());

    // The main account logs in through its client at the fake host; asked again, it is answered
    // at once, once.
    r = loginAccount(c, 3, user, 2, account());
    EXPECT_EQ(2, r.seq);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(1u, loginRequests());
    r = loginAccount(c, 3, user, 3, account());
    EXPECT_EQ(3, r.seq);
    EXPECT_EQ(1u, loginRequests());
    c.send("future_trade", trade(3, user, "qxKeepAlive"), 4);
    EXPECT_EQ(4, replyTo(c, 4).seq);

    // The status of three accounts, one without client: two texts in request order.
    bson::BSONObjBuilder statusParam;
    utils::writeField(statusParam, "account", std::vector<CAccountInfo>{account(), unknown, account()});
    r = call(c, 3, user, "queryBrokerStatus", statusParam.obj(), 5);
    ASSERT_EQ(2u, r.params["content"].Array().size());

    bson::BSONObjBuilder initParam;
    utils::writeField(initParam, "account", unknown);
    r = call(c, 3, user, "queryAccountIsInitilized", initParam.obj(), 6);
    EXPECT_FALSE(r.params["isInitilized"].Bool());

    r = call(c, 3, user, "queryQuoterStatus", bson::BSONObj(), 7);
    EXPECT_EQ("行情连接异常", r.params["content"].str());

    bson::BSONObjBuilder dateParam;
    dateParam.append("platformId", storetest::uniquePlatform(500));
    r = call(c, 3, user, "getTradingDate", dateParam.obj(), 8);
    EXPECT_EQ("", r.params["tradeDate"].str());

    // No platform of the service's configuration has a broker address for the test: answered at
    // once, whatever "extra_info" holds.
    bson::BSONObjBuilder testParam;
    utils::writeField(testParam, "account", account(), utils::Secrets::Keep);
    utils::writeField(testParam, "addresses", std::vector<std::string>{"tcp://127.0.0.1:1"});
    testParam.append("extra_info", "x");
    r = call(c, 3, user, "logintest", testParam.obj(), 9);
    bson::BSONObjBuilder refusal;
    refusal.append("success", false).append("ErrorID", -1).append("ErrorMsg", "未找到平台服务器地址");
    EXPECT_EQ(refusal.obj(), r.params);
}

// A platform with a broker address: the test runs on a throw-away client of its own, with the
// request's addresses and without its extra information, and is answered later.
TEST_F(TradeUserTest, LoginTestRunsOnAThrowAwayClient) {
    krtest::TempDir configDir;
    ASSERT_TRUE(CServiceConfig::instance()->load(configDir.write(
        "service.xml", "<?xml version=\"1.0\"?>\n<Root><Global ip=\"127.0.0.1\" port=\"0\"/><Future><Platforms>"
                       "<Platform id=\"" + std::to_string(platformId) + "\" broker_address=\"" + host.address() +
                       "\"/></Platforms></Future></Root>\n")));
    Client c(port());
    ASSERT_TRUE(login(c, 3, user));
    CAccountInfo tested = account("", "T1");
    tested.m_strPassword = "pw-test";
    bson::BSONObjBuilder param;
    utils::writeField(param, "account", tested, utils::Secrets::Keep);
    utils::writeField(param, "addresses", std::vector<std::string>{"tcp://10.0.0.1:1", "tcp://10.0.0.2:2"});
    param.append("extra_info", "from-the-client");
    const Packet r = call(c, 3, user, "logintest", param.obj(), 5);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(r.params.hasField("success"));
    ASSERT_EQ(1u, loginRequests());
    const bson::BSONObj sent = host.lastRequest().content;
    EXPECT_EQ("T1", sent["userName"].str());
    EXPECT_EQ("", sent["extra_info"].str());
    EXPECT_EQ(2u, sent["addresses"].Array().size());
    // Nobody keeps the client: the host sees it go.
    EXPECT_TRUE(waitUntil([&] { return host.connections() == 0; }));
    // The user's own clients are untouched.
    EXPECT_FALSE(center->findUser(ClientInfo{3, user})->getTraderClient(tested));
}

// Another user's accounts reach none of that user's clients; no password reaches the log.
TEST_F(TradeUserTest, AnotherUsersAccountsAreNotReached) {
    configure(user, {{"p1", {account("s1")}}});
    configure(other, {{"q1", {account("s1", "B1")}}});
    logtest::Tail log("std.log");
    Client mine(port()), theirs(port());
    ASSERT_TRUE(login(mine, 3, user));
    ASSERT_TRUE(login(theirs, 3, other));
    const auto theirClient = traderClient(other, account("", "B1"));
    ASSERT_TRUE(theirClient);
    host.clearRequests();

    CAccountInfo target = account("", "B1");
    target.m_strPassword = "pw-stolen-value";
    bson::BSONObjBuilder one;
    utils::writeField(one, "account", target, utils::Secrets::Keep);
    const bson::BSONObj single = one.obj();
    bson::BSONObjBuilder list;
    utils::writeField(list, "account", std::vector<CAccountInfo>{target});

    Packet r = call(mine, 3, user, "login", single, 1);
    EXPECT_EQ("没有找到trade client", r.params["ErrorMsg"].str());
    r = call(mine, 3, user, "queryAccountIsInitilized", single, 2);
    EXPECT_FALSE(r.params["isInitilized"].Bool());
    r = call(mine, 3, user, "queryBrokerStatus", list.obj(), 3);
    EXPECT_TRUE(r.params["content"].Array().empty());
    EXPECT_EQ(0u, loginRequests());
    EXPECT_EQ(std::string::npos, log.next().find("pw-stolen-value"));
}

// ---- The process stop

// The child's side of the test below (run only in the child it starts): a thread writes records
// to the process's store and acknowledges each on standard output while the quit ends the process.
TEST(TradeUserQuit, ChildSide) {
    if (!::getenv("KR_QUIT_CHILD")) GTEST_SKIP() << "run by EndsTheProcessBetweenStoreWrites";
    std::printf("folder %s\nlogs %s\n", ::getenv("XDG_DATA_HOME"), logtest::folder().c_str());
    std::fflush(stdout);
    CPersistService* store = CPersistService::instance();
    std::thread writer([store] {
        for (int i = 0;; ++i) {
            bson::BSONObjBuilder b;
            b.append("n", i).append("pad", std::string(2000, 'x'));
            if (store->put("k" + std::to_string(i), STORE_TRADE_DATA, b.obj())) {
                std::printf("ack %d\n", i);
                std::fflush(stdout);
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CFtTradeUser user(ClientInfo{3, "quitter"}, nullptr, nullptr, nullptr);
    user.futureQuit(1, nullptr);
    writer.detach();
    ::_exit(3);
}

// The quit ends the process with 0 and no reply, never in the middle of a store update: every
// write acknowledged before it is in the store afterwards.
TEST(TradeUserQuit, EndsTheProcessBetweenStoreWrites) {
    ::setenv("KR_QUIT_CHILD", "1", 1);
    // ctest runs this suite in shards (gtest's variables): the child runs its one case whatever
    // shard this process is.
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    krtest::Child child({"/proc/self/exe", "--gtest_filter=TradeUserQuit.ChildSide"});
    ::unsetenv("KR_QUIT_CHILD");
    ASSERT_TRUE(child.started());
    std::string folder, logs;
    int last = -1;
    for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
        if (line.rfind("folder ", 0) == 0) folder = line.substr(7);
        if (line.rfind("logs ", 0) == 0) logs = line.substr(5);
        if (line.rfind("ack ", 0) == 0) last = std::stoi(line.substr(4));
    }
    EXPECT_EQ(0, child.wait());
    ASSERT_FALSE(folder.empty());
    ASSERT_GE(last, 0);

    const std::string saved = ::getenv("XDG_DATA_HOME") ? ::getenv("XDG_DATA_HOME") : "";
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    {
        CPersistService reopened(PersistTimings{});
        reopened.openStore(STORE_TRADE_DATA, false);
        for (int i = 0; i <= last; ++i)
            ASSERT_EQ(i, reopened.get("k" + std::to_string(i), STORE_TRADE_DATA)["n"].numberInt()) << i;
    }
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    // The child ended without cleaning up.
    std::filesystem::remove_all(folder);
    if (!logs.empty()) std::filesystem::remove_all(logs);
}

}  // namespace
}  // namespace sessiontest
