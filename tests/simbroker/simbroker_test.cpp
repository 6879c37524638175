// The paper-trading broker module behind an in-process broker host, spoken to on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <cstring>

#include "BrokerTestUtil.h"
#include "ProgramRun.h"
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
banks=1
[bank.1]
branch=0000
name=Bank
[account.A1]
password=pw1
fund_password=fpw1
bank_password=bpw1
bank_account=6222001
bank_balance=50000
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

// Points the application-data folder, where the module keeps its state file, into the folder.
struct DataHome {
    explicit DataHome(const krtest::TempDir& dir) { ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1); }
};

class SimBrokerTest : public ::testing::Test {
protected:
    SimBrokerTest() { start(); }

    // (Re)starts the host with the module on the INI text.
    void start(const std::string& ini = kSimIni) {
        host.reset();
        host = std::make_unique<Host>("sim", "[sim]\nplatformId=3\nconf_file=" + dir.write("sim.ini", ini) + "\n",
                                      Host::slowChecks(), [this](const std::string&) {
                                          return new simbroker::SimBroker(timings, [this] { return clock.load(); });
                                      });
    }
    std::string statePath() const { return dir.file("KrSimBroker/state.bson"); }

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
        c.peer = host->connect();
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

    static simbroker::SimBrokerTimings shortTimings() {
        simbroker::SimBrokerTimings t;
        t.saveDelay = std::chrono::milliseconds(5);
        return t;
    }

    simbroker::SimBrokerTimings timings = shortTimings();
    krtest::TempDir dir;
    DataHome home{dir};
    std::atomic<int64_t> clock{1717428800};  // 2024-06-03 15:33:20 UTC, 23:33:20 in UTC+8
    std::unique_ptr<Host> host;
};

