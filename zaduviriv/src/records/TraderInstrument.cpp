/*
 * Sets up an instrument with a commission record under its id and three margin records.
 */
#include "records/TraderInstrument.h"

namespace zaduviriv {

CTraderInstrument::CTraderInstrument(const std::string& instrumentId)
    : m_spCommission(std::make_shared<CommissionRateDetail>()) {
    m_spCommission->InstrumentID = instrumentId;
    // Separate allocations keep a change to one margin record out of the others.
    for (int i = 0; i < 3; ++i) m_vMargins.push_back(std::make_shared<MarginRateDetail>());
}

}  // namespace zaduviriv
