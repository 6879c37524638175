// Restart safety of the whole system: the daemon's programs on the sample configuration (renamed
// copies, free ports, the paper-trading broker), a client of the service protocol keeping one-lot
// task groups in flight, and one program killed at a time. After each kill every group
// acknowledged before it ends, its traded volume is its tasks' and the broker's, no child order
// has two orders at the broker, and a later order goes through.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ChildProcess.h"
#include "ClientSession.h"
#include "ProgramRun.h"
#include "SampleLayout.h"
#include "SimBroker.h"
#include "Scenario.h"
#include "SimAccountServer.h"
#include "records/BrokerRecords.h"
#include "records/ClientProtocol.h"
#include "records/FieldIO.h"
#include "records/TaskRecords.h"
#include "records/TradeConfig.h"
#include "records/TradeRecords.h"

namespace {

using namespace std::chrono_literals;
using namespace zaduviriv;
using nettest::waitUntil;
using sampletest::pidsOf;
using scripted::ClientSession;
using scripted::Reply;
using scripted::items;

constexpr int kClientId = 3;
const char* const kUser = "demo";
const char* const kPassword = "restart-test-pw";
const char* const kProject = "restart";
// How many groups each kill point keeps in flight.
constexpr int kGroups = 3;
// Every acknowledged group ends within this after the account's login is back.
constexpr auto kFinalBound = 40s;

// rb2501 fills at once at its limit; IF2406 rests at the broker until cancelled.
struct Instrument {
    const char* id;
    const char* market;
    const char* product;
    double cancelInterval;
};
const Instrument kFills{"rb2501", "SHFE", "rb", 5};
const Instrument kRests{"IF2406", "CFFEX", "IF", 3600};

// (front, session, order ref): how the books and the broker tell orders apart.
using OrderKey = std::tuple<int, int, int>;

struct BrokerBooks {
    std::vector<OrderDetail> orders;
    std::vector<DealDetail> trades;
    std::vector<PositionDetail> positions;
    double commission = 0;
};

bson::BSONObj accountParam(const CAccountInfo& account) {
    bson::BSONObjBuilder b;
    utils::writeField(b, "account", account, utils::Secrets::Keep);
    return b.obj();
}

template <class Record>
std::vector<Record> records(const bson::BSONObj& doc, const char* key) {
    std::vector<Record> out;
    utils::readField(doc, key, out);
    return out;
}

class RestartSystem : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string hash = simaccount::hashPassword(kPassword);
        layout.layOut(KR_SAMPLES, sampletest::builtPrograms(), KR_MODULES "/KrSimBroker.so", KR_DAEMON,
                      [&](const std::string& file, std::string text) {
                          if (file == "KrSimAccountServer.ini") {
                              const size_t at = text.find("\ndemo=");
                              text = text.substr(0, at) + "\ndemo=" + hash + "\n";
                          } else if (file == "KrSimBroker.ini") {
                              const std::string section = "[instrument.IF2406]\n";
                              text.insert(text.find(section) + section.size(), "fill_mode=resting\n");
                          }
                          return text;
                      });
        ASSERT_FALSE(HasFatalFailure());
        auto& ports = layout.ports;
        service = ports.of("56000");
        daemonAddress = ports.address("7300");
        account.m_nPlatformID = 0;
        account.m_nBrokerID = 9999;
        account.m_nAccountType = 0;
        account.m_strAccountID = "10001";
        account.m_strPassword = "test10001";
        scenario.brokerName = "SimTrade";
        scenario.tradeLine = {ports.address("7001")};
        scenario.quoteLine = {ports.address("7201"), ports.address("7202")};
        const std::string serviceLog = "ZADuviriv portal begin to run.";
        ports.release();

