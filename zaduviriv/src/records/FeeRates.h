// Public header of records.
// The BSON forms of the broker's margin and commission rates as the fee-rate cache and the client
// protocol carry them: one document per rate, in the record's own key order, and arrays of them.
#pragma once

#include <string_view>
#include <vector>

#include "net/bson/bson.h"
#include "records/BrokerRecords.h"

namespace zaduviriv {

// The rate's keys into an open document, unset values as they stand.
void marginRateToBson(bson::BSONObjBuilder& b, const MarginRateDetail& rate);
void commissionRateToBson(bson::BSONObjBuilder& b, const CommissionRateDetail& rate);

// An array of rate documents under key.
void marginRatesToBson(bson::BSONObjBuilder& b, std::string_view key, const std::vector<MarginRateDetail>& rates);
void commissionRatesToBson(bson::BSONObjBuilder& b, std::string_view key,
                           const std::vector<CommissionRateDetail>& rates);

}  // namespace zaduviriv