TEST_F(SimBrokerTest, LoginRefusalsAndSessions) {
    struct Case {
        const char* user;
        const char* password;
    };
    for (const Case& c : {Case{"A1", "wrong"}, Case{"nobody", "pw1"}}) {
        auto peer = host->connect();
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
    // Amounts the module does not keep are reported as 0, never unset: the service sums them.
    for (double amount : {before.PreCredit, before.PreMortgage, before.Credit, before.Mortgage, before.PreDeposit})
        EXPECT_EQ(0, amount);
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

TEST_F(SimBrokerTest, QueryOrderFiltersByTextAndRefusesFiltersOfAnyOtherType) {
    Client c = login("A2", "pw2");
    for (int ref : {1, 2}) {
        ASSERT_EQ(0, c.call(order("rb2501", '0', '0', 3600, 1, ref)).status);
        for (int k = 0; k < 3; ++k) nextPush(c);
    }
    auto orders = [&](const std::string& filters) {
        return c.call(R"({"func": "queryOrder")" + filters + "}");
    };
    const Reply all = orders("");
    ASSERT_EQ(0, all.status);
    ASSERT_EQ(2u, all.params["content"].Array().size());
    OrderDetail second;
    second.fromBson(all.params["content"].Array()[1].Obj());
    EXPECT_EQ(2u, orders(R"(, "InstrumentID": "", "OrderSysID": "")").params["content"].Array().size());
    const Reply one = orders(R"(, "OrderSysID": ")" + second.OrderSysID + "\"");
    ASSERT_EQ(0, one.status);
    ASSERT_EQ(1u, one.params["content"].Array().size());
    EXPECT_EQ("2", one.params["content"].Array()[0].Obj()["OrderRef"].String());

    // A filter that is not text would otherwise read as no filter and answer every order.
    for (const char* value : {"2", R"({"$numberLong": "2"})", "2.5", "true", "null", "{}", "[]"}) {
        for (const char* key : {"OrderSysID", "InstrumentID"}) {
            const Reply r = orders(std::string(", \"") + key + "\": " + value);
            EXPECT_EQ(1, r.status) << key << " " << value;
            EXPECT_EQ(5, r.params["ErrorID"].numberInt()) << key << " " << value;
            EXPECT_FALSE(r.params.hasField("content")) << key << " " << value;
        }
    }
}

TEST_F(SimBrokerTest, ClosingOrderAndOverClosing) {
    Client c = login("A1", "pw1");  // holds 2 long from yesterday at 3500
    // The margin held is the positions' own, whichever of them an open adds or a close shrinks.
    const auto marginHeld = [&](const char* step) {
        double sum = 0;
        for (const PositionDetail& p : positions(c)) sum += p.Margin;
        const AccountDetail a = account(c);
        EXPECT_GT(sum, 0) << step;
        EXPECT_DOUBLE_EQ(sum, a.CurrMargin) << step;
        EXPECT_NEAR(a.Balance - sum, a.Available, 1e-6) << step;
    };
    marginHeld("yesterday's");
    c.call(order("rb2501", '0', '0', 3600, 3, 1));
    for (int i = 0; i < 3; ++i) nextPush(c);
    marginHeld("opened");
    // '3' closes today only: 3 opened today, 2 closed, 1 left; yesterday's 2 untouched.
    c.call(order("rb2501", '1', '3', 3610, 2, 2));
    for (int i = 0; i < 3; ++i) nextPush(c);
    auto list = positions(c);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("00000000", list[0].OpenDate);
    EXPECT_EQ(2, list[0].Volume);
    EXPECT_EQ("20240603", list[1].OpenDate);
    EXPECT_EQ(1, list[1].Volume);
    marginHeld("today's closed in part");
    // '1' closes history first.
    c.call(order("rb2501", '1', '1', 3610, 1, 3));
    for (int i = 0; i < 3; ++i) nextPush(c);
    list = positions(c);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(1, list[0].Volume);
    EXPECT_EQ("00000000", list[0].OpenDate);
    marginHeld("yesterday's closed in part, none removed");
    // Over-closing today's (1 left) is refused with push 4 carrying both identity forms.
    Reply r = c.call(order("rb2501", '1', '3', 3610, 2, 4));
    bson::BSONObj refusal = nextPush(c);
    EXPECT_EQ(4, refusal["push_type"].Int());
    EXPECT_EQ(r.params["RequestID"].Int(), refusal["RequestID"].Int());
    EXPECT_EQ("4", refusal["OrderRef"].String());
    EXPECT_EQ(4, refusal["orderRef"].Int());
    EXPECT_EQ(c.login.SessionID, refusal["sessionId"].Int());
    EXPECT_NE(0, refusal["ErrorID"].Int());
    c.call(order("rb2501", '0', '0', 3620, 1, 5));
    for (int i = 0; i < 3; ++i) nextPush(c);
    marginHeld("opened after the closes");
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

// The bank request of the account A1 as JSON: direction, amount and the two passwords.
std::string transfer(int direction, double amount, const std::string& bankPassword = "bpw1",
                     const std::string& fundPassword = "fpw1") {
    char text[400];
    std::snprintf(text, sizeof text,
                  R"({"func": "bankTransfer", "direction": %d, "bankID": "1", "bankBranchID": "0000", )"
                  R"("bankAccount": "6222001", "bankPassword": "%s", "fundPassword": "%s", "amount": %.2f})",
                  direction, bankPassword.c_str(), fundPassword.c_str(), amount);
    return text;
}

TEST_F(SimBrokerTest, BankTransfersMoveFundsAndPushEveryKeyOfTheirOutcome) {
    // The INI file's texts are UTF-8; the wire's GBK.
    start(std::string(kSimIni) + u8"[bank.1]\nbranch=0000\nname=模拟银行\n");
    Client c = login("A1", "pw1");
    BankDetail bankDetail;
    bankDetail.fromBson(c.call(R"({"func": "queryTransferBank"})").params["content"].Array().at(0).Obj());
    EXPECT_EQ("模拟银行", bankDetail.BankName);
    const std::string amount = R"({"func": "queryBankAmount", "bankID": "1", "bankBranchID": "0000", )";
    EXPECT_EQ(1, c.call(amount + R"("bankPassword": "bpw1", "fundPassword": "pw1"})").status);  // the fund one
    EXPECT_EQ(1, c.call(amount + R"("bankPassword": "fpw1", "fundPassword": "fpw1"})").status);
    Reply bank = c.call(amount + R"("bankPassword": "bpw1", "fundPassword": "fpw1"})");
    ASSERT_EQ(0, bank.status) << bank.params.toString();
    BankAmountDetail held;
    held.fromBson(bank.params["content"].Obj());
    EXPECT_EQ("6222001", held.BankAccount);
    EXPECT_EQ(50000, held.FetchAmount);

    struct Case {
        std::string request;
        bool success;
        double deposit, withdraw;  // the account's totals after it
    };
    const Case cases[] = {
        {transfer('0', 1000), true, 1000, 0},                // 48 deposits
        {transfer('1', 300), true, 1000, 300},               // any other direction withdraws
        {transfer('0', 60000), false, 1000, 300},            // more than the bank holds
        {transfer('1', 2e6), false, 1000, 300},              // more than is available
        {transfer('0', 10, "bpw1", "pw1"), false, 1000, 300},  // wrong fund password
        {transfer('0', -5), false, 1000, 300},
    };
    for (const Case& k : cases) {
        const AccountDetail before = account(c);
        Reply r = c.call(k.request);
        ASSERT_EQ(0, r.status) << k.request;
        EXPECT_EQ(k.success, r.params["success"].Bool()) << k.request;
        const bson::BSONObj p = nextPush(c);
        EXPECT_EQ(8, p["push_type"].Int());
        for (const auto& f : BankTransferResult::fieldTable()) EXPECT_TRUE(p.hasField(f.key)) << f.key;
        BankTransferResult t;
        t.fromBson(p);
        EXPECT_EQ(k.success, t.success);
        EXPECT_EQ(k.success, t.errorID == 0) << k.request;
        EXPECT_EQ(bson::BSONObj::fromJson(k.request)["direction"].Int(), t.transDirect);
        EXPECT_EQ("0000", t.bankBrchID);
        const AccountDetail after = account(c);
        EXPECT_EQ(k.deposit, after.Deposit) << k.request;
        EXPECT_EQ(k.withdraw, after.Withdraw) << k.request;
        EXPECT_NEAR(before.Available + (after.Deposit - before.Deposit) - (after.Withdraw - before.Withdraw),
                    after.Available, 1e-6);
    }
    held.fromBson(c.call(amount + R"("bankPassword": "bpw1", "fundPassword": "fpw1"})").params["content"].Obj());
    EXPECT_EQ(50000 - 1000 + 300, held.UseAmount);
    Reply serial = c.call(R"({"func": "queryTransferSerial", "bankID": "1", "fundAccount": "A1"})");
    EXPECT_EQ(0, serial.status);
    EXPECT_TRUE(serial.params.isEmpty());
}

TEST_F(SimBrokerTest, SettlementStatementComesInNumberedGbkPieces) {
    Client c = login("A1", "pw1");
    for (int i = 0; i < 12; ++i) {
        c.call(order("rb2501", '0', '0', 3600 + i, 1, i + 1));
        for (int k = 0; k < 3; ++k) nextPush(c);
    }
    Reply r = c.call(R"({"func": "querySettlementInfo", "TradingDay": ""})");
    ASSERT_EQ(0, r.status);
    std::string text;
    int n = 0;
    for (const auto& e : r.params["content"].Array()) {
        SettlementDetail s;
        s.fromBson(e.Obj());
        EXPECT_EQ(++n, s.SequenceNo);
        EXPECT_EQ("20240603", s.TradingDay);
        EXPECT_EQ("A1", s.InvestorID);
        EXPECT_LE(s.Content.size(), 500u);
        text += s.Content;
    }
    EXPECT_GT(n, 1);
    EXPECT_EQ(0u, text.find(std::string(24, ' ') + "\xC4\xA3\xC4\xE2\xBD\xE1\xCB\xE3\xB5\xA5\n"));  // 模拟结算单 in GBK
    EXPECT_NE(std::string::npos, text.find("rb2501")) << text;
    EXPECT_EQ(0, c.call(R"({"func": "querySettlementInfo", "TradingDay": "20240101"})")
                     .params["content"].Array().size());
}

TEST_F(SimBrokerTest, PasswordChangesNeedTheOldPasswordAndLastForLogins) {
    Client c = login("A1", "pw1");
    auto errorOf = [&](const std::string& request) {
        Reply r = c.call(request);
        EXPECT_EQ(0, r.status);
        ErrorResponse e;
        e.fromBson(r.params["content"].Obj());
        return e.ErrorID;
    };
    EXPECT_NE(0, errorOf(R"({"func": "updateUserPassword", "OldPassword": "wrong", "NewPassword": "pw9"})"));
    EXPECT_NE(0, errorOf(R"({"func": "updateUserPassword", "OldPassword": "pw1", "NewPassword": ""})"));
    EXPECT_EQ(0, errorOf(R"({"func": "updateUserPassword", "OldPassword": "pw1", "NewPassword": "pw9"})"));
    EXPECT_NE(0, errorOf(R"({"func": "updateTradingAccountPassword", "AccountID": "A2", "OldPassword": "fpw1", )"
                         R"("NewPassword": "f9"})"));
    EXPECT_NE(0, errorOf(R"({"func": "updateTradingAccountPassword", "AccountID": "A1", "OldPassword": "pw1", )"
                         R"("NewPassword": "f9"})"));
    EXPECT_EQ(0, errorOf(R"({"func": "updateTradingAccountPassword", "AccountID": "A1", "OldPassword": "fpw1", )"
                         R"("NewPassword": "f9"})"));
    EXPECT_EQ(0, c.call(R"({"func": "queryBankAmount", "bankID": "1", "bankBranchID": "0000", "bankPassword": "bpw1", )"
                        R"("fundPassword": "f9"})")
                     .status);

    auto peer = host->connect();
    peer->write(envelope(R"({"func": "login", "platformId": 3, "brokerId": 9999, "userName": "A1", "password": "pw1"})", 1));
    EXPECT_EQ(3, readReply(*peer).params["ErrorID"].Int());
    login("A1", "pw9");
}

TEST_F(SimBrokerTest, StateSurvivesARestartAndHoldsNoPasswordText) {
    {
        Client c = login("A1", "pw1");
        c.call(order("rb2501", '0', '0', 3600, 3, 7));
        for (int k = 0; k < 3; ++k) nextPush(c);
        c.call(transfer('0', 1000));
        nextPush(c);
        c.call(R"({"func": "updateUserPassword", "OldPassword": "pw1", "NewPassword": "secret-9"})");
        // Saved before the reply went out, the last change included.
        simbroker::State state;
        ASSERT_EQ(simbroker::SavedState::Read, simbroker::readSavedState(statePath(), state));
        ASSERT_FALSE(state.accounts.empty());
        EXPECT_TRUE(simbroker::checkPassword("secret-9", state.accounts[0].userHash));
    }
    // The state file and its change log.
    std::string saved = krtest::readWhole(statePath());
    for (const auto& [generation, path] : simbroker::journals(statePath())) saved += krtest::readWhole(path);
    EXPECT_NE(std::string::npos, saved.find("$6$"));
    // The hashes' random salts and digests may spell a short password by chance: search the rest.
    const std::string unhashed =
        std::regex_replace(saved, std::regex(R"(\$6\$[./A-Za-z0-9]{1,16}\$[./A-Za-z0-9]{86})"), "");
    EXPECT_EQ(std::string::npos, unhashed.find("$6$"));
    for (const char* text : {"pw1", "secret-9", "fpw1", "bpw1", "pw2"}) EXPECT_EQ(std::string::npos, unhashed.find(text)) << text;
    EXPECT_FALSE(std::filesystem::exists(statePath() + ".tmp"));

    start();
    Client c = login("A1", "secret-9");
    EXPECT_EQ("7", c.login.MaxOrderRef);
    const AccountDetail a = account(c);
    EXPECT_EQ(1000, a.Deposit);
    EXPECT_EQ(3u, c.call(R"({"func": "queryBusiness"})").params["content"].Array().size() + 2);
    EXPECT_EQ(2u, positions(c).size());
    Client other = login("A2", "pw2");
    EXPECT_NE(c.login.SessionID, other.login.SessionID);
}

// An open adds its one position to the change log; a close rewrites the list it changed. A
// restart replays both into the positions the module held.
TEST_F(SimBrokerTest, OpensLogTheirPositionAloneAndARestartReadsEveryChangeOfTheList) {
    auto logBytes = [this] {
        std::uintmax_t bytes = 0;
        for (const auto& log : simbroker::journals(statePath())) bytes += std::filesystem::file_size(log.second);
        return bytes;
    };
    auto fill = [](Client& c, const std::string& request) {
        ASSERT_EQ(0, c.call(request).status);
        for (int k = 0; k < 3; ++k) nextPush(c);
    };
    Client c = login("A1", "pw1");  // holds 2 long from yesterday at 3500
    std::vector<std::uintmax_t> growth;
    for (int ref = 1; ref <= 24; ++ref) {
        const std::uintmax_t before = logBytes();
        fill(c, order("rb2501", '0', '0', 3600 + ref, 1, ref));
        growth.push_back(logBytes() - before);
    }
    // A record grown by the positions held before it would be some 24 positions longer here.
    EXPECT_LT(growth.back(), growth[1] + 64) << growth[1];
    // Yesterday's position changed (half closed), a new one, then today's oldest gone.
    fill(c, order("rb2501", '1', '1', 3650, 1, 25));
    fill(c, order("rb2501", '0', '0', 3660, 2, 26));
    fill(c, order("rb2501", '1', '3', 3655, 1, 27));
    const std::vector<PositionDetail> held = positions(c);
    ASSERT_EQ(25u, held.size());
    EXPECT_EQ(1, held[0].CloseVolume);
    EXPECT_EQ(2, held.back().Volume);

    start();
    Client again = login("A1", "pw1");
    const std::vector<PositionDetail> read = positions(again);
    ASSERT_EQ(held.size(), read.size());
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i].TradeID, read[i].TradeID) << i;
        EXPECT_EQ(held[i].Volume, read[i].Volume) << i;
        EXPECT_EQ(held[i].OpenPrice, read[i].OpenPrice) << i;
        EXPECT_EQ(held[i].Margin, read[i].Margin) << i;
        EXPECT_EQ(held[i].CloseVolume, read[i].CloseVolume) << i;
        EXPECT_EQ(held[i].CloseProfitByTrade, read[i].CloseProfitByTrade) << i;
    }
}

