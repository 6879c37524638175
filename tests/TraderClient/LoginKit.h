// Internal to tests/TraderClient/: trader clients that log in at the fake broker host, which
// answers the initialisation's eight queries with a small day (two exchanges, two products of
// three instruments, an order, investor, bank, account, a trade and its position); a main
// account and two sub-accounts; the login's answers and the client's signals captured in order;
// a test clock for the pacing.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BookingKit.h"
#include "FakeBrokerHost.h"
#include "InstrumentTestKit.h"
#include "books/TradeRuler.h"
#include "books/TraderSubAccount.h"

namespace loginkit {

using namespace instrumentkit;
using brokertest::FakeBrokerHost;
using brokertest::Script;
using zaduviriv::LoginParam;
using zaduviriv::LoginResponse;

constexpr const char* kPassword = "pw";
constexpr int kBuy = '0';
constexpr int kHedge = '1';

// The eight queries of an initialisation, in their order.
inline const std::vector<std::string>& initQueries() {
    static const std::vector<std::string> q = {"queryExchange", "queryInstrument",   "queryOrder",    "queryInvestor",
                                               "queryTransferBank", "queryAccount", "queryBusiness", "queryPositionDetail"};
    return q;
}

template <class R>
bson::BSONObj contentList(const std::vector<R>& records) {
    bson::BSONArrayBuilder items;
    for (const R& r : records) {
        bson::BSONObjBuilder item;
        r.toBson(item);
        items.append(item.obj());
    }
    bson::BSONObjBuilder b;
    b.appendArray("content", items.arr());
    return b.obj();
}

template <class R>
bson::BSONObj contentRecord(const R& record) {
    bson::BSONObjBuilder item;
    record.toBson(item);
    bson::BSONObjBuilder b;
    b.append("content", item.obj());
    return b.obj();
}

inline bson::BSONObj loginReply(const std::string& day, const std::string& maxOrderRef = "41") {
    LoginResponse r;
    r.TradingDay = day;
    r.FrontID = 7;
    r.SessionID = 8;
    r.MaxOrderRef = maxOrderRef;
    bson::BSONObjBuilder response;
    r.toBson(response);
    bson::BSONObjBuilder b;
    b.append("success", true);
    b.append("ErrorID", 0);
    b.append("ErrorMsg", "");
    b.append("response", response.obj());
    return b.obj();
}

inline zaduviriv::InstrumentDetail dayInstrument(const std::string& id, const std::string& product,
                                                 const std::string& exchange) {
    zaduviriv::InstrumentDetail i = instrument(id, product, exchange);
    i.VolumeMultiple = 10;
    i.PriceTick = 1;
    i.MaxLimitOrderVolume = 500;
    i.MinLimitOrderVolume = 1;
    return i;
}

inline std::vector<zaduviriv::InstrumentDetail> dayInstruments() {
    return {dayInstrument("rb2501", "rb", "SHFE"), dayInstrument("rb2505", "rb", "SHFE"),
            dayInstrument("rb2510", "rb", "SHFE"),  dayInstrument("m2501", "m", "DCE"),
            dayInstrument("m2505", "m", "DCE"),     dayInstrument("m2509", "m", "DCE")};
}

// A buy-open order of the day, all traded.
inline zaduviriv::OrderDetail dayOrder(const std::string& instrumentId, const std::string& orderSysId, int volume,
                                      int requestId = 1) {
    zaduviriv::OrderDetail order;
    order.InstrumentID = instrumentId;
    order.ExchangeID = "SHFE";
    order.RequestID = requestId;
    order.FrontID = 7;
    order.SessionID = 8;
    order.OrderRef = "42";
    order.OrderSysID = orderSysId;
    order.Direction = kBuy;
    order.CombOffsetFlag = "0";
    order.CombHedgeFlag = "1";
    order.LimitPrice = 3500;
    order.VolumeTotalOriginal = volume;
    order.VolumeTraded = volume;
    order.VolumeTotal = 0;
    order.OrderStatus = '0';
    order.OrderSubmitStatus = '3';
    return order;
}

// A trade of the main account on the day: buy-open of rb2501.
inline zaduviriv::DealDetail dayTrade(const std::string& tradeId, int volume, const std::string& day = kDay) {
    return bookingkit::brokerTrade("rb2501", tradeId, "sys" + tradeId, kBuy, '0', volume, 3500, day, day);
}

inline zaduviriv::PositionDetail dayPosition(const std::string& tradeId, int volume, const std::string& instrumentId = "rb2501",
                                             const std::string& openDate = kDay) {
    return bookingkit::brokerPosition(instrumentId, tradeId, kBuy, volume, openDate, 3500, kDay, 3500);
}

// Scripts every query of the initialisation with the small day; login answers on the day.
inline void scriptDay(FakeBrokerHost& host, const std::string& day = kDay) {
    using namespace zaduviriv;
    host.script("login", Script::reply(loginReply(day)));
    ExchangeDetail shfe, dce;
    shfe.ExchangeID = "SHFE";
    dce.ExchangeID = "DCE";
    host.script("queryExchange", Script::reply(contentList(std::vector<ExchangeDetail>{shfe, dce})));
    host.script("queryInstrument", Script::reply(contentList(dayInstruments())));
    host.script("queryOrder", Script::reply(contentList(std::vector<OrderDetail>{dayOrder("rb2501", "sysT1", 3)})));
    InverstorDetail investor;
    investor.InvestorID = "8001";
    investor.InvestorName = "investor";
    host.script("queryInvestor", Script::reply(contentRecord(investor)));
    BankDetail bank;
    bank.BankID = "1";
    bank.BankName = "bank1";
    host.script("queryTransferBank", Script::reply(contentList(std::vector<BankDetail>{bank})));
    AccountDetail funds;
    funds.PreBalance = funds.Balance = 100000;
    funds.Available = 90000;
    funds.TradingDay = day;
    host.script("queryAccount", Script::reply(contentRecord(funds)));
    host.script("queryBusiness", Script::reply(contentList(std::vector<DealDetail>{dayTrade("T1", 3, day)})));
    host.script("queryPositionDetail", Script::reply(contentList(std::vector<PositionDetail>{dayPosition("T1", 3)})));
}

// A clock that moves only when the test moves it.
struct TestClock {
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1.7e9);
    void advance(double seconds) const { now->store(now->load() + seconds); }
    std::function<double()> fn() const {
        auto n = now;
        return [n] { return n->load(); };
    }
};

