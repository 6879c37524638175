// Internal to tests/mdquoter/: included by its own suites only.
// Ticks for the futures-module suites.
#pragma once

#include <cfloat>
#include <cstring>
#include <string>

#include "mdapi/MdApi.h"

namespace qtest {

inline CThostFtdcDepthMarketDataField tick(const std::string& instrument, const std::string& day,
                                           const std::string& time, int millisec, double last = 100.0) {
    CThostFtdcDepthMarketDataField t;
    std::memset(&t, 0, sizeof t);
    std::strncpy(t.TradingDay, day.c_str(), sizeof t.TradingDay - 1);
    std::strncpy(t.InstrumentID, instrument.c_str(), sizeof t.InstrumentID - 1);
    std::strncpy(t.ExchangeID, "SHFE", sizeof t.ExchangeID - 1);
    std::strncpy(t.UpdateTime, time.c_str(), sizeof t.UpdateTime - 1);
    t.UpdateMillisec = millisec;
    t.LastPrice = last;
    return t;
}

// A tick with every kind of field set, some to their extremes.
inline CThostFtdcDepthMarketDataField fullTick() {
    CThostFtdcDepthMarketDataField t = tick("rb2405", "20240105", "09:30:05", 500, 3800.5);
    std::strcpy(t.ExchangeInstID, "rb2405");
    t.Volume = 123456;
    t.Turnover = 1.5e9;
    t.OpenInterest = 12345.9;
    t.OpenPrice = 3790;
    t.HighestPrice = 3810;
    t.LowestPrice = 3780;
    t.SettlementPrice = DBL_MAX;
    t.PreClosePrice = 3795;
    t.BidPrice1 = 3800;
    t.BidVolume1 = 11;
    t.AskPrice1 = 3801;
    t.AskVolume1 = 21;
    t.BidPrice5 = 3796;
    t.BidVolume5 = 15;
    t.AskPrice5 = 3805;
    t.AskVolume5 = 25;
    t.AveragePrice = 3799.25;
    return t;
}

}  // namespace qtest
