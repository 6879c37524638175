// The simulated front and the API's networked back end, together on loopback: logins,
// subscriptions and ticks end to end, the tick sources, and how connection losses are reported.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "FrontServer.h"
#include "NetTestUtil.h"
#include "RpcTestUtil.h"
#include "mdapi/DepthFields.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' own count of live heap bytes (their allocator stands in for malloc's).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace std::chrono_literals;
using simmd::Tick;

simmd::FrontConfig sampleConfig() {
    simmd::FrontConfig c;
    c.accounts = {{"9999", "a1", "pw1"}, {"9999", "a2", "pw2"}};
    c.instruments = {{"rb2501", "SHFE", 3500, 1}, {"IF2406", "CFFEX", 3600, 0.2}};
    c.tradingDay = "20240105";
    c.seed = 7;
    return c;
}

// A source that never ticks: the tests publish by hand.
class NoTicks : public simmd::TickSource {
public:
    bool next(std::vector<Tick>&, std::chrono::milliseconds&) override { return false; }
};

// Every callback of one API object as a line, ticks as documents.
class Spi : public CThostFtdcMdSpi {
public:
    void OnFrontConnected() override { add("connected"); }
    void OnFrontDisconnected(int reason) override { add("disconnected " + std::to_string(reason)); }
    void OnRspUserLogin(CThostFtdcRspUserLoginField*, CThostFtdcRspInfoField* info, int, bool last) override {
        add("login " + std::to_string(info->ErrorID) + (info->ErrorMsg[0] ? " text" : "") + (last ? " last" : ""));
    }
    void OnRspSubMarketData(CThostFtdcSpecificInstrumentField* in, CThostFtdcRspInfoField* info, int, bool) override {
        add("sub " + std::string(in->InstrumentID) + " " + std::to_string(info->ErrorID));
    }
    void OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* in, CThostFtdcRspInfoField* info, int,
                              bool) override {
        add("unsub " + std::string(in->InstrumentID) + " " + std::to_string(info->ErrorID));
    }
    void OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* tick) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ticks.push_back(mdapi::depthToBson(*tick));
    }

    bool waitFor(const std::string& event) {
        return nettest::waitUntil([&] { return count(event) > 0; });
    }
    int count(const std::string& event) {
        std::lock_guard<std::mutex> lock(m_lock);
        return static_cast<int>(std::count(m_events.begin(), m_events.end(), event));
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    std::vector<bson::BSONObj> ticks() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_ticks;
    }

private:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back(event);
    }
    std::mutex m_lock;
    std::vector<std::string> m_events;
    std::vector<bson::BSONObj> m_ticks;
};

// One API object pointed at a front, released at the end of the test.
struct Client {
    explicit Client(uint16_t port) : api(CThostFtdcMdApi::CreateFtdcMdApi("")) {
        std::string front = "tcp://127.0.0.1:" + std::to_string(port);
        api->RegisterSpi(&spi);
        api->RegisterFront(front.data());
        api->Init();
    }
    ~Client() { api->Release(); }

    int login(const std::string& user, const std::string& password) {
        CThostFtdcReqUserLoginField f{};
        std::snprintf(f.BrokerID, sizeof f.BrokerID, "9999");
        std::snprintf(f.UserID, sizeof f.UserID, "%s", user.c_str());
        std::snprintf(f.Password, sizeof f.Password, "%s", password.c_str());
        return api->ReqUserLogin(&f, 1);
    }
    int subscribe(const std::string& code, bool on = true) {
        std::string c = code;
        char* ids[] = {c.data()};
        return on ? api->SubscribeMarketData(ids, 1) : api->UnSubscribeMarketData(ids, 1);
    }

    Spi spi;
    CThostFtdcMdApi* api;
};

class FrontTest : public ::testing::Test {
protected:
    void SetUp() override {
        mdapi::Timings t;
        t.retryPause = 100ms;
        t.heartbeatInterval = 50ms;
        t.receiveTimeout = 300ms;
        mdapi::setTimings(t);
        startFront(0);
    }
    void TearDown() override {
        if (server) server->stop();
        mdapi::setTimings(mdapi::Timings());
    }
    void startFront(uint16_t port) {
        server = std::make_shared<simmd::FrontServer>(io.io, "127.0.0.1", port, sampleConfig(),
                                                      std::make_unique<NoTicks>(), rpctest::fastTimings().net);
        server->setHeapTrim([this] { ++trims; }, 300ms);
        server->start(true);
    }

