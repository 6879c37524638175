/*
 * Builds the key of a position detail and orders such keys for sorted maps.
 */
#include "records/TradeRecords.h"

#include <tuple>

namespace zaduviriv {

CFtPositionKey::CFtPositionKey(const CFtPositionDetail& position)
    : m_strInstrumentID(position.m_strInstrumentID),
      m_strTradeID(position.m_strTradeID),
      m_strTradingDay(position.m_strTradingDay),
      m_nDirection(position.m_nDirection) {}

bool CFtPositionKey::operator<(const CFtPositionKey& other) const {
    // Direction decides only when all three texts are equal; dropping a field here would make
    // differing keys count as duplicates.
    return std::tie(m_strInstrumentID, m_strTradeID, m_strTradingDay, m_nDirection) <
           std::tie(other.m_strInstrumentID, other.m_strTradeID, other.m_strTradingDay, other.m_nDirection);
}

}  // namespace zaduviriv
