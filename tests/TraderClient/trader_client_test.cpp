// The trader client's shell: emits, the login status text and store key, timers, and the price
// path from the fake quoter to the client's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "FakeBrokerHost.h"
#include "FakeQuoter.h"
#include "LogCapture.h"
#include "TraderClient/QuoterClientManager.h"
#include "TraderLinkFixture.h"
#include "TraderTestAccess.h"

using namespace zaduviriv;
using namespace std::chrono_literals;
using Access = TraderTestAccess;

namespace {

// The client lock is held by this thread when another thread cannot take it.
bool lockHeldHere(CTraderClient& client) {
    // The try must come from another thread, since a thread that already owns a mutex may not
    // simply test it with try_lock. A true result proves that someone other than the helper thread
    // holds the lock; get() keeps the caller waiting, still holding it, until the helper is done.
    return !std::async(std::launch::async, [&] {
                const bool got = client.clientLock().try_lock();
                if (got) client.clientLock().unlock();
                return got;
            }).get();
}

std::shared_ptr<CTraderClient> inertClient() {
    // The client is built but its thread is not started, so what these tests emit runs on the
    // test's own thread.
    return std::make_shared<CTraderClient>(traderlink::mainAccount(), "inert", traderlink::fastTrader());
}

// Each emit hands its signal a new record equal to the original, which later changes of the
// original do not reach.
template <class Record>
void checkCopy(CTraderClient& client, boost::signals2::signal<void(std::shared_ptr<Record>)>& signal,
               void (CTraderClient::*emit)(const std::shared_ptr<Record>&), void (*change)(Record&)) {
    std::vector<std::shared_ptr<Record>> got;
    // The connection is scoped because the slot writes to the local vector: it is cut when this
    // function returns, before the next record type is checked on the same client.
    boost::signals2::scoped_connection c = signal.connect([&](std::shared_ptr<Record> r) { got.push_back(r); });
    auto original = std::make_shared<Record>();
    // Gives the record a value of its own, so that a freshly built default record would not pass
    // as a copy.
    change(*original);
    (client.*emit)(original);
    // No waiting is needed, as the emit calls the slot before it returns. The ASSERTs guard the
    // dereferences below.
    ASSERT_EQ(1u, got.size());
    ASSERT_TRUE(got[0]);
    EXPECT_NE(original.get(), got[0].get());
    EXPECT_TRUE(*original == *got[0]);
    // A snapshot by value of what the slot received. After the original's key is changed, the
    // received record must still equal it.
    const Record before = *got[0];
    original->m_strTagKey += "-changed";
    EXPECT_TRUE(before == *got[0]);
    // An empty record is dropped.
    (client.*emit)(nullptr);
    EXPECT_EQ(1u, got.size());
}

TEST(TraderClientEmit, EverySignalGetsANewCopy) {
    logtest::folder();
    logtest::Tail log("std.log");
    auto client = inertClient();
    CTraderClient& c = *client;
    // The record type is spelled out because a lambda turns into the function pointer parameter
    // only when the type need not be deduced from it.
    checkCopy<CFtOrderDetail>(c, c.sigOrderDetail, &CTraderClient::emitOrderDetail,
                              [](CFtOrderDetail& r) { r.m_strOrderSysID = "s1"; });
    checkCopy<CFtDealDetail>(c, c.sigDealDetail, &CTraderClient::emitDealDetail,
                             [](CFtDealDetail& r) { r.m_strTradeID = "t1"; });
    checkCopy<CFtDealStatics>(c, c.sigDealStatics, &CTraderClient::emitDealStatics,
                              [](CFtDealStatics& r) { r.m_nVolume = 4; });
    checkCopy<CFtPositionDetail>(c, c.sigPositionDetail, &CTraderClient::emitPositionDetail,
                                 [](CFtPositionDetail& r) { r.m_nVolume = 5; });
    checkCopy<CFtPositionStatics>(c, c.sigPositionStatics, &CTraderClient::emitPositionStatics,
                                  [](CFtPositionStatics& r) { r.m_nTodayPosition = 6; });
    checkCopy<CFtAccountDetail>(c, c.sigAccountDetail, &CTraderClient::emitAccountDetail,
                                [](CFtAccountDetail& r) { r.m_dBalance = 7.5; });
    checkCopy<CFtTaskDetail>(c, c.sigTaskDetail, &CTraderClient::emitTaskDetail,
                             [](CFtTaskDetail& r) { r.m_nTaskId = 8; });
    // Read once after the seven checks, each of which emitted one null record, so the text should
    // name each emit function.
    const std::string text = log.next();
    for (const char* func : {"emitOrderDetail", "emitDealDetail", "emitDealStatics", "emitPositionDetail",
                             "emitPositionStatics", "emitAccountDetail", "emitTaskDetail"}) {
        EXPECT_NE(std::string::npos,
                  text.find(std::string("ERROR|zaduviriv::CTraderClient::") + func + " : empty record dropped"))
            << func << "\n" << text;
    }
}

TEST(TraderClientEmit, MessageAndStopLossesFireUnderTheLock) {
    auto client = inertClient();
    CAccountInfo account = traderlink::mainAccount();
    account.m_strSubAccount = "s1";
    std::vector<std::string> fired;
    // The slots check the lock from inside, while the emit is still running. The number in front
    // of each entry just tells the three signals apart in the list.
    boost::signals2::scoped_connection m = client->sigMessage.connect([&](const CAccountInfo& a, std::string t) {
        EXPECT_TRUE(lockHeldHere(*client));
        fired.push_back("13 " + a.m_strSubAccount + " " + t);
    });
    boost::signals2::scoped_connection s = client->sigStopLoss.connect(
        [&](const CAccountInfo& a, const std::vector<CFtPlaceOrderParam>& orders, bool runAtOnce) {
            EXPECT_TRUE(lockHeldHere(*client));
            // Uses the second order, so the test shows that the list arrives whole and in order.
            // For {a, b} with runAtOnce true the entry is "16 s1 2 rb2405 1": sub-account, number
            // of orders, code of b, flag.
            fired.push_back("16 " + a.m_strSubAccount + " " + std::to_string(orders.size()) + " " +
                            orders.at(1).m_strStockCode + " " + (runAtOnce ? "1" : "0"));
        });
    boost::signals2::scoped_connection t = client->sigTaskStopLoss.connect([&](const CFtTaskDetail& task) {
        EXPECT_TRUE(lockHeldHere(*client));
        fired.push_back("17 " + std::to_string(task.m_nTaskId));
    });
    client->emitMessage(account, "alarm");
    CFtPlaceOrderParam a, b;
    b.m_strStockCode = "rb2405";
    client->emitStopLoss(account, {a, b}, true);
    CFtTaskDetail task;
    task.m_nTaskId = 42;
    client->emitTaskStopLoss(task);
    EXPECT_EQ((std::vector<std::string>{"13 s1 alarm", "16 s1 2 rb2405 1", "17 42"}), fired);
}

TEST(TraderClientIdentity, StoreKeyIsUserNameAndBaseKey) {
    auto client = inertClient();
    client->setUserName("trader1");
    // The user name comes first and the account id last, joined by four underscores, so two users
    // of the same account get different keys.
    EXPECT_EQ("trader1____3____1____0____8001", client->getStoreKey());
    EXPECT_EQ("trader1", client->getUserName());
    EXPECT_EQ("8001", client->getAccountInfo().m_strAccountID);
}

// Rows: connected, logged in, in progress, init done, last text -> status text.
TEST(TraderClientIdentity, LoginStatusText) {
    brokertest::FakeBrokerHost host;
    // The connected state comes from a real link to the fake host, while the other flags are set
    // by hand. The second client has no link, which gives the unconnected rows.
    auto up = traderlink::startClient(host.address());
    auto down = inertClient();
    struct Row {
        bool connected, logined, inProgress, initDone;
        std::string lastText, expected;
    };
    // While connected, a login under way or done decides the text, and the last text is ignored:
    // "x" does not show up in rows two and three. Otherwise a last text gives "login failed"
    // followed by it, and an empty one gives "not connected". In the two unconnected rows the
    // login flags are set but have no effect.
    const std::vector<Row> rows = {
        {true, true, false, true, "", "登录成功"},
        {true, true, true, false, "x", "初始化过程中"},
        {true, false, true, true, "x", "登录中"},
        {true, false, false, false, "refused", "登录失败,refused"},
        {true, false, false, true, "", "未连接"},
        {false, true, true, true, "lost", "登录失败,lost"},
        {false, true, true, true, "", "未连接"},
    };
    for (const Row& row : rows) {
        const auto& client = row.connected ? up : down;
        // The rows share two clients, so each row sets all four fields; a value left over from the
        // row before would change the result.
        Access::setLogined(client, row.logined);
        Access::setInProgress(client, row.inProgress);
        Access::setInitDone(client, row.initDone);
        Access::setLastText(client, row.lastText);
        EXPECT_EQ(row.expected, client->getLoginStatusText())
            << row.connected << row.logined << row.inProgress << row.initDone << " " << row.lastText;
    }
    up->shutdown();
}

class TraderClientThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No fake host is started here: these tests need the client's thread, not a broker link.
        client = std::make_shared<CTraderClient>(traderlink::mainAccount(), "127.0.0.1:1", traderlink::fastTrader());
        client->startThread();
        std::promise<std::thread::id> id;
        // A task posted to the client's io service runs on the client's thread and reports that
        // thread's id. It may refer to the local promise because get() waits for it.
        boost::asio::post(*client->getIoService(), [&] { id.set_value(std::this_thread::get_id()); });
        ioThread = id.get_future().get();
    }
    void TearDown() override { client->shutdown(); }

    std::shared_ptr<CTraderClient> client;
    std::thread::id ioThread;
};