        ::setenv("XDG_DATA_HOME", layout.bin.file("appdata").c_str(), 1);
        daemon = std::make_unique<krtest::ProgramRun>(layout.daemonPath.c_str(), layout.bin,
                                                      std::vector<std::string>{"config/KrDaemon.xml"});
        nettest::RawPeer listening;
        ASSERT_TRUE(krtest::connectWhenOpen(listening, layout.ports.of("7300"))) << daemon->err();
        probe = std::make_unique<krtest::Child>(std::vector<std::string>{KR_DAEMON_PROBE, daemonAddress});
        ASSERT_NE(probe->readLine().find("\"success\" : true"), std::string::npos);
        ASSERT_TRUE(waitUntil([&] { return logHas("logs/KrService.log", serviceLog); }, 30s));
        ASSERT_TRUE(waitUntil([&] { return logHas("logs/KrBroker_0.log", "init broker server listen"); }, 30s));
        signIn();
    }

    // KR_KEEP_LOGS names a folder that gets the programs' logs of a failed run.
    void TearDown() override {
        const char* keep = std::getenv("KR_KEEP_LOGS");
        if (!HasFailure() || !keep) return;
        std::error_code ec;
        std::filesystem::copy(layout.bin.file("logs"), keep,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, ec);
    }

    bool logHas(const char* file, const std::string& line) const {
        return krtest::readWhole(layout.bin.file(file)).find(line) != std::string::npos;
    }

    int pidOf(const char* program) {
        const auto pids = pidsOf(layout.copyOf.at(program));
        return pids.size() == 1 ? pids[0] : 0;
    }
    // Kills the program and waits for the daemon to start it again.
    void killAndAwaitRestart(const char* program) {
        const int pid = pidOf(program);
        ASSERT_NE(pid, 0) << program;
        ASSERT_EQ(0, ::kill(pid, SIGKILL));
        ASSERT_TRUE(waitUntil([&] { const int now = pidOf(program); return now != 0 && now != pid; }, 20s)) << program;
        stage(std::string(program) + " killed and started again");
    }

    // Where the run's time goes, on the test's output.
    void stage(const std::string& what) const {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
        std::printf("[%6.1f s] %s\n", seconds, what.c_str());
        std::fflush(stdout);
    }

    Reply call(const std::string& function, const bson::BSONObj& param, std::chrono::milliseconds limit = 30s) {
        return client->call("future_trade", function, param, limit);
    }

    // A fresh connection: the user, its configuration and the account's login, as a client does
    // after the service came back.
    void signIn() {
        // A service still starting (the daemon may start it again under load) can drop the first
        // connection: like a client, connect and log in again until the limit.
        const auto until = std::chrono::steady_clock::now() + 40s;
        Reply r;
        for (;;) {
            if (client) client->close();
            client = std::make_unique<ClientSession>("127.0.0.1:" + std::to_string(service), kClientId, kUser);
            ASSERT_TRUE(waitUntil([&] { return client->connect().empty(); }, 20s));
            bson::BSONObjBuilder login;
            login.append("user", kUser).append("password", kPassword).append("client_id", kClientId).append("cmd", 0);
            r = client->call("proxy", "login", login.obj(), 20s);
            if (!r.params["isNetError"].boolean() || std::chrono::steady_clock::now() > until) break;
            stage("login's connection dropped: " + scripted::show(r.params));
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(r.answered && r.status == 0 && r.params["result"].numberInt() == 0) << scripted::show(r.params);
        client->startKeepAlive(2s);
        quotes.clear();
        for (const Instrument* in : {&kFills, &kRests}) {
            bson::BSONObjBuilder b;
            b.append("platform_id", account.m_nPlatformID).append("market", in->market).append("stock", in->id);
            quotes[in->id] = client->openStream("future_quote", "subscribeByCount", b.obj());
        }
        configure();
        accountLogin();
        ratesKnown();
        stage("signed in");
    }

    // The account's checks need each instrument's commission rate, which the service asks the
    // broker for after the login, one rate at a time: known already, or pushed when it comes.
    void ratesKnown() {
        for (const Instrument* in : {&kFills, &kRests}) {
            const auto known = [&] {
                for (const auto& rate : items(call("queryInstrumentCommissionRate", accountParam(account)).params, "content"))
                    if (rate["InstrumentID"].str() == in->id && rate["OpenRatioByMoney"].isNumber() &&
                        rate["OpenRatioByMoney"].numberDouble() < 1e300)  // the largest double is unset
                        return true;
                return false;
            };
            ASSERT_TRUE(waitUntil(known, 30s)) << "no commission rate of " << in->id;
        }
    }

    void configure() {
        bson::BSONObjBuilder b;
        writeTradeConfig(b, scenario.tradeConfig(kProject));
        const Reply r = call("updateFutureTradeConfig", b.obj());
        ASSERT_TRUE(r.answered && r.params["success"].boolean()) << scripted::show(r.params);
    }

    // The configuration does not log the account in by itself: the client does.
    void accountLogin() {
        const size_t mark = client->pushMark();
        const Reply r = call("login", accountParam(account), 60s);
        ASSERT_TRUE(r.answered && r.status == 0) << scripted::show(r.params);
        if (!r.params["success"].boolean()) {
            ASSERT_TRUE(loggedInSince(mark, 60s));
        }
    }

    bool loggedInSince(size_t mark, std::chrono::milliseconds limit) {
        return client
            ->waitPush({"pushInitComplete"}, mark, limit,
                       [&](const bson::BSONObj& p) {
                           return p["accountInfo"].isABSONObj() &&
                                  p["accountInfo"].Obj()["m_strAccountID"].str() == account.m_strAccountID;
                       })
            .has_value();
    }

    // A one-lot open-long group at the instrument's last price; its id once acknowledged, else -1.
    int createGroup(const Instrument& in) {
        const double last = lastPrice(in);
        if (last <= 0) {
            ADD_FAILURE() << "no quote of " << in.id;
            return -1;
        }
        const size_t mark = client->pushMark();
        // Any price: a restored task sends at the price of its time, not of the group's creation.
        const Reply r = call("createTaskGroup", scenario.oneLotGroup(kProject, in.market, in.product, in.id, last,
                                                                     utils::kUnsetDouble, in.cancelInterval,
                                                                     "restart_test"));
        if (!r.answered || !r.params["success"].boolean()) {
            // A refusal reaches the user as a server message: it says why.
            const auto why = client->waitPush({"serviceMsg"}, mark, 1s);
            ADD_FAILURE() << "createTaskGroup: " << scripted::show(r.params) << (why ? scripted::show(*why) : "");
            return -1;
        }
        return r.params["groupId"].numberInt();
    }

    // The instrument's last price on this connection's subscription; 0 when none came.
    double lastPrice(const Instrument& in) {
        const int64_t stream = quotes.at(in.id);
        if (!client->waitStream(stream, 20s)) return 0;
        const auto quote = client->latestOfStream(stream);
        return quote && quote->params["C"].isABSONObj() ? quote->params["C"].Obj()["LastPrice"].numberDouble() : 0;
    }

    std::map<int, CFtTaskGroupDetail> groups() {
        bson::BSONObjBuilder b;
        b.append("project_name", kProject);
        std::map<int, CFtTaskGroupDetail> byId;
        for (const auto& g : records<CFtTaskGroupDetail>(call("queryTaskGroup", b.obj()).params, "content"))
            byId[g.m_nGroupId] = g;
        return byId;
    }

    void operateGroup(int groupId, ETaskOperator op) {
        bson::BSONObjBuilder b;
        b.append("project_name", kProject).append("taskGroupId", groupId).append("op", static_cast<int>(op));
        b.append("user", kUser);
        call("updateTaskGroup", b.obj());
    }

    // Waits until every group is final. A group waiting for this user's decision (restored before
    // its run, handed to the user on line) is accepted, as an operator would; with cancel set,
    // every unfinished group is cancelled once (orders resting at the broker end no other way).
    bool allFinal(const std::vector<int>& ids, bool cancel) {
        std::set<int> cancelled;
        return waitUntil(
            [&] {
                const auto now = groups();
                bool done = true;
                for (int id : ids) {
                    const auto found = now.find(id);
                    if (found == now.end()) return false;
                    const CFtTaskGroupDetail& g = found->second;
                    if (g.m_eStatus > TASK_CANCELLING) continue;
                    done = false;
                    if (g.m_eStatus == TASK_WAITING && g.m_strNextUser == kUser) operateGroup(id, TASK_OP_ACCEPT);
                    else if (cancel && g.m_eStatus == TASK_RUNNING && cancelled.insert(id).second)
                        operateGroup(id, TASK_OP_CANCEL);
                }
                if (!done) std::this_thread::sleep_for(300ms);
                return done;
            },
            kFinalBound);
    }

    std::vector<CFtTaskDetail> tasks() { return records<CFtTaskDetail>(call("queryTask", accountParam(account)).params, "content"); }

    // The paper broker's books of the account, from its state file and the change logs that
    // continue it (a batch's changes are logged before its replies go out).
    BrokerBooks brokerBooks() {
        std::this_thread::sleep_for(800ms);
        BrokerBooks books;
        simbroker::State saved;
        if (simbroker::readSavedState(layout.bin.file("appdata/KrSimBroker/state.bson"), saved) !=
            simbroker::SavedState::Read) {
            ADD_FAILURE() << "no readable state of the paper broker";
            return books;
        }
        bson::BSONObjBuilder builder;
        saved.toBson(builder);
        const bson::BSONObj state = builder.obj();
        for (const auto& a : items(state, "accounts")) {
            if (a["id"].str() != account.m_strAccountID) continue;
            books.orders = records<OrderDetail>(a, "orders");
            books.trades = records<DealDetail>(a, "trades");
            books.positions = records<PositionDetail>(a, "positions");
            books.commission = a["commission"].numberDouble();
        }
        return books;
    }

    // The checks after a kill: each group's traded volume is its tasks' and the broker's fills of
    // their child orders; no child order has two orders at the broker, and every order at the
    // broker is a child order of a task.
    void checkBooks(const std::vector<int>& ids) {
        const BrokerBooks broker = brokerBooks();
        std::map<OrderKey, int> atBroker;
        std::map<std::string, OrderKey> bySysId;
        for (const OrderDetail& o : broker.orders) {
            const OrderKey key{o.FrontID, o.SessionID, std::atoi(o.OrderRef.c_str())};
            ++atBroker[key];
            bySysId[o.OrderSysID] = key;
        }
        std::map<OrderKey, int> filled;
        for (const DealDetail& d : broker.trades) filled[bySysId[d.OrderSysID]] += d.Volume;
        for (const auto& [key, count] : atBroker)
            EXPECT_EQ(count, 1) << "two orders at the broker for order ref " << std::get<2>(key);

        std::set<OrderKey> requested;
        std::map<int, int> byGroup;  // tasks' traded volume per group
        std::map<int, int> brokerByGroup;
        for (const CFtTaskDetail& t : tasks()) {
            byGroup[t.m_nGroupId] += t.m_nBusinessNum;
            for (const CFtTaskRequest& r : t.m_requests) {
                const OrderKey key{r.m_tag.frontId, r.m_tag.sessionId, r.m_tag.orderRef};
                EXPECT_TRUE(requested.insert(key).second) << "two requests of order ref " << r.m_tag.orderRef;
                brokerByGroup[t.m_nGroupId] += filled[key];
            }
        }
        for (const auto& entry : atBroker)
            EXPECT_EQ(requested.count(entry.first), 1u) << "an order at the broker no task sent: ref "
                                                        << std::get<2>(entry.first);
        const auto now = groups();
        for (int id : ids) {
            SCOPED_TRACE("group " + std::to_string(id));
            ASSERT_EQ(now.count(id), 1u);
            EXPECT_EQ(now.at(id).m_nBusinessNum, byGroup[id]);
            EXPECT_EQ(now.at(id).m_nBusinessNum, brokerByGroup[id]);
        }
    }

    // The service's books of the account equal the broker's: orders with their status and traded
    // volume, deals, open volume per instrument and side, and commission.
    void checkBooksEqualBroker() {
        const BrokerBooks broker = brokerBooks();
        std::map<std::string, std::pair<int, int>> brokerOrders, serviceOrders;
        for (const OrderDetail& o : broker.orders) brokerOrders[o.OrderSysID] = {o.OrderStatus, o.VolumeTraded};
        for (const CFtOrderDetail& o : records<CFtOrderDetail>(call("queryOrder", accountParam(account)).params, "content"))
            serviceOrders[o.m_strOrderSysID] = {o.m_nOrderStatus, o.m_nVolumeTraded};
        EXPECT_EQ(serviceOrders, brokerOrders);
        std::set<std::string> brokerDeals, serviceDeals;
        for (const DealDetail& d : broker.trades) brokerDeals.insert(d.TradeID);
        for (const CFtDealDetail& d : records<CFtDealDetail>(call("queryDeal", accountParam(account)).params, "content"))
            serviceDeals.insert(d.m_strTradeID);
        EXPECT_EQ(serviceDeals, brokerDeals);
        std::map<std::string, int> brokerOpen, serviceOpen;
        for (const PositionDetail& p : broker.positions)
            if (p.Volume > 0) brokerOpen[p.InstrumentID] += p.Volume;
        for (const CFtPositionDetail& p :
             records<CFtPositionDetail>(call("queryPositionDetail", accountParam(account)).params, "content"))
            if (p.m_nVolume > 0) serviceOpen[p.m_strInstrumentID] += p.m_nVolume;
        EXPECT_EQ(serviceOpen, brokerOpen);
        const Reply funds = call("queryAccount", accountParam(account));
        const bson::BSONObj detail = funds.params["content"].isABSONObj() ? funds.params["content"].Obj() : bson::BSONObj();
        EXPECT_NEAR(detail["m_dCommission"].numberDouble(), broker.commission, 1e-6);
    }

    // A later order goes through: its group ends done with its lot traded.
    void laterOrderGoesThrough() {
        const int id = createGroup(kFills);
        ASSERT_NE(id, -1);
        ASSERT_TRUE(allFinal({id}, false));
        EXPECT_EQ(groups().at(id).m_eStatus, TASK_FINISHED);
        EXPECT_EQ(groups().at(id).m_nBusinessNum, 1);
    }

    // Every group ends with the status within the bound (resting orders end by a cancel), the books
    // agree, and a later order goes through.
    void endAs(const std::vector<int>& ids, ETaskStatus status) {
        EXPECT_TRUE(allFinal(ids, status == TASK_CANCELLED));
        const auto now = groups();
        for (int id : ids) EXPECT_EQ(now.count(id) ? now.at(id).m_eStatus : TASK_UNKNOWN, status) << id;
        checkBooks(ids);
        laterOrderGoesThrough();
    }

    std::vector<int> inFlight(const Instrument& in) {
        std::vector<int> ids;
        for (int i = 0; i < kGroups; ++i) {
            const int id = createGroup(in);
            if (id != -1) ids.push_back(id);
        }
        EXPECT_EQ(ids.size(), static_cast<size_t>(kGroups));
        return ids;
    }

    // Waits until every task of the groups passes the test.
    bool tasksOf(const std::vector<int>& ids, const std::function<bool(const CFtTaskDetail&)>& test) {
        return waitUntil(
            [&] {
                size_t passed = 0;
                for (const CFtTaskDetail& t : tasks())
                    if (std::find(ids.begin(), ids.end(), t.m_nGroupId) != ids.end() && test(t)) ++passed;
                return passed == ids.size();
            },
            20s);
    }
    // Waits until the groups' orders rest at the broker (the service's books hold them queueing).
    bool resting(const std::vector<int>& ids) {
        return waitUntil(
            [&] {
                std::set<OrderKey> queueing;
                for (const CFtOrderDetail& o :
                     records<CFtOrderDetail>(call("queryOrder", accountParam(account)).params, "content"))
                    if (o.m_nOrderStatus == '3')
                        queueing.insert({o.m_nFrontID, o.m_nSessionID, std::atoi(o.m_strOrderRef.c_str())});
                size_t at = 0;
                for (const CFtTaskDetail& t : tasks()) {
                    if (std::find(ids.begin(), ids.end(), t.m_nGroupId) == ids.end()) continue;
                    for (const CFtTaskRequest& r : t.m_requests)
                        if (queueing.count({r.m_tag.frontId, r.m_tag.sessionId, r.m_tag.orderRef})) ++at;
                }
                return at == ids.size();
            },
            20s);
    }

    sampletest::SampleLayout layout;
    std::unique_ptr<krtest::ProgramRun> daemon;
    std::unique_ptr<krtest::Child> probe;
    std::unique_ptr<ClientSession> client;
    std::map<std::string, int64_t> quotes;  // instrument -> stream of its quotes
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    uint16_t service = 0;
    std::string daemonAddress;
    scripted::Scenario scenario;
    CAccountInfo& account = scenario.account;
};