// Requests written at once are worked through as one batch, their replies and pushes handed over
// together: each reply still answers its own request, and every stream of the account gets the
// pushes in the order of the orders.
TEST_F(SimBrokerTest, BatchedRepliesAndPushesKeepTheirRequestsAndTheirOrder) {
    Client c = login("A1", "pw1"), watcher = login("A1", "pw1"), other = login("A2", "pw2");
    constexpr int kOrders = 60;
    // Opens and closes of one lot; every fifth closes ten lots more than held, which the books
    // refuse with push 4; queries in between.
    std::string burst, otherBurst;
    std::map<int64_t, std::string> asked;  // seq -> what the reply must be
    std::vector<std::pair<int, int>> expected;  // (push type, OrderRef) in order, for A1's streams
    for (int ref = 1; ref <= kOrders; ++ref) {
        const bool refused = ref % 5 == 0;
        const bool open = ref % 2 == 1 && !refused;
        burst += envelope(order("rb2501", open ? '0' : '1', open ? '0' : '1', 3600, refused ? 12 : 1, ref), ++c.nextSeq);
        asked[c.nextSeq] = "order";
        if (refused) {
            expected.push_back({4, ref});
        } else {
            expected.insert(expected.end(), {{1, ref}, {1, ref}, {2, ref}});
        }
        burst += envelope(R"({"func": "queryAccount"})", ++c.nextSeq);
        asked[c.nextSeq] = "queryAccount";
        otherBurst += envelope(R"({"func": "queryInvestor"})", ++other.nextSeq);
    }
    c.peer->write(burst);
    other.peer->write(otherBurst);

    std::vector<std::pair<int, int>> pushed;
    int64_t lastSeq = 0, lastRequestId = 0;
    while (asked.size() > 0 || pushed.size() < expected.size()) {
        const Reply r = readReply(*c.peer);
        ASSERT_NE(0, r.seq) << "ran dry with " << asked.size() << " replies and "
                            << expected.size() - pushed.size() << " pushes to come";
        if (r.seq == 2) {
            const int type = r.params["push_type"].Int();
            pushed.push_back({type, std::atoi(r.params["OrderRef"].String().c_str())});
            continue;
        }
        // Replies come in the order of their requests.
        EXPECT_GT(r.seq, lastSeq);
        lastSeq = r.seq;
        ASSERT_EQ(1u, asked.count(r.seq)) << r.seq;
        EXPECT_EQ(0, r.status) << r.params.toString();
        if (asked[r.seq] == "order") {
            EXPECT_EQ(lastRequestId + 1, r.params["RequestID"].Int());
            lastRequestId = r.params["RequestID"].Int();
        } else {
            EXPECT_EQ("20240603", r.params["content"].Obj()["TradingDay"].String());
        }
        asked.erase(r.seq);
    }
    EXPECT_EQ(expected, pushed);
    // The other stream of the account gets the same pushes in the same order.
    std::vector<std::pair<int, int>> watched;
    while (watched.size() < expected.size()) {
        const bson::BSONObj p = nextPush(watcher);
        if (::testing::Test::HasFailure()) break;
        const int type = p["push_type"].Int();
        watched.push_back({type, std::atoi(p["OrderRef"].String().c_str())});
    }
    EXPECT_EQ(expected, watched);
    // The other account's connection got its own replies, in order, and none of A1's pushes.
    for (int k = 0; k < kOrders; ++k) {
        const Reply r = readReply(*other.peer);
        EXPECT_EQ(other.nextSeq - kOrders + 1 + k, r.seq);
        EXPECT_EQ("A2", r.params["content"].Obj()["InvestorID"].String());
    }
    // Nothing else came between: the next packet answers the next request.
    const int64_t nextSeq = other.nextSeq + 1;
    EXPECT_EQ(nextSeq, other.call(R"({"func": "queryInvestor"})").seq);
}

