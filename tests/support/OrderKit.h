// Internal to tests/ and bench/: the order instruction the task-group suites and benchmark give:
// open long on SHFE rb at the opposite best price, a first share of 20% then single lots.
#pragma once

#include <string>

#include "records/TaskRecords.h"

namespace orderkit {

inline zaduviriv::CFtPlaceOrderParam openLong(const std::string& instrument, double total,
                                              zaduviriv::EFutureOrderType type = zaduviriv::ORDER_FIRST_SHARE) {
    using namespace zaduviriv;
    CFtPlaceOrderParam p;
    p.m_eOperationType = OPT_OPEN_LONG;
    p.m_dPrice = 3500;
    p.m_nHedgeFlag = '1';
    p.m_eOrderType = type;
    p.m_ePriceType = PRICE_OPPOSITE_BEST;
    p.m_strMarket = "SHFE";
    p.m_strProduct = "rb";
    p.m_strStockCode = instrument;
    p.m_dFloatPrice = 10;
    p.m_dSingleFloat = -2;
    p.m_dSingleNum = 1;
    p.m_dOrderInterval = 1;
    p.m_dCancelInterval = 1;
    p.m_dTotalNum = total;
    p.m_dFirstRate = 0.2;
    p.m_dFirstCancelInterval = 1;
    return p;
}

}  // namespace orderkit
