// The trade user's push relay and server messages: events of the bound trader clients, the
// product center, the monitor and the projects reach every connection of the user once.
#include <mutex>
#include <thread>

#include "TradeUserFixture.h"
#include "core/ExchangeProductCenter.h"
#include "store/PersistService.h"

namespace sessiontest {
namespace {

class RelayTest : public TradeUserTest {
protected:
    void SetUp() override {
        TradeUserTest::SetUp();
        configure(user, {{"p1", {account("s1"), account("s2")}}, {"p2", {account("s1")}}});
        a = std::make_unique<Client>(port());
        b = std::make_unique<Client>(port());
        ASSERT_TRUE(login(*a, 3, user));
        ASSERT_TRUE(login(*b, 3, user));
        session = center->findUser(ClientInfo{3, user});
        client = traderClient(user);
        ASSERT_TRUE(client);
        // The login's own pushes (login status and the like) are not the test's.
        methodsUntilQuiet(*a);
        methodsUntilQuiet(*b);
    }

    // Under the client lock, as the books fire them.
    template <class F>
    void fire(F f) {
        std::lock_guard lock(client->clientLock());
        f(*client);
    }

    std::unique_ptr<Client> a, b;
    CFtTradeUser* session = nullptr;
    std::shared_ptr<CTraderClient> client;
};

// Which events reach the connections: own-account events, and the unguarded ones whatever their
// account; a sub-account none of the user's projects holds, and an empty rate, reach nobody.
TEST_F(RelayTest, EventsReachEveryConnectionOnce) {
    const CAccountInfo own = account("s1");
    const CAccountInfo foreign = account("s9");
    struct Case {
        const char* name;
        std::function<void(CTraderClient&)> fire;
        std::vector<std::string> methods;
    } cases[] = {
        {"own order", [&](CTraderClient& c) {
             auto o = std::make_shared<CFtOrderDetail>();
             o->m_accountInfo = own;
             c.emitOrderDetail(o);
         }, {"pushOrder"}},
        {"foreign sub-account order", [&](CTraderClient& c) {
             auto o = std::make_shared<CFtOrderDetail>();
             o->m_accountInfo = foreign;
             c.emitOrderDetail(o);
         }, {}},
        {"own deal", [&](CTraderClient& c) {
             auto d = std::make_shared<CFtDealDetail>();
             d->m_accountInfo = own;
             c.emitDealDetail(d);
         }, {"pushDeal"}},
        {"own funds", [&](CTraderClient& c) {
             auto d = std::make_shared<CFtAccountDetail>();
             d->m_accountInfo = own;
             c.emitAccountDetail(d);
         }, {"pushAccountInfo"}},
        {"position list of a foreign account", [&](CTraderClient& c) { c.sigPositions(foreign, {}); }, {}},
        {"position list", [&](CTraderClient& c) { c.sigPositions(own, {}); }, {"pushPositions"}},
        {"init complete of a foreign account", [&](CTraderClient& c) { c.sigInitCompleted(foreign); }, {"pushInitComplete"}},
        {"login status of a foreign account", [&](CTraderClient& c) { c.sigLoginStatus(foreign, 2, "x"); }, {"pushLoginStatus"}},
        {"empty rate", [&](CTraderClient& c) { c.sigCommissionRate(own, nullptr); }, {}},
        {"rate", [&](CTraderClient& c) {
             auto r = std::make_shared<CommissionRateDetail>();
             r->InstrumentID = "rb2405";
             c.sigCommissionRate(own, r);
         }, {"pushInstumentCommissionRate"}},
        {"enabled, foreign", [&](CTraderClient& c) { c.sigAccountEnabled(foreign, true); }, {}},
        {"enabled", [&](CTraderClient& c) { c.sigAccountEnabled(own, false); }, {"pushAccountEnable"}},
        {"quote", [&](CTraderClient& c) { c.sigPrice(CFtPriceData()); }, {}},
    };
    for (const Case& c : cases) {
        fire(c.fire);
        EXPECT_EQ(c.methods, methodsUntilQuiet(*a, std::chrono::milliseconds(100))) << c.name;
        EXPECT_EQ(c.methods, methodsUntilQuiet(*b, std::chrono::milliseconds(20))) << c.name;
    }
}

TEST_F(RelayTest, PushesCarryTheRecord) {
    fire([&](CTraderClient& c) {
        auto o = std::make_shared<CFtOrderDetail>();
        o->m_accountInfo = account("s2");
        o->m_strOrderRef = "77";
        c.emitOrderDetail(o);
        c.sigLoginStatus(account(), 3, "登录失败");
    });
    for (Client* c : {a.get(), b.get()}) {
        const auto order = pushes(*c, "pushOrder", 1);
        ASSERT_EQ(1u, order.size());
        EXPECT_EQ("77", order[0]["order"].Obj()["m_strOrderRef"].str());
        EXPECT_EQ("s2", order[0]["order"].Obj()["m_accountInfo"].Obj()["m_strSubAccount"].str());
        const auto status = pushes(*c, "pushLoginStatus", 1);
        ASSERT_EQ(1u, status.size());
        EXPECT_EQ(3, status[0]["status"].numberInt());
        EXPECT_EQ("登录失败", status[0]["errorMsg"].str());
    }
}

// The product center's date change: the date, then the expiry list, to each connection.
TEST_F(RelayTest, DateChangePushesDateThenExpiries) {
    CFtExchangeProductCenter::instance()->m_sigTradeDate("20260106");
    for (Client* c : {a.get(), b.get()}) {
        EXPECT_EQ((std::vector<std::string>{"pushDateChange", "pushInstrumentExpire"}), methodsUntilQuiet(*c));
    }
}

// An account message and a monitor alarm become server messages of each project of the account,
// in project order, stored and pushed as "serviceMsg".
TEST_F(RelayTest, AccountMessagesBecomeServerMessagesPerProject) {
    fire([&](CTraderClient& c) { c.emitMessage(account("s1"), "风险提示"); });
    for (Client* c : {a.get(), b.get()}) {
        const auto messages = pushes(*c, "serviceMsg", 2);
        ASSERT_EQ(2u, messages.size());
        EXPECT_EQ("p1", messages[0]["msg"].Obj()["projectName"].str());
        EXPECT_EQ("p2", messages[1]["msg"].Obj()["projectName"].str());
        EXPECT_EQ("风险提示", messages[1]["msg"].Obj()["msgContent"].str());
        EXPECT_EQ(2, messages[1]["msg"].Obj()["msgLevel"].numberInt());
    }
    session->onMonitorAlarm(ALARM_POSITION, "持仓不一致", account("s2"));
    for (Client* c : {a.get(), b.get()}) {
        const auto alarm = pushes(*c, "serviceMsg", 1);
        ASSERT_EQ(1u, alarm.size());
        EXPECT_EQ("p1", alarm[0]["msg"].Obj()["projectName"].str());
    }
    // A foreign sub-account's message goes nowhere.
    fire([&](CTraderClient& c) { c.emitMessage(account("s9"), "x"); });
    EXPECT_EQ((std::vector<std::string>{}), methodsUntilQuiet(*b));

    bson::BSONObjBuilder query;
    query.append("projectName", "p1");
    const Packet r = call(*a, 3, user, "queryServerMsg", query.obj(), 50);
    ASSERT_EQ(2u, r.params["content"].Array().size());
}

// A project's task-group push reaches the session of client id 3 only.
TEST_F(RelayTest, TaskGroupPushReachesTheTradingClientSessionOnly) {
    Client five(port());
    ASSERT_TRUE(login(five, 5, user));
    methodsUntilQuiet(five);
    IProjectSession* found = findProjectSession(user);
    ASSERT_EQ(static_cast<IProjectSession*>(session), found);
    CFtTaskGroupDetail group;
    group.m_nGroupId = 4;
    found->onUpdateTaskGroup(group);
    const auto pushed = pushes(*a, "pushTaskGroup", 1);
    ASSERT_EQ(1u, pushed.size());
    EXPECT_EQ(4, pushed[0]["taskGroup"].Obj()["m_nGroupId"].numberInt());
    EXPECT_EQ((std::vector<std::string>{}), methodsUntilQuiet(five));
}

// Connections come and go on other threads while orders flow (a data race shows under TSan).
TEST_F(RelayTest, AddressesChangeWhilePushesFlow) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; i < 20 && !stop; ++i) {
            Client c(port());
            login(c, 3, user);
        }
    });
    for (int i = 0; i < 200; ++i) emitOrder(client, account("s1"), i);
    churn.join();
    stop = true;
    EXPECT_EQ(200u, pushes(*a, "pushOrder", 200).size());
}

