// Order tasks against a hand-written order loop on the same logged-in client and books, the fake
// broker host filling every order at once:
// - throughput: 50 running tasks (one lot per child order, 200 lots, 1 ms between orders) on 50
//   instruments, against a loop that per child order prices, takes the next order reference,
//   writes the same order tag and task store record, sends once the record is on disk, and sends
//   an instrument's next order once its fill is booked;
// - latency: from a quote sent by the quoter to the "order" at the host, for an idle running task
//   and for the loop's quote callback.
// Prints its figures, the store writes per child order, and the ratio lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "FakeBrokerHost.h"
#include "FakeQuoter.h"
#include "LiveClient.h"
#include "OrderKit.h"
#include "TempDir.h"
#include "TraderClient/QuoterClientManager.h"
#include "TraderTestAccess.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"
#include "core/ExchangeProductCenter.h"
#include "records/OrderKeys.h"
#include "records/OrderRules.h"
#include "store/PersistService.h"
#include "tasks/Task.h"

using namespace zaduviriv;
using namespace std::chrono_literals;
using Access = TraderTestAccess;
using Clock = std::chrono::steady_clock;
using benchclient::onClient;

namespace {

constexpr int kPlatform = 5;
constexpr int kInstruments = 50;
// Lots per task; the first argument sets another number.
int kLots = 200;
constexpr const char* kDay = "20260105";

std::string instrumentId(int i) { return "rb" + std::to_string(2400 + i); }

// The host fills every order in full at once: the order push (all traded) and its trade.
void fill(brokertest::FakeBrokerHost& host, const brokertest::Request& request) {
    if (request.func != "order") return;
    const bson::BSONObj& c = request.content;
    const int ref = c["OrderRef"].numberInt();
    const int volume = static_cast<int>(c["Volume"].numberDouble());
    OrderDetail o;
    o.InstrumentID = c["InstrumentID"].str();
    o.ExchangeID = "SHFE";
    o.FrontID = 1;
    o.SessionID = 2;
    o.OrderRef = std::to_string(ref);
    o.RequestID = ref;
    o.OrderSysID = "sys" + std::to_string(ref);
    o.UserProductInfo = "lmqv_pc";
    o.Direction = c["Direction"].numberInt();
    o.CombOffsetFlag = std::string(1, static_cast<char>(c["OffsetFlag"].numberInt()));
    o.CombHedgeFlag = std::string(1, static_cast<char>(c["HedgeFlag"].numberInt()));
    o.LimitPrice = c["Price"].numberDouble();
    o.VolumeTotalOriginal = volume;
    o.VolumeTraded = volume;
    o.VolumeTotal = 0;
    o.OrderStatus = '0';
    o.OrderSubmitStatus = '3';
    o.TradingDay = kDay;
    bson::BSONObjBuilder ob;
    o.toBson(ob);
    host.push(1, ob.obj());
    DealDetail d;
    d.InstrumentID = o.InstrumentID;
    d.ExchangeID = "SHFE";
    d.TradeID = "t" + std::to_string(ref);
    d.OrderSysID = o.OrderSysID;
    d.OrderRef = o.OrderRef;
    d.Direction = o.Direction;
    d.OffsetFlag = c["OffsetFlag"].numberInt();
    d.HedgeFlag = c["HedgeFlag"].numberInt();
    d.Price = o.LimitPrice;
    d.Volume = volume;
    d.TradeDate = kDay;
    d.TradingDay = kDay;
    d.SettlementID = 1;
    bson::BSONObjBuilder db;
    d.toBson(db);
    host.push(2, db.obj());
}

CFtPlaceOrderParam param(int instrument, double total, double interval, double floatPrice) {
    CFtPlaceOrderParam p =
        orderkit::rbOrder(instrumentId(instrument), OPT_OPEN_LONG, 100, ORDER_SINGLE_LOTS, PRICE_LAST, 1, total);
    p.m_dFloatPrice = floatPrice;
    p.m_dSingleFloat = 0;
    p.m_dOrderInterval = interval;
    p.m_dCancelInterval = utils::kUnsetDouble;
    p.m_dFirstRate = 0;
    p.m_dFirstCancelInterval = utils::kUnsetDouble;
    return p;
}

CFtPriceData quote(int instrument, double last) {
    CFtPriceData q;
    q.InstrumentID = instrumentId(instrument);
    q.ExchangeID = "SHFE";
    q.LastPrice = last;
    q.UpperLimitPrice = 1000;
    q.LowerLimitPrice = 1;
    return q;
}

bson::BSONObj quoteContent(double last) {
    bson::BSONObjBuilder b;
    b.append("LastPrice", last);
    b.append("UpperLimitPrice", 1000.0);
    b.append("LowerLimitPrice", 1.0);
    return b.obj();
}

// A logged-in client on its own host, with sub-account "s1" whose sponsor "U" is on line.
struct Bench {
    brokertest::FakeBrokerHost host{[] {
        brokertest::FakeBrokerHost::Options o;
        o.record = false;
        o.threads = 1;
        o.afterAnswer = [](brokertest::FakeBrokerHost& h, const brokertest::Request& r) {
            Bench::onHostRequest(r);
            fill(h, r);
        };
        return o;
    }()};
    std::shared_ptr<CTraderClient> client;
    std::shared_ptr<CTraderSubAccount> book;
    // Every task signal goes with one write of the book's task record.
    long taskSignals = 0;

