// The two position checks of a main account against its trader client on the fake broker host:
// the broker's position details and the sub-accounts' statistics, the throttle, a deal during
// the query, failures and the switches.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ClientFixture.h"
#include "records/FieldIO.h"
#include "utils/BsonUtils.h"

namespace monitortest {
namespace {

using brokertest::FakeBrokerHost;
using brokertest::Script;
using zaduviriv::CFtDealDetail;

// The two checks have their own texts, so a test can tell which of them raised an alarm.
const char* const kDiffers = "[监控] 账号8001持仓发现异常, 请关闭所有Veltrane客户端重启";
const char* const kStaticsDiffer = "[监控] 账号8001持仓与子账号持仓和不一致, 请关闭所有Veltrane客户端重启";

// The broker's reply to "queryPositionDetail": these details of instrument rb2501 on 20260105.
bson::BSONObj brokerPositions(const std::vector<std::pair<std::string, int>>& tradeVolumes) {
    // Only trade id and volume vary. Instrument and day equal those of the position that
    // CounterCheckTest gives the client, so T1 with volume 2 is the agreeing reply.
    std::vector<PositionDetail> positions;
    for (const auto& tv : tradeVolumes) {
        PositionDetail p;
        p.InstrumentID = "rb2501";
        p.TradeID = tv.first;
        p.TradingDay = "20260105";
        p.Direction = kLong;
        p.HedgeFlag = kHedge;
        p.Volume = tv.second;
        positions.push_back(p);
    }
    bson::BSONObjBuilder b;
    utils::writeField(b, "content", positions);
    return b.obj();
}

// Counts by function name, so that other requests a client may send to the host do not disturb the
// number.
size_t positionQueries(const FakeBrokerHost& host) {
    size_t n = 0;
    for (const auto& r : host.requests()) n += r.func == "queryPositionDetail";
    return n;
}

// Checks the type and the main account of each alarm on the way, which leaves the callers only the
// texts to compare.
std::vector<std::string> texts(const std::vector<Alarm>& alarms, zaduviriv::ALARMTYPE type) {
    std::vector<std::string> out;
    for (const Alarm& a : alarms) {
        EXPECT_EQ(type, a.type);
        EXPECT_EQ(mainAccount().toKey(), a.accountKey);
        out.push_back(a.text);
    }
    return out;
}

class CounterCheckTest : public ClientMonitorTest {
protected:
    // The client is connected to the fake host and holds one position, T1 with volume 2. Each test
    // then chooses a broker reply that agrees with it or not.
    void SetUp() override {
        makeClient(host.address());
        addPosition(main, "rb2501", "T1", "20260105", 2);
    }

