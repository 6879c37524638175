// The comparisons behind the two position alarms: the service's position details against the
// broker's, and a main account's statistics against the sum of its sub-accounts'.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TradingMonitor/TradingMonitor.h"

namespace {

using zaduviriv::CFtPositionDetail;
using zaduviriv::CFtPositionStatics;
using zaduviriv::PositionDetail;
using zaduviriv::TradingMonitor;

// The direction and hedge codes are digit characters held in ints, so kLong is 48 and not 0. A
// record whose direction was left at a plain zero would not match them.
constexpr int kLong = '0';
constexpr int kShort = '1';
constexpr int kHedge = '1';

// One row serves both builders below, so a case can write the same record for either side.
// Direction has a default because only the case about direction needs another value.
struct Detail {
    std::string instrument;
    std::string tradeId;
    std::string day;
    int volume;
    int direction = kLong;
};

// Builds the service's side as shared pointers, a new object for each row. Order and duplicates
// are kept, since the cases rely on both.
TradingMonitor::PositionList service(const std::vector<Detail>& details) {
    TradingMonitor::PositionList out;
    for (const Detail& d : details) {
        auto p = std::make_shared<CFtPositionDetail>();
        p->m_strInstrumentID = d.instrument;
        p->m_strTradeID = d.tradeId;
        p->m_strTradingDay = d.day;
        p->m_nVolume = d.volume;
        p->m_nDirection = d.direction;
        out.push_back(p);
    }
    return out;
}

// Builds the broker's side from the same rows, but as plain values with the broker's field names.
// A row listed twice stays two records, which the last case below needs.
std::vector<PositionDetail> counter(const std::vector<Detail>& details) {
    std::vector<PositionDetail> out;
    for (const Detail& d : details) {
        PositionDetail p;
        p.InstrumentID = d.instrument;
        p.TradeID = d.tradeId;
        p.TradingDay = d.day;
        p.Volume = d.volume;
        p.Direction = d.direction;
        out.push_back(p);
    }
    return out;
}

// The comparison returns true when the sides differ. A record matches by instrument, trade id and
// trading day, and then the volumes must agree: T1 with 2 against T1 with 3 differs. A record of
// volume 0 found on one side only is no difference, while the same record with volume 1 is.
TEST(ComparePositions, DifferencesByKeyAndVolume) {
    const Detail rb{"rb2501", "T1", "20260105", 2};
    const struct Case {
        const char* name;
        std::vector<Detail> service;
        std::vector<Detail> counter;
        bool differ;
    } cases[] = {
        {"same records", {rb, {"cu2501", "T2", "20260104", 1}}, {{"cu2501", "T2", "20260104", 1}, rb}, false},
        {"both empty", {}, {}, false},
        {"counter record of volume 0 unknown to the service", {rb}, {rb, {"rb2501", "T9", "20260105", 0}}, false},
        {"service record of volume 0 unknown to the counter", {rb, {"rb2501", "T9", "20260105", 0}}, {rb}, false},
        {"service record of volume 1 unknown to the counter", {rb, {"rb2501", "T9", "20260105", 1}}, {rb}, true},
        {"counter record unknown to the service", {}, {rb}, true},
        {"volume mismatch", {rb}, {{"rb2501", "T1", "20260105", 3}}, true},
        {"direction takes no part", {rb}, {{"rb2501", "T1", "20260105", 2, kShort}}, false},
        {"trading day takes part", {rb}, {{"rb2501", "T1", "20260104", 2}}, true},
        {"trade id takes part", {rb}, {{"rb2501", "T2", "20260105", 2}}, true},
        {"instrument takes part", {rb}, {{"rb2505", "T1", "20260105", 2}}, true},
        {"a counter record matches one service record only", {rb}, {rb, rb}, true},
    };
    // Service list first, counter list second. EXPECT with the case name lets the remaining rows
    // run and tells which one failed.
    for (const Case& c : cases)
        EXPECT_EQ(c.differ, TradingMonitor::comparePositions(service(c.service), counter(c.counter))) << c.name;
}

// Today's and earlier volume are separate numbers because the comparison must not add them
// together.
struct Statics {
    std::string instrument;
    int today;
    int history;
    int direction = kLong;
};

// Every row gets the same hedge flag, so the cases can differ only in instrument, direction and
// the two volumes.
TradingMonitor::StaticsList statics(const std::vector<Statics>& rows) {
    TradingMonitor::StaticsList out;
    for (const Statics& r : rows) {
        auto s = std::make_shared<CFtPositionStatics>();
        s->m_strInstrumentID = r.instrument;
        s->m_nDirection = r.direction;
        s->m_nHedgeFlag = kHedge;
        s->m_nTodayPosition = r.today;
        s->m_nHistoryPosition = r.history;
        out.push_back(s);
    }
    return out;
}

// Volumes are summed over the sub-accounts for each instrument and direction, today and history
// apart. Main 2 and 3 against a sub-account's 3 and 2 gives 5 on both sides in total, yet it must
// differ because today is 2 against 3.
TEST(ComparePositionStatics, MainAgainstTheSumOfItsSubAccounts) {
    const struct Case {
        const char* name;
        std::vector<Statics> main;
        std::vector<std::vector<Statics>> subs;
        bool differ;
    } cases[] = {
        {"long 5 against 2 and 3", {{"rb2501", 5, 0}}, {{{"rb2501", 2, 0}}, {{"rb2501", 3, 0}}}, false},
        {"long 5 against 2 and 2", {{"rb2501", 5, 0}}, {{{"rb2501", 2, 0}}, {{"rb2501", 2, 0}}}, true},
        {"history counted apart from today", {{"rb2501", 2, 3}}, {{{"rb2501", 3, 2}}}, true},
        {"history summed too", {{"rb2501", 1, 3}}, {{{"rb2501", 1, 1}}, {{"rb2501", 0, 2}}}, false},
        {"a short sub-account position does not count as long", {{"rb2501", 5, 0}}, {{{"rb2501", 5, 0, kShort}}}, true},
        {"sub-accounts hold an instrument more", {{"rb2501", 5, 0}}, {{{"rb2501", 5, 0}}, {{"cu2501", 1, 0}}}, true},
        {"empty records take no part", {{"rb2501", 5, 0}, {"cu2501", 0, 0}}, {{{"rb2501", 5, 0}, {"cu2501", 0, 0}}},
         false},
        {"nothing anywhere", {}, {{}}, false},
    };
    for (const Case& c : cases) {
        std::vector<TradingMonitor::StaticsList> subs;
        // Each inner vector becomes the list of one sub-account, and the sub-accounts' lists are
        // the first argument, the main account's the second.
        for (const auto& rows : c.subs) subs.push_back(statics(rows));
        EXPECT_EQ(c.differ, TradingMonitor::comparePositionStatics(subs, statics(c.main))) << c.name;
    }
}

// The last argument picks today's volume when true and history when false. Two long rows of rb2501
// are listed on purpose: the answer is 4 from the first, neither 9 from the second nor their sum
// 13.
TEST(ComparePositionStatics, VolumeOfTheFirstMatchingRecordOrZero) {
    const auto list = statics({{"rb2501", 4, 7}, {"rb2501", 9, 9}, {"rb2501", 1, 2, kShort}});
    EXPECT_EQ(4, TradingMonitor::getStaticsVolume(list, "rb2501", kLong, kHedge, true));
    EXPECT_EQ(7, TradingMonitor::getStaticsVolume(list, "rb2501", kLong, kHedge, false));
    EXPECT_EQ(2, TradingMonitor::getStaticsVolume(list, "rb2501", kShort, kHedge, false));
    // A hedge flag, an instrument or a list without a match gives 0, so a missing record counts
    // like an empty one.
    EXPECT_EQ(0, TradingMonitor::getStaticsVolume(list, "rb2501", kLong, '3', true));
    EXPECT_EQ(0, TradingMonitor::getStaticsVolume(list, "cu2501", kLong, kHedge, true));
    EXPECT_EQ(0, TradingMonitor::getStaticsVolume({}, "rb2501", kLong, kHedge, true));
}

}  // namespace