// ---- Server messages

class ServerMsgTest : public TradeUserTest {
protected:
    void SetUp() override {
        timings.clock = [this] { return clock.load(); };
        TradeUserTest::SetUp();
    }
    std::atomic<std::int64_t> clock{1767225600};  // 2026-01-01 00:00 UTC
};

// Two sessions of one user name append to one list at once: nothing is lost. (Every append
// rewrites the whole list, so the count is kept small for the sanitizer builds.)
TEST_F(ServerMsgTest, ConcurrentAppendsKeepEveryMessage) {
    constexpr int kEach = 300;
    Client three(port()), five(port());
    ASSERT_TRUE(login(three, 3, user));
    ASSERT_TRUE(login(five, 5, user));
    CFtTradeUser* first = center->findUser(ClientInfo{3, user});
    CFtTradeUser* second = center->findUser(ClientInfo{5, user});
    std::thread t1([&] {
        for (int i = 0; i < kEach; ++i) first->sendServerMsg("pm", "a" + std::to_string(i));
    });
    std::thread t2([&] {
        for (int i = 0; i < kEach; ++i) second->sendServerMsg("pm", "b" + std::to_string(i));
    });
    t1.join();
    t2.join();
    const std::string key = "servermsg;pm;" + user;
    ASSERT_TRUE(waitUntil([&] {
        const bson::BSONObj stored = CPersistService::instance()->get(key, STORE_TRADE_DATA);
        return stored["content"].type() == bson::Array && stored["content"].Array().size() >= 2 * kEach;
    }, std::chrono::seconds(60)));
    EXPECT_EQ(2u * kEach, CPersistService::instance()->get(key, STORE_TRADE_DATA)["content"].Array().size());
    // Each session pushed its own to its own connection.
    EXPECT_EQ(static_cast<size_t>(kEach), pushes(five, "serviceMsg", kEach).size());
}

