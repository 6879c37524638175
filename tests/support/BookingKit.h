// Internal to tests/ and bench/: the instrument the trade-booking suite and the book benchmark
// value with: multiple 10, margin 10% by money on both sides of hedge flag '1', commission
// 1/10000 by money on every offset (0 by volume throughout).
#pragma once

#include <memory>
#include <string>

#include "records/TraderInstrument.h"

namespace bookingkit {

inline std::shared_ptr<zaduviriv::CTraderInstrument> tenPercentInstrument(const std::string& id,
                                                                          bool withRates = true) {
    auto i = std::make_shared<zaduviriv::CTraderInstrument>(id);
    i->m_spDetail = std::make_shared<zaduviriv::InstrumentDetail>();
    i->m_spDetail->InstrumentID = id;
    i->m_spDetail->ExchangeID = "SHFE";
    i->m_spDetail->VolumeMultiple = 10;
    if (withRates) {
        auto& row = *i->m_vMargins[0];
        row.LongMarginRatioByMoney = row.ShortMarginRatioByMoney = 0.1;
        row.LongMarginRatioByVolume = row.ShortMarginRatioByVolume = 0;
        auto& c = *i->m_spCommission;
        c.OpenRatioByMoney = c.CloseRatioByMoney = c.CloseTodayRatioByMoney = 0.0001;
        c.OpenRatioByVolume = c.CloseRatioByVolume = c.CloseTodayRatioByVolume = 0;
    }
    return i;
}

}  // namespace bookingkit
