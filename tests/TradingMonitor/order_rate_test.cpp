// The order-rate alarm: the window of the last orders of each account, the first sighting of an
// order, the throttle of repeated alarms and orders whose insert time cannot be read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MonitorFixture.h"

namespace monitortest {
namespace {

using zaduviriv::CFtOrderDetail;

// Exact alarm texts, with the seconds and counts of userSettings written in: 1 and 4 for a main
// account, 120 and 3 for a sub-account. Changing those settings means changing these texts. A
// sub-account's alarm names the sub-account, not its main account.
const char* const kRateA = "[监控] 账号8001在1秒内委托数量超过阈值4笔";
const char* const kRateS1 = "[监控] 账号s1在120秒内委托数量超过阈值3笔";

// Two times act independently here: the insert time decides whether orders fall into one window,
// and the clock offset decides whether an alarm is throttled. The defaults let a plain push be
// written as tag and time.
struct Push {
    std::string tag;
    std::string time;            // insert time; the date is 20260105 unless date is set
    std::string sub = "";        // the account's sub-account ("": the main account 8001)
    int clockOffset = 0;         // seconds after the first push
    std::string date = "20260105";
};

// The settings function changes a new monitor before its first push, and an empty alarm list means
// the case must stay quiet.
struct Case {
    const char* name;
    std::function<void(TradingMonitor&)> settings;
    std::vector<Push> pushes;
    std::vector<std::string> alarms;  // texts, in order
};

// The tag is what identifies an order, so two pushes with the same tag stand for one order
// reported twice.
CFtOrderDetail order(const Push& p) {
    CFtOrderDetail o;
    o.m_accountInfo = p.sub.empty() ? mainAccount() : subAccount(p.sub);
    o.m_strTagKey = p.tag;
    o.m_strInsertDate = p.date;
    o.m_strInsertTime = p.time;
    return o;
}

using OrderRateTest = MonitorTest;

// With a count of 4 in 1 s, the newest order is measured against the one three before it: 10:00:00
// to 10:00:01 alarms, 10:00:00 to 10:00:02 does not. After an alarm, 20 s on the clock is still
// quiet and 21 s alarms again. Only the two ends of the window need a readable time, which is why
// a bad time in the middle still alarms.
TEST_F(OrderRateTest, AlarmsFollowTheWindowTheFirstSightingAndTheThrottle) {
    const auto keep = [](TradingMonitor&) {};
    const Case cases[] = {
        {"four in one second",
         keep,
         {{"a", "10:00:00"}, {"b", "10:00:00"}, {"c", "10:00:01"}, {"d", "10:00:01"}},
         {kRateA}},
        {"four over two seconds", keep, {{"a", "10:00:00"}, {"b", "10:00:01"}, {"c", "10:00:01"}, {"d", "10:00:02"}},
         {}},
        {"fifth closes a window 5 s after the alarm: throttled",
         keep,
         {{"a", "10:00:00"}, {"b", "10:00:00"}, {"c", "10:00:01"}, {"d", "10:00:01"}, {"e", "10:00:01", "", 5}},
         {kRateA}},
        {"next window 25 s after the alarm alarms again",
         keep,
         {{"a", "10:00:00"}, {"b", "10:00:00"}, {"c", "10:00:01"}, {"d", "10:00:01"}, {"e", "10:00:01", "", 25}},
         {kRateA, kRateA}},
        {"20 s after is still quiet, 21 s is not",
         keep,
         {{"a", "10:00:00"}, {"b", "10:00:00"}, {"c", "10:00:00"}, {"d", "10:00:00"}, {"e", "10:00:00", "", 20},
          {"f", "10:00:00", "", 21}},
         {kRateA, kRateA}},
        {"an order pushed again counts once",
         keep,
         {{"a", "10:00:00"}, {"b", "10:00:00"}, {"c", "10:00:00"}, {"c", "10:00:00"}},
         {}},
        {"the repeated push does not hide the next order",
         keep,
         {{"a", "10:00:00"}, {"b", "10:00:00"}, {"b", "10:00:00"}, {"c", "10:00:00"}, {"d", "10:00:00"}},
         {kRateA}},
        {"sub-account with the defaults",
         keep,
         {{"a", "10:00:00", "s1"}, {"b", "10:00:00", "s1"}, {"c", "10:00:00", "s1"}, {"d", "10:00:00", "s1"},
          {"e", "10:00:00", "s1"}},
         {}},
        {"sub-account with its switch on",
         [](TradingMonitor& m) { m.m_nCheckSubAccountOrders = 1; },
         {{"a", "10:00:00", "s1"}, {"b", "10:01:00", "s1"}, {"c", "10:02:00", "s1"}},
         {kRateS1}},
        {"sub-account orders do not fill the main account's window",
         [](TradingMonitor& m) { m.m_nCheckSubAccountOrders = 1; },
         {{"a", "10:00:00"}, {"b", "10:00:00", "s1"}, {"c", "10:00:00"}, {"d", "10:00:00", "s1"}, {"e", "10:00:00"}},
         {}},
        {"an account's first order is never checked",
         [](TradingMonitor& m) { m.m_nMainAccountOrderCount = 1; },
         {{"a", "10:00:00"}, {"b", "10:00:00", "", 30}},
         {"[监控] 账号8001在1秒内委托数量超过阈值1笔"}},
        {"empty insert times",
         keep,
         {{"a", "", "", 0, ""}, {"b", "", "", 0, ""}, {"c", "", "", 0, ""}, {"d", "", "", 0, ""}},
         {}},
        {"a malformed first time",
         keep,
         {{"a", "10:0x:00"}, {"b", "10:00:00"}, {"c", "10:00:00"}, {"d", "10:00:00"}},
         {}},
        {"a last time without seconds",
         keep,
         {{"a", "10:00:00"}, {"b", "10:00:00"}, {"c", "10:00:00"}, {"d", "10:00"}},
         {}},
        {"an unreadable order inside the window still counts",
         keep,
         {{"a", "10:00:00"}, {"b", ""}, {"c", "10:00:00"}, {"d", "10:00:00"}},
         {kRateA}},
    };
    // Kept because the pushes overwrite the clock; each offset counts from here, not from the
    // previous push.
    const std::int64_t start = now;
    for (const Case& c : cases) {
        // A new monitor for each case, so that no window, known tag or throttle carries over from
        // the case before.
        auto m = makeMonitor();
        c.settings(*m);
        for (const Push& p : c.pushes) {
            // The clock is set before the push because the throttle is judged while the order is
            // handled.
            now = start + p.clockOffset;
            m->onOrder(order(p));
        }
        std::vector<std::string> texts;
        // Every monitor of the fixture reports into one list, so it is emptied here before the
        // next case adds to it.
        for (const Alarm& a : takeAlarms()) {
            texts.push_back(a.text);
            EXPECT_EQ(zaduviriv::ALARM_ORDER_RATE, a.type) << c.name;
        }
        EXPECT_EQ(c.alarms, texts) << c.name;
    }
}

TEST_F(OrderRateTest, AnAlarmNamesItsAccountAndIsLogged) {
    LogTail log;
    // Four different tags with one insert time fill the window, and the alarm comes with the
    // fourth.
    for (const char* tag : {"a", "b", "c", "d"}) monitor->onOrder(order({tag, "10:00:00"}));
    now += 21;
    // New tags, since a known one would not count. Order e already closes a window with b, c and
    // d, so it raises the second alarm, and f, g and h fall under the throttle. That gives two
    // alarms in all, not five.
    for (const char* tag : {"e", "f", "g", "h"}) monitor->onOrder(order({tag, "10:00:00"}));
    const std::vector<Alarm> raised = takeAlarms();
    ASSERT_EQ(2u, raised.size());
    EXPECT_EQ(mainAccount().toKey(), raised[0].accountKey);
    // Both log lines start with the account's key. Comparing the whole log text also proves that
    // the throttled orders wrote nothing.
    const std::string key = mainAccount().toKey();
    // The first alarm of a key and a later one differ in their line; no line per order.
    EXPECT_EQ(key + "sendmsg, " + kRateA + "\n" + key + "sendmsg" + kRateA + "\n", log.next());
}

}  // namespace
}  // namespace monitortest
