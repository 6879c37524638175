// Internal to tests/tasks/: order tasks of sub-account "s1" of a logged-in trader client on the
// fake broker host, with the process's quote client on a fake quoter, a temporary store and short
// task timings; builders of broker orders and trades for what the host received, and readers of
// the task's state on the client's thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "FakeBrokerHost.h"
#include "FakeQuoter.h"
#include "LinkTimings.h"
#include "OrderKit.h"
#include "StoreTestUtil.h"
#include "TraderClient/QuoterClientManager.h"
#include "TraderClient/TraderInitData.h"
#include "TraderTestAccess.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"
#include "core/ExchangeProductCenter.h"
#include "records/OrderRules.h"
#include "records/TaskRecords.h"
#include "tasks/Order.h"
#include "tasks/Task.h"
#include "utils/TimeUtils.h"

namespace tasktest {

using namespace std::chrono_literals;
using namespace zaduviriv;
using Access = TraderTestAccess;
using ClientPtr = std::shared_ptr<CTraderClient>;

constexpr int kPlatform = 7;
constexpr const char* kInstrument = "rb2405";
constexpr const char* kDay = "20260105";
constexpr const char* kSponsor = "U";
constexpr int kFront = 1;
constexpr int kSession = 2;
constexpr auto kRetry = 100ms;

// The store in a temporary folder, the platform's instrument and its fake quoter, once per binary.
class Environment : public storetest::PersistEnvironment {
public:
    void SetUp() override {
        PersistEnvironment::SetUp();
        InstrumentDetail d;
        d.InstrumentID = kInstrument;
        d.ProductID = "rb";
        d.ExchangeID = "SHFE";
        d.ExpireDate = "20991231";
        d.VolumeMultiple = 10;
        d.PriceTick = 1;
        d.MaxLimitOrderVolume = 500;
        d.MinLimitOrderVolume = 1;
        CFtExchangeProductCenter::instance()->getOrCreatePlatformProduct(kPlatform)->setInstrumentList({d});
        // The quote client counts as down until its quoter says otherwise.
        fakes::FakeQuoter& quoter = *fakes::useFakeQuoters({kPlatform}).at(kPlatform);
        ASSERT_TRUE(quoter.waitFor("subscribeStatus", 1));
        ASSERT_TRUE(quoter.pushStatus(false));
        ASSERT_TRUE(nettest::waitUntil([] { return !CQuoterClientManager::instance()->getClient(kPlatform)->isAllDown(); }));
    }
};

inline ::testing::Environment* const s_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// An order of the task's parameters: open long at the last price, one lot of one, 50 ms between
// orders, no cancel or first-cancel interval, no price band.
inline CFtPlaceOrderParam param(EFutureOrderType type = ORDER_SINGLE_LOTS, double total = 1, double single = 1) {
    CFtPlaceOrderParam p = orderkit::rbOrder(kInstrument, OPT_OPEN_LONG, 100, type, PRICE_LAST, single, total);
    p.m_dFloatPrice = utils::kUnsetDouble;
    p.m_dSingleFloat = 0;
    p.m_dOrderInterval = 0.05;
    p.m_dCancelInterval = utils::kUnsetDouble;
    p.m_dFirstRate = 0;
    p.m_dFirstCancelInterval = utils::kUnsetDouble;
    return p;
}

inline CFtPriceData quote(double last) {
    CFtPriceData q;
    q.InstrumentID = kInstrument;
    q.ExchangeID = "SHFE";
    q.LastPrice = last;
    q.UpperLimitPrice = 200;
    q.LowerLimitPrice = 50;
    return q;
}

inline CFtTaskOpRecord op(ETaskOperator what, const std::string& user = "", const std::string& reason = "") {
    CFtTaskOpRecord r;
    r.m_nOpId = 1;
    r.m_eOperator = what;
    r.m_nTimeTag = 0;
    r.m_strUser = user;
    r.m_strReason = reason;
    return r;
}

// A request the task sent earlier: front 1, session 2, the order ref, one lot bought at 100.
inline CFtTaskRequest sentRequest(int orderRef, int volume = 1, double cancelInterval = utils::kUnsetDouble,
                                  int startTime = static_cast<int>(utils::nowSeconds())) {
    CFtTaskRequest r;
    r.m_strInstrument = kInstrument;
    r.m_tag.frontId = kFront;
    r.m_tag.sessionId = kSession;
    r.m_tag.orderRef = orderRef;
    r.m_tag.requestId = 0;
    r.m_price = 100;
    r.m_nDirection = '0';
    r.m_nOffsetFlag = '0';
    r.m_nHedgeFlag = '1';
    r.m_num = volume;
    r.m_cancelInterval = cancelInterval;
    r.m_startTime = startTime;
    return r;
}

// The broker's order for the request: order sys id "sys<ref>" (none when sysId is false),
// status '3' (queueing) unless given.
inline OrderDetail brokerOrder(const CFtTaskRequest& r, int traded = 0, int status = '3', bool sysId = true) {
    OrderDetail o;
    o.InstrumentID = r.m_strInstrument;
    o.ExchangeID = "SHFE";
    o.FrontID = r.m_tag.frontId;
    o.SessionID = r.m_tag.sessionId;
    o.OrderRef = std::to_string(r.m_tag.orderRef);
    o.RequestID = r.m_tag.orderRef;
    o.OrderSysID = sysId ? "sys" + std::to_string(r.m_tag.orderRef) : "";
    o.UserProductInfo = "lmqv_pc";
    o.Direction = r.m_nDirection;
    o.CombOffsetFlag = std::string(1, static_cast<char>(r.m_nOffsetFlag));
    o.CombHedgeFlag = std::string(1, static_cast<char>(r.m_nHedgeFlag));
    o.LimitPrice = r.m_price;
    o.VolumeTotalOriginal = r.m_num;
    o.VolumeTraded = traded;
    o.VolumeTotal = r.m_num - traded;
    o.OrderStatus = status;
    o.OrderSubmitStatus = '3';
    o.TradingDay = kDay;
    return o;
}

inline DealDetail brokerTrade(const CFtTaskRequest& r, int volume, const std::string& tradeId) {
    DealDetail d;
    d.InstrumentID = r.m_strInstrument;
    d.ExchangeID = "SHFE";
    d.TradeID = tradeId;
    d.OrderSysID = "sys" + std::to_string(r.m_tag.orderRef);
    d.OrderRef = std::to_string(r.m_tag.orderRef);
    d.Direction = r.m_nDirection;
    d.OffsetFlag = r.m_nOffsetFlag;
    d.HedgeFlag = r.m_nHedgeFlag;
    d.Price = r.m_price;
    d.Volume = volume;
    d.TradeDate = kDay;
    d.TradingDay = kDay;
    d.SettlementID = 1;
    return d;
}

// The request of an "order" the host received (its content), as the task wrote it.
inline CFtTaskRequest requestOf(const brokertest::Request& sent) {
    CFtTaskRequest r = sentRequest(sent.content["OrderRef"].numberInt());
    r.m_nDirection = sent.content["Direction"].numberInt();
    r.m_nOffsetFlag = sent.content["OffsetFlag"].numberInt();
    r.m_nHedgeFlag = sent.content["HedgeFlag"].numberInt();
    r.m_price = sent.content["Price"].numberDouble();
    r.m_num = static_cast<int>(sent.content["Volume"].numberDouble());
    return r;
}

template <class Record>
bson::BSONObj pushDoc(int type, const Record& record) {
    bson::BSONObjBuilder b;
    b.append("push_type", type);
    record.toBson(b);
    return b.obj();
}

inline CTraderClientTimings fastTimings() {
    CTraderClientTimings t;
    t.link.reconnect = 50ms;
    t.link.client = rpctest::fastTimings();
    t.task.cancelRetry = kRetry;
    return t;
}

// A logged-in, initialised client of user "u1" on the fake host with sub-account "s1" (sponsor
// "U" on line), funds on both books; each test its own account, so its store keys are its own.
class TaskTest : public ::testing::Test {
protected:
    void SetUp() override { client = makeClient(); }
    void TearDown() override { release(client); }

