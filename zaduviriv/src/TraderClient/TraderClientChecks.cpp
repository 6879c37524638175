/*
 * Answers whether an order may be placed and how much volume is possible, by passing the question
 * to the named book. The order check adds one test of its own before the book's: the instrument
 * restriction for plain orders that open a position.
 */
#include <limits>

#include "TraderClient/TraderClient.h"
#include "books/TraderSubAccount.h"
#include "records/OrderRules.h"

// The client's pre-order checks: the named book answers under the client lock.

namespace zaduviriv {

bool CTraderClient::isInstrumentAllowed(const std::string& instrument, const std::string& subAccount) {
    std::lock_guard lock(m_clientLock);
    const auto book = findSubAccount(subAccount);
    return book && book->isInstrumentAllowed(instrument);
}

bool CTraderClient::checkOrder(std::string& message, CFtPlaceOrderParam& param, int& groupType, bool noParent,
                               const std::string& subAccount) {
    // Closing operations and grouped orders skip the instrument restriction, so a position in a
    // restricted instrument is not held back by this test.
    const bool restricted = groupType == TASK_GROUP_PLAIN && isOpenOperation(static_cast<int>(param.m_eOperationType));
    std::lock_guard lock(m_clientLock);
    const auto book = findSubAccount(subAccount);
    if (!book) {
        message = "账号未找到！";
        return false;
    }
    if (restricted && !book->isInstrumentAllowed(param.m_strStockCode)) {
        message = "合约 [" + param.m_strStockCode + "] 被限制交易";
        return false;
    }
    // The parameter and the group type are passed on as the caller's own objects, so a change the
    // book makes to them reaches the caller.
    return book->checkOrder(groupType, param, message, noParent);
}

bool CTraderClient::getCanOrderNum(int operation, const std::string& instrument, int hedgeFlag, int& volume,
                                   const std::string& subAccount, double price) {
    std::lock_guard lock(m_clientLock);
    const auto book = findSubAccount(subAccount);
    // With no book the answer is false and the volume keeps the caller's value.
    return book &&
           book->getCanOrderNum(operation, instrument, hedgeFlag, volume, price, std::numeric_limits<double>::max());
}

}  // namespace zaduviriv
