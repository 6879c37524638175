/*
 * Reads the date and time of a tick, derives from them a timestamp and an ordering key, and writes
 * the tick as BSON messages. readTickClock() must succeed first, because tickTime() and
 * freshnessKey() split its numbers without checking them. The two results serve different ends:
 * the timestamp goes into the messages, the key only decides which tick is newer. The make
 * functions share message() for the common header and differ in the content they write.
 */
#include "fuvss/QuoteMessages.h"

#include <cmath>
#include <limits>

#include "utils/TimeUtils.h"

namespace mdquoter {
namespace fuvss {

namespace {

// Splits the number by division: 20240229 gives 2024, 2 and 29 and passes because 2024 is a leap
// year, while 20230229 fails. The month is checked before it indexes days[].
bool validDate(int ymd) {
    const int year = ymd / 10000, month = ymd / 100 % 100, day = ymd % 100;
    if (year < 1970 || month < 1 || month > 12 || day < 1) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

// A quote message written in one buffer: "F" {M, S, I, P}, then "C" as content() writes it.
template <class Content>
bson::BSONObj message(const CThostFtdcDepthMarketDataField& tick, int32_t kind, const std::string& market,
                      size_t reserve, Content&& content) {
    // The buffer starts at the caller's estimate plus the market text, the part whose length is
    // not bounded by the record.
    bson::BSONObjBuilder b(reserve + market.size());
    {
        bson::BSONObjBuilder f = b.subobjStart("F");
        f.append("M", market);
        f.append("S", fieldView(tick.InstrumentID));
        f.append("I", kind);
        f.append("P", 0LL);
        // Each part is finished before the next begins, since both write into the buffer of b.
        f.done();
    }
    {
        bson::BSONObjBuilder c = b.subobjStart("C");
        content(c);
        c.done();
    }
    return b.obj();
}

}  // namespace

// On false, out may already be partly written, so callers must not use it.
bool readTickClock(const CThostFtdcDepthMarketDataField& tick, int emptyDay, TickClock& out) {
    const std::string_view day = fieldView(tick.TradingDay);
    if (day.empty()) {
        out.day = emptyDay;
    } else {
        if (day.size() != 8) return false;
        int value = 0;
        for (char c : day) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        out.day = value;
    }
    // Covers both sources, so a bad emptyDay is refused like a bad TradingDay.
    if (!validDate(out.day)) return false;
    // UpdateTime without its colons: at most six digits.
    int digits = 0, value = 0;
    for (char c : fieldView(tick.UpdateTime)) {
        if (c == ':') continue;
        // The digit limit also keeps value below one million, so it cannot overflow. "09:30:05"
        // becomes 93005.
        if (c < '0' || c > '9' || ++digits > 6) return false;
        value = value * 10 + (c - '0');
    }
    // An empty text, or one of colons alone, would otherwise pass as midnight.
    if (digits == 0) return false;
    out.hhmmss = value;
    if (out.hhmmss / 10000 > 23 || out.hhmmss / 100 % 100 > 59 || out.hhmmss % 100 > 59) return false;
    out.millisec = tick.UpdateMillisec;
    return true;
}

// Day 20240102 at 93005 with 500 milliseconds is 01:30:05 UTC, or 1704159005500. The day is taken
// as it stands, so a 21:00 tick gets a later time than a 09:30 tick of the same trading day
// although it came first; ordering needs freshnessKey().
int64_t tickTime(const TickClock& c) {
    const int64_t seconds = utils::makeTimeUtc8(c.day / 10000, c.day / 100 % 100, c.day % 100, c.hhmmss / 10000,
                                                c.hhmmss / 100 % 100, c.hhmmss % 100);
    return seconds * 1000 + c.millisec;
}

int64_t freshnessKey(const TickClock& c) {
    // Shifts the clock so that 18:00 becomes the start of the day: 210000 gives 30000, 003000
    // gives 63000 and 093005 gives 153005. The last night second, 235959, gives 55959 and stays
    // below midnight's 60000.
    const int64_t rank = c.hhmmss >= 180000 ? c.hhmmss - 180000 : c.hhmmss + 60000;
    // The day takes the highest digits, so a later day wins at any clock time. Day 20240102 at
    // 09:30:05.500 gives 20240102153005500, which needs 64 bits.
    return (static_cast<int64_t>(c.day) * 1000000 + rank) * 1000 + c.millisec;
}

// Converting a double outside the int32 range is undefined in C++, so the limits are tested before
// the cast. NaN fails every comparison and needs its own test. For example, -3.9 gives -3 and 3e9
// gives 2147483647.
int32_t truncateToInt32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

bson::BSONObj makeQuote(const CThostFtdcDepthMarketDataField& t, const std::string& market, int64_t time, int64_t q) {
    return message(t, KIND_QUOTE, market, 256, [&](bson::BSONObjBuilder& c) {
        c.append("G", static_cast<long long>(time));
        c.append("Q", static_cast<long long>(q));
        c.append("0", t.LastPrice);
        c.append("1", static_cast<long long>(t.Volume));
        c.append("2", t.Turnover);
        // Open interest is a double in the record but an int32 here, so fractions are lost and
        // large values stop at the limit; makeRaw() keeps the double.
        c.append("3", truncateToInt32(t.OpenInterest));
        // Keys 4 to 7 are constant zeros, not read from the tick.
        c.append("4", 0.0);
        c.append("5", 0LL);
        c.append("6", 0.0);
        c.append("7", 0LL);
        c.append("8", t.OpenPrice);
        c.append("9", t.HighestPrice);
        c.append("a", t.LowestPrice);
        c.append("b", t.SettlementPrice);
        c.append("c", t.PreClosePrice);
    });
}

bson::BSONObj makePair(const CThostFtdcDepthMarketDataField& t, int32_t kind, const std::string& market, int64_t time,
                       int64_t q) {
    // Any kind other than KIND_BID reads the ask side, while the header still carries the kind as
    // given.
    const bool bid = kind == KIND_BID;
    const double prices[5] = {bid ? t.BidPrice1 : t.AskPrice1, bid ? t.BidPrice2 : t.AskPrice2,
                              bid ? t.BidPrice3 : t.AskPrice3, bid ? t.BidPrice4 : t.AskPrice4,
                              bid ? t.BidPrice5 : t.AskPrice5};
    const int volumes[5] = {bid ? t.BidVolume1 : t.AskVolume1, bid ? t.BidVolume2 : t.AskVolume2,
                            bid ? t.BidVolume3 : t.AskVolume3, bid ? t.BidVolume4 : t.AskVolume4,
                            bid ? t.BidVolume5 : t.AskVolume5};
    return message(t, kind, market, 224, [&](bson::BSONObjBuilder& c) {
        if (bid) {
            // The bid side writes its time in the smallest of three number types that holds it.
            const int64_t magnitude = time < 0 ? -time : time;
            // Below 2^30 milliseconds, about 12 days from 1970, the time is an int; below 2^40,
            // reached in November 2004, a double, which is still exact. A present-day time near
            // 1.7e12 is a 64-bit integer.
            if (magnitude < (int64_t(1) << 30))
                c.append("G", static_cast<int>(time));
            else if (magnitude < (int64_t(1) << 40))
                c.append("G", static_cast<double>(time));
            else
                c.append("G", static_cast<long long>(time));
        } else {
            c.append("G", static_cast<long long>(time));
        }
        c.append("Q", static_cast<long long>(q));
        {
            // The two arrays run in the same level order, so entry i of "0" and entry i of "1"
            // describe one level.
            bson::BSONArrayBuilder p = c.subarrayStart("0");
            for (double price : prices) p.append(price);
            p.done();
        }
        {
            bson::BSONArrayBuilder v = c.subarrayStart("1");
            for (int volume : volumes) v.append(volume);
            v.done();
        }
    });
}

// Copies the record under its own field names without narrowing numbers. ExchangeID here is the
// tick's own, while "M" in the header is the caller's market, so the two can differ in a snapshot.
bson::BSONObj makeRaw(const CThostFtdcDepthMarketDataField& t, const std::string& market, int64_t time, int64_t q) {
    return message(t, KIND_RAW, market, 960, [&](bson::BSONObjBuilder& c) {
        c.append("G", static_cast<long long>(time));
        c.append("Q", static_cast<long long>(q));
        c.append("TradingDay", fieldView(t.TradingDay));
        c.append("InstrumentID", fieldView(t.InstrumentID));
        c.append("ExchangeID", fieldView(t.ExchangeID));
        c.append("ExchangeInstID", fieldView(t.ExchangeInstID));
        c.append("LastPrice", t.LastPrice);
        c.append("PreSettlementPrice", t.PreSettlementPrice);
        c.append("PreClosePrice", t.PreClosePrice);
        c.append("PreOpenInterest", t.PreOpenInterest);
        c.append("OpenPrice", t.OpenPrice);
        c.append("HighestPrice", t.HighestPrice);
        c.append("LowestPrice", t.LowestPrice);
        c.append("Volume", t.Volume);
        c.append("Turnover", t.Turnover);
        c.append("OpenInterest", t.OpenInterest);
        c.append("ClosePrice", t.ClosePrice);
        c.append("SettlementPrice", t.SettlementPrice);
        c.append("UpperLimitPrice", t.UpperLimitPrice);
        c.append("LowerLimitPrice", t.LowerLimitPrice);
        c.append("PreDelta", t.PreDelta);
        c.append("CurrDelta", t.CurrDelta);
        c.append("UpdateTime", fieldView(t.UpdateTime));
        c.append("UpdateMillisec", t.UpdateMillisec);
        const struct {
            const char* names[4];
            double bid;
            int bidVolume;
            double ask;
            int askVolume;
        } levels[5] = {
            {{"BidPrice1", "BidVolume1", "AskPrice1", "AskVolume1"}, t.BidPrice1, t.BidVolume1, t.AskPrice1, t.AskVolume1},
            {{"BidPrice2", "BidVolume2", "AskPrice2", "AskVolume2"}, t.BidPrice2, t.BidVolume2, t.AskPrice2, t.AskVolume2},
            {{"BidPrice3", "BidVolume3", "AskPrice3", "AskVolume3"}, t.BidPrice3, t.BidVolume3, t.AskPrice3, t.AskVolume3},
            {{"BidPrice4", "BidVolume4", "AskPrice4", "AskVolume4"}, t.BidPrice4, t.BidVolume4, t.AskPrice4, t.AskVolume4},
            {{"BidPrice5", "BidVolume5", "AskPrice5", "AskVolume5"}, t.BidPrice5, t.BidVolume5, t.AskPrice5, t.AskVolume5},
        };
        // BSON keeps the order of fields, so the levels come out one after another, each as bid
        // price, bid volume, ask price, ask volume.
        for (const auto& level : levels) {
            c.append(level.names[0], level.bid);
            c.append(level.names[1], level.bidVolume);
            c.append(level.names[2], level.ask);
            c.append(level.names[3], level.askVolume);
        }
        c.append("AveragePrice", t.AveragePrice);
    });
}

}  // namespace fuvss
}  // namespace mdquoter