    // "order" arrivals at the host for the latency samples.
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_cv;
    static inline std::vector<std::pair<std::string, Clock::time_point>> s_orders;
    static inline bool s_watch = false;

    static void onHostRequest(const brokertest::Request& r) {
        if (r.func != "order") return;
        std::lock_guard<std::mutex> lock(s_mutex);
        if (!s_watch) return;
        s_orders.emplace_back(r.content["InstrumentID"].str(), Clock::now());
        s_cv.notify_all();
    }

    explicit Bench(const std::string& accountId) {
        CAccountInfo a;
        a.m_nPlatformID = kPlatform;
        a.m_nBrokerID = 9999;
        a.m_nAccountType = 0;
        a.m_strAccountID = accountId;
        a.m_strAccountName = "main";
        client = benchclient::loggedInClient(a, host.address(), "u1", kDay);
        Access::subscribe(client);
        host.waitForSubscriptions(1);
        onClient(client, [&] {
            CFtAccountConfig config;
            config.m_strSubAccountID = "s1";
            config.m_strAlias = "alias1";
            book = Access::makeBook(client, config);
            book->load();
            for (auto& entry : Access::books(client)) {
                entry.second->getAccountDetail()->m_dPreBalance = 1e12;
                entry.second->updateAccountDetail();
            }
            book->setUserOnline("U", true);
            for (int i = 0; i < kInstruments; ++i) book->getInstrumentRef(instrumentId(i));
            client->sigTaskDetail.connect([this](std::shared_ptr<CFtTaskDetail>) { ++taskSignals; });
        });
    }

    ~Bench() {
        book.reset();
        client->shutdown();
    }

    std::shared_ptr<Task> runTask(const CFtPlaceOrderParam& p) {
        return onClient(client, [&] {
            auto detail = client->createOrderTask(p, "s1");
            detail->m_strSponsor = "U";
            CFtTaskOpRecord run;
            run.m_eOperator = TASK_OP_RUN;
            run.m_strUser = "U";
            book->updateTask(run, detail->m_nTaskId);
            return book->getInstrumentRef(p.m_strStockCode)->getTasks().at(detail->m_nTaskId);
        });
    }

    // ---- Throughput.

    double taskRate() {
        std::vector<std::shared_ptr<Task>> tasks;
        for (int i = 0; i < kInstruments; ++i) tasks.push_back(runTask(param(i, kLots, 0.001, utils::kUnsetDouble)));
        const auto start = Clock::now();
        onClient(client, [&] {
            for (int i = 0; i < kInstruments; ++i) tasks[i]->onPrice(quote(i, 100));
        });
        for (;;) {
            const bool done = onClient(client, [&] {
                for (const auto& t : tasks)
                    if (t->getTaskDetail()->m_eStatus != TASK_FINISHED) return false;
                return true;
            });
            if (done) break;
            std::this_thread::sleep_for(1ms);
        }
        const std::chrono::duration<double> spent = Clock::now() - start;
        onClient(client, [&] {
            for (const auto& t : tasks) book->removeTask(t->getTaskDetail()->m_nTaskId);
        });
        return kInstruments * kLots / spent.count();
    }