TEST_F(TraderClientThreadTest, SecondStartCancelsTheFirstWait) {
    // One timer is used for both starts, as the test is about a new start replacing the wait that
    // is pending on it.
    auto timer = client->makeTimer();
    ASSERT_TRUE(timer);
    std::mutex mutex;
    std::vector<std::string> calls;
    auto handler = [&](const char* name) {
        // The name is copied because the parameter is gone once the outer lambda returns; the
        // mutex and the list are referred to and live as long as the test body.
        return [&, name](const boost::system::error_code& ec) {
            // Checked before the error code, so a cancelled wait must also be reported on the
            // client's thread and under its lock.
            EXPECT_EQ(ioThread, std::this_thread::get_id());
            EXPECT_TRUE(lockHeldHere(*client));
            // Every handler tests the code itself: a cancelled wait does nothing.
            if (ec) return;
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(name);
        };
    };
    client->startTimerMs(60000, handler("first"), timer);
    // Starting the timer again cancels the 60-second wait. Its handler runs with an error code and
    // records nothing, so only "second" is listed after 10 ms.
    client->startTimerMs(10, handler("second"), timer);
    // An empty timer does nothing.
    client->startTimerMs(0, handler("empty"), nullptr);
    ASSERT_TRUE(nettest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !calls.empty();
    }));
    // Leaves time for an unwanted further call to show up before the list is compared.
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::vector<std::string>{"second"}, calls);
}

