/*
 * Measures an order against a limit and answers with a verdict, the volume still permitted and a
 * text for the user. The margin, position and open limits read the owner's account and books anew
 * on each call, so they hold no running totals. The cancel limit instead keeps a count, filled
 * from the booked orders by init and carried on by onOrder, which must be told of later cancels
 * for check to see them. A true result can still carry a text, either a warning or a notice that
 * the volume was lowered.
 */
#include <cmath>
#include <cstdio>
#include <limits>

#include "books/TradeRuler.h"
#include "TraderClient/TraderClient.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"
#include "core/ExchangeProductCenter.h"
#include "records/Valuation.h"
#include "utils/LogCenter.h"

// The checkers of the trade rules. Money and percentages are written with two decimals, volumes
// and counts as plain integers; an unset limit (the largest int) is no limit.

namespace zaduviriv {

namespace {

constexpr int kNoLimit = std::numeric_limits<int>::max();

std::string fixed2(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Takes long long so that int limits and the 64-bit position sums both print without narrowing.
std::string num(long long value) { return std::to_string(value); }

// The cut / warn outcome shared by the position and open limits: V is lowered to what the limit
// allows; at most 0 refuses while a limit is set.
struct LimitOutcome {
    bool refused = false;
    bool cut = false;
    int volume = 0;
};

// The fraction of requested is dropped first, then the smaller of it and allowed wins. Asking for
// 10 with maxValue 20 and allowed 4 gives volume 4 and cut; allowed -3 gives refused. A maxValue
// of 0 or less never cuts, which lets a rule carry a warning value alone, yet a request below 1 is
// still refused then.
LimitOutcome applyLimit(double requested, int maxValue, long long allowed) {
    LimitOutcome out;
    long long v = static_cast<int>(requested);
    if (maxValue > 0 && maxValue != kNoLimit && allowed < v) v = allowed;
    if (v > 0) {
        // The tolerance keeps floating-point noise in requested from reading as a cut.
        out.cut = requested - static_cast<double>(v) > 1e-6;
    } else if (maxValue != kNoLimit) {
        out.refused = true;
    }
    out.volume = static_cast<int>(v);
    return out;
}

}  // namespace

CFtTradeUsedMarginChecker::CFtTradeUsedMarginChecker(const std::vector<CFtMarginRateLimit>& limits,
                                                     const std::shared_ptr<CTraderSubAccount>& owner,
                                                     const std::shared_ptr<CTraderClient>& client)
    : CFtTradeBaseChecker(owner), m_limits(limits), m_client(client) {
    if (owner) {
        // Kept for the log line in check; the funds record is asked before the owner's own info.
        auto detail = owner->getAccountDetail();
        m_strSubAccount = detail ? detail->m_accountInfo.m_strSubAccount : owner->getAccountInfo().m_strSubAccount;
    }
}

// Turns equity into a money cap and lets the owner's books translate that cap into a volume n at
// the order's price. With equity 200000 and a picked ratio of 0.6 the cap is 120000; if the books
// then answer 7 for an order of 10, volume becomes 7 and the order passes with a notice.
bool CFtTradeUsedMarginChecker::check(const CFtPlaceOrderParam& param, int& volume, std::string& message, int) {
    volume = static_cast<int>(param.m_dTotalNum);
    if (m_limits.empty()) return true;
    double equity = 0.0;
    if (m_owner) {
        auto detail = m_owner->getAccountDetail();
        if (detail) equity = detail->m_dBalance;
    }
    double threshold = 0.0;
    const double ratio = pickMarginRatio(m_limits, threshold, equity);
    double base = equity;
    // The first tier decides the denominator for all tiers: zero means the sub-account's own
    // equity, another value the main account's balance. The ratio itself was already picked by the
    // sub-account's equity either way.
    if (static_cast<int>(m_limits.front().m_eMarginDenominator) != 0) {
        base = 0.0;
        auto main = m_client ? m_client->getAccountDetail("") : nullptr;
        if (main) {
            base = main->m_dBalance;
        } else {
            // A main account without funds counts as 0: the cap then leaves nothing to open.
            KR_LOG(utils::LOG_ERROR, "used margin: no funds of the main account for sub-account [%s], counted as 0",
                   m_strSubAccount.c_str());
        }
    }
    const double cap = base * ratio;
    int n = 0;
    // Without an answer from the books no cap is applied, and the order passes at its full volume.
    if (!m_owner || !m_owner->getCanOrderNum(static_cast<int>(param.m_eOperationType), param.m_strStockCode, param.m_nHedgeFlag, n,
                                             param.m_dPrice, cap))
        return true;
    const std::string head = "当前动态权益为" + fixed2(equity) + "(大于或等于" + fixed2(threshold) + ")";
    if (n < 1) {
        message = head + ", 占用保证金比例将超过" + fixed2(ratio * 100) + "%限制，禁止开仓";
        return false;
    }
    if (n < param.m_dTotalNum) {
        volume = n;
        message = head + ",  占用保证金比例不能超过" + fixed2(ratio * 100) + "%限制，将下单量调整为" + num(n);
    }
    return true;
}

CFtPositionsChecker::CFtPositionsChecker(const std::string& instrument, int maxPosition, int warnPosition,
                                         const std::shared_ptr<CTraderSubAccount>& owner)
    : CFtTradeInstrumentChecker(instrument, owner), m_nMaxPosition(maxPosition), m_nWarnPosition(warnPosition) {}

bool CFtPositionsChecker::check(const CFtPlaceOrderParam& param, int& volume, std::string& message,
                                int closeVolume) {
    long long held = 0;
    auto book = m_owner ? m_owner->getInstrumentRef(m_strInstrumentID) : nullptr;
    if (book) {
        for (const auto& entry : book->getPositionStaticsMap()) {
            const auto& s = entry.second;
            if (!s) continue;
            // Task-frozen opens count as held already and task-frozen closes as gone, so orders in
            // progress use or free room before they are filled.
            held += static_cast<long long>(s->m_nTodayPosition) + s->m_nHistoryPosition + s->m_nTodayTaskOpenFrozen -
                    s->m_nTodayTaskCloseFrozen - s->m_nHistoryTaskCloseFrozen;
        }
    }
    const std::string& x = m_strInstrumentID;
    const int m = m_nMaxPosition;
    const int w = m_nWarnPosition;
    // closeVolume gives room back before the limit is applied. With a maximum of 20, 15 held and 3
    // closing, 8 are allowed, so an order for 10 is cut to 8. The sum is widened first because an
    // unset maximum is the largest int and adding closeVolume to it would overflow.
    const LimitOutcome out = applyLimit(param.m_dTotalNum, m, static_cast<long long>(m) + closeVolume - held);
    volume = out.volume;
    if (out.refused) {
        message = "合约" + x + "最大持仓量不能超过" + num(m) + ", 现持仓量为" + num(held) + ", 禁止下单";
        return false;
    }
    // Tested on the volume after the cut: in the same example 8 + 15 - 3 = 20 reaches a warning
    // value of 18.
    const bool warn = w >= 1 && out.volume + held - closeVolume >= w;
    if (out.cut && warn) {
        message = "合约" + x + "持仓量超过报警值" + num(w) + ", 最大持仓量不能超过" + num(m) + ", 将下单量调整为" +
                  num(out.volume);
    } else if (out.cut) {
        message = "合约" + x + "最大持仓量不能超过" + num(m) + ", 将下单量调整为" + num(out.volume);
    } else if (warn) {
        // Nothing was cut on this branch, so the requested volume in the text is also the one let
        // through.
        message = "合约" + x + "持仓量将达" + num(static_cast<int>(param.m_dTotalNum) + held - closeVolume) +
                  ", 超过报警值" + num(w);
    }
    return true;
}

CFtOpenNumChecker::CFtOpenNumChecker(const std::string& product, int maxOpen, int warnOpen,
                                     const std::shared_ptr<CTraderSubAccount>& owner)
    : CFtTradeProductChecker(product, owner), m_nMaxOpen(maxOpen), m_nWarnOpen(warnOpen) {}

bool CFtOpenNumChecker::check(const CFtPlaceOrderParam& param, int& volume, std::string& message, int closeVolume) {
    long long opened = 0;
    if (m_owner) {
        for (const auto& book : m_owner->getProductInstrumentRefs(m_strProductID)) {
            for (const auto& entry : book->getPositionStaticsMap()) {
                // Summed over the product's books, so its instruments share one limit; opens still
                // frozen in tasks count too.
                if (entry.second) opened += static_cast<long long>(entry.second->m_nOpenVolume) +
                                            entry.second->m_nTodayTaskOpenFrozen;
            }
        }
    }
    const std::string& q = m_strProductID;
    const int m = m_nMaxOpen;
    const int w = m_nWarnOpen;
    // closeVolume adds no room here, unlike in the position limit, since the total is of opens
    // alone. With a maximum of 50 and 48 opened, an order for 5 is cut to 2; at 50 opened it is
    // refused.
    const LimitOutcome out = applyLimit(param.m_dTotalNum, m, static_cast<long long>(m) - opened);
    volume = out.volume;
    if (out.refused) {
        message = "品种" + q + "累计开仓量不能超过" + num(m) + ", 累计开仓量为" + num(opened) + ", 禁止下单";
        return false;
    }
    const long long reach = out.volume + opened - closeVolume;
    const bool warn = w != kNoLimit && w >= 1 && reach >= w;
    if (out.cut && warn) {
        message = "品种" + q + "累计开仓量超过报警值" + num(w) + ", 累计开仓量不能超过" + num(m) + ", 将下单量调整为" +
                  num(out.volume);
    } else if (out.cut) {
        message = "品种" + q + "累计开仓量不能超过" + num(m) + ", 将下单量调整为" + num(out.volume);
    } else if (warn) {
        message = "品种" + q + "累计开仓量将达" + num(reach) + ", 超过报警值" + num(w);
    }
    return true;
}

CFtCancelTimesChecker::CFtCancelTimesChecker(const std::string& product, int maxWithdraw, int warnWithdraw,
                                             const std::shared_ptr<CTraderSubAccount>& owner)
    : CFtTradeProductChecker(product, owner), m_nMaxWithdraw(maxWithdraw), m_nWarnWithdraw(warnWithdraw) {
    // Must come after the base is set up, as init reads m_owner and m_strProductID. Called from a
    // constructor, this class's version runs even for a derived object.
    init();
}

// Recounts from the booked orders, so a newly built checker starts with the cancels made before
// it. Clearing first keeps a repeated call from adding them twice.
void CFtCancelTimesChecker::init() {
    m_cancelledTagKeys.clear();
    m_nCancelTimes = 0;
    if (!m_owner) return;
    for (const auto& book : m_owner->getProductInstrumentRefs(m_strProductID)) {
        for (const auto& entry : book->getOrders()) {
            if (!entry.second || entry.second->m_nOrderStatus != '5') continue;
            ++m_nCancelTimes;
            // Remembered so that onOrder does not count this cancel again when the order is
            // reported once more.
            m_cancelledTagKeys.insert(entry.second->m_strTagKey);
        }
    }
}

bool CFtCancelTimesChecker::check(const CFtPlaceOrderParam& param, int& volume, std::string& message, int) {
    volume = static_cast<int>(param.m_dTotalNum);
    const std::string& q = m_strProductID;
    // A maximum of 3 refuses from the third counted cancel on, whatever the order's volume.
    if (m_nMaxWithdraw != kNoLimit && m_nMaxWithdraw >= 1 && m_nCancelTimes >= m_nMaxWithdraw) {
        message = "品种" + q + "撤单次数已达" + num(m_nCancelTimes) + ", 已超过撤单总数限制" + num(m_nMaxWithdraw) +
                  ", 禁止下单";
        return false;
    }
    if (m_nWarnWithdraw != kNoLimit && m_nWarnWithdraw > 0 && m_nCancelTimes >= m_nWarnWithdraw)
        message = "品种" + q + "撤单次数已达" + num(m_nCancelTimes) + ", 超过报警值" + num(m_nWarnWithdraw);
    return true;
}

void CFtCancelTimesChecker::onOrder(const std::shared_ptr<CFtOrderDetail>& order, std::string& message) {
    if (!order || !m_owner) return;
    const std::string product = CFtExchangeProductCenter::instance()->getProductId(
        m_owner->getAccountInfo().m_nPlatformID, order->m_strInstrumentID);
    if (product != m_strProductID || order->m_nOrderStatus != '5') return;
    // A tag key already known ends the call here, so a repeated report neither raises the count
    // nor produces a second text.
    if (!m_cancelledTagKeys.insert(order->m_strTagKey).second) return;
    ++m_nCancelTimes;
    const std::string& q = m_strProductID;
    // The order is already cancelled, so reaching a limit only yields a text; the refusal comes
    // with the next check.
    if (m_nMaxWithdraw >= 1 && m_nCancelTimes >= m_nMaxWithdraw) {
        message = "品种" + q + "累计撤单数已达" + num(m_nCancelTimes) + ", 超过撤单总数限制" + num(m_nMaxWithdraw);
    } else if (m_nWarnWithdraw > 0 && m_nCancelTimes >= m_nWarnWithdraw) {
        message = "品种" + q + "累计撤单数已达" + num(m_nCancelTimes) + ", 超过报警值" + num(m_nWarnWithdraw);
    }
}

}  // namespace zaduviriv