    std::atomic<int> trims{0};
    nettest::IoThreads io;
    std::shared_ptr<simmd::FrontServer> server;
};

Tick sampleTick(double price) {
    Tick t{};
    mdapi::setDepthField(t, "TradingDay", "20240105");
    mdapi::setDepthField(t, "InstrumentID", "rb2501");
    mdapi::setDepthField(t, "ExchangeID", "SHFE");
    mdapi::setDepthField(t, "UpdateTime", "09:30:05");
    t.UpdateMillisec = 500;
    t.LastPrice = price;
    t.Volume = 12;
    t.AskVolume5 = 9;
    t.AveragePrice = 3500.5;
    return t;
}

TEST_F(FrontTest, TwoAccountsGetTheSameTicksUntilTheyUnsubscribe) {
    Client a(server->localPort()), b(server->localPort());
    ASSERT_TRUE(a.spi.waitFor("connected") && b.spi.waitFor("connected"));
    EXPECT_EQ(0, a.login("a1", "pw1"));
    EXPECT_EQ(0, b.login("a2", "pw2"));
    ASSERT_TRUE(a.spi.waitFor("login 0 last") && b.spi.waitFor("login 0 last"));
    a.subscribe("rb2501");
    b.subscribe("rb2501");
    ASSERT_TRUE(a.spi.waitFor("sub rb2501 0") && b.spi.waitFor("sub rb2501 0"));

    const std::vector<Tick> ticks = {sampleTick(3500), sampleTick(3501)};
    server->publish(ticks);
    ASSERT_TRUE(nettest::waitUntil([&] { return a.spi.ticks().size() == 2 && b.spi.ticks().size() == 2; }));
    for (size_t i = 0; i < ticks.size(); ++i) {
        // Every field survives the trip with its type.
        EXPECT_EQ(mdapi::depthToBson(ticks[i]), a.spi.ticks()[i]);
        EXPECT_EQ(mdapi::depthToBson(ticks[i]), b.spi.ticks()[i]);
    }
    EXPECT_EQ(43, mdapi::depthToBson(ticks[0]).nFields());

    a.subscribe("rb2501", false);
    ASSERT_TRUE(a.spi.waitFor("unsub rb2501 0"));
    server->publish({sampleTick(3502)});
    ASSERT_TRUE(nettest::waitUntil([&] { return b.spi.ticks().size() == 3; }));
    EXPECT_EQ(2u, a.spi.ticks().size());
}

TEST_F(FrontTest, BadLoginsAndRequestsAreRefused) {
    Client c(server->localPort());
    ASSERT_TRUE(c.spi.waitFor("connected"));
    // Not logged in: the subscription is refused.
    c.subscribe("rb2501");
    ASSERT_TRUE(c.spi.waitFor("sub rb2501 4"));
    struct Case {
        const char* user;
        const char* password;
    } cases[] = {{"a1", "wrong"}, {"a1", ""}, {"nobody", "pw1"}, {"a2", "pw1"}};
    for (const Case& k : cases) {
        const int before = c.spi.count("login 3 text last");
        c.login(k.user, k.password);
        EXPECT_TRUE(nettest::waitUntil([&] { return c.spi.count("login 3 text last") == before + 1; })) << k.user;
    }

    // A request without its fields gets an error and changes nothing.
    auto raw = std::make_shared<net::RPCClient>(io.io, "127.0.0.1", server->localPort(), rpctest::fastTimings());
    net::NetClientParam p;
    p.address = "127.0.0.1:" + std::to_string(server->localPort());
    raw->setParam(p);
    bson::BSONObj result;
    raw->call("connect", bson::BSONObj(), result);
    raw->call("login", bson::BSONObj(), result);
    EXPECT_NE(0, result["ErrorID"].numberInt());
    raw->call("subscribe", bson::BSONObj(), result);
    EXPECT_NE(0, result["ErrorID"].numberInt());
    raw->stop();
}