    // The hand-written loop: one record per instrument with its requests, written like a task's.
    struct Loop {
        std::shared_ptr<CFtTaskDetail> detail;
        PriceSnapshot quote;
        int sent = 0;
        int filled = 0;
    };

    void loopSend(Loop& l) {
        const CFtPlaceOrderParam& p = l.detail->m_param;
        CFtTaskRequest r;
        r.m_strInstrument = p.m_strStockCode;
        r.m_tag.frontId = client->getFrontID();
        r.m_tag.sessionId = client->getSessionID();
        r.m_tag.orderRef = client->nextOrderRef();
        r.m_price = calcTaskOrderPrice(p, l.quote);
        r.m_nDirection = '0';
        r.m_nOffsetFlag = '0';
        r.m_nHedgeFlag = p.m_nHedgeFlag;
        r.m_num = 1;
        r.m_cancelInterval = p.m_dCancelInterval;
        r.m_startTime = static_cast<int>(client->nowSeconds());
        l.detail->m_requests.push_back(r);
        book->addOrderTag(r.m_tag);
        // Marked like a task's change: the save writes the record's changed task, as a task's does.
        book->markTaskChanged(l.detail.get());
        book->saveTasks();
        ++l.sent;
        // Like a task's order: it leaves once the record holding its request is on disk.
        CPersistService::instance()->awaitDurable(STORE_TRADE_DATA);
        client->orderAsync(r.m_strInstrument, r.m_nOffsetFlag, r.m_nHedgeFlag, r.m_nDirection, r.m_price, 1.0, '2',
                           r.m_tag.orderRef, [](int, const bson::BSONObj&) {});
    }

    double loopRate() {
        std::map<std::string, Loop> loops;
        std::atomic<int> finished{0};
        boost::signals2::scoped_connection connection;
        onClient(client, [&] {
            // Records of waiting tasks in the book, so its task writes carry what the tasks' do.
            for (int i = 0; i < kInstruments; ++i)
                loops[instrumentId(i)].detail = client->createOrderTask(param(i, kLots, 0, utils::kUnsetDouble), "s1");
            // A fill is booked when the book's deal signal fires.
            connection = client->sigDealDetail.connect([&](std::shared_ptr<CFtDealDetail> deal) {
                // The main account books every trade too: the sub-account's booking counts.
                if (deal->m_accountInfo.m_strSubAccount != "s1") return;
                auto it = loops.find(deal->m_strInstrumentID);
                if (it == loops.end()) return;
                Loop& l = it->second;
                if (++l.filled == kLots) ++finished;
                else if (l.sent < kLots) loopSend(l);
            });
        });
        const auto start = Clock::now();
        onClient(client, [&] {
            for (int i = 0; i < kInstruments; ++i) {
                Loop& l = loops[instrumentId(i)];
                l.quote = std::make_shared<const CFtPriceData>(quote(i, 100));
                loopSend(l);
            }
        });
        while (finished.load() < kInstruments) std::this_thread::sleep_for(1ms);
        const std::chrono::duration<double> spent = Clock::now() - start;
        onClient(client, [&] {
            connection.disconnect();
            for (const auto& entry : loops) book->removeTask(entry.second.detail->m_nTaskId);
        });
        return kInstruments * kLots / spent.count();
    }

    // ---- Latency: a quote from the quoter to the "order" at the host.

    static Clock::duration waitOrder(const std::string& instrument, Clock::time_point sentAt) {
        std::unique_lock<std::mutex> lock(s_mutex);
        for (;;) {
            for (const auto& [id, at] : s_orders)
                if (id == instrument && at >= sentAt) return at - sentAt;
            s_cv.wait_for(lock, 10ms);
        }
    }