// Every reply leaves after the change behind it is in the files: what a client has heard of is
// what a restart reads, also when the change logs are folded into new state files as they go and
// when the last record was cut short by the end of the process.
TEST_F(SimBrokerTest, RepliedChangesAreInTheFilesThroughFoldsAndACutLastRecord) {
    // A new log after every batch, the old one folded into a new state file by the writer.
    timings.foldBytes = 1;
    timings.foldRatio = 0;
    start();
    Client c = login("A1", "pw1");
    for (int ref = 1; ref <= 12; ++ref) {
        ASSERT_EQ(0, c.call(order("rb2501", ref % 2 ? '0' : '1', ref % 2 ? '0' : '1', 3600 + ref, 1, ref)).status);
        for (int k = 0; k < 3; ++k) nextPush(c);
        // Read once the fold has caught up: the files are read one after the other, and a fold
        // between the reads would take the log away from under this reader (a restart reads a
        // stopped module's files).
        ASSERT_TRUE(waitUntil([&] { return simbroker::journals(statePath()).size() == 1; }));
        simbroker::State state;
        ASSERT_EQ(simbroker::SavedState::Read, simbroker::readSavedState(statePath(), state));
        ASSERT_EQ(static_cast<size_t>(ref), state.accounts[0].orders.size());
        EXPECT_EQ(static_cast<size_t>(ref), state.accounts[0].trades.size());
        EXPECT_EQ(std::to_string(ref), state.accounts[0].orders.back().OrderRef);
    }
    // A resting order cancelled: the order already saved changes in place.
    c.call(order("rest2501", '0', '0', 3500, 1, 13));
    const OrderDetail resting = [&] {
        OrderDetail o;
        o.fromBson(nextPush(c));
        return o;
    }();
    ASSERT_EQ(0, c.call(R"({"func": "cancel", "OrderSysID": ")" + resting.OrderSysID + R"("})").status);
    nextPush(c);
    c.call(R"({"func": "updateTradingAccountPassword", "AccountID": "A1", "OldPassword": "fpw1", "NewPassword": "f2"})");
    const AccountDetail before = account(c);
    const std::vector<PositionDetail> held = positions(c);

    // The folds have caught up once the older logs are gone.
    ASSERT_TRUE(waitUntil([&] { return simbroker::journals(statePath()).size() == 1; }));
    simbroker::State state;
    ASSERT_EQ(simbroker::SavedState::Read, simbroker::readSavedState(statePath(), state));
    ASSERT_EQ(13u, state.accounts[0].orders.size());
    EXPECT_EQ('5', state.accounts[0].orders.back().OrderStatus);
    EXPECT_TRUE(simbroker::checkPassword("f2", state.accounts[0].fundHash));
    EXPECT_EQ(held.size(), state.accounts[0].positions.size());

    // On the usual fold sizes one more batch goes to the log alone; its record is then cut short,
    // as a process killed while writing it leaves it, and a restart reads the books before it.
    timings = shortTimings();
    start();
    Client next = login("A1", "pw1");
    next.call(order("rb2501", '0', '0', 3600, 1, 14));
    for (int k = 0; k < 3; ++k) nextPush(next);
    host.reset();
    const auto logs = simbroker::journals(statePath());
    ASSERT_EQ(1u, logs.size());
    const auto size = std::filesystem::file_size(logs[0].second);
    ASSERT_GT(size, 7u);
    std::filesystem::resize_file(logs[0].second, size - 7);
    start();
    Client again = login("A1", "pw1");
    const AccountDetail after = account(again);
    EXPECT_EQ(before.Balance, after.Balance);
    EXPECT_EQ(before.CurrMargin, after.CurrMargin);
    EXPECT_EQ(before.Commission, after.Commission);
    EXPECT_EQ(held.size(), positions(again).size());
    EXPECT_EQ(13u, again.call(R"({"func": "queryOrder"})").params["content"].Array().size());
    EXPECT_EQ("13", again.login.MaxOrderRef);
    // The restart starts a new state file and log; the old logs are gone.
    ASSERT_EQ(1u, simbroker::journals(statePath()).size());
    EXPECT_GT(simbroker::journals(statePath())[0].first, logs[0].first);
}