TEST_F(FrontTest, LostAndSilentFrontsAreReportedWithTheirReasons) {
    {
        Client c(server->localPort());
        ASSERT_TRUE(c.spi.waitFor("connected"));
        server->stop();
        EXPECT_TRUE(c.spi.waitFor("disconnected 4097"));
    }
    // A front that accepts and then never says a word trips the receive watchdog.
    nettest::RawListener silent;
    Client c(silent.port());
    auto peer = silent.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(c.spi.waitFor("connected"));
    EXPECT_TRUE(c.spi.waitFor("disconnected 8193"));
}

TEST_F(FrontTest, AFrontDownAtInitIsReportedOncePerPause) {
    uint16_t port;
    {
        nettest::RawListener gone;
        port = gone.port();
    }
    const auto start = std::chrono::steady_clock::now();
    Client c(port);
    ASSERT_TRUE(c.spi.waitFor("disconnected 4097"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    std::this_thread::sleep_for(450ms);
    const int reports = c.spi.count("disconnected 4097");
    // 100 ms apart: about five in the window, never a burst.
    EXPECT_GE(reports, 2);
    EXPECT_LE(reports, 7);
    EXPECT_EQ(0, c.spi.count("connected"));
}

// ---- connection churn

// Bytes the process holds allocated now.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Connections come and go in every way a front sees them: closed at once, after random bytes,
// after a login (with a subscription that gets a tick, or a refused login), and idle ones held
// through the round. What the connections leave behind must not grow with their number, and the
// heap they freed is given back to the system once per burst of closes.
TEST_F(FrontTest, ConnectionChurnLeavesNothingBehind) {
    const uint16_t port = server->localPort();
    std::mt19937 random(11);
    int64_t seq = 0;
    const auto ask = [&](nettest::RawPeer& peer, const char* func, const char* params) {
        peer.write(nettest::request(func, params, ++seq));
        return nettest::readPacket(peer).header.length > 0;
    };
    const auto round = [&](int connections) {
        std::vector<std::unique_ptr<nettest::RawPeer>> idle;
        for (int i = 0; i < 20; ++i) {
            idle.push_back(std::make_unique<nettest::RawPeer>());
            idle.back()->connect(port);
        }
        for (int i = 0; i < connections; ++i) {
            nettest::RawPeer peer;
            peer.connect(port);
            switch (i % 4) {
                case 0:
                    break;
                case 1: {
                    std::string bytes(1 + random() % 200, '\0');
                    for (char& c : bytes) c = static_cast<char>(random());
                    peer.write(bytes);
                    break;
                }
                case 2:
                    ASSERT_TRUE(ask(peer, "login", R"({"BrokerID": "9999", "UserID": "a1", "Password": "pw1"})"));
                    ASSERT_TRUE(ask(peer, "subscribe", R"({"InstrumentID": "rb2501"})"));
                    server->publish({sampleTick(3500 + i % 7)});
                    break;
                case 3:
                    ASSERT_TRUE(ask(peer, "login", R"({"BrokerID": "9999", "UserID": "a1", "Password": "no"})"));
                    break;
            }
        }
        idle.clear();
        ASSERT_TRUE(nettest::waitUntil([&] { return server->connectionCount() == 0; }));
    };
    // The first rounds fill what is kept for reuse (allocator caches, the I/O service's pools).
    round(400);
    round(400);
    const size_t before = heapInUse();
    for (int i = 0; i < 4; ++i) round(400);
    // A connection may still be on its way out (a handler of its own holds it): its buffers go
    // with it, what stays beyond that was left behind.
    const size_t bound = before + 256 * 1024;
    EXPECT_TRUE(nettest::waitUntil([&] { return heapInUse() < bound; }))
        << "1680 connections left " << static_cast<long>(heapInUse() - before) << " bytes behind";
    EXPECT_TRUE(nettest::waitUntil([&] { return trims.load() > 0; }));
    // One trim per pause at most, however many connections closed in it.
    EXPECT_LT(trims.load(), 2520 / 10);
}

// ---- tick sources

TEST(TickSourceTest, OneSeedGivesTheSameWalk) {
    auto clock = [] { return 1704418205500LL; };
    auto walk = [&](unsigned seed) {
        simmd::FrontConfig c = sampleConfig();
        c.seed = seed;
        simmd::RandomWalk w(c, clock);
        std::vector<bson::BSONObj> out;
        std::vector<Tick> ticks;
        std::chrono::milliseconds delay;
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(w.next(ticks, delay));
            EXPECT_EQ(500ms, delay);
            for (const Tick& t : ticks) out.push_back(mdapi::depthToBson(t));
        }
        return out;
    };
    const auto first = walk(7);
    EXPECT_EQ(first, walk(7));
    EXPECT_NE(first, walk(8));
    ASSERT_EQ(40u, first.size());
    int lastVolume = 0;
    for (size_t i = 0; i < first.size(); i += 2) {  // rb2501 only
        const bson::BSONObj& t = first[i];
        EXPECT_EQ("rb2501", t["InstrumentID"].str());
        EXPECT_EQ("20240105", t["TradingDay"].str());
        EXPECT_EQ("09:30:05", t["UpdateTime"].str());  // UTC+8 of the clock
        EXPECT_EQ(500, t["UpdateMillisec"].numberInt());
        const double price = t["LastPrice"].numberDouble();
        EXPECT_EQ(price, std::floor(price));  // whole price ticks
        EXPECT_EQ(price - 5, t["BidPrice5"].numberDouble());
        EXPECT_EQ(price + 1, t["AskPrice1"].numberDouble());
        EXPECT_GT(t["Volume"].numberInt(), lastVolume);
        lastVolume = t["Volume"].numberInt();
    }
}

TEST(TickSourceTest, AnEmptyTradingDayIsTheUtc8DateOfTheClock) {
    Tick t{};
    simmd::stampTime(t, "", 1704470400000LL - 1);  // 2024-01-05 23:59:59.999 UTC+8
    EXPECT_STREQ("20240105", t.TradingDay);
    EXPECT_STREQ("23:59:59", t.UpdateTime);
    simmd::stampTime(t, "", 1704470400000LL);
    EXPECT_STREQ("20240106", t.TradingDay);
    EXPECT_STREQ("00:00:00", t.UpdateTime);
}

TEST(TickSourceTest, CsvRowsReplayInOrderAtTheirPaceAndBadRowsAreSkipped) {
    const std::string csv =
        "TradingDay,InstrumentID,LastPrice,Volume,UpdateTime,UpdateMillisec\n"
        "20240105,rb2501,3500,10,09:30:00,0\n"
        "20240105,rb2501,abc,11,09:30:00,100\n"       // price not a number
        "20240105,rb2501,3501,12,09:30:00\n"          // a cell short
        "20240105,rb2501,3502,99999999999,09:30:00,200\n"  // volume beyond int
        "20240105,rb2501,3503,15,09:30:00,500\n"
        "\n"
        "20240105,IF2406,3600.2,3,09:30:01,0\n";
    simmd::FrontConfig c = sampleConfig();
    simmd::CsvReplay replay(c, csv);
    ASSERT_EQ(3u, replay.rows());
    std::vector<Tick> ticks;
    std::chrono::milliseconds delay;
    struct Row {
        const char* code;
        double price;
        int volume;
        long long delayMs;
    } rows[] = {{"rb2501", 3500, 10, 0}, {"rb2501", 3503, 15, 500}, {"IF2406", 3600.2, 3, 500}};
    for (const Row& r : rows) {
        ASSERT_TRUE(replay.next(ticks, delay));
        ASSERT_EQ(1u, ticks.size());
        EXPECT_STREQ(r.code, ticks[0].InstrumentID);
        EXPECT_EQ(r.price, ticks[0].LastPrice);
        EXPECT_EQ(r.volume, ticks[0].Volume);
        EXPECT_EQ(r.delayMs, delay.count());
    }
    EXPECT_FALSE(replay.next(ticks, delay));

    // Looping at a fixed rate starts over.
    c.csvLoop = true;
    c.csvRecordedPace = false;
    c.rate = 4;
    simmd::CsvReplay loop(c, csv);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(loop.next(ticks, delay));
    EXPECT_EQ(3500, ticks[0].LastPrice);
    EXPECT_EQ(250ms, delay);
}

}  // namespace