    static Clock::duration median(std::vector<Clock::duration> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    Clock::duration taskLatency(fakes::FakeQuoter& quoter, int first) {
        std::vector<Clock::duration> samples;
        for (int i = first; i < first + kInstruments / 2; ++i) {
            const std::string id = instrumentId(i);
            // Idle: running, its price band refuses the quote it has.
            auto task = runTask(param(i, 1, 0.001, 1));
            quoter.waitFor("subscribeByCount", 1);
            while (!quoter.subscription(id)) std::this_thread::sleep_for(1ms);
            quoter.streamQuote(quoter.subscription(id)->seq, id, quoteContent(500));
            while (onClient(client, [&] { return task->getTaskDetail()->m_strMsg.find("500.00") == std::string::npos; }))
                std::this_thread::sleep_for(1ms);
            {
                std::lock_guard<std::mutex> lock(s_mutex);
                s_watch = true;
            }
            const auto sentAt = Clock::now();
            quoter.streamQuote(quoter.subscription(id)->seq, id, quoteContent(100));
            samples.push_back(waitOrder(id, sentAt));
        }
        return median(samples);
    }

    Clock::duration loopLatency(fakes::FakeQuoter& quoter, int first) {
        std::vector<Clock::duration> samples;
        for (int i = first; i < first + kInstruments / 2; ++i) {
            const std::string id = instrumentId(i);
            auto loop = std::make_shared<Loop>();
            loop->detail = std::make_shared<CFtTaskDetail>();
            loop->detail->m_param = param(i, 1, 0, utils::kUnsetDouble);
            std::shared_ptr<CFtQuoteRequest> handle = onClient(client, [&] {
                return client->subscribeQuote(
                    [this, loop](const CFtPriceData& q) {
                        if (q.LastPrice != 100 || loop->sent) return;
                        loop->quote = std::make_shared<const CFtPriceData>(q);
                        loopSend(*loop);
                    },
                    kPlatform, "SHFE", id);
            });
            while (!quoter.subscription(id)) std::this_thread::sleep_for(1ms);
            quoter.streamQuote(quoter.subscription(id)->seq, id, quoteContent(500));
            std::this_thread::sleep_for(5ms);
            const auto sentAt = Clock::now();
            quoter.streamQuote(quoter.subscription(id)->seq, id, quoteContent(100));
            samples.push_back(waitOrder(id, sentAt));
            onClient(client, [&] { handle.reset(); });
        }
        return median(samples);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) kLots = std::max(1, std::atoi(argv[1]));
    krtest::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    CPersistService::instance()->init();
    std::vector<InstrumentDetail> list;
    for (int i = 0; i < kInstruments; ++i) {
        InstrumentDetail d;
        d.InstrumentID = instrumentId(i);
        d.ProductID = "rb";
        d.ExchangeID = "SHFE";
        d.ExpireDate = "20991231";
        d.VolumeMultiple = 10;
        d.MaxLimitOrderVolume = 500;
        d.MinLimitOrderVolume = 1;
        list.push_back(d);
    }
    CFtExchangeProductCenter::instance()->getOrCreatePlatformProduct(kPlatform)->setInstrumentList(list);
    fakes::FakeQuoter& quoter = *fakes::useFakeQuoters({kPlatform}).at(kPlatform);
    quoter.waitFor("subscribeStatus", 1);
    quoter.pushStatus(false);
    while (CQuoterClientManager::instance()->getClient(kPlatform)->isAllDown()) std::this_thread::sleep_for(1ms);

    double taskRate = 0, loopRate = 0, writesPerOrder = 0;
    Clock::duration taskP50{}, loopP50{};
    {
        Bench bench("bench1");
        const long signalsBefore = onClient(bench.client, [&] { return bench.taskSignals; });
        taskRate = bench.taskRate();
        std::fprintf(stderr, "tasks done\n");
        // Per child order the order tag and the task record are written (a sub-account's save and
        // saveTasks); every task signal besides goes with one more write of the task record.
        const long signals = onClient(bench.client, [&] { return bench.taskSignals; }) - signalsBefore;
        writesPerOrder = 2.0 + double(signals) / (kInstruments * kLots);
        loopRate = bench.loopRate();
        std::fprintf(stderr, "hand loop done\n");
    }
    {
        // A fresh client each: the instruments' books start empty.
        Bench bench("bench2");
        taskP50 = bench.taskLatency(quoter, 0);
        loopP50 = bench.loopLatency(quoter, kInstruments / 2);
    }
    const auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    std::printf("task child orders: %.0f/s, hand loop: %.0f/s (%d tasks x %d lots)\n", taskRate, loopRate,
                kInstruments, kLots);
    std::printf("store writes per child order (tasks): %.2f\n", writesPerOrder);
    std::printf("quote to order p50: idle task %.1f us, hand loop %.1f us\n", us(taskP50), us(loopP50));
    std::printf("ratio throughput_task_child_orders %.3f\n", taskRate / loopRate);
    std::printf("ratio latency_quote_to_order_p50 %.3f\n", us(taskP50) / us(loopP50));
    return 0;
}