// The query returns the messages of the current China day: at 23:30 UTC that is the next day.
TEST_F(ServerMsgTest, QueryReturnsTheChinaDay) {
    Client c(port());
    ASSERT_TRUE(login(c, 3, user));
    CFtTradeUser* session = center->findUser(ClientInfo{3, user});
    const std::int64_t day = 1767225600;  // 2026-01-01 00:00 UTC = 08:00 China time
    struct Message {
        std::int64_t time;
        const char* text;
    } messages[] = {
        {day - 9 * 3600, "Dec 31, 23:00 China"},
        {day + 15 * 3600 + 59 * 60, "Jan 1, 23:59 China"},
        {day + 16 * 3600, "Jan 2, 00:00 China"},
        {day + 23 * 3600, "Jan 2, 07:00 China"},
    };
    for (const Message& m : messages) {
        clock = m.time;
        session->sendServerMsg("pq", m.text);
        ASSERT_EQ(1u, pushes(c, "serviceMsg", 1).size());
    }
    clock = day + 23 * 3600 + 30 * 60;
    bson::BSONObjBuilder query;
    query.append("projectName", "pq");
    const Packet r = call(c, 3, user, "queryServerMsg", query.obj(), 9);
    std::vector<std::string> texts;
    for (const auto& e : r.params["content"].Array()) {
        texts.push_back(e.Obj()["msgContent"].str());
        EXPECT_EQ("pq", e.Obj()["projectName"].str());
    }
    EXPECT_EQ((std::vector<std::string>{"Jan 2, 00:00 China", "Jan 2, 07:00 China"}), texts);
}

}  // namespace
}  // namespace sessiontest
