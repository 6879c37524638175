// Ticks for the futures-module suites.
#pragma once

#include <cstring>
#include <string>

#include "sim/mdapi/MdApi.h"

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

}  // namespace qtest
