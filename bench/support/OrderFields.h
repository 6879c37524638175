// Internal to bench/: shared by the benchmarks.
// The fields of an "order" that the broker host's plug-in reads: a reference standing in for the
// host reads them too, so that it does the host's work per order.
#pragma once

#include "net/bson/bson.h"

namespace benchkit {

inline void readOrderFields(const bson::BSONObj& content) {
    content["InstrumentID"].String();
    content["OffsetFlag"].Int();
    content["HedgeFlag"].Int();
    content["Direction"].Int();
    content["Price"].Double();
    content["Volume"].Double();
    content["OrderPriceType"].Int();
}

}  // namespace benchkit
