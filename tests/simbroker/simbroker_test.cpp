// The paper-trading broker module behind an in-process broker host, spoken to on loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "BrokerTestUtil.h"
#include "SimBroker.h"
#include "TempDir.h"

namespace {

using namespace brokertest;
using namespace zaduviriv;

// Trading day fixed; rb2501: multiplier 10, tick 1, margin 10 %, commissions 1/10000 of the amount.
const char* const kSimIni = R"([simbroker]
trading_day=20240603
front_id=7
fill_mode=limit
accounts=A1,A2
exchanges=SHFE
instruments=rb2501,rest2501,rej2501
[account.A1]
password=pw1
broker_id=9999
balance=1000000
positions=rb2501:0:2:3500
[account.A2]
password=pw2
broker_id=9999
balance=10000
[instrument.rb2501]
exchange=SHFE
product=rb
multiplier=10
tick=1
expiry=20990115
max_volume=500
margin_ratio=0.1
[instrument.rest2501]
exchange=SHFE
product=rb
multiplier=10
tick=1
fill_mode=resting
[instrument.rej2501]
exchange=SHFE
product=rb
multiplier=10
tick=1
fill_mode=reject
[rate.rb]
open_by_money=0.0001
close_by_money=0.0001
close_today_by_money=0.0001
)";

class SimBrokerTest : public ::testing::Test {
protected:
    SimBrokerTest()
        : host("sim", "[sim]\nplatformId=3\nconf_file=" + dir.write("sim.ini", kSimIni) + "\n", Host::slowChecks(),
               [](const std::string&) { return new simbroker::SimBroker(); }) {}

    // A connection logged in as the account with its stream open; the login's response.
    struct Client {
        std::unique_ptr<RawPeer> peer;
        LoginResponse login;
        int64_t nextSeq = 100;
        Reply call(const std::string& content) {
            const int64_t seq = ++nextSeq;
            peer->write(envelope(content, seq));
            return readReply(*peer);
        }
    };
    Client login(const std::string& user, const std::string& password) {
        Client c;
        c.peer = host.connect();
        c.peer->write(envelope(R"({"func": "login", "platformId": 3, "brokerId": 9999, "accountType": 0, "userName": ")" +
                                   user + R"(", "password": ")" + password + R"(", "addresses": [], "extra_info": ""})",
                               1) +
                      envelope(R"({"func": "subscribe"})", 2));
        Reply r = readReply(*c.peer);
        EXPECT_EQ(1, r.seq);
        EXPECT_TRUE(r.params["success"].Bool()) << r.params.toString();
        c.login.fromBson(r.params["response"].Obj());
        return c;
    }
    // The next push on the stream (seq 2).
    static bson::BSONObj nextPush(Client& c) {
        Reply r = readReply(*c.peer);
        EXPECT_EQ(2, r.seq);
        EXPECT_EQ(0, r.status);
        return r.params;
    }
    static std::string order(const std::string& instrument, char direction, char offset, double price, double volume,
                             int ref) {
        // Price and Volume as doubles (a decimal point in the JSON).
        char text[400];
        std::snprintf(text, sizeof text,
                      R"({"func": "order", "InstrumentID": "%s", "OffsetFlag": %d, "HedgeFlag": 49, "Direction": %d, )"
                      R"("Price": %.4f, "Volume": %.1f, "OrderPriceType": 50, "OrderRef": %d})",
                      instrument.c_str(), int(offset), int(direction), price, volume, ref);
        return text;
    }
    AccountDetail account(Client& c) {
        AccountDetail a;
        a.fromBson(c.call(R"({"func": "queryAccount"})").params["content"].Obj());
        return a;
    }
    std::vector<PositionDetail> positions(Client& c) {
        std::vector<PositionDetail> list;
        const Reply r = c.call(R"({"func": "queryPositionDetail"})");  // the elements point into it
        for (const auto& e : r.params["content"].Array()) {
            PositionDetail p;
            p.fromBson(e.Obj());
            list.push_back(p);
        }
        return list;
    }

    krtest::TempDir dir;
    Host host;
};

