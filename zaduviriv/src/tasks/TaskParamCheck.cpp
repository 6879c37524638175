/*
 * Validates a task's parameters against a fixed sequence of rules and gives the user the text of
 * the first one broken. checkTaskParam logs the values, then lets firstBrokenRule walk from
 * reference data and instrument through the latest quote and price to the volume and interval
 * rules of the chosen order mode. Later rules rely on earlier ones having passed, so their order
 * matters.
 */
#include "tasks/TaskParamCheck.h"

#include <cmath>
#include <cstdio>

#include "TraderClient/QuoterClientManager.h"
#include "core/ExchangeProductCenter.h"
#include "records/Numeric.h"
#include "records/OrderRules.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

namespace {

// Channel 7 is for whoever switches the debug file to it; the text is built only then.
void logParam(const CFtPlaceOrderParam& p) {
    if (utils::debugChannel() != 7) return;
    // 17 significant digits are enough to recover the exact double from the log.
    auto d = [](double v) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*lg", 17, v);
        return std::string(text);
    };
    const std::string text =
        "m_eOperationType : " + operationTypeText(p.m_eOperationType) + ", m_dPrice : " + d(p.m_dPrice) +
        ", m_nHedgeFlag : " + std::to_string(p.m_nHedgeFlag) + ", m_eOrderPriceType : " + std::to_string(p.m_eOrderType) +
        ", m_strMarket : " + p.m_strMarket + ", m_strProduct : " + p.m_strProduct + ", m_strStockCode : " +
        p.m_strStockCode + ", m_dFloatPrice : " + d(p.m_dFloatPrice) + ", m_dSingleFloat : " + d(p.m_dSingleFloat) +
        ", m_dSingleNum : " + d(p.m_dSingleNum) + ", m_dOrderInterval : " + d(p.m_dOrderInterval) +
        ", m_dCancelInterval : " + d(p.m_dCancelInterval) + ", m_dTotalNum : " + d(p.m_dTotalNum) +
        ", m_dFirstRate : " + d(p.m_dFirstRate) + ", m_dFirstCancelInterval : " + d(p.m_dFirstCancelInterval) +
        ", m_bIsStopLoss : " + (p.m_bIsStopLoss ? "1" : "0") + ", m_bFirstRun : " + (p.m_bFirstRun ? "1" : "0") +
        ", m_strSource : " + p.m_strSource;
    utils::logDbgFile(7, "%s", text.c_str());
}

// The first rule the parameter breaks, or null.
const char* firstBrokenRule(const CFtPlaceOrderParam& p, int platformId,
                            const std::shared_ptr<CFtPlatformExchangeProduct>& product, std::string& instrumentText) {
    // Must stay first, because the instrument lookup below dereferences product.
    if (!product) return "未找到有效的平台信息！";
    if (p.m_strStockCode.empty()) return "合约代码不能为空！";
    if (!product->hasInstrument(p.m_strStockCode)) {
        // Built in the caller's string, so the returned pointer stays valid after this function
        // ends; the other texts are literals.
        instrumentText = "无效的合约代码" + p.m_strStockCode + "！";
        return instrumentText.c_str();
    }
    if (p.m_eOperationType < 0 || p.m_eOperationType > 13) return "错误的操作标记！";
    // The flag holds a character code, so the number 1 is refused while '1' passes.
    if (p.m_nHedgeFlag != '1' && p.m_nHedgeFlag != '2' && p.m_nHedgeFlag != '3') return "错误的投机套保标志！";
    if (p.m_eOrderType < 0 || p.m_eOrderType > 3) return "错误的下单模式！";
    const PriceSnapshot quote =
        CQuoterClientManager::instance()->getLatestPrice(platformId, p.m_strMarket, p.m_strStockCode);
    if (!quote || isUnsetDouble(quote->LastPrice)) return "暂未取到合约行情！";
    if (isUnsetDouble(p.m_dPrice)) return "交易价格为非法值！";
    // Only a fixed price is held to the day's limits, and a limit the quote leaves unset is not
    // tested.
    if (p.m_ePriceType == PRICE_FIXED) {
        if (!isUnsetDouble(quote->UpperLimitPrice) && isGreater(p.m_dPrice, quote->UpperLimitPrice))
            return "交易价格高于涨停价！";
        if (!isUnsetDouble(quote->LowerLimitPrice) && isLess(p.m_dPrice, quote->LowerLimitPrice))
            return "交易价格低于跌停价！";
    }
    if (isLessOrEqual(p.m_dPrice, 0)) return "交易价格不能小于或者等于0！";
    if (isLessOrEqual(p.m_dTotalNum, 0)) return "交易总量必须大于0！";
    const int mode = p.m_eOrderType;
    // Whole-once sends the full total and skips the waiting test in checkBeforeOrder, so the band,
    // single size and interval rules below do not apply to it.
    if (mode == ORDER_WHOLE_ONCE) return nullptr;
    if (p.m_dFloatPrice < 0) return "波动区间不能小于0！";
    // The offset may be negative, hence the absolute values: with a band of 2, an offset of -2
    // passes and -3 is refused.
    if (isGreater(std::fabs(p.m_dSingleFloat), std::fabs(p.m_dFloatPrice))) return "单笔超价的绝对值不能大于波动区间！";
    // Written as a negated comparison so that NaN is refused too. Repeating whole orders are
    // exempt because they take their size from the total.
    if (mode != ORDER_WHOLE_REPEAT && !(p.m_dSingleNum > 0)) return "单笔手数必须大于0！";
    if (!(p.m_dOrderInterval > 0)) return "下单间隔必须大于0！";
    if (!(p.m_dCancelInterval > 0)) return "撤单间隔必须大于0！";
    if (mode == ORDER_FIRST_SHARE) {
        // Zero is allowed, since getOrderableVolume then falls back to the single size. A rate
        // above 1 also passes; the order is later capped at the remaining volume.
        if (p.m_dFirstRate < 0) return "首大单比例不能小于0！";
        if (!(p.m_dFirstCancelInterval > 0)) return "首笔撤单间隔必须大于0！";
    }
    return nullptr;
}

}  // namespace

bool checkTaskParam(const CFtPlaceOrderParam& param, int platformId,
                    const std::shared_ptr<CFtPlatformExchangeProduct>& product, std::string& error) {
    // Logged before the check, so refused parameters appear in the debug file as well.
    logParam(param);
    std::string instrumentText;
    const char* broken = firstBrokenRule(param, platformId, product, instrumentText);
    if (!broken) return true;
    // Copies the text while instrumentText, which it may point into, is still alive.
    error = broken;
    return false;
}

}  // namespace zaduviriv
