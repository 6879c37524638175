// The broker host program on the sample files loads the paper-trading plug-in, and the probe logs
// an account in through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "BrokerTestUtil.h"
#include "NetTestUtil.h"
#include "ProgramRun.h"
#include "SimBroker.h"
#include "SimBrokerLayout.h"
#include "TempDir.h"

namespace {

using krtest::ProgramRun;
using krtest::readWhole;

using simbrokertest::setKey;

// One host process serves both probe runs, so the refused login is tried against a broker that has
// already accepted one.
TEST(SimBrokerProgramTest, TheHostLoadsThePlugInAndTheProbeLogsIn) {
    krtest::TempDir dir;
    const uint16_t port = simbrokertest::freePort();
    simbrokertest::layOut(dir, port, KR_SIMBROKER, KR_CONFIG_DIR);
    std::unique_ptr<ProgramRun> host;
    ASSERT_TRUE(simbrokertest::startHost(host, dir, KR_BROKER, port)) << host->err();

    const std::string address = "127.0.0.1:" + std::to_string(port);
    // The sample account, then the same with a wrong password.
    const std::string sample = readWhole(dir.file("config/broker_probe.ini"));
    dir.write("config/wrong.ini", setKey(sample, "password", "wrong"));
    struct Case {
        const char* file;
        int exitCode;
        const char* expected;
    };
    // The exit code and the printed result must agree: the sample file gives 0 and a success, the
    // wrong password 1 and ErrorID 3.
    for (const Case& c : {Case{"config/broker_probe.ini", 0, R"("success" : true)"},
                          Case{"config/wrong.ini", 1, R"("ErrorID" : 3)"}}) {
        krtest::TempDir probeDir;
        ProgramRun probe(KR_BROKER_PROBE, probeDir, {address, dir.file(c.file)});
        EXPECT_EQ(c.exitCode, probe.exitCode()) << probe.out() << probe.err();
        const std::string out = probe.out();
        // Position 0, not merely found: the login result has to open the output whether the login
        // succeeds or fails.
        EXPECT_EQ(0u, out.find(R"({ "login" : { "success" : )")) << out;
        EXPECT_NE(std::string::npos, out.find(c.expected)) << out;
        // Both sides are bools, so the account must be printed after a successful login and must
        // be absent after a refused one.
        EXPECT_EQ(c.exitCode == 0, out.find(R"({ "account" : { )") != std::string::npos) << out;
        EXPECT_EQ(std::string::npos, out.find("test10001")) << out;
    }
    const std::string log = readWhole(dir.file("logs/KrBroker_0.log"));
    EXPECT_NE(std::string::npos, log.find("sim broker: 2 accounts, 2 instruments")) << log;
    // The shorter text also matches longer passwords that begin with it, such as test10001.
    EXPECT_EQ(std::string::npos, log.find("test1000")) << log;
}

// The promise of the state file: a kill -9 loses nothing that a reply or push has told of. Orders
// written in one burst, every reply and push read, then the process killed at once.
TEST(SimBrokerProgramTest, AKillLosesNoChangeThatWasAnswered) {
    krtest::TempDir dir;
    const uint16_t port = simbrokertest::freePort();
    simbrokertest::layOut(dir, port, KR_SIMBROKER, KR_CONFIG_DIR);
    std::unique_ptr<ProgramRun> host;
    ASSERT_TRUE(simbrokertest::startHost(host, dir, KR_BROKER, port)) << host->err();
    const std::string login = R"({"func": "login", "platformId": 0, "brokerId": 9999, "accountType": 0, )"
                              R"("userName": "10001", "password": ")";
    // Sends login (seq 1) and subscribe (seq 2) in one write and leaves the login reply for the
    // caller to read. Subscribe gets no reply of its own; its seq comes back on the pushes.
    auto connect = [&](const std::string& password) {
        auto peer = std::make_unique<nettest::RawPeer>();
        peer->connect(port);
        peer->setReadTimeout(10000);
        peer->write(brokertest::envelope(login + password + R"(", "addresses": [], "extra_info": ""})", 1) +
                    brokertest::envelope(R"({"func": "subscribe"})", 2));
        return peer;
    };
    auto peer = connect("test10001");
    ASSERT_TRUE(brokertest::readReply(*peer).params["success"].Bool());

    constexpr int kOrders = 40;
    std::string burst;
    // Requests count up from 11, clear of seq 2, by which the read loop tells pushes from replies.
    int64_t seq = 10;
    for (int ref = 1; ref <= kOrders; ++ref) {
        // Odd references send 48 ('0') for both offset and direction and open a lot; even ones
        // send 49 ('1') and close one. The 40 orders are thus 20 opens, each followed by its
        // close.
        const int side = ref % 2 ? '0' : '1';
        burst += brokertest::envelope(
            R"({"func": "order", "InstrumentID": "rb2501", "HedgeFlag": 49, "Price": 3600.0, "Volume": 1.0, )"
            R"("OrderPriceType": 50, "OffsetFlag": )" + std::to_string(side) + R"(, "Direction": )" +
                std::to_string(side) + R"(, "OrderRef": )" + std::to_string(ref) + "}",
            ++seq);
    }
    burst += brokertest::envelope(R"({"func": "updateUserPassword", "OldPassword": "test10001", "NewPassword": "n9"})", ++seq);
    // Asked last, so the funds in its reply include every order of the burst.
    burst += brokertest::envelope(R"({"func": "queryAccount"})", ++seq);
    peer->write(burst);
    int replies = 0, pushes = 0;
    bson::BSONObj funds;
    // 40 orders, the password change and the query make 42 replies; each filled order makes three
    // pushes (accepted, filled, trade), 120 in all. The two kinds may interleave, so the loop runs
    // until both counts are reached.
    while (replies < kOrders + 2 || pushes < 3 * kOrders) {
        const brokertest::Reply r = brokertest::readReply(*peer);
        // A seq of 0 means that no packet came, which ends the test instead of looping on.
        ASSERT_NE(0, r.seq);
        ASSERT_EQ(0, r.status) << r.params.toString();
        if (r.seq == 2) {
            // The count goes up inside the condition. Replies keep the order of their requests, so
            // the 42nd is the one to queryAccount.
            ++pushes;
        } else if (++replies == kOrders + 2) {
            funds = r.params["content"].Obj();
        }
    }
    host.reset();  // SIGKILL

    simbroker::State state;
    // Read before the host is started again, since a restart writes a new state file and log.
    ASSERT_EQ(simbroker::SavedState::Read, simbroker::readSavedState(dir.file("data/KrSimBroker/state.bson"), state));
    const auto account = std::find_if(state.accounts.begin(), state.accounts.end(),
                                      [](const simbroker::Account& a) { return a.id == "10001"; });
    ASSERT_NE(state.accounts.end(), account);
    ASSERT_EQ(static_cast<size_t>(kOrders), account->orders.size());
    EXPECT_EQ(static_cast<size_t>(kOrders), account->trades.size());
    EXPECT_EQ(std::to_string(kOrders), account->orders.back().OrderRef);
    // The password change was the last change in the burst, so its hash shows that the end of the
    // burst was saved too.
    EXPECT_TRUE(simbroker::checkPassword("n9", account->userHash));

    // Started again, the host reports the funds it answered before the kill.
    host = std::make_unique<ProgramRun>(dir.file("broker_under_test").c_str(), dir,
                                        std::vector<std::string>{"config/KrBroker.ini"});
    // Carries no request; it only establishes that the restarted host is listening before connect
    // logs in.
    nettest::RawPeer probe;
    ASSERT_TRUE(krtest::connectWhenOpen(probe, port)) << host->err();
    // Logging in with the new password shows that the restarted host took the saved hash over the
    // configured password.
    peer = connect("n9");
    ASSERT_TRUE(brokertest::readReply(*peer).params["success"].Bool());
    // This connection has placed no orders, so the next packet is the query's reply and not a
    // push.
    peer->write(brokertest::envelope(R"({"func": "queryAccount"})", 3));
    const bson::BSONObj again = brokertest::readReply(*peer).params["content"].Obj();
    for (const char* key : {"Balance", "Available", "CurrMargin", "Commission", "CloseProfit"})
        EXPECT_DOUBLE_EQ(funds[key].Double(), again[key].Double()) << key;
}

TEST(SimBrokerProgramTest, ProbeUsage) {
    krtest::TempDir dir;
    // No arguments, an address without a port, and a well-formed address with a missing file.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"127.0.0.1", "x.ini"},
                                                 {"127.0.0.1:1", dir.file("absent.ini")}}) {
        ProgramRun probe(KR_BROKER_PROBE, dir, args);
        // 2 keeps a bad call apart from a refused login, which exits with 1.
        EXPECT_EQ(2, probe.exitCode());
    }
}

}  // namespace