// The writer keeps the books it folded and reads only the logs since: a new day's state file,
// written by the module's thread, holds what no log says, and a restart starts both again. Every
// order of the day is in the files once, in its place, through folds on either side of both.
TEST_F(SimBrokerTest, FoldsAcrossANewDayAndARestartKeepEachRecordOnce) {
    timings.foldBytes = 1;
    timings.foldRatio = 0;
    std::string ini = kSimIni;
    ini.replace(ini.find("trading_day=20240603"), 20, "trading_day=");
    start(ini);
    auto placed = [this](Client& c, int ref) {
        ASSERT_EQ(0, c.call(order("rb2501", '0', '0', 3600 + ref, 1, ref)).status);
        for (int k = 0; k < 3; ++k) nextPush(c);
    };
    // The folds have caught up once one log is left; the files then read as a restart reads them.
    auto saved = [this] {
        EXPECT_TRUE(waitUntil([&] { return simbroker::journals(statePath()).size() == 1; }));
        simbroker::State state;
        EXPECT_EQ(simbroker::SavedState::Read, simbroker::readSavedState(statePath(), state));
        return state;
    };
    auto refs = [](const simbroker::State& state) {
        std::vector<std::string> list;
        for (const OrderDetail& o : state.accounts.at(0).orders) list.push_back(o.OrderRef);
        return list;
    };
    using Refs = std::vector<std::string>;
    {
        Client c = login("A1", "pw1");
        for (int ref = 1; ref <= 3; ++ref) placed(c, ref);
        EXPECT_EQ((Refs{"1", "2", "3"}), refs(saved()));
        clock += 3600;  // the next day in UTC+8
        Client next = login("A1", "pw1");
        for (int ref = 1; ref <= 2; ++ref) placed(next, ref);
        const simbroker::State day = saved();
        EXPECT_EQ("20240604", day.tradingDay);
        EXPECT_EQ((Refs{"1", "2"}), refs(day));
        EXPECT_EQ(2u, day.accounts[0].trades.size());
        EXPECT_EQ(6u, day.accounts[0].positions.size());  // the INI file's, and one per opening
    }
    start(ini);
    Client again = login("A1", "pw1");
    placed(again, 3);
    placed(again, 4);
    const simbroker::State after = saved();
    EXPECT_EQ((Refs{"1", "2", "3", "4"}), refs(after));
    EXPECT_EQ(4u, after.accounts[0].trades.size());
    EXPECT_EQ(8u, after.accounts[0].positions.size());
    EXPECT_EQ(8, after.nextTradeId);
}

