#include "books/TraderStopLoss.h"

#include "records/FieldIO.h"

namespace zaduviriv {

CTraderStopLoss::CTraderStopLoss()
    : m_dMinCapital(utils::kUnsetDouble), m_dMinCapitalHintRate(utils::kUnsetDouble) {}

}  // namespace zaduviriv
