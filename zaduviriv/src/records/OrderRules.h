// Public header of records.
// The texts of task statuses, offset flags, operation types, instrument statuses and position
// sides; what an operation type means for direction and offset; the finished-order test; and the
// price of a task's child orders from the latest quote. Codes are the CTP
// single characters held as ints ('0' is 48).
#pragma once

#include <memory>
#include <string>

#include "records/TaskRecords.h"
#include "records/TradeRecords.h"

namespace zaduviriv {

// Texts (GBK); an unknown code gives an empty text.
std::string taskStatusText(int status);
std::string offsetFlagText(int offsetFlag);
std::string operationTypeText(int operationType);
std::string instrumentStatusText(int instrumentStatus);
// The side a trade concerns: a buy that opens or a sell that closes is the long side ("多").
std::string positionSideText(int direction, int offsetFlag);
// The task's status text; an abnormal end is followed directly by the task's message.
std::string getTaskStatusText(const CFtTaskDetail& task);

// Operation types (0 to 13; 14 counts as a long buy that does not open, anything else as a
// short buy that neither opens nor names its close).
int directionOfOperation(int operationType);       // '1' (sell) or '0' (buy)
bool isTodayFirst(int operationType);              // closes today's position before yesterday's
int closeOffsetFlagOfOperation(int operationType);  // '1', '3', or -1 when the close is not named
bool isLongOperation(int operationType);
bool isOpenOperation(int operationType);

// '0' <-> '1'; -1 for anything else.
int oppositeDirection(int direction);

// Finished: all traded ('0'), part traded or not traded and no longer queueing ('2', '4'),
// cancelled ('5'), or an insert the exchange rejected (submit status '4'). A rejected cancel or
// modification leaves a queueing order live.
bool isOrderFinished(int orderStatus, int submitStatus);

using PriceSnapshot = std::shared_ptr<const CFtPriceData>;

// The price of a child order: the fixed price for price type 3 (as it is); otherwise from the
// quote (opposite best, own best, last; a missing book price falls back to the last price), moved
// by the offset toward the other side, and kept within the quote's price limits. Unset when there
// is no quote or no price; an unset price stays unset.
double computeOrderPrice(int priceType, int operationType, double fixedPrice, double offset, const PriceSnapshot& quote);
// computeOrderPrice with the parameter's price type, operation, price and per-order offset.
double calcTaskOrderPrice(const CFtPlaceOrderParam& param, const PriceSnapshot& quote);

}  // namespace zaduviriv