TEST_F(SimBrokerTest, ADamagedStateFileFailsInit) {
    std::filesystem::create_directories(dir.file("KrSimBroker"));
    dir.write("KrSimBroker/state.bson", "not a document");
    auto c = std::make_shared<utils::Configuration>();
    c->parse(kSimIni);
    simbroker::SimBroker broker;
    EXPECT_FALSE(broker.init(c));
}

TEST_F(SimBrokerTest, ANewDayRollsPositionsToHistoryAndClearsTheDay) {
    std::string ini = kSimIni;
    ini.replace(ini.find("trading_day=20240603"), 20, "trading_day=");
    start(ini);
    Client c = login("A1", "pw1");
    EXPECT_EQ("20240603", c.login.TradingDay);  // 23:33 in UTC+8
    c.call(order("rb2501", '0', '0', 3600, 3, 1));
    for (int k = 0; k < 3; ++k) nextPush(c);
    const AccountDetail first = account(c);

    clock += 3600;  // 00:33 the next day in UTC+8
    Client next = login("A1", "pw1");
    EXPECT_EQ("20240604", next.login.TradingDay);
    EXPECT_EQ("0", next.login.MaxOrderRef);
    EXPECT_EQ(0u, next.call(R"({"func": "queryOrder", "InstrumentID": "", "OrderSysID": ""})")
                      .params["content"].Array().size());
    EXPECT_EQ(0u, next.call(R"({"func": "queryBusiness"})").params["content"].Array().size());
    const AccountDetail day = account(next);
    EXPECT_NEAR(first.Balance, day.PreBalance, 1e-6);
    EXPECT_EQ(0, day.Commission);
    EXPECT_NEAR(first.Available, day.Available, 1e-6);
    const auto held = positions(next);
    ASSERT_EQ(2u, held.size());
    EXPECT_EQ("20240603", held[1].OpenDate);
    EXPECT_EQ("20240604", held[1].TradingDay);
    // Yesterday's opening is history now: a close of today's is refused, one of history's taken.
    next.call(order("rb2501", '1', '3', 3600, 1, 2));
    EXPECT_EQ(4, nextPush(next)["push_type"].Int());
    next.call(order("rb2501", '1', '4', 3600, 5, 3));
    for (int type : {1, 1, 2}) EXPECT_EQ(type, nextPush(next)["push_type"].Int());
    EXPECT_TRUE(positions(next).empty());
    // The day that ended has its statement.
    Reply s = next.call(R"({"func": "querySettlementInfo", "TradingDay": "20240603"})");
    ASSERT_FALSE(s.params["content"].Array().empty());
    SettlementDetail piece;
    piece.fromBson(s.params["content"].Array()[0].Obj());
    EXPECT_EQ("20240603", piece.TradingDay);
}

