// Public header of records.
// One instrument of a trader client with the broker's rates for it: its
// reference data (empty until the instrument list is known), its commission rates and one margin
// row per hedge flag '1', '2', '3'. Held through shared pointers, so a calculation keeps the rows
// it reads while the trader client replaces them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "records/BrokerRecords.h"
#include "records/ExchangeRecords.h"

namespace zaduviriv {

struct CTraderInstrument {
    // An empty detail, a commission record naming the instrument with unset rates, and three
    // margin rows with every member unset.
    explicit CTraderInstrument(const std::string& instrumentId);

    std::shared_ptr<InstrumentDetail> m_spDetail;
    std::shared_ptr<CommissionRateDetail> m_spCommission;
    std::vector<std::shared_ptr<MarginRateDetail>> m_vMargins;
};

}  // namespace zaduviriv
