// The login test against the fake broker host: one outcome reported once, on a temporary
// connection that closes after it, with the client's own login state untouched.

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "InstrumentTestKit.h"
#include "utils/BsonUtils.h"

namespace {

using namespace instrumentkit;
using Outcome = std::tuple<bool, int, std::string>;

// The callback's outcomes, from whichever thread reports them.
class Reports {
public:
    CTraderClient::LoginTestCallback callback() {
        return [this](bool ok, int code, const std::string& text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outcomes.emplace_back(ok, code, text);
        };
    }
    std::vector<Outcome> outcomes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_outcomes;
    }
    bool waitForOne() const {
        return nettest::waitUntil([&] { return !outcomes().empty(); });
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Outcome> m_outcomes;
};

zaduviriv::CTraderClientTimings testTimings() {
    zaduviriv::CTraderClientTimings t = fastRates();
    // Well above a loaded machine's reply time: an answered test must not be reported late.
    t.loginTest = 400ms;
    return t;
}

zaduviriv::LoginParam testParam() {
    zaduviriv::LoginParam p;
    p.platformId = 3;
    p.brokerId = 1;
    p.accountType = 0;
    p.userName = "8001";
    p.password = "pw";
    p.addresses = {"tcp://127.0.0.1:1", "tcp://127.0.0.1:2"};
    p.extra_info = "x";
    return p;
}

// A throw-away client as the client session makes one: after init, its thread started.
ClientPtr throwAwayClient(const std::string& address) {
    ClientPtr client = makeClient(newPlatform(), kDay, address, testTimings());
    client->startThread();
    return client;
}

bson::BSONObj loginReply(const char* json) { return bson::BSONObj::fromJson(json); }

// Long enough for several reconnect intervals and the deadline to pass.
void settle() { std::this_thread::sleep_for(700ms); }

TEST(LoginTestTest, OutcomesOfTheBrokersAnswerAreReportedOnce) {
    struct Case {
        const char* name;
        brokertest::Script script;
        Outcome expect;
    };
    const std::vector<Case> cases = {
        {"accepted without text", brokertest::Script::reply(loginReply(R"({"success": true, "ErrorID": 0})")),
         Outcome{true, 0, ""}},
        {"accepted without id", brokertest::Script::reply(loginReply(R"({"success": true, "ErrorMsg": "ok"})")),
         Outcome{true, INT_MAX, "ok"}},
        {"refused with text", brokertest::Script::reply(loginReply(R"({"success": false, "ErrorID": 7, "ErrorMsg": "bad"})")),
         Outcome{false, 7, "bad"}},
        {"refused without text", brokertest::Script::reply(loginReply(R"({"success": false, "ErrorID": 5})")),
         Outcome{false, 5, "未知错误"}},
        {"call failed", brokertest::Script::fail(loginReply(R"({"ErrorID": 9, "ErrorMsg": "down"})")),
         Outcome{false, INT_MAX, "未知错误"}},
        // The late reply finds the test over (and its connection closed).
        {"silent past the deadline",
         brokertest::Script::reply(loginReply(R"({"success": true, "ErrorID": 0})"), 900ms),
         Outcome{false, -1, "登录超时(10秒)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brokertest::FakeBrokerHost host;
        host.script("login", c.script);
        ClientPtr client = throwAwayClient(host.address());
        Reports reports;
        client->logintest(testParam(), reports.callback());
        ASSERT_TRUE(reports.waitForOne());
        settle();
        EXPECT_EQ(reports.outcomes(), std::vector<Outcome>{c.expect});
        // The temporary connection is gone and nothing connects again.
        EXPECT_TRUE(nettest::waitUntil([&] { return host.connections() == 0; }));
        ASSERT_EQ(host.requests().size(), 1u);
        EXPECT_FALSE(client->isLogined());
        EXPECT_EQ(client->getLoginStatusText(), "未连接");
        EXPECT_EQ(client->getTradingDay(), kDay);
        finish(client);
    }
}

TEST(LoginTestTest, SendsOneLoginInTheEnvelopeOnItsOwnConnection) {
    brokertest::FakeBrokerHost host;
    host.script("login", brokertest::Script::reply(loginReply(R"({"success": true, "ErrorID": 0})")));
    ClientPtr client = throwAwayClient(host.address());
    Reports reports;
    client->logintest(testParam(), reports.callback());
    ASSERT_TRUE(reports.waitForOne());

    const brokertest::Request request = host.lastRequest();
    EXPECT_EQ(utils::bsonToJson(request.envelope),
              R"({ "encryption" : 0, "content" : { "func" : "login", "platformId" : 3, "brokerId" : 1, )"
              R"("accountType" : 0, "userName" : "8001", "password" : "***", )"
              R"("addresses" : [ "tcp://127.0.0.1:1", "tcp://127.0.0.1:2" ], "extra_info" : "x" } })");
    EXPECT_EQ(request.content["password"].str(), "pw");
    // The client itself never connected: the test used a connection of its own.
    EXPECT_FALSE(client->isConnected());
    // What the throw-away client's init made is let go once the reply is handled.
    EXPECT_TRUE(nettest::waitUntil([&] {
        return onClient(client, [&] { return !Access::instrumentGroup(client) && !Access::requestControl(client); });
    }));
    finish(client);
}

TEST(LoginTestTest, NothingListeningReportsFailureOnceAndStopsTrying) {
    brokertest::FakeBrokerHost host;
    const std::string address = host.address();
    host.stop();
    ClientPtr client = throwAwayClient(address);
    Reports reports;
    client->logintest(testParam(), reports.callback());
    ASSERT_TRUE(reports.waitForOne());
    settle();
    EXPECT_EQ(reports.outcomes(), (std::vector<Outcome>{Outcome{false, 3, "登录失败"}}));
    // A host listening again sees no further attempt.
    host.restart();
    settle();
    EXPECT_EQ(host.connections(), 0u);
    EXPECT_EQ(reports.outcomes().size(), 1u);
    finish(client);

    // An address without port: answered at once, not left waiting.
    ClientPtr inert = makeClient(newPlatform(), kDay, "", testTimings());
    Reports inertReports;
    inert->logintest(testParam(), inertReports.callback());
    EXPECT_EQ(inertReports.outcomes(), (std::vector<Outcome>{Outcome{false, 3, "登录失败"}}));
    finish(inert);
}

}  // namespace