    // Constructed with the fixture, so its address is known by the time SetUp makes the client.
    FakeBrokerHost host;
};

// The first reply also holds T0 with volume 0, which the client does not know; that must not count
// as a difference.
TEST_F(CounterCheckTest, ADifferenceAlarmsOncePerThrottleWindow) {
    host.script("queryPositionDetail", Script::reply(brokerPositions({{"T1", 2}, {"T0", 0}})));
    monitor->checkPosition(mainAccount());
    EXPECT_TRUE(takeAlarms().empty()) << "the same positions";
    EXPECT_EQ(1u, positionQueries(host));

    // From here the broker reports 3 against the client's 2, so each later check finds a
    // difference and only the throttle decides whether it is raised.
    host.script("queryPositionDetail", Script::reply(brokerPositions({{"T1", 3}})));
    monitor->checkPosition(mainAccount());
    // Exactly 20 s after the alarm is still inside the throttle, so the two checks together give
    // one alarm. One more second, 21 in all, lets the next one through.
    now += 20;
    monitor->checkPosition(mainAccount());
    EXPECT_EQ(std::vector<std::string>{kDiffers}, texts(takeAlarms(), zaduviriv::ALARM_POSITION));
    now += 1;
    monitor->checkPosition(mainAccount());
    EXPECT_EQ(std::vector<std::string>{kDiffers}, texts(takeAlarms(), zaduviriv::ALARM_POSITION));
}

// The broker's volume differs in both cases, so a missing alarm can only come from the deal. The
// reply is held back 500 ms to leave time for reporting the deal while the query is open.
TEST_F(CounterCheckTest, AMainAccountDealDuringTheQueryVoidsTheRound) {
    host.script("queryPositionDetail", Script::reply(brokerPositions({{"T1", 3}}), 500ms));
    const struct Case {
        const char* name;
        std::string dealSubAccount;
        size_t alarms;
    } cases[] = {{"main-account deal", "", 0}, {"sub-account deal", "s1", 1}};
    for (const Case& c : cases) {
        // Moves past the 20 s throttle, so that an alarm of an earlier case cannot silence this
        // one.
        now += 100;
        // The host's requests add up over the test, so the wait below is for one more than there
        // were.
        const size_t before = host.requests().size();
        // The check waits for the broker's reply, so it needs a thread of its own while this one
        // reports the deal.
        std::thread check([&] { monitor->checkPosition(mainAccount()); });
        // Once the request has arrived the check is under way. A deal marked earlier could fall
        // before the round and would not void it.
        ASSERT_TRUE(host.waitForRequests(before + 1)) << c.name;
        CFtDealDetail deal;
        deal.m_accountInfo = c.dealSubAccount.empty() ? mainAccount() : subAccount(c.dealSubAccount);
        monitor->markTraded(deal);
        // The round must be over before its alarms are counted.
        check.join();
        EXPECT_EQ(c.alarms, takeAlarms().size()) << c.name;
    }
    // The next round starts its count again.
    now += 100;
    // The deal voided only its own round: with no new deal, the same difference alarms again.
    monitor->checkPosition(mainAccount());
    EXPECT_EQ(1u, takeAlarms().size());
}

TEST_F(CounterCheckTest, AFailingBrokerQueryIsLoggedAndRaisesNothing) {
    bson::BSONObjBuilder error;
    error.append("ErrorID", 5);
    error.append("ErrorMsg", "no positions today");
    // The broker answers with an error instead of positions. The check must not take that for an
    // empty position list, which would differ from the client's T1 and alarm.
    host.script("queryPositionDetail", Script::fail(error.obj()));
    LogTail log;
    monitor->checkPosition(mainAccount());
    EXPECT_TRUE(takeAlarms().empty());
    const std::string lines = log.next();
    // Finding the text at 0 means the log starts with it; the rest of the error line is checked
    // only for the broker's message.
    EXPECT_EQ(0u, lines.find("checkPosition8001\nqueryPositionCTP error: {")) << lines;
    EXPECT_NE(std::string::npos, lines.find("no positions today")) << lines;
}

// The broker's reply would differ, so silence shows that the check ended early. The finder calls
// show where: a switch other than 1 ends it before the client is looked up, the other cases after
// one lookup.
TEST_F(CounterCheckTest, AClientNotReadyOrTheSwitchOffEndsTheCheckSilently) {
    host.script("queryPositionDetail", Script::reply(brokerPositions({{"T1", 3}})));
    const struct Case {
        const char* name;
        std::function<void()> arrange;
        size_t finderCalls;
    } cases[] = {
        {"no client", [&] { hideClient = true; }, 1},
        {"logged out", [&] { Access::setLogined(client, false); }, 1},
        {"initialising", [&] { Access::setInitDone(client, false); }, 1},
        {"switch 0", [&] { monitor->m_nCheckPosition = 0; }, 0},
        {"switch 2", [&] { monitor->m_nCheckPosition = 2; }, 0},
    };
    for (const Case& c : cases) {
        // Each case leaves its change behind, so client and switch are put back before the next
        // one is arranged.
        hideClient = false;
        Access::setReady(client);
        monitor->m_nCheckPosition = 1;
        c.arrange();
        now += 100;
        // Drops the lookups made so far, so that the count below belongs to this check alone.
        takeFinderCalls();
        LogTail log;
        monitor->checkPosition(mainAccount());
        EXPECT_TRUE(takeAlarms().empty()) << c.name;
        EXPECT_EQ(c.finderCalls, takeFinderCalls().size()) << c.name;
        EXPECT_EQ("checkPosition8001\n", log.next()) << c.name;
    }
    // In none of the cases did a query reach the broker.
    EXPECT_EQ(0u, positionQueries(host));
}

class StaticsCheckTest : public ClientMonitorTest {
protected:
    // The main account holds 5 and s1 holds 2, so the sides agree when a test gives s2 3. The list
    // ends with an s1 under main account 8002, which must stay out of the sum for 8001.
    void SetUp() override {
        makeClient(host.address());
        setToday(main, "rb2501", 5);
        setToday(subs[0], "rb2501", 2);
        accounts = {mainAccount(), subAccount("s1"), subAccount("s2"), subAccount("s1", "8002")};
    }

