// The process guard over a fake process table and a test clock; the server's handlers run on the
// test thread.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "DaemonTestUtil.h"
#include "FakeProcessControl.h"
#include "daemon/DaemonServer.h"
#include "utils/TimeUtils.h"

using namespace daemontest;
namespace kd = kr::daemon;
using Events = std::vector<std::string>;

namespace {

// Seconds for a moment of December 2026 on the UTC+8 clock. The reset tests vary just the day and
// the time of day, so year and month are fixed here.
std::int64_t chinaTime(int day, int hour, int minute, int second) {
    return utils::makeTimeUtc8(2026, 12, day, hour, minute, second);
}

// The search goes on one character after the last hit, so overlapping hits would count too. A text
// without the part gives 0.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

// An event is the action, the path under the folder given to the server, and the parameter. B has
// an empty parameter, so its text ends in a blank that the comparison needs.
const Events kStartAll = {"start /opt/kr/A a.ini", "start /opt/kr/B "};
const Events kKillAll = {"kill A", "kill B"};

class ServerTest : public ::testing::Test {
protected:
    ServerTest() {
        config.m_strListenIp = "127.0.0.1";
        config.m_guardedProcesses = {{"A", "a.ini"}, {"B", ""}};
        timings.watchPeriod = std::chrono::hours(1);  // tests that need the watch shorten it
        timings.pollInterval = std::chrono::milliseconds(1);
        timings.waitBound = std::chrono::milliseconds(100);
    }
    // Builds the server from the fixture's current timings and config, so a test changes these
    // before the call. The clock is a lambda that reads now whenever it is called: assigning now
    // later moves the server's time without a new server.
    void make() {
        server = std::make_unique<kd::CDaemonServer>(timings, control, [this] { return now; }, "/opt/kr");
        server->init(&config);
    }
    // Runs the server's handlers on this thread until the predicate holds.
    bool runUntil(const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // The wait is cut into short slices so that the predicate and the ten-second limit are
            // looked at again even when no handler is due.
            server->ioContext().run_one_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Makes one watch pass by hand, with the timer's hour still far off. The code passed in is
    // that of a cancelled wait, and the reset tests rely on such a pass doing its full work.
    void watchPass() { server->onWatch(boost::asio::error::operation_aborted); }

    kd::CDaemonConfig config;
    kd::DaemonTimings timings;
    std::shared_ptr<FakeProcessControl> control = std::make_shared<FakeProcessControl>();
    std::int64_t now = chinaTime(14, 7, 0, 0);
    // Declared after the config, the process table and the clock value, so it is destroyed before
    // them and its clock lambda cannot read a dead member.
    std::unique_ptr<kd::CDaemonServer> server;
    logtest::Tail log{"std.log"};
};

}  // namespace

TEST_F(ServerTest, FirstLoginStartsEveryProgramLaterLoginsStartNothing) {
    make();
    server->addClient("10.0.0.1:5000");
    EXPECT_EQ(kStartAll, control->takeEvents());
    ASSERT_EQ(2u, server->runningPrograms().size());
    // The fake numbers processes from 100 in the order they are started, so A is 100 and B is 101.
    EXPECT_EQ(100, server->runningPrograms()[0].pid);
    const std::string lines = log.next();
    EXPECT_NE(std::string::npos, lines.find("INFO|Client (addr = 10.0.0.1:5000) loginned, current clients num = 1.\n"
                                            "INFO|Start all services.\n"
                                            "INFO|Start program (pid=100) \"A\" with param \"a.ini\".\n"
                                            "INFO|Start program (pid=101) \"B\" with param \"\".\n"
                                            "INFO|Check services started.\n"))
        << lines;
    EXPECT_NE(std::string::npos, lines.find("INFO|Daemon timer post watch.\n"));

    server->addClient("10.0.0.2:6000");
    server->addClient("10.0.0.1:5000");  // the same connection again: still one copy of each
    EXPECT_EQ(Events{}, control->takeEvents());
    // Three logins but two addresses: the repeated one is not added a second time.
    EXPECT_EQ(2u, server->clients().size());
    EXPECT_EQ(2u, control->aliveCount());
}

TEST_F(ServerTest, ProgramsStopWithTheLastClientConnection) {
    // A name listed twice is started twice and killed once; names are killed in name order.
    config.m_guardedProcesses = {{"B", ""}, {"A", "a.ini"}, {"B", "b2"}};
    make();
    server->addClient("10.0.0.1:5000");
    server->addClient("10.0.0.2:6000");
    control->takeEvents();
    log.next();

    server->removeClient("10.0.0.1:5000");
    EXPECT_EQ(Events{}, control->takeEvents());
    EXPECT_EQ("INFO|Client (addr = 10.0.0.1:5000) disconnected, current clients num = 1.\n", log.next());

    server->removeClient("10.0.0.2:6000");
    // Three records but two kills: B stands twice in the list, and one kill by name ends both
    // copies, as the alive count of 0 shows.
    EXPECT_EQ(kKillAll, control->takeEvents());
    EXPECT_EQ(0u, control->aliveCount());
    EXPECT_TRUE(server->runningPrograms().empty());
    const std::string lines = log.next();
    EXPECT_NE(std::string::npos, lines.find("INFO|Kill all services.\nINFO|Kill program \"A\".\n"
                                            "INFO|Kill program \"B\".\nINFO|Check services dead.\n"
                                            "INFO|Process A is already dead.\nINFO|Process B is already dead.\n"))
        << lines;

    // A connection that never logged in also counts as lost.
    server->removeClient("10.0.0.3:7000");
    // The process table is already empty, yet both kills are issued again: they go by the
    // configured names, not by what is running.
    EXPECT_EQ(kKillAll, control->takeEvents());
}

TEST_F(ServerTest, WatchRestartsADeadProgramAndOnlyLogsOneThatCannotStart) {
    timings.watchPeriod = std::chrono::milliseconds(5);
    make();
    server->addClient("10.0.0.1:5000");
    control->takeEvents();

    control->die(100);
    ASSERT_TRUE(runUntil([&] { return server->runningPrograms()[0].pid != 100; }));
    EXPECT_EQ(Events{"start /opt/kr/A a.ini"}, control->takeEvents());
    // 100 and 101 went to the first start, so the replacement gets the next number.
    EXPECT_EQ(102, server->runningPrograms()[0].pid);
    EXPECT_NE(std::string::npos, log.next().find("INFO|Old program (pid=100) \"A\" terminiated, restart (pid=102).\n"));

    // From here on a start of A fails. The pass that notices the death of 102 records pid -1, and
    // later passes find that record and write the log line without another attempt.
    control->failStarting("A");
    control->die(102);
    ASSERT_TRUE(runUntil([&] { return server->runningPrograms()[0].pid == -1; }));
    ASSERT_TRUE(runUntil([&] { return log.next().find("INFO|Invalid pid with process \"A\".\n") != std::string::npos; }));
    // Reading the log uses up its lines, so this second wait needs a line the first one had not
    // yet read. That shows the passes go on.
    ASSERT_TRUE(runUntil([&] { return log.next().find("INFO|Invalid pid with process \"A\".\n") != std::string::npos; }));
    // One failed attempt, then the record is only logged; B was never touched.
    EXPECT_EQ(Events{"start /opt/kr/A a.ini"}, control->takeEvents());
    EXPECT_EQ(101, server->runningPrograms()[1].pid);
}

TEST_F(ServerTest, DailyResetRestartsEverythingOnceADayFrom0815) {
    make();
    server->prepareRun();  // started at 07:00: today's reset is still due
    EXPECT_EQ(0, server->lastResetDate());
    server->addClient("10.0.0.1:5000");
    control->takeEvents();

    now = chinaTime(14, 8, 14, 59);
    // 08:14:59 is 81459 as a number, just below the 81500 from which the reset is due.
    watchPass();
    EXPECT_EQ(Events{}, control->takeEvents());

    now = chinaTime(14, 8, 15, 0);
    log.next();
    watchPass();
    // The order matters: both programs are killed before the first one is started again.
    Events both = kKillAll;
    both.insert(both.end(), kStartAll.begin(), kStartAll.end());
    EXPECT_EQ(both, control->takeEvents());
    EXPECT_NE(std::string::npos,
              log.next().find("INFO|Last reset server date = 0, curr_date = 20261214, curr_time = 81500, restart servers.\n"));

    now = chinaTime(14, 23, 59, 59);
    watchPass();
    now = chinaTime(15, 8, 14, 0);
    // Neither pass resets, for different reasons. At 23:59:59 the date is still that of the last
    // reset, and at 08:14 on the 15th the date is new but 81400 is too early.
    watchPass();
    EXPECT_EQ(Events{}, control->takeEvents());

    // Without clients the day's reset kills and starts nothing.
    server->removeClient("10.0.0.1:5000");
    control->takeEvents();
    now = chinaTime(15, 8, 20, 0);
    watchPass();
    // The logout had already ended the programs, but the reset issues its kills regardless. No
    // starts follow, and the date still moves on, so the day counts as done.
    EXPECT_EQ(kKillAll, control->takeEvents());
    EXPECT_EQ(20261215, server->lastResetDate());
}

TEST_F(ServerTest, PortalRunKillsLeftoversAndSkipsTodaysResetWhenStartedAfter0815) {
    // The limit is inclusive: a start at 08:14:59 leaves the date at 0, one at 08:15:00 sets it to
    // 20261214.
    const struct {
        int hour, minute, second;
        int lastReset;
    } cases[] = {{7, 0, 0, 0}, {8, 14, 59, 0}, {8, 15, 0, 20261214}, {9, 0, 0, 20261214}};
    for (const auto& c : cases) {
        now = chinaTime(14, c.hour, c.minute, c.second);
        // The new server has no record of this process, so it can be found by its name alone.
        control->addRunning(7, "A");  // left from an earlier daemon
        make();
        log.next();
        server->prepareRun();
        EXPECT_EQ(c.lastReset, server->lastResetDate()) << c.hour << ":" << c.minute;
        EXPECT_EQ(kKillAll, control->takeEvents());
        EXPECT_EQ(0u, control->aliveCount());
        EXPECT_EQ(0u, log.next().find("INFO|Daemon portal begin to run.\nINFO|Kill all services.\n"));

        // The first watch pass of a daemon started after 08:15 restarts nothing that day.
        server->addClient("10.0.0.1:5000");
        control->takeEvents();
        now = chinaTime(14, 9, 30, 0);
        watchPass();
        const bool reset = c.lastReset == 0;
        // At 09:30 the limit has passed in all four cases. Where the reset was still due, two
        // kills and two starts make 4 events; otherwise there are none.
        EXPECT_EQ(reset ? 4u : 0u, control->takeEvents().size()) << c.hour << ":" << c.minute;
        server.reset();
        // Empties the process table and the event list, so that the next case begins with its own
        // leftover and nothing from this one.
        control->killProcessesByName("A");
        control->killProcessesByName("B");
        control->takeEvents();
    }
}

TEST_F(ServerTest, LoginAfterTheLastClientLeftKeepsOneWatchChain) {
    timings.watchPeriod = std::chrono::milliseconds(20);
    make();
    server->addClient("10.0.0.1:5000");
    server->removeClient("10.0.0.1:5000");
    // No handler has run since the first login, so whatever that login posted is still pending
    // when this one arrives.
    server->addClient("10.0.0.1:5000");
    log.next();

    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300))
        server->ioContext().run_one_for(std::chrono::milliseconds(5));
    // The time really spent is measured because a busy machine can stretch the loop beyond 300 ms;
    // the upper limit then grows with it.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // One chain cannot pass more often than its period allows (plus the cancelled wait's pass);
    // two chains would pass about twice as often.
    const size_t passes = count(log.next(), "INFO|Daemon do watch.\n");
    EXPECT_GE(passes, 2u);
    // At exactly 300 ms the quotient is 300 / 20 = 15, so up to 17 passes are accepted, while two
    // chains would make about 30.
    EXPECT_LE(passes, static_cast<size_t>(elapsed / timings.watchPeriod) + 2);
}