// The price signal and the subscriber only hear quotes while logged in and initialised.
TEST_F(TraderClientThreadTest, DispatchNeedsLoginAndInit) {
    // Needs no mutex: dispatchQuote is called on the test's thread and has run the slot and the
    // callback when it returns.
    std::vector<std::string> heard;
    boost::signals2::scoped_connection c =
        client->sigPrice.connect([&](CFtPriceData p) { heard.push_back("signal " + p.InstrumentID); });
    auto callback = [&](const CFtPriceData& p) { heard.push_back("callback " + p.InstrumentID); };
    struct Row {
        bool logined, initDone;
        const char* id;
    };
    // The four rows cover each mix of the two flags, and the id tells which row was heard. Only
    // "d", with both set, gets through, first to the signal and then to the callback.
    for (const Row& row : {Row{false, false, "a"}, Row{true, false, "b"}, Row{false, true, "c"}, Row{true, true, "d"}}) {
        Access::setLogined(client, row.logined);
        Access::setInitDone(client, row.initDone);
        CFtPriceData price;
        price.InstrumentID = row.id;
        client->dispatchQuote(price, callback);
    }
    EXPECT_EQ((std::vector<std::string>{"signal d", "callback d"}), heard);
}

TEST_F(TraderClientThreadTest, QuotesReachTheClientsThreadUntilTheHandleGoes) {
    fakes::FakeQuoter& quoter = *fakes::useFakeQuoters({1}).at(1);
    // Without this the client would drop the quote, as the test above shows.
    Access::setReady(client);
    std::mutex mutex;
    std::vector<std::string> heard;
    auto note = [&](std::string what) {
        // The quote comes in from the quoter's side, so this proves that it was handed over to the
        // client's thread and is delivered under the client's lock.
        EXPECT_EQ(ioThread, std::this_thread::get_id());
        EXPECT_TRUE(lockHeldHere(*client));
        // Guards the list between the client's thread, which adds to it, and the test's thread,
        // which polls it.
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(std::move(what));
    };
    boost::signals2::scoped_connection c =
        client->sigPrice.connect([&](CFtPriceData p) { note("signal " + std::to_string(int(p.LastPrice))); });
    // The fake may already have counted unsubscribes, so the end of the test waits for one more
    // than this number and not for a fixed one.
    const size_t unsubscribes = quoter.requests("unsubscribe").size();
    // The handle must be kept: the subscription lasts as long as it does.
    auto handle = client->subscribeQuote(
        [&](const CFtPriceData& p) { note("callback " + std::to_string(int(p.LastPrice))); }, 1, "SHFE", "ag2406");
    // The quote needs the seq of the subscription, which exists only after the request has reached
    // the fake.
    ASSERT_TRUE(nettest::waitUntil([&] { return quoter.subscription("ag2406").has_value(); }));
    ASSERT_TRUE(quoter.streamQuote(quoter.subscription("ag2406")->seq, "ag2406",
                                   bson::BSONObj::fromJson(R"({"LastPrice": 5100.0})")));
    ASSERT_TRUE(nettest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        // One quote gives two entries, one from the signal and one from the callback.
        return heard.size() == 2;
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ((std::vector<std::string>{"signal 5100", "callback 5100"}), heard);
    }
    // The list's mutex has been released by now, so a slot on the client's thread cannot be stuck
    // on it. Dropping the handle ends the subscription at the quoter.
    handle.reset();
    EXPECT_TRUE(quoter.waitFor("unsubscribe", unsubscribes + 1));
}

}  // namespace
