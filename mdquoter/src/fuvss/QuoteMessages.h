// Public header of mdquoter_core.
// The quote messages of the futures module (kinds 1000, 1004, 1005, 1010) and the times of ticks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/bson/bson.h"
#include "mdapi/MdApi.h"

namespace mdquoter {
namespace fuvss {

enum QuoteKind : int32_t { KIND_QUOTE = 1000, KIND_BID = 1004, KIND_ASK = 1005, KIND_RAW = 1010 };

// The date and clock time a tick carries.
struct TickClock {
    int day = 0;     // YYYYMMDD
    int hhmmss = 0;  // UpdateTime without its colons
    int millisec = 0;
};

// Reads TradingDay (emptyDay when it is empty) and UpdateTime; false when either is not a valid
// date or time of day.
bool readTickClock(const CThostFtdcDepthMarketDataField& tick, int emptyDay, TickClock& out);
// Milliseconds since 1970 of the day at the clock time, read as UTC+8.
int64_t tickTime(const TickClock& clock);
// Orders the ticks of a trading day: a night session (18:00 on) comes before the small hours and
// the day session that carry the same trading day.
int64_t freshnessKey(const TickClock& clock);

// A double truncated toward zero into int32, saturating; NaN gives 0.
int32_t truncateToInt32(double value);

// The messages of a tick, "M" := market, "G" := time, "Q" := counter.
bson::BSONObj makeQuote(const CThostFtdcDepthMarketDataField& tick, const std::string& market, int64_t time, int64_t q);
// kind is KIND_BID or KIND_ASK.
bson::BSONObj makePair(const CThostFtdcDepthMarketDataField& tick, int32_t kind, const std::string& market,
                       int64_t time, int64_t q);
bson::BSONObj makeRaw(const CThostFtdcDepthMarketDataField& tick, const std::string& market, int64_t time, int64_t q);

// A fixed-width text of a record up to its first zero.
template <size_t N>
std::string_view fieldView(const char (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string_view(field, n);
}
template <size_t N>
std::string fieldText(const char (&field)[N]) {
    return std::string(fieldView(field));
}

}  // namespace fuvss
}  // namespace mdquoter
