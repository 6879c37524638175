/*
 * Turns integer codes into display texts, answers what an operation type means for side and
 * offset, and prices a task's child orders. The text functions share one bounds-checked table
 * lookup, and the pricing takes its buy or sell side from the operation-type rules. No state is
 * kept between calls, and an unknown code gets a default result: an empty text, buy, -1 or false.
 */
#include "records/OrderRules.h"

#include "records/Numeric.h"

namespace zaduviriv {

namespace {

constexpr int kBuy = '0';
constexpr int kSell = '1';

// An entry's position is its code less the first code of the table, so inserting a text in the
// middle would shift the texts of the codes after it.
const char* const kTaskStatusTexts[] = {"未知", "等待中", "提交中", "执行中", "暂停",
                                        "撤销中", "已完成", "已撤销", "", "异常终止"};
const char* const kOffsetFlagTexts[] = {"开", "平", "强平", "平今", "平昨", "强减", "本地强平", "Korvane平仓"};
const char* const kOperationTexts[] = {"开多",         "平昨多",       "平今多",         "开空",
                                       "平昨空",       "平今空",       "平多(今优先)",   "平多(昨优先)",
                                       "平空(今优先)", "平空(昨优先)", "开空(平今优先)", "开空(平昨优先)",
                                       "开多(平今优先)", "开多(平昨优先)"};
const char* const kInstrumentStatusTexts[] = {"开盘前",           "非交易",       "连续交易", "集合竞价报单",
                                              "集合竞价价格平衡", "集合竞价撮合", "收盘"};

// The text of index value - first in the table, or an empty text.
template <std::size_t N>
std::string textAt(const char* const (&table)[N], int value, int first = 0) {
    // Character codes come with first = '0': '3' is 51, and 51 - 48 = 3 picks the fourth offset
    // text. Codes below first give a negative index and an unset 2147483647 lands past the end;
    // both yield the empty text.
    const long index = static_cast<long>(value) - first;
    return index >= 0 && index < static_cast<long>(N) ? table[index] : "";
}

}  // namespace

std::string taskStatusText(int status) { return textAt(kTaskStatusTexts, status); }
std::string offsetFlagText(int offsetFlag) { return textAt(kOffsetFlagTexts, offsetFlag, '0'); }
std::string operationTypeText(int operationType) { return textAt(kOperationTexts, operationType); }
std::string instrumentStatusText(int instrumentStatus) { return textAt(kInstrumentStatusTexts, instrumentStatus, '0'); }

std::string positionSideText(int direction, int offsetFlag) {
    // Only '0' counts as opening; other flags are taken as closes, so a buy with '3' concerns the
    // short side.
    if (direction == kBuy) return offsetFlag == '0' ? "多" : "空";
    if (direction == kSell) return offsetFlag == '0' ? "空" : "多";
    return "";
}

std::string getTaskStatusText(const CFtTaskDetail& task) {
    std::string text = taskStatusText(task.m_eStatus);
    if (task.m_eStatus == TASK_ABNORMAL) text += task.m_strMsg;
    return text;
}

int directionOfOperation(int operationType) {
    switch (operationType) {
        // Types 6 and 7 close a long position and so sell; 8 and 9 close a short one and fall to
        // the buy default.
        case 1: case 2: case 3: case 6: case 7: case 10: case 11: return kSell;
        default: return kBuy;
    }
}

bool isTodayFirst(int operationType) {
    return operationType == 6 || operationType == 8 || operationType == 10 || operationType == 12;
}

int closeOffsetFlagOfOperation(int operationType) {
    switch (operationType) {
        case 1: case 4: return '1';
        case 2: case 5: return '3';
        default: return -1;
    }
}

bool isLongOperation(int operationType) {
    switch (operationType) {
        case 0: case 1: case 2: case 6: case 7: case 12: case 13: case 14: return true;
        default: return false;
    }
}

bool isOpenOperation(int operationType) {
    switch (operationType) {
        case 0: case 3: case 10: case 11: case 12: case 13: return true;
        default: return false;
    }
}

int oppositeDirection(int direction) {
    if (direction == kBuy) return kSell;
    if (direction == kSell) return kBuy;
    return -1;
}

bool isOrderFinished(int orderStatus, int submitStatus) {
    switch (orderStatus) {
        // The submit status counts only when the order status is not final by itself: '3' with
        // submit status '4' is finished, '3' with another submit status is live.
        case '0': case '2': case '4': case '5': return true;
        default: return submitStatus == '4';
    }
}

double computeOrderPrice(int priceType, int operationType, double fixedPrice, double offset, const PriceSnapshot& quote) {
    const bool buy = directionOfOperation(operationType) == kBuy;
    // Returned ahead of the quote test, so a fixed price works without a quote and gets neither
    // offset nor limits.
    if (priceType == PRICE_FIXED) return fixedPrice;
    if (!quote) return utils::kUnsetDouble;
    double price = fixedPrice;
    auto bookOrLast = [&](double book) { return isUnsetDouble(book) ? quote->LastPrice : book; };
    switch (priceType) {
        case PRICE_OPPOSITE_BEST: price = bookOrLast(buy ? quote->AskPrice1 : quote->BidPrice1); break;
        case PRICE_OWN_BEST: price = bookOrLast(buy ? quote->BidPrice1 : quote->AskPrice1); break;
        case PRICE_LAST: price = quote->LastPrice; break;
        default: break;
    }
    // Without a price there is nothing to offset or clamp: an order at the limit price would go
    // out for a task that has no usable quote.
    if (isUnsetDouble(price)) return price;
    // A positive offset raises a buy and lowers a sell. With ask 100 and offset 2 a buy becomes
    // 102, and an upper limit of 101 brings it back to 101; an unset limit is skipped.
    if (!isUnsetDouble(offset)) price += buy ? offset : -offset;
    if (!isUnsetDouble(quote->UpperLimitPrice) && isGreater(price, quote->UpperLimitPrice)) return quote->UpperLimitPrice;
    if (!isUnsetDouble(quote->LowerLimitPrice) && isLess(price, quote->LowerLimitPrice)) return quote->LowerLimitPrice;
    return price;
}

double calcTaskOrderPrice(const CFtPlaceOrderParam& param, const PriceSnapshot& quote) {
    return computeOrderPrice(param.m_ePriceType, param.m_eOperationType, param.m_dPrice, param.m_dSingleFloat, quote);
}

}  // namespace zaduviriv