TEST_F(ServerTest, WaitsGiveUpAtTheBound) {
    // B gets a pid but does not come to count as started, and A outlives its kill, so the wait
    // after a start and the wait after a kill both run to their bound.
    control->neverStart("B");
    control->neverDie("A");
    make();
    const auto t0 = std::chrono::steady_clock::now();
    server->addClient("10.0.0.1:5000");
    EXPECT_NE(std::string::npos, log.next().find("WARN|Services not started after 100 ms, stop waiting: B (pid=101).\n"));
    // Giving up the wait does not drop the record: B stays listed with its pid.
    EXPECT_EQ(2u, server->runningPrograms().size());

    server->removeClient("10.0.0.1:5000");
    EXPECT_NE(std::string::npos, log.next().find("WARN|Services not dead after 100 ms, stop waiting: A.\n"));
    // The records go although A has not died.
    EXPECT_TRUE(server->runningPrograms().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// The time of day is packed in decimal: 08:15:00 becomes 81500 and 00:00:01 becomes 1. Second 0 is
// midnight UTC, thus 80000 in China, and 2147483647 is 03:14:07 UTC, thus 111407.
TEST(SplitDateTime, GivesChinaDateAndTimeOfDayPast2038) {
    const struct {
        std::int64_t utc;
        int date, timeOfDay;
    } cases[] = {
        {0, 19700101, 80000},
        {utils::makeTimeUtc8(2026, 12, 14, 8, 15, 0), 20261214, 81500},
        {utils::makeTimeUtc8(2026, 12, 31, 23, 59, 59), 20261231, 235959},
        {2147483647, 20380119, 111407},  // the last second a 32-bit count could hold
        {utils::makeTimeUtc8(2040, 2, 29, 0, 0, 1), 20400229, 1},
    };
    for (const auto& c : cases) {
        int date = 0, timeOfDay = 0;
        kd::splitDateTime(c.utc, date, timeOfDay);
        EXPECT_EQ(c.date, date) << c.utc;
        EXPECT_EQ(c.timeOfDay, timeOfDay) << c.utc;
    }
}