// One system for the whole table: the rows run one after the other on the same books.
TEST_F(RestartSystem, EveryAcknowledgedGroupEndsAfterAKill) {
    ASSERT_FALSE(HasFatalFailure());
    laterOrderGoesThrough();

    {
        // Two kill points at one kill: groups whose orders filled, groups whose orders rest.
        SCOPED_TRACE("service killed after the fills, and with orders at the broker before their fill");
        stage("service killed after the fills, and with orders at the broker before their fill");
        const std::vector<int> filled = inFlight(kFills);
        ASSERT_TRUE(tasksOf(filled, [](const CFtTaskDetail& t) { return t.m_nBusinessNum == 1; }));
        const std::vector<int> rest = inFlight(kRests);
        ASSERT_TRUE(resting(rest));
        killAndAwaitRestart("KrService");
        signIn();
        endAs(filled, TASK_FINISHED);
        // Resting orders end only by a cancel: the restored tasks must reach them at the broker.
        endAs(rest, TASK_CANCELLED);
    }
    {
        SCOPED_TRACE("service killed before the orders reached the broker");
        stage("service killed before the orders reached the broker");
        // The broker host stops reading: the orders stay in its socket buffer, lost with it.
        const int broker = pidOf("KrBroker");
        ASSERT_NE(broker, 0);
        ASSERT_EQ(0, ::kill(broker, SIGSTOP));
        const std::vector<int> ids = inFlight(kFills);
        stage("groups acknowledged");
        // Stored as sent: the send follows the store at once.
        ASSERT_TRUE(tasksOf(ids, [](const CFtTaskDetail& t) { return !t.m_requests.empty(); }));
        stage("child orders stored");
        std::this_thread::sleep_for(200ms);
        killAndAwaitRestart("KrService");
        killAndAwaitRestart("KrBroker");
        ASSERT_TRUE(waitUntil([&] { return logHas("logs/KrBroker_0.log", "init broker server listen"); }, 20s));
        signIn();
        endAs(ids, TASK_FINISHED);
    }
    {
        SCOPED_TRACE("broker host killed with the orders at the broker");
        stage("broker host killed with the orders at the broker");
        const std::vector<int> ids = inFlight(kRests);
        ASSERT_TRUE(resting(ids));
        std::this_thread::sleep_for(1s);  // and in the broker's state file
        const size_t mark = client->pushMark();
        killAndAwaitRestart("KrBroker");
        // The trader client logs in again by itself.
        ASSERT_TRUE(loggedInSince(mark, 60s));
        checkBooksEqualBroker();
        endAs(ids, TASK_CANCELLED);
    }
    stage("done");
    if (client) client->close();
}

}  // namespace
