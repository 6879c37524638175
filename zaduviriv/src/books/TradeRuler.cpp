/*
 * Defines the ruler's defaulted constructor and destructor out of line, with its forward-declared
 * types complete.
 */
#include "books/TradeRuler.h"

#include "TraderClient/TraderClient.h"
#include "books/TraderSubAccount.h"

namespace zaduviriv {

CTradeRuler::CTradeRuler() = default;

CTradeRuler::~CTradeRuler() = default;

}  // namespace zaduviriv