// Fast timings: no pacing wait unless a test asks for one; a long login deadline unless a test
// shortens it.
inline zaduviriv::CTraderClientTimings loginTimings(const TestClock& clock) {
    zaduviriv::CTraderClientTimings t = fastRates();
    t.loginDeadline = 5s;
    t.relogin = 100ms;
    t.pacingThreshold = 0ms;
    t.pacingUnit = 1ms;
    t.clock = clock.fn();
    return t;
}

inline LoginParam loginParam(int platform, const std::string& password = kPassword,
                             std::vector<std::string> addresses = {"tcp://127.0.0.1:1"}) {
    LoginParam p;
    p.platformId = platform;
    p.brokerId = 1;
    p.accountType = 0;
    p.userName = "8001";
    p.password = password;
    p.addresses = std::move(addresses);
    return p;
}

inline zaduviriv::CFtAccountConfig subConfig(const std::string& id, bool enabled = true) {
    zaduviriv::CFtAccountConfig c;
    c.m_strSubAccountID = id;
    c.m_strAlias = "alias-" + id;
    c.m_bEnable = enabled;
    return c;
}

// What a test watches: login answers and the client's signals, as text lines in firing order.
class Recorder {
public:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // The lines that start with the prefix.
    std::vector<std::string> with(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
        return out;
    }
    bool waitFor(const std::string& line, std::chrono::milliseconds limit = 10s) const {
        return nettest::waitUntil(
            [&] {
                for (const auto& l : lines())
                    if (l == line) return true;
                return false;
            },
            limit);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    // A login callback that records "answer <flag> <status> <text>".
    CTraderClient::LoginCallback answer() {
        return [this](bool flag, int status, const std::string& text, const LoginResponse&) {
            add("answer " + std::to_string(flag) + " " + std::to_string(status) + " " + text);
        };
    }
    // "status <account> <code> <text>", "init <account>", "message <account> <text>",
    // "day <account> <day>", "enabled <account> <flag>".
    void watch(CTraderClient& client) {
        client.sigLoginStatus.connect([this](const CAccountInfo& a, int code, const std::string& text) {
            add("status " + a.getAccountName() + " " + std::to_string(code) + " " + text);
        });
        client.sigInitCompleted.connect([this](const CAccountInfo& a) { add("init " + a.getAccountName()); });
        client.sigMessage.connect(
            [this](const CAccountInfo& a, const std::string& text) { add("message " + a.getAccountName() + " " + text); });
        client.sigTradeDateChanged.connect(
            [this](const CAccountInfo& a, const std::string& day) { add("day " + a.getAccountName() + " " + day); });
        client.sigAccountEnabled.connect(
            [this](const CAccountInfo& a, bool on) { add("enabled " + a.getAccountName() + " " + std::to_string(on)); });
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The functions the host received, in order, "subscribe" left out.
inline std::vector<std::string> funcs(const FakeBrokerHost& host) {
    std::vector<std::string> out;
    for (const auto& r : host.requests())
        if (r.func != "subscribe") out.push_back(r.func);
    return out;
}

inline size_t countOf(const FakeBrokerHost& host, const std::string& func) {
    size_t n = 0;
    for (const auto& r : host.requests()) n += r.func == func;
    return n;
}

inline bool waitForCount(const FakeBrokerHost& host, const std::string& func, size_t n,
                         std::chrono::milliseconds limit = 10s) {
    return nettest::waitUntil([&] { return countOf(host, func) >= n; }, limit);
}

// The books and the instrument books hold the client: let them go before the client. Each book
// keeps an empty ruler, as the client's own release leaves it: a step of the initialisation that
// its timer runs after this still finds one.
inline void release(ClientPtr& client) {
    if (!client) return;
    onClient(client, [&] {
        for (auto& entry : Access::books(client)) {
            Access::instrumentRefs(*entry.second).clear();
            Access::ruler(*entry.second) = std::make_shared<zaduviriv::CTradeRuler>();
        }
    });
    finish(client);
}

// A live client of the fake host with a main account and sub-accounts s1, s2, its signals
// recorded, its thread started (not connected).
class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform = newPlatform();
        feedCenter(platform, dayInstruments());
        scriptDay(host);
    }
    void TearDown() override { release(client); }

    ClientPtr makeLive(const std::string& storedDay = kDay,
                       zaduviriv::CTraderClientTimings timings = zaduviriv::CTraderClientTimings()) {
        if (!timings.clock) timings = loginTimings(clock);
        client = makeClient(platform, storedDay, host.address(), timings);
        client->addSubAccount(subConfig("s1"));
        client->addSubAccount(subConfig("s2"));
        recorder.watch(*client);
        client->startThread();
        return client;
    }

    // Logs in and waits for the initialisation's "成功" of the last book.
    void loginReady() {
        client->login(loginParam(platform), recorder.answer());
        ASSERT_TRUE(recorder.waitFor("status s2 0 成功")) << ::testing::PrintToString(recorder.lines());
    }

    int platform = 0;
    FakeBrokerHost host;
    TestClock clock;
    Recorder recorder;
    ClientPtr client;
};

}  // namespace loginkit
