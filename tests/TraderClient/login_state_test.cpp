// The login state machine against the fake broker host: the answers of a login, the initialisation
// that follows, failures by code, a lost connection, the deadline, enabling and disabling.
#include <gtest/gtest.h>

#include <functional>

#include "LoginKit.h"
#include "records/OrderKeys.h"

namespace {

using namespace loginkit;
using Lines = std::vector<std::string>;

TEST_F(LoginTest, RefusedAndRepeatedLoginsAnswerAtOnceAndSendNothing) {
    zaduviriv::CTraderClientTimings t = loginTimings(clock);
    t.loginDeadline = 100ms;
    makeLive(kDay, t);
    const LoginParam stored = loginParam(platform);
    struct Row {
        const char* name;
        std::function<void()> setUp;
        LoginParam param;
        std::string expected;
    };
    auto state = [&](bool logined, bool initDone, bool mainEnabled) {
        return [=] {
            Access::setLoginParam(client, stored);
            Access::setLogined(client, logined);
            Access::setInitDone(client, initDone);
            onClient(client, [&] { Access::config(*Access::books(client).at("")).m_bEnable = mainEnabled; });
        };
    };
    LoginParam other = stored;
    other.password = "other";
    const std::vector<Row> rows = {
        {"ready", state(true, true, true), stored, "answer 1 0 登录成功"},
        {"initialising", state(true, false, true), stored, "answer 0 2 登录中"},
        {"other password", state(true, true, true), other, "answer 0 3 登录密码不匹配"},
        {"empty password", state(false, false, true), loginParam(platform, ""), "answer 0 3 登录密码为空"},
        {"no address", state(false, false, true), loginParam(platform, kPassword, {}), "answer 0 3 未选择服务器地址"},
        {"main disabled", state(false, false, false), stored, "answer 0 3 子账号不存在或未启用，无法登录"},
        {"main missing",
         [&] {
             state(false, false, true)();
             onClient(client, [&] { Access::books(client).erase(""); });
         },
         stored, "answer 0 3 子账号不存在或未启用，无法登录"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.setUp();
        recorder.clear();
        client->login(row.param, recorder.answer());
        EXPECT_EQ(Lines{row.expected}, recorder.lines());
        // The stored parameters are those of the last accepted login.
        EXPECT_EQ(kPassword, Access::loginParam(client).password);
    }
    // Nothing armed, nothing connected, nothing sent.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Lines{rows.back().expected}, recorder.lines());
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(LoginTest, LoginRunsTheInitialisationAndTheBooksBecomeReady) {
    makeLive();
    loginReady();
    ASSERT_TRUE(waitForCount(host, "queryPositionDetail", 2));
    Lines expected = {"login"};
    expected.insert(expected.end(), initQueries().begin(), initQueries().end());
    expected.push_back("queryPositionDetail");
    const Lines sent = funcs(host);
    ASSERT_GE(sent.size(), expected.size());
    EXPECT_EQ(expected, Lines(sent.begin(), sent.begin() + expected.size()));
    const auto login = host.requests().front().content;
    EXPECT_EQ("pw", login.getField("password").str());
    EXPECT_EQ(platform, login.getField("platformId").numberInt());

    EXPECT_EQ(Lines{"answer 0 2 登录成功"}, recorder.with("answer"));
    EXPECT_EQ((Lines{"status 8001 2 连接中", "status s1 2 连接中", "status s2 2 连接中", "status 8001 2 登录中",
                     "status s1 2 登录中", "status s2 2 登录中", "status 8001 0 成功", "status s1 0 成功",
                     "status s2 0 成功"}),
              recorder.with("status"));
    EXPECT_EQ((Lines{"init 8001", "init s1", "init s2"}), recorder.with("init"));
    EXPECT_EQ((Lines{"message 8001 8001初始化完成！", "message s1 s1初始化完成！", "message s2 s2初始化完成！"}),
              recorder.with("message"));
    // The init signals come before the messages, which come before the ready statuses.
    const Lines all = recorder.lines();
    auto at = [&](const std::string& line) { return std::find(all.begin(), all.end(), line) - all.begin(); };
    EXPECT_LT(at("init s2"), at("message 8001 8001初始化完成！"));
    EXPECT_LT(at("message s2 s2初始化完成！"), at("status 8001 0 成功"));
    EXPECT_TRUE(recorder.with("day").empty());

    EXPECT_TRUE(client->isInitDone());
    EXPECT_EQ("登录成功", client->getLoginStatusText());
    EXPECT_EQ(1u, Access::banks(client).size());
    EXPECT_TRUE(onClient(client, [&] { return Access::initData(client) == nullptr; }));
    EXPECT_TRUE(onClient(client, [&] { return Access::started(group(client)); }));
    const auto positions = client->getPositions("");
    ASSERT_EQ(1u, positions.size());
    EXPECT_EQ(3, positions[0]->m_nVolume);
    const bson::BSONObj infos = zaduviriv::CPersistService::instance()->get(
        zaduviriv::storeKeyInitInfos(client->getStoreKey()), zaduviriv::STORE_TRADE_DATA);
    EXPECT_EQ(kDay, infos.getField("tradeDate").str());

    // MaxOrderRef "41": the next orders get 42, 43; front and session of the reply.
    EXPECT_EQ(42, client->nextOrderRef());
    EXPECT_EQ(43, client->nextOrderRef());
    EXPECT_EQ(7, client->getFrontID());
    EXPECT_EQ(8, client->getSessionID());

    // A repeated login answers from the state and sends nothing; another password is refused.
    const size_t before = host.requests().size();
    recorder.clear();
    client->login(loginParam(platform), recorder.answer());
    client->login(loginParam(platform, "other"), recorder.answer());
    EXPECT_EQ((Lines{"answer 1 0 登录成功", "answer 0 3 登录密码不匹配"}), recorder.lines());
    EXPECT_EQ(countOf(host, "login"), 1u);
    EXPECT_GE(host.requests().size(), before);
}

// A failure of the login (here pushed by the broker) by its code: whether the connection goes and
// a new login follows one re-login interval after the disconnection.
TEST_F(LoginTest, FailureCodesDecideDisconnectionAndNewLogin) {
    struct Row {
        int code;
        bool disconnects;
        bool logsInAgain;
    };
    for (const Row row : {Row{-100, false, false}, Row{3, true, false}, Row{5, true, true}, Row{7, true, true}}) {
        SCOPED_TRACE(row.code);
        recorder.clear();
        makeLive();
        loginReady();
        recorder.clear();
        host.clearRequests();
        bson::BSONObjBuilder push;
        push.append("ErrorMsg", "refused");
        push.append("ErrorID", row.code);
        const auto pushed = std::chrono::steady_clock::now();
        ASSERT_EQ(1u, host.push(7, push.obj()));
        ASSERT_TRUE(recorder.waitFor("status s2 3 refused"));
        const Lines lines = recorder.lines();
        EXPECT_EQ((Lines{"status 8001 3 refused", "status s1 3 refused", "status s2 3 refused"}),
                  Lines(lines.begin(), lines.begin() + 3));
        EXPECT_FALSE(client->isLogined());
        if (row.logsInAgain) {
            ASSERT_TRUE(waitForCount(host, "login", 1));
            EXPECT_GE(host.requests().front().time - pushed, 100ms);
            ASSERT_TRUE(recorder.waitFor("status s2 0 成功"));
            // Code 7: the broker's day moved on, so the same TradingDay counts as a new day.
            const Lines newDay = {"day 8001 " + std::string(kDay), "day s1 " + std::string(kDay),
                                  "day s2 " + std::string(kDay)};
            EXPECT_EQ(row.code == 7 ? newDay : Lines(), recorder.with("day"));
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(0u, countOf(host, "login"));
            EXPECT_EQ(!row.disconnects, client->isConnected());
            EXPECT_EQ("登录失败,refused", client->getLoginStatusText());
        }
        release(client);
        // The host forgets the closed connection before the next one opens (its maps are keyed by
        // the connection's address, which a new connection may take over).
        ASSERT_TRUE(nettest::waitUntil([&] { return host.subscriptions() == 0; }));
    }
}

TEST_F(LoginTest, LostConnectionFailsEveryBookAndLogsInAgainOnceTheHostIsBack) {
    zaduviriv::CTraderClientTimings t = loginTimings(clock);
    t.relogin = 300ms;
    makeLive(kDay, t);
    loginReady();
    recorder.clear();
    host.stop();
    ASSERT_TRUE(recorder.waitFor("status s2 3 与Broker之间的连接断开"));
    EXPECT_EQ("status 8001 3 与Broker之间的连接断开", recorder.lines().front());
    EXPECT_FALSE(client->isLogined());
    // Once the disconnection is through, the text is the disconnection's.
    EXPECT_TRUE(nettest::waitUntil([&] {
        return client->getLoginStatusText() == "登录失败,断开和broker的连接，错误代码-4";
    }));
    host.clearRequests();
    recorder.clear();
    host.restart();
    ASSERT_TRUE(recorder.waitFor("status s2 0 成功"));
    const auto login = host.requests().front();
    EXPECT_EQ("login", login.func);
    EXPECT_EQ("pw", login.content.getField("password").str());
    EXPECT_EQ(1u, countOf(host, "queryExchange"));
}

TEST_F(LoginTest, DeadlineAnswersAndTheLateReplyAnswersAgain) {
    zaduviriv::CTraderClientTimings t = loginTimings(clock);
    t.loginDeadline = 150ms;
    makeLive(kDay, t);
    host.script("login", Script::reply(loginReply(kDay), 600ms));
    client->login(loginParam(platform), recorder.answer());
    ASSERT_TRUE(recorder.waitFor("status s2 0 成功"));
    EXPECT_EQ((Lines{"answer 0 3 登录超时", "answer 0 2 登录成功"}), recorder.with("answer"));
    // The outstanding login is not sent again.
    EXPECT_EQ(1u, countOf(host, "login"));
}

TEST_F(LoginTest, EnablingFollowsTheMainAccount) {
    makeLive();
    Access::setLoginParam(client, loginParam(platform));
    auto enabled = [&](const std::string& name) {
        return onClient(client, [&] { return Access::books(client).at(name)->isEnabled(); });
    };
    recorder.clear();
    EXPECT_TRUE(client->setSubAccountEnabled(false, ""));
    EXPECT_EQ((Lines{"enabled 8001 0", "enabled s1 0", "enabled s2 0"}), recorder.lines());
    recorder.clear();
    client->setSubAccountEnabled(true, "s1");
    EXPECT_EQ(Lines{"enabled s1 0"}, recorder.lines());
    EXPECT_FALSE(enabled("s1"));
    recorder.clear();
    // The main account again: only its own book, and it logs in (the login's status lines may
    // already come from the client's thread).
    client->setSubAccountEnabled(true, "");
    EXPECT_EQ(Lines{"enabled 8001 1"}, recorder.with("enabled"));
    EXPECT_TRUE(enabled(""));
    EXPECT_FALSE(enabled("s1"));
    EXPECT_FALSE(enabled("s2"));
    EXPECT_TRUE(waitForCount(host, "login", 1));
}

}  // namespace