TEST_F(SimBrokerTest, LoginRefusalsAndSessions) {
    struct Case {
        const char* user;
        const char* password;
    };
    for (const Case& c : {Case{"A1", "wrong"}, Case{"nobody", "pw1"}}) {
        auto peer = host.connect();
        peer->write(envelope(std::string(R"({"func": "login", "platformId": 3, "brokerId": 9999, "userName": ")") +
                                 c.user + R"(", "password": ")" + c.password + R"("})",
                             1));
        Reply r = readReply(*peer);
        EXPECT_EQ(0, r.status);
        EXPECT_FALSE(r.params["success"].Bool());
        EXPECT_EQ(3, r.params["ErrorID"].Int());
        // Still not logged in: queries are refused with status 1.
        peer->write(envelope(R"({"func": "queryAccount"})", 2));
        Reply q = readReply(*peer);
        EXPECT_EQ(1, q.status);
        EXPECT_EQ(1, q.params["ErrorID"].Int());
    }
    Client first = login("A1", "pw1");
    Client second = login("A1", "pw1");
    EXPECT_EQ("20240603", first.login.TradingDay);
    EXPECT_EQ(7, first.login.FrontID);
    EXPECT_EQ("0", first.login.MaxOrderRef);
    EXPECT_NE(first.login.SessionID, second.login.SessionID);
    // Content of the wrong type is refused, never a crash; an unknown function too.
    EXPECT_EQ(1, first.call(R"({"func": "order", "InstrumentID": 5})").status);
    EXPECT_EQ(1, first.call(R"({"func": "fly"})").status);
    // The stream was never answered: the next packet is this reply.
    EXPECT_EQ(0, first.call(R"({"func": "queryInvestor"})").status);
}

TEST_F(SimBrokerTest, AFilledOrderRepliesAndPushesWhatTheBooksMatchOn) {
    Client c = login("A2", "pw2");
    const AccountDetail before = account(c);
    Reply r = c.call(order("rb2501", '0', '0', 3600, 2, 42));
    ASSERT_EQ(0, r.status) << r.params.toString();
    const int requestId = r.params["RequestID"].Int();

    OrderDetail accepted, filled;
    DealDetail trade;
    bson::BSONObj p1 = nextPush(c), p2 = nextPush(c), p3 = nextPush(c);
    EXPECT_EQ(1, p1["push_type"].Int());
    EXPECT_EQ(1, p2["push_type"].Int());
    EXPECT_EQ(2, p3["push_type"].Int());
    accepted.fromBson(p1);
    filled.fromBson(p2);
    trade.fromBson(p3);
    for (const OrderDetail& o : {accepted, filled}) {
        EXPECT_EQ(requestId, o.RequestID);
        EXPECT_EQ(7, o.FrontID);
        EXPECT_EQ(c.login.SessionID, o.SessionID);
        EXPECT_EQ("42", o.OrderRef);
        EXPECT_EQ("lmqv_pc", o.UserProductInfo);
        EXPECT_EQ("0", o.CombOffsetFlag);
    }
    EXPECT_EQ('3', accepted.OrderStatus);
    EXPECT_EQ('0', filled.OrderStatus);
    EXPECT_EQ(2, filled.VolumeTraded);
    EXPECT_FALSE(accepted.OrderSysID.empty());
    EXPECT_EQ(accepted.OrderSysID, trade.OrderSysID);
    EXPECT_EQ("42", trade.OrderRef);
    EXPECT_EQ(2, trade.Volume);

    // Margin 3600 * 10 * 2 * 10 % and commission 1/10000 of 72000.
    const AccountDetail after = account(c);
    EXPECT_NEAR(before.Available - 7200 - 7.2, after.Available, 1e-6);
    // The day's highest order reference, for the next login.
    EXPECT_EQ("42", login("A2", "pw2").login.MaxOrderRef);
}

