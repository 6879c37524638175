/*
 * Checks the traffic counters and the report written from them to traffic.log. record() adds a
 * message to its name's window and totals; report() writes a line per name and restarts the
 * windows, leaving the totals alone. Most tests call report() directly and move a clock of their
 * own, so the rates come out exact. The last two use a running timer and the shared instance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "utils/TrafficWatch.h"

namespace {

using logtest::Tail;

// A watch on an I/O service that the test drives itself, with a clock it sets.
struct TrafficFixture : ::testing::Test {
    // Declared before watch, so it is destroyed after the fixture's pointer to the watch is
    // released.
    boost::asio::io_context io;
    std::atomic<std::int64_t> now{1700000000};
    std::shared_ptr<utils::CTrafficWatch> watch =
        utils::CTrafficWatch::create(io, "TrafficTest", {}, [this] { return now.load(); });

    ~TrafficFixture() override {
        // Cancel the pending wait and let it finish before the I/O service goes.
        watch->stop();
        // Clears the stopped state that an earlier run() would have left, in which run() returns
        // at once.
        io.restart();
        io.run();
    }
};

const char* const kHeader = "--------------- traffic report ---------------\n";

TEST_F(TrafficFixture, ReportLinesByteForByte) {
    Tail traffic("traffic.log");

    // An empty error code stands for a timer that ran out normally. With no names recorded, the
    // report is the header and a blank line.
    watch->report({});
    EXPECT_EQ(traffic.next(), std::string(kHeader) + "\n");

    // 10 * 6144 = 61440 bytes are 60K; over 30 seconds that is 2.00K/s and 0.33pkg/s, and 60/1024
    // gives the total of 0.06M.
    for (int i = 0; i < 10; ++i) watch->record("login", 6144);
    now += 30;
    // Its window is zero seconds long, so the rates must print as 0.00 and not divide by zero. The
    // line comes before login's although it was recorded later, as names are sorted.
    watch->record("bind", 100);  // first seen in the report's own second
    watch->report({});
    EXPECT_EQ(traffic.next(), std::string(kHeader) +
                                  "bind: 0.00K/s[0.00M], 0.00pkg/s[0.00Mpkg], 100.00B/pkg\n"
                                  "login: 2.00K/s[0.06M], 0.33pkg/s[0.00Mpkg], 6144.00B/pkg\n"
                                  "\n");

    // Nothing new: zero rates, same totals; names are never dropped.
    now += 30;
    watch->report({});
    EXPECT_EQ(traffic.next(), std::string(kHeader) +
                                  "bind: 0.00K/s[0.00M], 0.00pkg/s[0.00Mpkg], 100.00B/pkg\n"
                                  "login: 0.00K/s[0.06M], 0.00pkg/s[0.00Mpkg], 6144.00B/pkg\n"
                                  "\n");

    // The window restarts at each report while totals keep growing.
    now += 10;
    // The window is 20 seconds long, counted from the last report and not from this record: 1024K
    // / 20 = 51.20K/s. The average uses the totals: 1110016 bytes / 11 messages = 100910.55.
    watch->record("login", 1024 * 1024);
    now += 10;
    watch->report({});
    EXPECT_EQ(traffic.next(), std::string(kHeader) +
                                  "bind: 0.00K/s[0.00M], 0.00pkg/s[0.00Mpkg], 100.00B/pkg\n"
                                  "login: 51.20K/s[1.06M], 0.05pkg/s[0.00Mpkg], 100910.55B/pkg\n"
                                  "\n");

    // A cancelled wait writes nothing.
    watch->report(boost::asio::error::operation_aborted);
    EXPECT_EQ(traffic.next(), "");
}

TEST_F(TrafficFixture, RecordKeepsWindowAndTotals) {
    watch->record("order", 50);
    now += 5;
    watch->record("order", 150);
    auto counters = watch->counters();
    ASSERT_EQ(counters.size(), 1u);
    const utils::CTrafficWatch::Counter& c = counters.at("order");
    // The first record sets the start of the window; the one five seconds later does not move it.
    EXPECT_EQ(c.windowStart, 1700000000);
    EXPECT_EQ(c.windowBytes, 200);
    EXPECT_EQ(c.totalBytes, 200);
    EXPECT_EQ(c.windowMessages, 2);
    EXPECT_EQ(c.totalMessages, 2);

    watch->report({});
    const utils::CTrafficWatch::Counter after = watch->counters().at("order");
    // The new window starts at the time of the report.
    EXPECT_EQ(after.windowStart, 1700000005);
    EXPECT_EQ(after.windowBytes, 0);
    EXPECT_EQ(after.windowMessages, 0);
    EXPECT_EQ(after.totalBytes, 200);
    EXPECT_EQ(after.totalMessages, 2);
}

TEST_F(TrafficFixture, NothingIsWrittenBelowInfoButWindowsRestart) {
    Tail traffic("traffic.log");
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("TrafficTest");
    logger->setLevel(log4cxx::Level::getWarn());
    watch->record("order", 10);
    now += 3;
    watch->report({});
    // Loggers are shared by the whole process, so the level is put back for the tests that follow.
    logger->setLevel(log4cxx::Level::getInfo());
    EXPECT_EQ(traffic.next(), "");
    EXPECT_EQ(watch->counters().at("order").windowStart, 1700000003);
}

TEST_F(TrafficFixture, ConcurrentRecordsAreAllCounted) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            // Threads 0 and 2 record "even", 1 and 3 "odd", so each name ends with 2 * 2000 = 4000
            // messages and 32000 bytes.
            for (int i = 0; i < kRecords; ++i) watch->record(t % 2 ? "odd" : "even", 8);
        });
    // Reports run meanwhile, as the timer thread would.
    for (int i = 0; i < 20; ++i) watch->report({});
    for (std::thread& th : threads) th.join();

    auto counters = watch->counters();
    ASSERT_EQ(counters.size(), 2u);
    // Only the totals can be checked, since the reports running meanwhile restart the windows at
    // unpredictable points.
    for (const auto& entry : counters) {
        EXPECT_EQ(entry.second.totalMessages, kThreads / 2 * kRecords) << entry.first;
        EXPECT_EQ(entry.second.totalBytes, kThreads / 2 * kRecords * 8) << entry.first;
    }
}

TEST(TrafficWatch, TimerReportsEveryPeriodUntilStopped) {
    Tail traffic("traffic.log");
    boost::asio::io_context io;
    utils::CTrafficWatch::Timings timings;
    timings.reportPeriod = std::chrono::milliseconds(20);
    auto watch = utils::CTrafficWatch::create(io, "TrafficTest", timings);
    watch->record("tick", 1);
    // Started after create(), whose pending timer gives run() work; without any, it would return
    // at once.
    std::thread runner([&io] { io.run(); });

    std::string seen;
    size_t headers = 0;
    // The time limit turns a timer that never fires into a failed check instead of a hang.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (headers < 3 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen += traffic.next();
        headers = 0;
        // Counts again from the start of all text seen, because a header may arrive split over two
        // reads.
        for (size_t pos = 0; (pos = seen.find(kHeader, pos)) != std::string::npos; pos += 1) ++headers;
    }
    EXPECT_GE(headers, 3u);
    EXPECT_NE(seen.find("tick: "), std::string::npos);

    // Once stopped, the timer is not re-armed and the I/O service runs out of work.
    watch->stop();
    // This join returns only if stop() really ended the timer.
    runner.join();
}

TEST(TrafficWatch, InstanceIsCreatedOnceUnderConcurrentFirstCalls) {
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<utils::CTrafficWatch>> got(kThreads);
    // Holds the threads back until all are started, so that their first calls fall close together.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // Each thread writes only its own slot of a vector sized beforehand, so no lock is
            // needed.
            got[t] = utils::CTrafficWatch::instance();
        });
    go = true;
    for (std::thread& th : threads) th.join();
    ASSERT_NE(got[0], nullptr);
    for (const auto& w : got) EXPECT_EQ(w, got[0]);
}

}  // namespace
