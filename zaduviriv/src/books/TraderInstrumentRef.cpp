/*
 * Defines the instrument book's destructor out of line; every member releases itself.
 */
#include "books/TraderInstrumentRef.h"

#include "TraderClient/QuoterClientManager.h"
#include "books/TraderSubAccount.h"
#include "tasks/Task.h"

namespace zaduviriv {

CTraderInstrumentRef::~CTraderInstrumentRef() = default;

}  // namespace zaduviriv
