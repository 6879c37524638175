/*
 * Writes one rate through the record's own toBson and a vector through utils::writeField, which
 * nests a document per rate and still writes an empty array for an empty vector.
 */
#include "records/FeeRates.h"

namespace zaduviriv {

void marginRateToBson(bson::BSONObjBuilder& b, const MarginRateDetail& rate) { rate.toBson(b); }

void commissionRateToBson(bson::BSONObjBuilder& b, const CommissionRateDetail& rate) { rate.toBson(b); }

void marginRatesToBson(bson::BSONObjBuilder& b, std::string_view key, const std::vector<MarginRateDetail>& rates) {
    utils::writeField(b, key, rates);
}

void commissionRatesToBson(bson::BSONObjBuilder& b, std::string_view key,
                           const std::vector<CommissionRateDetail>& rates) {
    utils::writeField(b, key, rates);
}

}  // namespace zaduviriv