    FakeBrokerHost host;
    std::vector<CAccountInfo> accounts;
};

// In the first case 2 and 2 against 5 would differ, so its silence is due to the switch and not to
// equal sums.
TEST_F(StaticsCheckTest, SubAccountsSummedAgainstTheMainAccount) {
    const struct Case {
        const char* name;
        int switchValue;
        int s2Today;
        std::vector<std::string> alarms;
    } cases[] = {
        {"off by default", 0, 2, {}},
        {"agree", 1, 3, {}},
        {"differ", 1, 2, {kStaticsDiffer}},
    };
    for (const Case& c : cases) {
        monitor->m_nCheckPositionStatics = c.switchValue;
        setToday(subs[1], "rb2501", c.s2Today);
        now += 100;
        takeFinderCalls();
        LogTail log;
        monitor->checkPositionStatics(mainAccount(), accounts);
        EXPECT_EQ(c.alarms, texts(takeAlarms(), zaduviriv::ALARM_POSITION_STATICS)) << c.name;
        // The line is logged even when the switch is off.
        EXPECT_EQ(0u, log.next().find("checkPositionStatics 8001\n")) << c.name;
        // Main, s1 and s2 asked, in the list's order; the other account's s1 is not its own.
        const std::vector<std::string> asked =
            c.switchValue == 1 ? std::vector<std::string>{mainAccount().toKey(), subAccount("s1").toKey(),
                                                          subAccount("s2").toKey()}
                               : std::vector<std::string>{};
        EXPECT_EQ(asked, takeFinderCalls()) << c.name;
    }
    EXPECT_EQ(0u, positionQueries(host)) << "the statistics come from the client alone";
}

TEST_F(StaticsCheckTest, NothingToCompareOrNoBookEndsTheCheckWithoutAnAlarm) {
    monitor->m_nCheckPositionStatics = 1;
    // 2 and 2 against 5 differs, so every quiet result below comes from the check ending early,
    // not from agreement.
    setToday(subs[1], "rb2501", 2);
    // No sub-account of 8001: nothing is asked.
    monitor->checkPositionStatics(mainAccount(), {mainAccount(), subAccount("s1", "8002")});
    EXPECT_TRUE(takeFinderCalls().empty());
    // A configured sub-account the client has no book of yet: its getter throws, the check ends
    // and says so.
    LogTail log;
    monitor->checkPositionStatics(mainAccount(), {mainAccount(), subAccount("s1"), subAccount("s9")});
    // The main account, s1 and s9 are all looked up; the missing book shows only after the lookup
    // for s9.
    EXPECT_EQ(3u, takeFinderCalls().size());
    EXPECT_TRUE(takeAlarms().empty());
    const std::string logged = log.next();
    EXPECT_NE(std::string::npos, logged.find("\nTradingMonitor checkPositionStatics 8001 stopped: ")) << logged;
    // A deal during the queries voids the round (the trade counter of the main account).
    monitor->setClientFinder([this](const std::string&, const CAccountInfo& account) {
        // The deal is reported when a sub-account is looked up, which puts it in the middle of the
        // check without a second thread.
        if (!account.m_strSubAccount.empty()) {
            CFtDealDetail deal;
            deal.m_accountInfo = mainAccount();
            monitor->markTraded(deal);
        }
        return client;
    });
    // Without the deal this call would alarm, as 5 is compared with 4.
    monitor->checkPositionStatics(mainAccount(), accounts);
    EXPECT_TRUE(takeAlarms().empty());
}

}  // namespace
}  // namespace monitortest