TEST_F(SimBrokerTest, HooksPushForeignOrdersStatusLoginErrorsNoticesAndSetFillModes) {
    Client c = login("A1", "pw1");
    // The hooks post to the module's thread from here: a reply to a later request of the
    // connection says its "subscribe" is taken, so that no push goes out before the stream exists.
    ASSERT_EQ(0, c.call(R"({"func": "connect"})").status);
    auto& broker = *static_cast<simbroker::SimBroker*>(host->center->entries().begin()->second.module.get());

    broker.hookForeignOrder("A1", "rb2501", '0', '0', 3600, 1, "other");
    OrderDetail foreign;
    foreign.fromBson(nextPush(c));
    EXPECT_EQ("other", foreign.UserProductInfo);
    EXPECT_NE(c.login.SessionID, foreign.SessionID);
    EXPECT_EQ(1, nextPush(c)["push_type"].Int());
    EXPECT_EQ(2, nextPush(c)["push_type"].Int());

    broker.hookInstrumentStatus("rb2501", '2');
    bson::BSONObj p = nextPush(c);
    EXPECT_EQ(3, p["push_type"].Int());
    InstrumentStatusDetail status;
    status.fromBson(p);
    EXPECT_EQ("SHFE", status.ExchangeID);
    EXPECT_EQ('2', status.InstrumentStatus);

    broker.hookLoginError("A1", 7, "new day");
    p = nextPush(c);
    EXPECT_EQ(7, p["push_type"].Int());
    EXPECT_EQ(7, p["ErrorID"].Int());
    EXPECT_EQ("A1", p["response"].Obj()["UserID"].String());

    broker.hookNotice("A1", "notice text");
    p = nextPush(c);
    EXPECT_EQ(9, p["push_type"].Int());
    EXPECT_EQ("notice text", p["FieldContent"].String());

    broker.hookFillMode(simbroker::FillMode::Resting, "rb2501");
    c.call(order("rb2501", '0', '0', 3600, 1, 5));
    OrderDetail resting;
    resting.fromBson(nextPush(c));
    EXPECT_EQ('3', resting.OrderStatus);
    broker.hookFillMode(simbroker::FillMode::Partial, "rb2501");
    c.call(order("rb2501", '0', '0', 3600, 4, 6));
    nextPush(c);
    OrderDetail part;
    part.fromBson(nextPush(c));
    EXPECT_EQ('1', part.OrderStatus);
    EXPECT_EQ(2, part.VolumeTraded);
}

TEST_F(SimBrokerTest, OrderTimesGetOneLinePerArrivingOrderWhenConfigured) {
    const std::string times = dir.file("order_times.txt");
    start(std::string(kSimIni).replace(std::strlen("[simbroker]\n"), 0, "order_times=" + times + "\n"));
    Client c = login("A1", "pw1");
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    c.call(order("rb2501", '0', '0', 3600, 1, 11));
    for (int i = 0; i < 3; ++i) nextPush(c);
    c.call(order("rej2501", '0', '0', 3600, 1, 12));  // refused, yet it arrived
    const auto after = std::chrono::steady_clock::now().time_since_epoch();
    std::istringstream lines(krtest::readWhole(times));
    long long ns[2];
    int ref[2];
    ASSERT_TRUE(lines >> ns[0] >> ref[0] >> ns[1] >> ref[1]) << lines.str();
    EXPECT_EQ(11, ref[0]);
    EXPECT_EQ(12, ref[1]);
    EXPECT_LE(std::chrono::nanoseconds(before).count(), ns[0]);
    EXPECT_LE(ns[0], ns[1]);
    EXPECT_LE(ns[1], std::chrono::nanoseconds(after).count());
    std::string more;
    EXPECT_FALSE(lines >> more);
}

