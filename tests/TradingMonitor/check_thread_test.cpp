// The check thread: what a round checks, how soon a stop ends it (also one that comes before
// the thread runs), that it lets the monitor go, and the monitor's three threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientFixture.h"

namespace monitortest {
namespace {

using zaduviriv::CFtDealDetail;
using zaduviriv::CFtOrderDetail;

using CheckThreadTest = ClientMonitorTest;

TEST_F(CheckThreadTest, ARoundChecksTheMainAccountsInListOrderAndStopEndsThePause) {
    makeClient("");
    hideClient = true;
    monitor->m_nCheckPositionStatics = 1;
    monitor->setAccounts({subAccount("s1"), mainAccount("8002"), subAccount("s1", "8002"), mainAccount("8001")});
    LogTail log;
    monitor->start();
    std::string lines;
    ASSERT_TRUE(nettest::waitUntil([&] {
        lines += log.next();
        return lines.find("checkAllPosition end\n") != std::string::npos;
    }));
    EXPECT_EQ(0u, lines.find("checkAllPosition begin\ncheckPosition8002\ncheckPositionStatics 8002\n"
                             "checkPosition8001\ncheckPositionStatics 8001\ncheckAllPosition end\n"))
        << lines;
    // Each main account: its counter check, then its statistics check with its own sub-account.
    EXPECT_EQ((std::vector<std::string>{mainAccount("8002").toKey(), mainAccount("8002").toKey(),
                                        mainAccount("8001").toKey(), mainAccount("8001").toKey()}),
              takeFinderCalls());

    // The pause is 120 s: stop wakes it.
    LogTail exitLog;
    monitor->stop();
    monitor.reset();
    ASSERT_TRUE(waitFreed(1));
    EXPECT_EQ("checkAllPosition exit\n", exitLog.next());
}

// The user's way: a thread of its own runs the body, bound to a shared pointer of the monitor,
// without start(). Rounds go on until stop().
TEST_F(CheckThreadTest, TheBodyRunAsAThreadOfItsOwnKeepsCheckingUntilStopped) {
    makeClient("");
    hideClient = true;
    monitor->m_nCheckInterval = 0;
    monitor->setAccounts({mainAccount()});
    std::thread body(std::bind(&TradingMonitor::checkAllPosition, monitor));
    size_t calls = 0;
    EXPECT_TRUE(nettest::waitUntil([&] { return (calls += takeFinderCalls().size()) >= 3; }));
    monitor->stop();
    body.join();
    monitor.reset();
    EXPECT_TRUE(waitFreed(1));
}

TEST_F(CheckThreadTest, AStopBeforeTheThreadRunsStillEndsIt) {
    // The thread is started and stopped at once, many times: whichever runs first, every thread
    // ends and frees its monitor.
    for (int i = 0; i < 20; ++i) {
        auto m = makeMonitor();
        m->start();
        m->stop();
    }
    EXPECT_TRUE(waitFreed(20));
}

TEST_F(CheckThreadTest, FeedingRoundsAndAccountUpdatesRunSideBySide) {
    makeClient("");
    addPosition(main, "rb2501", "T1", "20260105", 2);  // the inert broker reports none: alarms
    setToday(main, "rb2501", 2);
    setToday(subs[0], "rb2501", 1);
    monitor->m_nCheckPositionStatics = 1;
    monitor->m_nCheckInterval = 0;
    monitor->m_nAlarmInterval = 0;
    monitor->m_nCheckSubAccountOrders = 1;
    const std::vector<CAccountInfo> accounts = {mainAccount(), subAccount("s1")};
    monitor->setAccounts(accounts);
    monitor->start();

    std::atomic<bool> done{false};
    std::thread configuration([&] {
        while (!done) monitor->setAccounts(accounts);
    });
    for (int i = 0; i < 400; ++i) {
        CFtOrderDetail order;
        order.m_accountInfo = i % 2 ? mainAccount() : subAccount("s1");
        order.m_strTagKey = "o" + std::to_string(i);
        order.m_strInsertDate = "20260105";
        order.m_strInsertTime = "10:00:00";
        monitor->onOrder(order);
        CFtDealDetail deal;
        deal.m_accountInfo = mainAccount();
        monitor->markTraded(deal);
    }
    // Rounds went on meanwhile; the order alarms came from this thread.
    ASSERT_TRUE(nettest::waitUntil([&] { return takeFinderCalls().size() >= 6; }));
    done = true;
    configuration.join();
    monitor->stop();
    monitor.reset();
    EXPECT_TRUE(waitFreed(1));
    bool orderRate = false;
    for (const Alarm& a : takeAlarms()) orderRate = orderRate || a.type == zaduviriv::ALARM_ORDER_RATE;
    EXPECT_TRUE(orderRate);
}

}  // namespace
}  // namespace monitortest
