// Internal to tests/ and bench/: the instrument the trade-booking suite and the book benchmark
// value with: multiple 10, margin 10% by money on both sides of hedge flag '1', commission
// 1/10000 by money on every offset (0 by volume throughout); and the broker orders, trades and
// position details the book suites feed their books.
#pragma once

#include <memory>
#include <string>

#include "records/BrokerRecords.h"
#include "records/TraderInstrument.h"

namespace bookingkit {

// A broker trade on "SHFE" under hedge flag '1', settlement 1.
inline zaduviriv::DealDetail brokerTrade(const std::string& instrument, const std::string& tradeId,
                                         const std::string& orderSysId, int direction, int offset, int volume,
                                         double price, const std::string& tradeDate, const std::string& tradingDay) {
    zaduviriv::DealDetail d;
    d.InstrumentID = instrument;
    d.ExchangeID = "SHFE";
    d.TradeID = tradeId;
    d.OrderSysID = orderSysId;
    d.Direction = direction;
    d.OffsetFlag = offset;
    d.HedgeFlag = '1';
    d.Price = price;
    d.Volume = volume;
    d.TradeDate = tradeDate;
    d.TradingDay = tradingDay;
    d.SettlementID = 1;
    return d;
}

// A broker order on "SHFE" under hedge flag '1': front 1, session 2, order ref = request id + 100,
// submitted ('3'), no error.
inline zaduviriv::OrderDetail brokerOrder(const std::string& instrument, int requestId, int direction,
                                          const std::string& offset, int volume, double price, int traded = 0,
                                          int status = '3') {
    zaduviriv::OrderDetail o;
    o.InstrumentID = instrument;
    o.ExchangeID = "SHFE";
    o.RequestID = requestId;
    o.FrontID = 1;
    o.SessionID = 2;
    o.OrderRef = std::to_string(100 + requestId);
    o.OrderSysID = "sys" + std::to_string(requestId);
    o.Direction = direction;
    o.CombOffsetFlag = offset;
    o.CombHedgeFlag = "1";
    o.LimitPrice = price;
    o.VolumeTotalOriginal = volume;
    o.VolumeTotal = volume;
    o.VolumeTraded = traded;
    o.OrderStatus = status;
    o.OrderSubmitStatus = '3';
    o.ErrorID = 0;
    return o;
}

// A broker position detail on "SHFE" under hedge flag '1', nothing closed, margined 10% by money;
// its margin stays unset.
inline zaduviriv::PositionDetail brokerPosition(const std::string& instrument, const std::string& tradeId,
                                                int direction, int volume, const std::string& openDate,
                                                double openPrice, const std::string& tradingDay,
                                                double settlement) {
    zaduviriv::PositionDetail p;
    p.InstrumentID = instrument;
    p.ExchangeID = "SHFE";
    p.HedgeFlag = '1';
    p.Direction = direction;
    p.OpenDate = openDate;
    p.TradeID = tradeId;
    p.Volume = volume;
    p.OpenPrice = openPrice;
    p.TradingDay = tradingDay;
    p.SettlementID = 1;
    p.LastSettlementPrice = settlement;
    p.SettlementPrice = settlement;
    p.CloseVolume = 0;
    p.CloseAmount = 0;
    p.CloseProfit = 0;
    p.MarginRateByMoney = 0.1;
    p.MarginRateByVolume = 0;
    return p;
}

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
