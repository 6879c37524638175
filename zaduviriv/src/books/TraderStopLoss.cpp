/*
 * Tests an account's balance, a position's open prices and an opening task's order price against
 * their loss limits, and turns a hit into closing orders or a task signal. The account and
 * position tests build their orders with makeCloseOrder and send them as one batch through
 * requestStopLoss; the task test places no order and only hands the task to the client. The
 * position and task tests act only on instruments that have an entry in the settings map. No test
 * records that it fired, so each call judges the condition afresh.
 */
#include "books/TraderStopLoss.h"

#include <algorithm>

#include "TraderClient/QuoterClientManager.h"
#include "TraderClient/TraderClient.h"
#include "core/ExchangeProductCenter.h"
#include "records/FieldIO.h"
#include "records/Numeric.h"
#include "records/OrderRules.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

namespace {

// Character codes kept in ints: kLong is 48, not 0. kSell and kSpeculation share a value but
// belong to different fields, the direction and the hedge flag.
constexpr int kLong = '0';
constexpr int kSell = '1';
constexpr int kSpeculation = '1';
// The lowest float price of a stop-loss order: far enough to cross any book.
constexpr double kStopLossFloatPrice = 1000000.0;

// Where the price stop of one side of a position lies: long sides stop at or below the open price
// less the loss, short sides at or above it plus the loss. An unset or non-positive open price (a
// statistic rebuilt before its first quote) has no stop.
bool sideTriggered(int direction, double lastPrice, double openPrice, double maxLoss) {
    if (isUnsetDouble(openPrice) || !isPositive(openPrice)) return false;
    // With an open price of 3500 and a loss of 20, a long side stops at 3480 or lower and a short
    // side at 3520 or higher. The tolerance lets a price that misses the stop only by rounding
    // count as reached.
    if (direction == kLong) return lastPrice <= openPrice - maxLoss + kPriceTolerance;
    if (direction == kSell) return lastPrice >= openPrice + maxLoss - kPriceTolerance;
    return false;
}

}  // namespace

// An unset minimum keeps checkAccount idle even if its flag is switched on before an amount is
// given.
CTraderStopLoss::CTraderStopLoss()
    : m_dMinCapital(utils::kUnsetDouble), m_dMinCapitalHintRate(utils::kUnsetDouble) {}

// Closes the whole account, not just the losing positions, once its balance falls below the
// minimum capital. A position without a usable quote or closable volume is passed over and does
// not hold up the others.
void CTraderStopLoss::checkAccount(const std::string& subAccountId, const std::shared_ptr<CTraderClient>& client) {
    if (!m_bEnableMinCapital || isUnsetDouble(m_dMinCapital) || !isPositive(m_dMinCapital)) return;
    if (!client || !client->isInitDone()) return;
    const auto funds = client->getAccountDetail(subAccountId);
    if (!funds || isUnsetDouble(funds->m_dBalance) || !isLess(funds->m_dBalance, m_dMinCapital)) return;

    const int mainPlatform = client->getAccountInfo().m_nPlatformID;
    // An instrument without an entry is closed too, with these default order settings. The enabled
    // flag and maximum loss of an entry play no part here, since makeCloseOrder reads only its
    // order settings.
    const CFtInstrumentStopLoss defaults;
    std::vector<CFtPlaceOrderParam> orders;
    for (const auto& statics : client->getPositionStatics(subAccountId)) {
        if (!statics) continue;
        const InstrumentDetail instrument =
            CFtExchangeProductCenter::instance()->getInstrument(mainPlatform, statics->m_strInstrumentID);
        const auto quote = CQuoterClientManager::instance()->getLatestPrice(
            statics->m_accountInfo.m_nPlatformID, instrument.ExchangeID, statics->m_strInstrumentID);
        // A quote without a last price would put the largest double into the orders.
        if (!quote || isUnsetDouble(quote->LastPrice)) continue;
        const CFtInstrumentStopLoss setting = getInstrumentSetting(statics->m_strInstrumentID, defaults);
        // Today's and older volume close under different operations, so one position can yield two
        // orders.
        for (const bool today : {true, false}) {
            CFtPlaceOrderParam order;
            if (makeCloseOrder(*quote, today, *statics, client, setting, order)) orders.push_back(order);
        }
    }
    if (orders.empty()) return;
    requestStopLoss(orders, subAccountId, client, !m_bAccordToProcess);
    KR_LOG(utils::LOG_INFO, "account %s stop loss ", subAccountId.c_str());
}