TEST_F(SimBrokerTest, ClosingOrderAndOverClosing) {
    Client c = login("A1", "pw1");  // holds 2 long from yesterday at 3500
    c.call(order("rb2501", '0', '0', 3600, 3, 1));
    for (int i = 0; i < 3; ++i) nextPush(c);
    // '3' closes today only: 3 opened today, 2 closed, 1 left; yesterday's 2 untouched.
    c.call(order("rb2501", '1', '3', 3610, 2, 2));
    for (int i = 0; i < 3; ++i) nextPush(c);
    auto list = positions(c);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("00000000", list[0].OpenDate);
    EXPECT_EQ(2, list[0].Volume);
    EXPECT_EQ("20240603", list[1].OpenDate);
    EXPECT_EQ(1, list[1].Volume);
    // '1' closes history first.
    c.call(order("rb2501", '1', '1', 3610, 1, 3));
    for (int i = 0; i < 3; ++i) nextPush(c);
    list = positions(c);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(1, list[0].Volume);
    EXPECT_EQ("00000000", list[0].OpenDate);
    // Over-closing today's (1 left) is refused with push 4 carrying both identity forms.
    Reply r = c.call(order("rb2501", '1', '3', 3610, 2, 4));
    bson::BSONObj refusal = nextPush(c);
    EXPECT_EQ(4, refusal["push_type"].Int());
    EXPECT_EQ(r.params["RequestID"].Int(), refusal["RequestID"].Int());
    EXPECT_EQ("4", refusal["OrderRef"].String());
    EXPECT_EQ(4, refusal["orderRef"].Int());
    EXPECT_EQ(c.login.SessionID, refusal["sessionId"].Int());
    EXPECT_NE(0, refusal["ErrorID"].Int());
}

TEST_F(SimBrokerTest, RestingRejectAndCancel) {
    Client c = login("A1", "pw1");
    c.call(order("rej2501", '0', '0', 3600, 1, 10));
    EXPECT_EQ(4, nextPush(c)["push_type"].Int());
    c.call(order("rb2501", '0', '0', 3600.5, 1, 11));  // off the tick
    EXPECT_EQ(4, nextPush(c)["push_type"].Int());

    c.call(order("rest2501", '0', '0', 3600, 1, 12));
    OrderDetail resting;
    resting.fromBson(nextPush(c));
    EXPECT_EQ('3', resting.OrderStatus);
    Reply cancel = c.call(R"({"func": "cancel", "FrontID": 7, "SessionID": 0, "OrderSysID": ")" + resting.OrderSysID +
                          R"(", "RequestID": 0, "OrderRef": 12, "ExchangeID": "SHFE"})");
    EXPECT_TRUE(cancel.params["success"].Bool());
    OrderDetail canceled;
    canceled.fromBson(nextPush(c));
    EXPECT_EQ('5', canceled.OrderStatus);
    EXPECT_FALSE(canceled.CancelTime.empty());
    // A finished order cannot be cancelled: push 5.
    c.call(R"({"func": "cancel", "OrderSysID": ")" + resting.OrderSysID + R"("})");
    bson::BSONObj refusal = nextPush(c);
    EXPECT_EQ(5, refusal["push_type"].Int());
    EXPECT_EQ(resting.OrderSysID, refusal["orderSysId"].String());
}

TEST(SimBrokerConfigTest, ABadFileFailsInit) {
    krtest::TempDir dir;
    for (const char* text : {"", "[simbroker]\naccounts=A\ninstruments=x\n[account.A]\npassword=p\n",
                             "[simbroker]\naccounts=A\nfill_mode=sometimes\n[account.A]\npassword=p\n"}) {
        auto c = std::make_shared<utils::Configuration>();
        c->parse(text);
        simbroker::SimBroker broker;
        EXPECT_FALSE(broker.init(c)) << text;
    }
}

TEST(SimBrokerConfigTest, PasswordsAreHashedWithSaltedSha512) {
    const std::string a = simbroker::hashPassword("secret"), b = simbroker::hashPassword("secret");
    EXPECT_EQ(0u, a.find("$6$"));
    EXPECT_NE(a, b);
    EXPECT_TRUE(simbroker::checkPassword("secret", a));
    EXPECT_FALSE(simbroker::checkPassword("Secret", a));
}

}  // namespace
