// The bytes of the quote messages and the times of ticks.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "FuvssTestUtil.h"
#include "fuvss/QuoteMessages.h"

namespace {

using namespace mdquoter::fuvss;

// "key:type" of every element, in order (types as BSON numbers).
std::string shape(const bson::BSONObj& obj) {
    // The type numbers used below are 1 double, 2 string, 3 object, 4 array, 16 int32 and 18
    // int64. Comparing one string checks names, order and types together, and a surplus field
    // shows up too.
    std::string out;
    for (const bson::BSONElement& e : obj) out += std::string(e.fieldName()) + ":" + std::to_string(e.type()) + " ";
    return out;
}

constexpr int64_t kTime = 1704418205500;  // 2024-01-05 09:30:05.500 UTC+8

TEST(MessagesTest, TickTimeIsTheTradingDayAtTheUpdateTimeInChina) {
    TickClock clock;
    // The second argument is the day to use if the tick has none. This tick carries its own, so
    // the 0 must not show in the result.
    ASSERT_TRUE(readTickClock(qtest::fullTick(), 0, clock));
    EXPECT_EQ(20240105, clock.day);
    // The time is packed as decimal digits: 9 * 10000 + 30 * 100 + 5 = 93005.
    EXPECT_EQ(93005, clock.hhmmss);
    EXPECT_EQ(kTime, tickTime(clock));

    // An empty trading day takes the given day; malformed days and times are refused.
    ASSERT_TRUE(readTickClock(qtest::tick("rb", "", "21:00:00", 0), 20240106, clock));
    EXPECT_EQ(20240106, clock.day);
    // In turn: a day with seven digits, a letter O among the digits, month 13, 29 February in a
    // common year, no time, a letter in the minutes, hour 24 and minute 60. The fallback day is
    // valid, so a wrong day is refused rather than replaced by it.
    for (auto [day, time] : std::initializer_list<std::pair<const char*, const char*>>{
             {"2024010", "09:30:05"}, {"2024O105", "09:30:05"}, {"20241305", "09:30:05"}, {"20230229", "09:30:05"},
             {"20240105", ""}, {"20240105", "9:3x:05"}, {"20240105", "24:00:00"}, {"20240105", "09:60:00"}}) {
        EXPECT_FALSE(readTickClock(qtest::tick("rb", day, time, 0), 20240106, clock)) << day << " " << time;
    }
    // The counterpart to the refused dates: 29 February exists in 2024, and midnight is a valid
    // time although all its digits are zero.
    EXPECT_TRUE(readTickClock(qtest::tick("rb", "20240229", "00:00:00", 0), 0, clock));
}

TEST(MessagesTest, FreshnessPutsTheNightSessionBeforeTheSmallHoursAndTheDay) {
    const char* const order[] = {"18:00:00", "21:00:00", "23:59:59", "00:00:00", "02:30:00", "09:00:00", "15:00:00"};
    // Starts below any possible key, so the first comparison needs no special case.
    int64_t previous = std::numeric_limits<int64_t>::min();
    for (const char* time : order) {
        TickClock clock;
        ASSERT_TRUE(readTickClock(qtest::tick("rb", "20240105", time, 0), 0, clock));
        EXPECT_LT(previous, freshnessKey(clock)) << time;
        // Stored before the milliseconds are raised, so one extra millisecond is compared with the
        // same second, and the next time in the list with the plain second before it.
        previous = freshnessKey(clock);
        clock.millisec = 1;
        EXPECT_LT(previous, freshnessKey(clock));
    }
    TickClock nextDay;
    ASSERT_TRUE(readTickClock(qtest::tick("rb", "20240106", "21:00:00", 0), 0, nextDay));
    // previous is the key of 15:00 on the 5th. The evening of the next trading day must still be
    // greater, so the day outweighs any time within it.
    EXPECT_LT(previous, freshnessKey(nextDay));
}

TEST(MessagesTest, QuoteMessageKeysOrderAndTypes) {
    const bson::BSONObj m = makeQuote(qtest::fullTick(), "SHFE", kTime, 7);
    EXPECT_EQ("F:3 C:3 ", shape(m));
    EXPECT_EQ("M:2 S:2 I:16 P:18 ", shape(m["F"].Obj()));
    EXPECT_EQ("SHFE", m["F"].Obj()["M"].str());
    EXPECT_EQ("rb2405", m["F"].Obj()["S"].str());
    EXPECT_EQ(1000, m["F"].Obj()["I"].Int());
    EXPECT_EQ(0, m["F"].Obj()["P"].Long());
    const bson::BSONObj c = m["C"].Obj();
    // Key 3, the open interest, is an int32 although the record holds a double, while the volume
    // under key 1 is widened to int64. Readers depend on these types, so a change of type here
    // changes the message format.
    EXPECT_EQ("G:18 Q:18 0:1 1:18 2:1 3:16 4:1 5:18 6:1 7:18 8:1 9:1 a:1 b:1 c:1 ", shape(c));
    EXPECT_EQ(kTime, c["G"].Long());
    EXPECT_EQ(7, c["Q"].Long());
    EXPECT_EQ(3800.5, c["0"].Double());
    EXPECT_EQ(123456, c["1"].Long());
    EXPECT_EQ(12345, c["3"].Int());
    // DBL_MAX is passed on as it is in the double fields; clamping is needed just where a double
    // becomes an int32.
    EXPECT_EQ(DBL_MAX, c["b"].Double());
    EXPECT_EQ(3795, c["c"].Double());
}

TEST(MessagesTest, OpenInterestIsTruncatedAndSaturated) {
    // Converting a double outside the int32 range is undefined in C++, so the value has to be
    // limited before the cast. The fraction is cut towards zero (-7.9 gives -7), and NaN, which
    // has no nearest limit, becomes 0.
    const std::pair<double, int32_t> cases[] = {
        {12345.9, 12345}, {-7.9, -7}, {DBL_MAX, 2147483647}, {-DBL_MAX, -2147483647 - 1},
        {2147483648.0, 2147483647}, {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), 2147483647},
    };
    for (auto [value, expected] : cases) {
        CThostFtdcDepthMarketDataField t = qtest::fullTick();
        t.OpenInterest = value;
        EXPECT_EQ(expected, makeQuote(t, "SHFE", kTime, 1)["C"].Obj()["3"].Int()) << value;
    }
}