void CTraderStopLoss::checkInstrument(const CFtPriceData& quote, const std::shared_ptr<CFtPositionStatics>& statics,
                                      const std::shared_ptr<CTraderClient>& client) {
    if (!statics || !client) return;
    const auto found = findInstrumentSetting(quote.InstrumentID);
    if (found == m_instrumentStopLossMap.end() || !client->isInitDone()) return;
    const CFtInstrumentStopLoss& setting = found->second;
    bool today = false, older = false;
    // Both flags come from the same quote that later prices the orders, so the trigger and the
    // order price agree.
    checkInstrumentTrigger(quote, *statics, setting, today, older);
    std::vector<CFtPlaceOrderParam> orders;
    CFtPlaceOrderParam order;
    if (today && makeCloseOrder(quote, true, *statics, client, setting, order)) orders.push_back(order);
    // Starts the second order from defaults, so that nothing of the first one carries over.
    order = CFtPlaceOrderParam();
    if (older && makeCloseOrder(quote, false, *statics, client, setting, order)) orders.push_back(order);
    requestStopLoss(orders, statics->m_accountInfo.m_strSubAccount, client, !m_bAccordToProcess);
}

void CTraderStopLoss::checkTask(const CFtPriceData& quote, const std::shared_ptr<CFtTaskDetail>& task,
                                const std::shared_ptr<CTraderClient>& client) {
    if (!task || !client) return;
    const auto found = findInstrumentSetting(quote.InstrumentID);
    if (found == m_instrumentStopLossMap.end() || !client->isInitDone()) return;
    if (!isTaskStopped(found->second, quote, *task)) return;
    client->emitTaskStopLoss(*task);
    KR_LOG(utils::LOG_INFO, "project %s, taskGroup %d, task %d stop loss", task->m_strProjectName.c_str(),
           task->m_nGroupId, task->m_nTaskId);
}

void CTraderStopLoss::checkInstrumentTrigger(const CFtPriceData& quote, const CFtPositionStatics& statics,
                                             const CFtInstrumentStopLoss& setting, bool& today, bool& older) {
    today = older = false;
    if (!setting.m_bEnabled || isUnsetDouble(setting.m_dMaxLoss) || !isPositive(setting.m_dMaxLoss)) return;
    // An unset last price is the largest double: it would meet every short stop.
    if (isUnsetDouble(quote.LastPrice)) return;
    const double last = quote.LastPrice, loss = setting.m_dMaxLoss;
    if (statics.m_nTodayPosition > 0)
        today = sideTriggered(statics.m_nDirection, last, statics.m_dTodayOpenPrice, loss);
    // Older volume is judged by its own open price and only if the setting asks for it; today's
    // volume needs no such switch.
    if (setting.m_bStopYesterday && statics.m_nHistoryPosition > 0)
        older = sideTriggered(statics.m_nDirection, last, statics.m_dHistoryOpenPrice, loss);
}

bool CTraderStopLoss::isTaskStopped(const CFtInstrumentStopLoss& setting, const CFtPriceData& quote,
                                    const CFtTaskDetail& task) {
    // Relies on the order of the status values: cancelling and all that follow it count as too
    // late to stop.
    if (task.m_eStatus >= TASK_CANCELLING) return false;
    const int operation = static_cast<int>(task.m_param.m_eOperationType);
    if (!isOpenOperation(operation)) return false;
    // Unlike the position test, a maximum loss of zero is accepted here. An unset one, the largest
    // double, never meets either comparison below.
    if (isUnsetDouble(quote.LastPrice) || setting.m_dMaxLoss < 0) return false;
    // Market-like price types may leave the order price unset: the task has no price to lose from.
    const double price = task.m_param.m_dPrice;
    if (isUnsetDouble(price)) return false;
    const double floatPrice = isUnsetDouble(task.m_param.m_dSingleFloat) ? 0.0 : task.m_param.m_dSingleFloat;
    const double last = quote.LastPrice, loss = setting.m_dMaxLoss;
    if (directionOfOperation(operation) == kSell) {
        // Strict and without tolerance: an order price of 100, a float of 2 and a loss of 5 give
        // 103, so a last price of 103 does not stop the task but 103.2 does.
        if (!(price - floatPrice + loss < last)) return false;
        KR_LOG(utils::LOG_INFO,
               "Task %d (open short) stop loss : realtime price %.2f > ( order price (%.2f - %.2f = ) %.2f + max "
               "loss %.2f )",
               task.m_nTaskId, last, price, floatPrice, price - floatPrice, loss);
        return true;
    }
    // The long side mirrors this: 100 + 2 - 5 gives 97, so 97 does not stop the task but 96.8
    // does.
    if (!(price + floatPrice - loss > last)) return false;
    KR_LOG(utils::LOG_INFO,
           "Task %d (open long) stop loss : realtime price %.2f < ( order price (%.2f + %.2f = ) %.2f - max loss "
           "%.2f )",
           task.m_nTaskId, last, price, floatPrice, price + floatPrice, loss);
    return true;
}

