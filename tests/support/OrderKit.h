// Internal to tests/ and bench/: the order instructions the task and task-group suites and
// benchmarks give, all of product rb on SHFE under hedge flag '1'.
#pragma once

#include <string>

#include "records/TaskRecords.h"

namespace orderkit {

// The fields every instruction of the suites sets; the rest stay as the record leaves them.
inline zaduviriv::CFtPlaceOrderParam rbOrder(const std::string& instrument, zaduviriv::EOperationType operation,
                                             double price, zaduviriv::EFutureOrderType type,
                                             zaduviriv::EPriceType priceType, double single, double total) {
    zaduviriv::CFtPlaceOrderParam p;
    p.m_eOperationType = operation;
    p.m_dPrice = price;
    p.m_nHedgeFlag = '1';
    p.m_eOrderType = type;
    p.m_ePriceType = priceType;
    p.m_strMarket = "SHFE";
    p.m_strProduct = "rb";
    p.m_strStockCode = instrument;
    p.m_dSingleNum = single;
    p.m_dTotalNum = total;
    return p;
}

// Open long at the opposite best price, a first share of 20% then single lots.
inline zaduviriv::CFtPlaceOrderParam openLong(const std::string& instrument, double total,
                                              zaduviriv::EFutureOrderType type = zaduviriv::ORDER_FIRST_SHARE) {
    using namespace zaduviriv;
    CFtPlaceOrderParam p = rbOrder(instrument, OPT_OPEN_LONG, 3500, type, PRICE_OPPOSITE_BEST, 1, total);
    p.m_dFloatPrice = 10;
    p.m_dSingleFloat = -2;
    p.m_dOrderInterval = 1;
    p.m_dCancelInterval = 1;
    p.m_dFirstRate = 0.2;
    p.m_dFirstCancelInterval = 1;
    return p;
}

}  // namespace orderkit