    ClientPtr makeClient(const std::string& accountId = "", const CTraderClientTimings& timings = fastTimings()) {
        static std::atomic<int> s_next{1};
        CAccountInfo a;
        a.m_nPlatformID = kPlatform;
        a.m_nBrokerID = 9999;
        a.m_nAccountType = 0;
        a.m_strAccountID = accountId.empty() ? "acc" + std::to_string(s_next++) : accountId;
        a.m_strAccountName = "main";
        auto c = std::make_shared<CTraderClient>(a, host.address(), timings);
        c->setUserName("u1");
        LoginResponse response;
        response.TradingDay = kDay;
        response.FrontID = kFront;
        response.SessionID = kSession;
        Access::setLoginResponse(c, response);
        c->init();
        Access::setLoginResponse(c, response);
        c->startThread();
        c->CRPCClient::connect(nullptr);
        EXPECT_TRUE(nettest::waitUntil([&] { return c->isConnected(); }));
        // The connection's first request fixes its platform at the host.
        bool ok = false;
        int id = 0;
        std::string text;
        LoginResponse reply;
        bson::BSONObj error;
        c->login(kPlatform, 1, 0, a.m_strAccountID, "pw", {"tcp://127.0.0.1:1"}, "", ok, id, text, reply, &error);
        EXPECT_TRUE(ok);
        Access::setReady(c);
        onClient(c, [&] {
            CFtAccountConfig config;
            config.m_strSubAccountID = "s1";
            config.m_strAlias = "alias1";
            auto book = Access::makeBook(c, config);
            book->load();
            book->setUserOnline(kSponsor, true);
            for (auto& entry : Access::books(c)) {
                entry.second->getAccountDetail()->m_dPreBalance = 10000000;
                entry.second->updateAccountDetail();
            }
        });
        return c;
    }