// Fills the order only when it returns true; on false the order is left as it was. The caller must
// have checked that the quote's last price is set, because it becomes the order price.
bool CTraderStopLoss::makeCloseOrder(const CFtPriceData& quote, bool today, const CFtPositionStatics& statics,
                                     const std::shared_ptr<CTraderClient>& client,
                                     const CFtInstrumentStopLoss& setting, CFtPlaceOrderParam& order) {
    // Any direction other than kLong is closed as a short.
    const bool isLong = statics.m_nDirection == kLong;
    const EOperationType operation = isLong ? (today ? OPT_CLOSE_TODAY_LONG : OPT_CLOSE_YESTERDAY_LONG)
                                            : (today ? OPT_CLOSE_TODAY_SHORT : OPT_CLOSE_YESTERDAY_SHORT);
    int volume = 0;
    // The client sets the volume, and the order later takes all of it. Nothing closable means no
    // order, not an order of zero.
    if (!client->getCanOrderNum(operation, statics.m_strInstrumentID, kSpeculation, volume,
                                statics.m_accountInfo.m_strSubAccount, 0) ||
        volume <= 0)
        return false;

    const InstrumentDetail instrument = CFtExchangeProductCenter::instance()->getInstrument(
        client->getAccountInfo().m_nPlatformID, statics.m_strInstrumentID);
    const CFtOrderOpSetting& op = setting.m_opSetting;
    order.m_eOperationType = operation;
    order.m_nHedgeFlag = kSpeculation;
    order.m_dPrice = quote.LastPrice;
    order.m_eOrderType = static_cast<EFutureOrderType>(op.m_nOrderType);
    order.m_strMarket = instrument.ExchangeID;
    order.m_strProduct = instrument.ProductID;
    order.m_strStockCode = instrument.InstrumentID;
    // A price type of -1 in the settings is replaced by 0 before the cast.
    order.m_ePriceType = static_cast<EPriceType>(op.m_nPriceType == -1 ? 0 : op.m_nPriceType);
    // A last price of 3500 gives 1000000, while one of 1200000 gives 1200000, so the float is
    // never smaller than the price.
    order.m_dFloatPrice = std::max(kStopLossFloatPrice, order.m_dPrice);
    order.m_dSingleFloat = op.m_dSingleFloatPrice;
    order.m_dSingleNum = op.m_dSingleOrderQuantity;
    order.m_dOrderInterval = op.m_dPlaceOrderInterval;
    order.m_dCancelInterval = op.m_dWithdrawOrderInterval;
    order.m_dTotalNum = volume;
    // The setting is a percentage and the order takes a fraction: 50 becomes 0.5.
    order.m_dFirstRate = op.m_dFirstPlaceRatio / 100;
    order.m_dFirstCancelInterval = op.m_dFirstWithdrawInterval;
    order.m_bIsStopLoss = true;
    order.m_strSource = "止损";
    return true;
}

// An empty batch sends no signal, so checkInstrument can call this without looking whether
// anything triggered.
void CTraderStopLoss::requestStopLoss(const std::vector<CFtPlaceOrderParam>& orders, const std::string& name,
                                      const std::shared_ptr<CTraderClient>& client, bool runAtOnce) {
    if (orders.empty()) return;
    // Works on a copy of the client's account info, in which only the sub-account name is
    // replaced; an empty name stands for the main account.
    CAccountInfo account = client->getAccountInfo();
    account.m_strSubAccount = name;
    client->emitStopLoss(account, orders, runAtOnce);
}

// Returns a copy, so the result stays valid if the map changes later, unlike the iterator from
// findInstrumentSetting.
CFtInstrumentStopLoss CTraderStopLoss::getInstrumentSetting(const std::string& instrument,
                                                            const CFtInstrumentStopLoss& def) {
    const auto found = findInstrumentSetting(instrument);
    return found == m_instrumentStopLossMap.end() ? def : found->second;
}

CFtInstrumentStopLossMap::const_iterator CTraderStopLoss::findInstrumentSetting(const std::string& instrument) const {
    return m_instrumentStopLossMap.find(instrument);
}

}  // namespace zaduviriv
