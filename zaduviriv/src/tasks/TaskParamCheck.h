// Public header of trading.
// The check of an order task's parameters before any order goes out.
#pragma once

#include <memory>
#include <string>

#include "records/TaskRecords.h"

namespace zaduviriv {

class CFtPlatformExchangeProduct;

// True when the parameter may be used. Otherwise false with error set to the first rule it
// breaks; on success error is left as it was. product is the platform's reference data (empty
// when the platform has none); the quote is the process's latest one for (platform, market,
// instrument).
bool checkTaskParam(const CFtPlaceOrderParam& param, int platformId,
                    const std::shared_ptr<CFtPlatformExchangeProduct>& product, std::string& error);

}  // namespace zaduviriv