    // The client shut down: its tasks closed and its books let go.
    static void release(ClientPtr& c) {
        if (!c) return;
        c->shutdown();
        c.reset();
    }

    // Runs f under the client lock on the client's thread, as its handlers run.
    template <class F>
    static auto onClient(const ClientPtr& c, F f) -> decltype(f()) {
        auto run = [&] {
            std::lock_guard lock(c->clientLock());
            return f();
        };
        std::packaged_task<decltype(f())()> task(run);
        auto result = task.get_future();
        boost::asio::post(*c->getIoService(), [&task] { task(); });
        return result.get();
    }
    template <class F>
    auto onClient(F f) -> decltype(f()) {
        return onClient(client, f);
    }

    std::shared_ptr<CTraderSubAccount> sub() { return Access::books(client).at("s1"); }
    std::shared_ptr<CTraderInstrumentRef> ref() { return sub()->getInstrumentRef(kInstrument); }

    // A new task of s1 from the client (status 1), sponsored by "U".
    std::shared_ptr<Task> create(const CFtPlaceOrderParam& p) {
        return onClient([&] {
            auto detail = client->createOrderTask(p, "s1");
            if (!detail) return std::shared_ptr<Task>();
            detail->m_strSponsor = kSponsor;
            sub()->markTaskChanged(detail.get());
            return ref()->getTasks().at(detail->m_nTaskId);
        });
    }
    // Created and run by "U".
    std::shared_ptr<Task> running(const CFtPlaceOrderParam& p) {
        auto task = create(p);
        onClient([&] { sub()->updateTask(op(TASK_OP_RUN, kSponsor), task->getTaskDetail()->m_nTaskId); });
        return task;
    }
    // A task of s1 as the store gives it back after a restart, started by its book: its requests,
    // the book's broker orders and trades pushed first.
    std::shared_ptr<Task> restored(const CFtPlaceOrderParam& p, ETaskStatus status,
                                   const std::vector<CFtTaskRequest>& requests,
                                   const std::vector<OrderDetail>& orders = {},
                                   const std::vector<DealDetail>& trades = {}) {
        return onClient([&] {
            for (const auto& o : orders) {
                sub()->addOrderTag(getOrderTag(o));
                push(pushDoc(1, o));
            }
            for (const auto& d : trades) push(pushDoc(2, d));
            auto detail = std::make_shared<CFtTaskDetail>();
            detail->m_param = p;
            detail->m_accountInfo = sub()->getAccountInfo();
            detail->m_nTaskId = 1000 + static_cast<int>(ref()->getTasks().size());
            detail->m_eStatus = status;
            detail->m_strSponsor = kSponsor;
            detail->m_requests = requests;
            detail->m_vOpRecords.push_back(op(TASK_OP_RUN, kSponsor));
            auto task = ref()->createTask(detail);
            ref()->startTask(detail->m_nTaskId);
            return task;
        });
    }

    void push(const bson::BSONObj& doc) { Access::onPush(client, doc); }
    void pushOnClient(const bson::BSONObj& doc) {
        onClient([&] { push(doc); });
    }

    // The record as it stands, copied on the client's thread.
    CFtTaskDetail detail(const std::shared_ptr<Task>& task) {
        return onClient([&] { return *task->getTaskDetail(); });
    }
    size_t working(const std::shared_ptr<Task>& task) {
        return onClient([&] { return Access::workingOrders(*task).size(); });
    }
    std::vector<brokertest::Request> sent(const std::string& func) const {
        std::vector<brokertest::Request> out;
        for (const auto& r : host.requests())
            if (r.func == func) out.push_back(r);
        return out;
    }
    bool waitSent(const std::string& func, size_t n, std::chrono::milliseconds limit = 5s) const {
        return nettest::waitUntil([&] { return sent(func).size() >= n; }, limit);
    }
    std::vector<int> sentVolumes() const {
        std::vector<int> out;
        for (const auto& r : sent("order")) out.push_back(static_cast<int>(r.content["Volume"].numberDouble()));
        return out;
    }
    void price(const std::shared_ptr<Task>& task, double last) {
        onClient([&] { task->onPrice(quote(last)); });
    }

    brokertest::FakeBrokerHost host;
    ClientPtr client;
};

}  // namespace tasktest
