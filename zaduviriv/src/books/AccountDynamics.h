// Public header of trading.
// The nine money aggregates of one instrument book, summed over the books into the account's
// funds.
#pragma once

namespace zaduviriv {

struct CFtAccountDynamics {
    double m_dCloseProfit = 0.0;
    double m_dPositionProfit = 0.0;
    double m_dCommission = 0.0;
    double m_dCurrMargin = 0.0;
    double m_dTaskFrozenCommission = 0.0;
    double m_dTaskFrozenMargin = 0.0;
    double m_dFrozenCommission = 0.0;
    double m_dFrozenMargin = 0.0;
    double m_dInstrumentValue = 0.0;
};

}  // namespace zaduviriv