TEST(MessagesTest, BidAndAskMessages) {
    // The kind selects the side of the book and also becomes the number in the header.
    const bson::BSONObj bid = makePair(qtest::fullTick(), KIND_BID, "SHFE", kTime, 2);
    EXPECT_EQ(1004, bid["F"].Obj()["I"].Int());
    const bson::BSONObj c = bid["C"].Obj();
    EXPECT_EQ("G:18 Q:18 0:4 1:4 ", shape(c));
    // Prices and volumes are two parallel arrays of five: index 0 is the best level and index 4
    // the fifth, so bid prices run from 3800 down to 3796.
    EXPECT_EQ("0:1 1:1 2:1 3:1 4:1 ", shape(c["0"].Obj()));
    EXPECT_EQ("0:16 1:16 2:16 3:16 4:16 ", shape(c["1"].Obj()));
    EXPECT_EQ(3800, c["0"].Obj()["0"].Double());
    EXPECT_EQ(3796, c["0"].Obj()["4"].Double());
    EXPECT_EQ(11, c["1"].Obj()["0"].Int());
    EXPECT_EQ(15, c["1"].Obj()["4"].Int());

    const bson::BSONObj ask = makePair(qtest::fullTick(), KIND_ASK, "SHFE", 5, 3)["C"].Obj();
    EXPECT_EQ("G:18 Q:18 0:4 1:4 ", shape(ask));  // the ask side always writes an int64 time
    EXPECT_EQ(3801, ask["0"].Obj()["0"].Double());
    EXPECT_EQ(25, ask["1"].Obj()["4"].Int());

    // The bid side's time by size: int32 below 2^30, double below 2^40, else int64.
    const std::pair<int64_t, int> sizes[] = {
        {5, bson::NumberInt},           {(1LL << 30) - 1, bson::NumberInt}, {1LL << 30, bson::NumberDouble},
        {(1LL << 40) - 1, bson::NumberDouble}, {1LL << 40, bson::NumberLong}, {kTime, bson::NumberLong},
        {-(1LL << 30), bson::NumberDouble},
    };
    for (auto [time, type] : sizes) {
        const bson::BSONObj c = makePair(qtest::fullTick(), KIND_BID, "SHFE", time, 1)["C"].Obj();
        const bson::BSONElement g = c["G"];
        EXPECT_EQ(type, g.type()) << time;
        // numberLong() reads the value whatever its stored type. The doubles used here stay below
        // 2^40, well inside the range where a double holds whole numbers exactly.
        EXPECT_EQ(time, g.numberLong()) << time;
    }
}

TEST(MessagesTest, RawMessageCarriesTheWholeRecordInOrder) {
    const bson::BSONObj m = makeRaw(qtest::fullTick(), "SHFE", kTime, 4);
    EXPECT_EQ(1010, m["F"].Obj()["I"].Int());
    const bson::BSONObj c = m["C"].Obj();
    // The expected text is built in the order of the message. The loops cover runs of doubles,
    // with the fields of another type written out between them.
    std::string expected = "G:18 Q:18 TradingDay:2 InstrumentID:2 ExchangeID:2 ExchangeInstID:2 ";
    for (const char* name : {"LastPrice", "PreSettlementPrice", "PreClosePrice", "PreOpenInterest", "OpenPrice",
                             "HighestPrice", "LowestPrice"})
        expected += std::string(name) + ":1 ";
    expected += "Volume:16 ";
    for (const char* name : {"Turnover", "OpenInterest", "ClosePrice", "SettlementPrice", "UpperLimitPrice",
                             "LowerLimitPrice", "PreDelta", "CurrDelta"})
        expected += std::string(name) + ":1 ";
    expected += "UpdateTime:2 UpdateMillisec:16 ";
    // The four fields of a level stay together, bid before ask, instead of forming arrays as in
    // the bid and ask messages.
    for (int level = 1; level <= 5; ++level) {
        const std::string n = std::to_string(level);
        expected += "BidPrice" + n + ":1 BidVolume" + n + ":16 AskPrice" + n + ":1 AskVolume" + n + ":16 ";
    }
    expected += "AveragePrice:1 ";
    EXPECT_EQ(expected, shape(c));
    // 2 header fields, 4 strings, 7 prices, the volume, 8 more doubles, 2 time fields, 5 * 4 for
    // the levels and the average: 45.
    EXPECT_EQ(45, c.nFields());
    EXPECT_EQ("20240105", c["TradingDay"].str());
    EXPECT_EQ("09:30:05", c["UpdateTime"].str());
    EXPECT_EQ(123456, c["Volume"].Int());
    // The fraction survives here, whereas the quote message cuts the same value to 12345. The
    // volume, in turn, is an int32 here and an int64 there.
    EXPECT_EQ(12345.9, c["OpenInterest"].Double());
    EXPECT_EQ(500, c["UpdateMillisec"].Int());
    EXPECT_EQ(3799.25, c["AveragePrice"].Double());
    EXPECT_EQ(25, c["AskVolume5"].Int());
}

}  // namespace