TEST(SimBrokerConfigTest, ABadFileFailsInit) {
    krtest::TempDir dir;
    for (const char* text : {"", "[simbroker]\naccounts=A\ninstruments=x\n[account.A]\npassword=p\n",
                             "[simbroker]\naccounts=A\nfill_mode=sometimes\n[account.A]\npassword=p\n",
                             "[simbroker]\naccounts=A\norder_times=/nonexistent/folder/t.txt\n[account.A]\npassword=p\n"}) {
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

// The books as documents write the state file byte for byte as the state does, and read back as
// the same state.
TEST(SimBrokerStateTest, SavedBooksWriteTheStateFileAsTheStateDoes) {
    simbroker::State state;
    state.journal = 3;
    state.tradingDay = "20240603";
    state.nextOrderSysId = 4;
    for (const char* id : {"A1", "A2"}) {
        simbroker::Account a;
        a.id = id;
        a.userHash = "$6$x";
        a.preBalance = 1000.5;
        a.positions.resize(1);
        a.positions[0].InstrumentID = "rb2501";
        a.statementDay = "20240531";
        a.statement = "text";
        state.accounts.push_back(a);
    }
    for (int i = 0; i < 3; ++i) {
        OrderDetail o;
        o.OrderRef = std::to_string(i);
        o.LimitPrice = 3600 + i;
        state.accounts[0].orders.push_back(o);
        DealDetail d;
        d.TradeID = std::to_string(i);
        state.accounts[0].trades.push_back(d);
    }
    bson::BSONObjBuilder b;
    state.toBson(b);
    const bson::BSONObj doc = b.obj();
    krtest::TempDir dir;
    const std::string path = dir.write("state.bson", doc.toBytes());

    simbroker::SavedBooks books;
    ASSERT_EQ(simbroker::SavedState::Read, simbroker::readSavedBooks(path, books, 0));
    EXPECT_EQ(doc.toBytes(), books.document().toBytes());
    simbroker::State back;
    books.toState(back);
    EXPECT_TRUE(back == state);
}

// A change log is read through a buffer of its own size: records across the buffer's ends and one
// larger than it replay whole, and a record cut short ends the replay at the one before it.
TEST(SimBrokerStateTest, ChangeLogsReplayAcrossReadBuffersUpToACutRecord) {
    simbroker::State state;
    state.journal = 1;
    state.tradingDay = "20240603";
    state.accounts.resize(1);
    state.accounts[0].id = "A1";
    bson::BSONObjBuilder sb;
    state.toBson(sb);
    krtest::TempDir dir;
    const std::string path = dir.write("state.bson", sb.obj().toBytes());

    // Batches of trades as the module logs them; the trade ids are their places, padded to vary
    // the records' sizes.
    std::string log;
    size_t trades = 0, lastBatch = 0;
    auto batch = [&](size_t count, size_t pad) {
        bson::BSONObjBuilder b;
        b.append("day", "20240603");
        b.append("ns", 1);
        b.append("no", 1);
        b.append("nt", static_cast<int>(trades + count + 1));
        {
            bson::BSONArrayBuilder accounts = b.subarrayStart("a");
            bson::BSONObjBuilder change = accounts.subobjStart();
            change.append("id", "A1");
            change.subarrayStart("o").done();
            bson::BSONArrayBuilder items = change.subarrayStart("t");
            for (size_t k = 0; k < count; ++k, ++trades) {
                bson::BSONObjBuilder item = items.subobjStart();
                item.append("i", static_cast<long long>(trades));
                DealDetail d;
                d.TradeID = std::to_string(trades) + "/" + std::string(pad, 'x');
                bson::BSONObjBuilder r = item.subobjStart("r");
                d.toBson(r);
            }
        }
        log += b.obj().toBytes();
        lastBatch = count;
    };
    for (size_t i = 0; i < 2500; ++i) batch(1 + i % 3, i % 900);
    batch(1500, 800);  // about 1.3 MiB in one record
    for (size_t i = 0; i < 50; ++i) batch(1, i * 7);
    ASSERT_GT(log.size(), 3u << 20);

    struct Case {
        size_t cut;  // bytes cut off the end
        bool whole;
        size_t lastBatchCount;  // trades of the last batch the replay leaves out
    };
    for (const Case& c : {Case{0, true, 0}, Case{7, false, lastBatch}, Case{log.size() - 3, false, trades}}) {
        SCOPED_TRACE(c.cut);
        std::ofstream(simbroker::journalPath(path, 1), std::ios::binary) << log.substr(0, log.size() - c.cut);
        simbroker::SavedBooks books;
        ASSERT_EQ(simbroker::SavedState::Read, simbroker::readSavedBooks(path, books, 0));
        EXPECT_EQ(c.whole, simbroker::replayLogs(path, books, 1, 2, true));
        const size_t expected = trades - c.lastBatchCount;
        ASSERT_EQ(expected, books.accounts[0].trades.size());
        for (size_t k : {size_t(0), expected / 2, expected - 1}) {
            if (expected == 0) break;
            DealDetail d;
            d.fromBson(books.accounts[0].trades[k]);
            EXPECT_EQ(std::to_string(k), d.TradeID.substr(0, d.TradeID.find('/')));
        }
    }
}

// The day's lists live in chunks: items across chunk ends keep their place through copies, cuts
// and clears, and an account writes its keys in the state file's order with the lists in the middle.
TEST(SimBrokerStateTest, DayListsAcrossChunksAndTheAccountsKeyOrder) {
    using List = simbroker::DayList<DealDetail>;
    const size_t n = 2 * List::PER_CHUNK + 3;
    List list;
    for (size_t i = 0; i < n; ++i) {
        DealDetail d;
        d.TradeID = std::to_string(i);
        d.Volume = static_cast<int>(i);
        list.push_back(d);
    }
    List copy(list);
    list.resize(List::PER_CHUNK + 1);
    ASSERT_EQ(n, copy.size());
    ASSERT_EQ(List::PER_CHUNK + 1, list.size());
    size_t i = 0;
    for (const DealDetail& d : copy) EXPECT_EQ(std::to_string(i++), d.TradeID);
    EXPECT_EQ(std::to_string(List::PER_CHUNK), list.back().TradeID);
    list = copy;
    EXPECT_TRUE(list == copy);
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(static_cast<int>(n - 1), list[n - 1].Volume);

    simbroker::Account a;
    a.id = "A1";
    a.statementDay = "20240603";
    OrderDetail o;
    o.OrderRef = "7";
    a.orders.push_back(o);
    a.trades = list;
    bson::BSONObjBuilder b;
    a.toBson(b);
    const bson::BSONObj doc = b.obj();
    std::vector<std::string> keys;
    for (const bson::BSONElement& e : doc) keys.push_back(std::string(e.fieldNameView()));
    const std::vector<std::string> expected = {"id", "brokerId", "userHash", "fundHash", "bankHash", "bankAccount",
                                               "bankBalance", "preBalance", "deposit", "withdraw", "commission",
                                               "closeProfit", "positions", "orders", "trades", "statementDay",
                                               "statement"};
    EXPECT_EQ(expected, keys);
    simbroker::Account back;
    back.fromBson(doc);
    EXPECT_TRUE(back == a);
    EXPECT_EQ("7", back.orders[0].OrderRef);
    EXPECT_EQ(n, back.trades.size());
}
